// The page at / built from its description, without a server: what it offers under allowed boxes
// and when visitors' requests cannot be made.
#include "net/pages.h"
#include "site/thumbnail_page.h"

#include <gtest/gtest.h>

#include <fstream>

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
  EXPECT_FALSE(d["focus"]);  // no host can prepare every point
  // Each image in each allowed box, format and fill, at the one quality, and nothing else.
  EXPECT_EQ(d["requests"].size(), 2u * 2u * std::size(kPageFormats) * std::size(kPageFills));
  EXPECT_EQ(d["requests"]["400:300;WEBP,COVER:75;/img/a.jpg;"],
            "/p?400:300;WEBP,COVER:75;/img/a.jpg;&sig=S");
  EXPECT_EQ(d["requests"]["120:90;AUTO,COVER,SMART:75;/img/b%20c.png;"],
            "/p?120:90;AUTO,COVER,SMART:75;/img/b%20c.png;&sig=S");
  EXPECT_EQ(d["requests"]["400:300;GIF:75;/img/b%20c.png;"],
            "/p?400:300;GIF:75;/img/b%20c.png;&sig=S");
  EXPECT_EQ(d["requests"]["400:300;AVIF:75;/img/b%20c.png;"],
            "/p?400:300;AVIF:75;/img/b%20c.png;&sig=S");
  EXPECT_EQ(d["requests"]["120:90;AUTO:75;/img/a.jpg;"], "/p?120:90;AUTO:75;/img/a.jpg;&sig=S");
  EXPECT_EQ(d["requests"]["120:90;JPG:75;/img/a.jpg;"], "/p?120:90;JPG:75;/img/a.jpg;&sig=S");
  // The gallery's own URLs come from the same function, escaped for the attribute.
  EXPECT_NE(html.find("src=\"/p?120:90;JPG:75;/img/a.jpg;&amp;sig=S\""), std::string::npos);
  EXPECT_EQ(html.find("&sig=S"), std::string::npos);  // only escaped: in the JSON as \u0026
}

// The ways of filling the box, in order, the fit first: the page's script adds each one's words
// to the format word; visitors who compose their own requests may also set a focal point.
TEST(IndexPage, OffersFitCoverAndSmartCoverAndAFocalPointToVisitorsRequests) {
  nlohmann::json d = DescriptionOf(IndexPage(TwoImages()));
  EXPECT_EQ(d["fills"], nlohmann::json::parse(R"([{"label":"Fit","words":""},
      {"label":"Cover","words":"COVER"},{"label":"Smart","words":"COVER,SMART"}])"));
  EXPECT_TRUE(d["focus"]);
}

// The playground's format choices, in the order listed, the first chosen: the page's script reads
// them from the form, and each format's answer type, use of the quality and whether it is the
// lossless reference of the comparison's look from the description.
TEST(IndexPage, OffersEveryFormatAndAutoWithTheirAnswerTypes) {
  const struct {
    const char* word;
    nlohmann::json type;
    bool quality;
    bool lossless;
  } kWant[] = {{"JPG", "image/jpeg", true, false},  {"GIF", "image/gif", false, false},
               {"WEBP", "image/webp", true, false}, {"AVIF", "image/avif", true, false},
               {"PNG", "image/png", false, true},   {"AUTO", nullptr, true, false}};
  std::string html = IndexPage(TwoImages());
  nlohmann::json d = DescriptionOf(html);
  ASSERT_EQ(d["formats"].size(), std::size(kWant));
  size_t at = 0;
  for (size_t i = 0; i < std::size(kWant); ++i) {
    SCOPED_TRACE(kWant[i].word);
    EXPECT_EQ(d["formats"][i], (nlohmann::json{{"word", kWant[i].word},
                                               {"type", kWant[i].type},
                                               {"quality", kWant[i].quality},
                                               {"lossless", kWant[i].lossless}}));
    std::string radio = std::string("<input type=\"radio\" name=\"format\" value=\"") +
                        kWant[i].word + "\"" + (i == 0 ? " checked>" : ">");
    size_t found = html.find(radio, at);
    ASSERT_NE(found, std::string::npos) << radio;
    at = found + radio.size();
  }
  // No other format choice.
  EXPECT_EQ(html.find("name=\"format\"", at), std::string::npos);
}

TEST(IndexPage, FormatWordsAreEscapedInTheFormAndTheDescription) {
  PageDescription page = TwoImages();
  page.formats = {{"J<b>&\"'", "image/jpeg", true}, {"</script>", nullptr, false}};
  std::string html = IndexPage(page);
  EXPECT_NE(html.find("value=\"J&lt;b&gt;&amp;&quot;&#39;\" checked> J&lt;b&gt;&amp;&quot;&#39;"),
            std::string::npos);
  EXPECT_NE(html.find("value=\"&lt;/script&gt;\"> &lt;/script&gt;"), std::string::npos);
  EXPECT_EQ(html.find("<b>"), std::string::npos);
  EXPECT_EQ(html.find("</script>\""), std::string::npos);
  nlohmann::json d = DescriptionOf(html);
  EXPECT_EQ(d["formats"][0]["word"], "J<b>&\"'");
  EXPECT_EQ(d["formats"][1]["word"], "</script>");
}

