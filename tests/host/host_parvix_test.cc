// libparvix.so served by parvix-host, end to end over real HTTP on loopback.
#include <unistd.h>

#include <avif/avif.h>
#include <png.h>
#include <webp/decode.h>

#include <filesystem>
#include <fstream>
#include <iterator>
#include <memory>
#include <tuple>
#include <vector>

#include <gtest/gtest.h>

#include "host_process.h"
#include "support/raster_images.h"

namespace host_test {
namespace {

constexpr char kImages[] = "/usr/share/backgrounds/mate/nature";

// Width and height from a JPEG's frame header; {0, 0} when there is none.
std::pair<int, int> JpegSize(const std::string& bytes) {
  size_t i = 2;
  while (i + 9 < bytes.size() && static_cast<unsigned char>(bytes[i]) == 0xFF) {
    unsigned marker = static_cast<unsigned char>(bytes[i + 1]);
    size_t length =
        (static_cast<unsigned char>(bytes[i + 2]) << 8) | static_cast<unsigned char>(bytes[i + 3]);
    if (marker >= 0xC0 && marker <= 0xC2) {
      auto u16 = [&](size_t at) {
        return (static_cast<unsigned char>(bytes[at]) << 8) |
               static_cast<unsigned char>(bytes[at + 1]);
      };
      return {u16(i + 7), u16(i + 5)};
    }
    i += 2 + length;
  }
  return {0, 0};
}

class HostParvix : public ::testing::Test {
 protected:
  static void SetUpTestSuite() { host_ = new HostProcess({"--images", kImages, "--threads", "2"}); }
  static void TearDownTestSuite() {
    delete host_;
    host_ = nullptr;
  }
  void SetUp() override { ASSERT_TRUE(host_->started()) << host_->Log(); }
  static std::string Photo() { return std::string(kImages) + "/Aqua.jpg"; }

  static HostProcess* host_;
  Client client_;
};
HostProcess* HostParvix::host_ = nullptr;

TEST_F(HostParvix, ThumbnailGetIsAJpegOfTheFittedSizeWithItsHeaders) {
  std::ifstream in(Photo(), std::ios::binary);
  std::string source((std::istreambuf_iterator<char>(in)), {});
  auto [sw, sh] = JpegSize(source);
  ASSERT_GT(sw, 0);
  Reply reply = client_.Fetch(host_->Url("/parvix?120:90;JPG:75;" + Photo() + ";"));
  EXPECT_EQ(reply.status, 200);
  EXPECT_EQ(reply.Header("content-type"), "image/jpeg");
  EXPECT_EQ(reply.Header("content-length"), std::to_string(reply.body.size()));
  auto [w, h] = JpegSize(reply.body);
  EXPECT_LE(w, 120);
  EXPECT_LE(h, 90);
  EXPECT_TRUE(w >= 119 || h >= 89) << w << "x" << h;
  EXPECT_NEAR(static_cast<double>(w) / h, static_cast<double>(sw) / sh, 0.05);
  EXPECT_TRUE(ListDir(host_->temp_dir()).empty());
}

TEST_F(HostParvix, PostWithTheCommandFieldMakesTheSameThumbnail) {
  Reply get = client_.Fetch(host_->Url("/parvix?120:90;JPG:75;" + Photo() + ";"));
  Reply post = client_.Fetch(host_->Url("/parvix"),
                             Post("MfcISAPICommand=Default&120:90;JPG:75;" + Photo() + ";"));
  EXPECT_EQ(post.status, 200);
  EXPECT_EQ(JpegSize(post.body), JpegSize(get.body));
}

TEST_F(HostParvix, ErrorsAreAnsweredWithTheirPages) {
  const struct {
    std::string target;
    std::string method;
    long status;
  } kCases[] = {
      {"/parvix?120:90;JPG:75;" + std::string(kImages) + "/missing.jpg;", "GET", 404},
      {"/parvix?", "GET", 400},
      {"/parvix?a&b", "GET", 400},
      {"/parvix?Thumb", "POST", 501},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.target);
    Request request = c.method == "POST" ? Post("") : Request{};
    Reply reply = client_.Fetch(host_->Url(c.target), request);
    EXPECT_EQ(reply.status, c.status);
    EXPECT_EQ(reply.Header("content-type"), "text/html");
    EXPECT_NE(reply.body.find("</body></html>"), std::string::npos);
  }
}

TEST_F(HostParvix, AutoAnswersSayTheyVaryByAcceptOnEveryPath) {
  // The thumbnail's bytes are written before its header, the error page after: the host must
  // carry the extension's Vary line on both, and on the 304 that stands for a 200.
  const struct {
    std::string query;
    long status;
    const char* vary;
  } kCases[] = {
      {"120:90;AUTO:75;" + Photo() + ";", 200, "Accept"},
      {"120:90;auto:75;" + std::string(kImages) + "/missing.jpg;", 404, "Accept"},
      {"120:90;JPG:75;" + Photo() + ";", 200, ""},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.query);
    Request request;
    request.headers.push_back("Accept: image/avif,image/webp,*/*");
    Reply reply = client_.Fetch(host_->Url("/parvix?" + c.query), request);
    EXPECT_EQ(reply.status, c.status);
    EXPECT_EQ(reply.Header("vary"), c.vary);
    if (reply.status != 200) continue;
    request.headers.push_back("If-None-Match: " + reply.Header("etag"));
    Reply revalidated = client_.Fetch(host_->Url("/parvix?" + c.query), request);
    EXPECT_EQ(revalidated.status, 304);
    EXPECT_EQ(revalidated.Header("vary"), c.vary);
  }
}

