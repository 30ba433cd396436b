// The page at / built from its description, without a server: what it offers under allowed boxes
// and when visitors' requests cannot be made.
#include "pages.h"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "host_process.h"

namespace parvix_host {
namespace {

// The description the page hands its script, parsed.
nlohmann::json DescriptionOf(const std::string& page) {
  return nlohmann::json::parse(host_test::PageDescriptionText(page));
}

PageDescription TwoImages() {
  PageDescription page;
  page.images_dir = "/img";
  page.mount_path = "/p";
  page.image_names = {"a.jpg", "b c.png"};
  page.request_url = PlainRequestUrl("/p");
  return page;
}

TEST(IndexPage, AnyBoxOffersThePresetsAndFreeEntryAndTheGalleryAt120x90And240x180) {
  std::string html = IndexPage(TwoImages());
  nlohmann::json d = DescriptionOf(html);
  EXPECT_EQ(d["boxes"], nlohmann::json::parse("[[120,90],[400,300],[800,600],[1600,1200]]"));
  EXPECT_TRUE(d["free_box"]);
  EXPECT_TRUE(d["visitor_requests"]);
  EXPECT_TRUE(d["requests"].empty());
  EXPECT_EQ(d["images"][1], (nlohmann::json{{"name", "b c.png"}, {"path", "/img/b%20c.png"}}));
  EXPECT_NE(html.find("srcset=\"/p?120:90;JPG:75;/img/b%20c.png; 1x, "
                      "/p?240:180;JPG:75;/img/b%20c.png; 2x\""),
            std::string::npos);
}

TEST(IndexPage, AllowedBoxesAreTheOnlyOnesOfferedAndTheGalleryTakesTheSmallest) {
  const struct {
    std::vector<PageBox> allowed;
    const char* srcset;
  } kCases[] = {
      {{{800, 600}, {200, 150}, {400, 300}},
       "srcset=\"/p?200:150;JPG:75;/img/a.jpg; 1x, /p?400:300;JPG:75;/img/a.jpg; 2x\""},
      // No box twice the smallest: no 2x source.
      {{{300, 300}, {500, 500}}, "srcset=\"/p?300:300;JPG:75;/img/a.jpg; 1x\""},
  };
  for (const auto& c : kCases) {
    PageDescription page = TwoImages();
    page.allowed_boxes = c.allowed;
    std::string html = IndexPage(page);
    nlohmann::json d = DescriptionOf(html);
    ASSERT_EQ(d["boxes"].size(), c.allowed.size());
    for (size_t i = 0; i < c.allowed.size(); ++i) {
      EXPECT_EQ(d["boxes"][i], nlohmann::json::array({c.allowed[i].width, c.allowed[i].height}));
    }
    EXPECT_FALSE(d["free_box"]);
    EXPECT_NE(html.find(c.srcset), std::string::npos) << c.srcset;
  }
}

TEST(IndexPage, WithoutVisitorsRequestsEveryOfferedUrlIsPreparedByTheRequestUrl) {
  PageDescription page = TwoImages();
  page.allowed_boxes = {{120, 90}, {400, 300}};
  page.request_url = [](const std::string& text) { return "/p?" + text + "&sig=S"; };
  page.visitor_requests = false;
  std::string html = IndexPage(page);
  nlohmann::json d = DescriptionOf(html);
  EXPECT_FALSE(d["visitor_requests"]);
  EXPECT_FALSE(d["free_box"]);
  // Each image in each allowed box and format, at the one quality, and nothing else.
  EXPECT_EQ(d["requests"].size(), 2u * 2u * 2u);
  EXPECT_EQ(d["requests"]["400:300;GIF:75;/img/b%20c.png;"],
            "/p?400:300;GIF:75;/img/b%20c.png;&sig=S");
  EXPECT_EQ(d["requests"]["120:90;JPG:75;/img/a.jpg;"], "/p?120:90;JPG:75;/img/a.jpg;&sig=S");
  // The gallery's own URLs come from the same function, escaped for the attribute.
  EXPECT_NE(html.find("src=\"/p?120:90;JPG:75;/img/a.jpg;&amp;sig=S\""), std::string::npos);
  EXPECT_EQ(html.find("&sig=S"), std::string::npos);  // only escaped: in the JSON as \u0026
}

TEST(IndexPage, NoImagesFolderSaysHowToGiveOne) {
  PageDescription page = DescribeImages("", "/p");
  std::string html = IndexPage(page);
  EXPECT_NE(html.find("start parvix-host with --images DIR"), std::string::npos);
  EXPECT_TRUE(DescriptionOf(html)["images"].empty());
}

}  // namespace
}  // namespace parvix_host