TEST(IndexPage, NoImagesFolderSaysHowToGiveOne) {
  std::optional<PageDescription> page = DescribeImages("", "/p");
  ASSERT_TRUE(page);
  std::string html = IndexPage(*page);
  EXPECT_NE(html.find("start parvix-host with --images DIR"), std::string::npos);
  EXPECT_TRUE(DescriptionOf(html)["images"].empty());
}

TEST(IndexPage, AFolderOfManyImagesIsShownAPageOfAtMost100AtATimeWithLinks) {
  host_test::ScratchDir dir("index-pages");
  ASSERT_FALSE(dir.path().empty());
  // 250 images (names sorted as numbers are) and a file that is not one.
  for (int i = 0; i < 250; ++i) {
    char name[32];
    std::snprintf(name, sizeof name, "/img%03d.jpg", i);
    std::ofstream(dir.path() + name) << "x";
  }
  std::ofstream(dir.path() + "/notes.txt") << "x";
  const struct {
    size_t number;
    size_t images;
    const char* first;
    const char* previous;  // the link's target, or null
    const char* next;
  } kCases[] = {
      {1, 100, "img000.jpg", nullptr, "/?page=2"},
      {2, 100, "img100.jpg", "/", "/?page=3"},
      {3, 50, "img200.jpg", "/?page=2", nullptr},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.number);
    std::optional<PageDescription> page = DescribeImages(dir.path(), "/p", c.number);
    ASSERT_TRUE(page);
    EXPECT_EQ(page->page_number, c.number);
    EXPECT_EQ(page->page_count, 3u);
    ASSERT_EQ(page->image_names.size(), c.images);
    EXPECT_EQ(page->image_names.front(), c.first);
    std::string html = IndexPage(*page);
    nlohmann::json d = DescriptionOf(html);
    EXPECT_EQ(d["images"].size(), c.images);
    EXPECT_NE(html.find("Page " + std::to_string(c.number) + " of 3"), std::string::npos);
    EXPECT_EQ(html.find("rel=\"prev\"") != std::string::npos, c.previous != nullptr);
    EXPECT_EQ(html.find("rel=\"next\"") != std::string::npos, c.next != nullptr);
    if (c.previous) {
      EXPECT_NE(html.find(std::string("href=\"") + c.previous + "\" rel=\"prev\""),
                std::string::npos);
    }
    if (c.next) {
      EXPECT_NE(html.find(std::string("href=\"") + c.next + "\" rel=\"next\""), std::string::npos);
    }
  }
  EXPECT_FALSE(DescribeImages(dir.path(), "/p", 4));
  EXPECT_FALSE(DescribeImages(dir.path(), "/p", 0));
  // One page's worth: no links; an empty folder still has its page 1.
  host_test::ScratchDir empty("index-pages-empty");
  std::optional<PageDescription> only = DescribeImages(empty.path(), "/p", 1);
  ASSERT_TRUE(only);
  EXPECT_EQ(only->page_count, 1u);
  EXPECT_EQ(IndexPage(*only).find("class=\"pages\""), std::string::npos);
  EXPECT_FALSE(DescribeImages(empty.path(), "/p", 2));
}

TEST(IndexPage, PageNumberIsReadFromPageEqualsPlainDigitsOnly) {
  const std::pair<const char*, size_t> kCases[] = {
      {"", 1},           {"page=1", 1}, {"page=25", 25},        {"page=0", 0},
      {"page=01", 0},    {"page=", 0},  {"page=2x", 0},         {"page=2&x=1", 0},
      {"x=1&page=2", 0}, {"Page=2", 0}, {"page=1234567890", 0}, {"page=-1", 0},
  };
  for (const auto& [query, number] : kCases) EXPECT_EQ(PageNumberOf(query), number) << query;
}

// With signed URLs the page hands out valid signatures of every image it shows: off unless
// asked for, and then for loopback clients only.
TEST(IndexPage, WithSignedUrlsThePageIsOffUnlessAskedForAndThenLoopbackOnly) {
  const struct {
    bool index_page, signing, page_with_keys, loopback;
    unsigned status;
  } kCases[] = {
      {true, false, false, true, 200},  {true, false, false, false, 200},
      {false, false, false, true, 404}, {false, true, true, true, 404},
      {true, true, false, true, 404},   {true, true, false, false, 404},
      {true, true, true, true, 200},    {true, true, true, false, 403},
      {true, false, true, false, 200},
  };
  for (const auto& c : kCases) {
    EXPECT_EQ(IndexPageAccess(c.index_page, c.signing, c.page_with_keys, c.loopback), c.status)
        << c.index_page << c.signing << c.page_with_keys << c.loopback;
  }
}

}  // namespace
}  // namespace parvix_host