TEST_F(HostParvix, HeadAndKeepAliveServeThumbnailsOnOneConnection) {
  std::string url = host_->Url("/parvix?120:90;JPG:75;" + Photo() + ";");
  Reply head = client_.Fetch(url, Head());
  EXPECT_EQ(head.status, 200);
  EXPECT_EQ(head.body, "");
  EXPECT_EQ(head.Header("content-type"), "image/jpeg");
  long opened = head.new_connections;
  for (int i = 0; i < 3; ++i) {
    Reply reply = client_.Fetch(url);
    EXPECT_EQ(reply.Header("content-length"), head.Header("content-length"));
    opened += reply.new_connections;
  }
  EXPECT_EQ(opened, 1);
}

TEST_F(HostParvix, TwoMebibyteBodyIsRefused) {
  Reply reply = client_.Fetch(host_->Url("/parvix"), Post(std::string(2 << 20, 'x')));
  EXPECT_EQ(reply.status, 400);
  EXPECT_EQ(reply.Header("connection"), "close");
  EXPECT_TRUE(ListDir(host_->temp_dir()).empty());
}

// A thumbnail larger than the host holds of one answer is not cut to the limit and sent as a
// 200 (with a strong ETag and a long Cache-Control, caches would keep a broken image): the
// host answers 500, no-store, with its own page. Smaller thumbnails pass the same host.
TEST(HostReplyLimit, AThumbnailOverTheReplyLimitIsA500NeverACutBody) {
  HostProcess host({"--images", kImages, "--threads", "1", "--max-reply-bytes", "4096"});
  ASSERT_TRUE(host.started()) << host.Log();
  Client client;
  const std::string photo = std::string(kImages) + "/Aqua.jpg;";
  Reply small = client.Fetch(host.Url("/parvix?40:30;JPG:75;" + photo));
  EXPECT_EQ(small.status, 200);
  EXPECT_LE(small.body.size(), 4096u);
  EXPECT_EQ(small.Header("content-type"), "image/jpeg");
  Reply large = client.Fetch(host.Url("/parvix?400:300;JPG:75;" + photo));
  EXPECT_EQ(large.status, 500);
  EXPECT_EQ(large.Header("cache-control"), "no-store");
  EXPECT_EQ(large.Header("etag"), "");
  EXPECT_EQ(large.Header("content-type"), "text/html");
  EXPECT_NE(large.body.find("<title>500 Internal Server Error</title>"), std::string::npos)
      << large.body.substr(0, 100);
  EXPECT_EQ(large.body.find("\xFF\xD8"), std::string::npos);
  EXPECT_TRUE(ListDir(host.temp_dir()).empty());
}

// What a thumbnail's body decodes to: its size, and whether any pixel is not opaque.
struct Decoded {
  bool ok = false;
  int width = 0, height = 0;
  bool translucent = false;
};

bool AnyTranslucent(const uint8_t* rgba, size_t pixels) {
  for (size_t i = 0; i < pixels; ++i) {
    if (rgba[i * 4 + 3] != 255) return true;
  }
  return false;
}

// Decodes `body` whole with the decoder of `type` (libwebp, libavif, libpng; a JPEG's frame
// header only).
Decoded Decode(const std::string& type, const std::string& body) {
  Decoded d;
  const auto* data = reinterpret_cast<const uint8_t*>(body.data());
  if (type == "image/webp") {
    std::unique_ptr<uint8_t, void (*)(void*)> rgba(
        WebPDecodeRGBA(data, body.size(), &d.width, &d.height), &WebPFree);
    d.ok = rgba != nullptr;
    if (d.ok) d.translucent = AnyTranslucent(rgba.get(), size_t(d.width) * d.height);
  } else if (type == "image/avif") {
    std::unique_ptr<avifDecoder, void (*)(avifDecoder*)> decoder(avifDecoderCreate(),
                                                                 &avifDecoderDestroy);
    d.ok = avifDecoderSetIOMemory(decoder.get(), data, body.size()) == AVIF_RESULT_OK &&
           avifDecoderParse(decoder.get()) == AVIF_RESULT_OK &&
           avifDecoderNextImage(decoder.get()) == AVIF_RESULT_OK;
    if (d.ok) {
      avifRGBImage rgb;
      avifRGBImageSetDefaults(&rgb, decoder->image);
      rgb.format = AVIF_RGB_FORMAT_RGBA;
      rgb.depth = 8;
      avifRGBImageAllocatePixels(&rgb);
      d.ok = avifImageYUVToRGB(decoder->image, &rgb) == AVIF_RESULT_OK;
      d.width = static_cast<int>(rgb.width);
      d.height = static_cast<int>(rgb.height);
      if (d.ok) d.translucent = AnyTranslucent(rgb.pixels, size_t(rgb.width) * rgb.height);
      avifRGBImageFreePixels(&rgb);
    }
  } else if (type == "image/png") {
    png_image image{};
    image.version = PNG_IMAGE_VERSION;
    if (png_image_begin_read_from_memory(&image, data, body.size())) {
      image.format = PNG_FORMAT_RGBA;
      std::vector<uint8_t> rgba(PNG_IMAGE_SIZE(image));
      d.ok = png_image_finish_read(&image, nullptr, rgba.data(), 0, nullptr);
      d.width = static_cast<int>(image.width);
      d.height = static_cast<int>(image.height);
      if (d.ok) d.translucent = AnyTranslucent(rgba.data(), rgba.size() / 4);
    }
    png_image_free(&image);
  } else if (type == "image/jpeg") {
    std::tie(d.width, d.height) = JpegSize(body);
    d.ok = d.width > 0;
  }
  return d;
}

// Accept headers for images: a browser's that lists AVIF and WebP, one that lists WebP alone
// (Firefox before AVIF), and curl's.
constexpr char kChromeAccept[] = "image/avif,image/webp,image/apng,image/svg+xml,image/*,*/*;q=0.8";
constexpr char kFirefoxAccept[] = "image/webp,*/*";
constexpr char kCurlAccept[] = "*/*";

// The format words through parvix-host and libparvix.so: each answer's Content-Type, Vary on
// AUTO alone, and a body that decodes at the size the fit gives, transparency kept where the
// format has it. The images: a real photo (2560x1600), and two with a transparent right half
// shaped for the smallest and the thinnest boxes.
TEST(HostFormatWords, EachWordAnswersItsFormatAtTheFittedSize) {
  ScratchDir images("parvix-words");
  ASSERT_FALSE(images.path().empty());
  std::filesystem::copy_file(std::string(kImages) + "/Aqua.jpg", images.path() + "/photo.jpg");
  ASSERT_TRUE(rktest::WriteBytes(images.path() + "/tall.png",
                                 rktest::MakePng(200, 300, PNG_COLOR_TYPE_RGBA, 8)));
  ASSERT_TRUE(rktest::WriteBytes(images.path() + "/line.png",
                                 rktest::MakePng(3200, 2, PNG_COLOR_TYPE_RGBA, 8)));
  HostProcess host({"--images", images.path(), "--threads", "2"});
  ASSERT_TRUE(host.started()) << host.Log();

  struct Shape {
    const char* image;
    const char* box;
    int width, height;
    bool translucent;  // the thumbnail of a format with alpha keeps some transparency
  };
  const Shape kShapes[] = {
      {"photo.jpg", "160:120", 160, 100, false}, {"photo.jpg", "400:300", 399, 249, false},
      {"photo.jpg", "1:1", 1, 1, false},         {"tall.png", "2:3", 2, 3, true},
      {"line.png", "1600:1", 1600, 1, true},
  };
  struct Word {
    const char* format;
    const char* accept;  // nullptr: libcurl's own
    const char* type;    // nullptr (AUTO): the smallest of `admitted`'s answers, as below
    bool varies;
    std::vector<const char*> admitted = {};  // AUTO: the words the header admits, in its order
  };
  const Word kWords[] = {
      {"WEBP:75", nullptr, "image/webp", false},
      {"AVIF:75", nullptr, "image/avif", false},
      {"PNG:0", nullptr, "image/png", false},
      {"webp:80", kChromeAccept, "image/webp", false},  // a named format ignores Accept
      {"AUTO:75", kChromeAccept, nullptr, true, {"AVIF", "WEBP", "JPG"}},
      {"AUTO:75", kFirefoxAccept, nullptr, true, {"WEBP", "JPG"}},
      {"AUTO:75", kCurlAccept, nullptr, true, {"JPG"}},
      {"JPG:75", kChromeAccept, "image/jpeg", false},
  };
  Client client;
  for (const Word& word : kWords) {
    for (const Shape& shape : kShapes) {
      auto query_of = [&](const std::string& format) {
        return std::string(shape.box) + ";" + format + ";" + images.path() + "/" + shape.image +
               ";";
      };
      const std::string query = query_of(word.format);
      SCOPED_TRACE(query + (word.accept ? std::string(" Accept: ") + word.accept : ""));
      Request request;
      if (word.accept != nullptr) request.headers = {std::string("Accept: ") + word.accept};
      Reply reply = client.Fetch(host.Url("/parvix?" + query), request);
      if (reply.status != 200) {
        ADD_FAILURE() << "status " << reply.status << ": " << reply.body.substr(0, 200);
        continue;
      }
      // AUTO answers, byte for byte, the smallest of the admitted formats' own answers at the
      // same number (the earlier where two weigh the same); JPEG, which drops transparency,
      // for an image with alpha only where the client takes nothing else.
      std::string type = word.type != nullptr ? word.type : "";
      if (word.type == nullptr) {
        std::string smallest;
        for (const char* admitted : word.admitted) {
          if (shape.translucent && word.admitted.size() > 1 && std::string(admitted) == "JPG") {
            continue;
          }
          Reply named =
              client.Fetch(host.Url("/parvix?" + query_of(std::string(admitted) + ":75")));
          ASSERT_EQ(named.status, 200) << admitted;
          if (type.empty() || named.body.size() < smallest.size()) {
            type = named.Header("content-type");
            smallest = named.body;
          }
        }
        EXPECT_EQ(reply.body, smallest)
            << "AUTO sent " << reply.Header("content-type") << ", the smallest is " << type;
      }
      EXPECT_EQ(reply.Header("content-type"), type);
      EXPECT_EQ(reply.Header("vary"), word.varies ? "Accept" : "");
      Decoded decoded = Decode(type, reply.body);
      if (!decoded.ok) {
        ADD_FAILURE() << "the body does not decode as " << word.type;
        continue;
      }
      EXPECT_EQ(decoded.width, shape.width);
      EXPECT_EQ(decoded.height, shape.height);
      bool keeps_alpha = type != "image/jpeg";
      EXPECT_EQ(decoded.translucent, shape.translucent && keeps_alpha);
    }
  }
  EXPECT_TRUE(ListDir(host.temp_dir()).empty());
}

TEST(HostLandlock, ImagesFolderConfinesWhatAThumbnailMayRead) {
  ScratchDir images("parvix-images"), elsewhere("parvix-elsewhere");
  ASSERT_FALSE(images.path().empty());
  ASSERT_FALSE(elsewhere.path().empty());
  // Copies, not links: the same readable photo inside and outside the images folder.
  std::string photo = std::string(kImages) + "/Aqua.jpg";
  std::filesystem::copy_file(photo, images.path() + "/inside.jpg");
  std::filesystem::copy_file(photo, elsewhere.path() + "/outside.jpg");
  ASSERT_EQ(access((elsewhere.path() + "/outside.jpg").c_str(), R_OK), 0);

  HostProcess host({"--images", images.path(), "--threads", "1", "--quiet"});
  ASSERT_TRUE(host.started()) << host.Log();
  const std::string& line = host.start_line();
  if (line.find("landlock inactive") != std::string::npos) {
    GTEST_SKIP() << "no Landlock here: " << line.substr(line.find("landlock inactive"));
  }
  EXPECT_NE(line.find("landlock active"), std::string::npos) << line;
  Client client;
  Reply inside = client.Fetch(host.Url("/parvix?120:90;JPG:75;" + images.path() + "/inside.jpg;"));
  EXPECT_EQ(inside.status, 200);
  EXPECT_EQ(inside.Header("content-type"), "image/jpeg");
  Reply outside =
      client.Fetch(host.Url("/parvix?120:90;JPG:75;" + elsewhere.path() + "/outside.jpg;"));
  EXPECT_EQ(outside.status, 404);  // the image cannot be loaded
  EXPECT_EQ(outside.Header("cache-control"), "no-store");
  EXPECT_TRUE(ListDir(host.temp_dir()).empty());
}

}  // namespace
}  // namespace host_test
