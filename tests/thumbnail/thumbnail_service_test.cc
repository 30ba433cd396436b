// The whole service through libparvix.so's exported entry point and the real imaging library.
#include <gtest/gtest.h>

#include <png.h>

#include <thread>

#include "encoded_sizes.h"
#include "fake_server.h"
#include "isapi.h"
#include "support/raster_images.h"
#include "temp_dir.h"

namespace {

using encoded_sizes::Size;

class ThumbnailServiceTest : public ::testing::Test {
 protected:
  // Writes a 400 x 300 colour JPEG and a 640 x 480 RGB PNG into a fresh directory; ASSERT_TRUE
  // stops the test if either write fails. Queries take the form
  // "width:height;FORMAT:quality;encoded path;".
  void SetUp() override {
    images_ = tmp_images_.path();
    ASSERT_TRUE(rktest::WriteBytes(images_ + "/my photo.jpg",
                                   rktest::MakeJpeg(400, 300, rktest::JpegKind::kColour)));
    ASSERT_TRUE(rktest::WriteBytes(images_ + "/wide.png",
                                   rktest::MakePng(640, 480, PNG_COLOR_TYPE_RGB, 8)));
  }
  ScopedTempDir tmp_images_;
  std::string images_;
};

// size_of reads the width and height back out of the encoded body, so a case checks dimensions
// rather than exact bytes.
struct ServedCase {
  const char* format;
  const char* file;
  Size (*size_of)(const std::string&);
  Size expected;
};

TEST_F(ThumbnailServiceTest, AnswersWithTheThumbnailBytesBeforeThe200Header) {
  // Format names match in either case, and the quality may be empty, as in "gif:". 400 x 300
  // scales by exactly 0.3 to 120 x 90, so the JPEG source loses no pixel.
  const ServedCase cases[] = {
      {"JPG:75", "my photo.jpg", encoded_sizes::JpegSize, {120, 90}},
      {"GIF:0", "my photo.jpg", encoded_sizes::GifSize, {120, 90}},
      // The width ratio is held in single precision: 640 x 480 in 120 x 90 gives 119 x 89.
      {"jpg:90", "wide.png", encoded_sizes::JpegSize, {119, 89}},
      {"gif:", "wide.png", encoded_sizes::GifSize, {119, 89}},
      {"PNG:75", "wide.png", encoded_sizes::PngSize, {119, 89}},
  };
  for (const ServedCase& c : cases) {
    // A directory created for each request; its Entries() must still be empty once the request is
    // done.
    ScopedTempDir tmp;
    std::string query =
        std::string("120:90;") + c.format + ";" + EncodeQueryText(images_ + "/" + c.file) + ";";
    CFakeServer server("GET", query.c_str());
    EXPECT_EQ(HttpExtensionProc(server.Ecb()), HSE_STATUS_SUCCESS) << query;
    EXPECT_EQ(server.Ecb()->dwHttpStatusCode, 200u);
    WIRE_RESPONSE wire = server.Wire();
    EXPECT_EQ(wire.strStatusLine, "200 OK");
    EXPECT_EQ(c.size_of(wire.strBody), c.expected) << query;
    ASSERT_FALSE(server.Calls().empty());
    // Calls() keeps the fake server's calls in order, so the body write is first and the status
    // header is last.
    EXPECT_EQ(server.Calls().front().nKind, FAKE_CALL::WRITE) << "the bytes come first";
    EXPECT_EQ(server.Calls().back().nKind, FAKE_CALL::HEADER);
    EXPECT_TRUE(tmp.Entries().empty()) << query;
  }
}

TEST_F(ThumbnailServiceTest, APngAnswerIsTheBytesOfAFormatTextThatNamesNoFormat) {
  // PNG was saved over the placeholder before it was a word: its answer keeps those bytes,
  // whatever quality the text gives, since PNG's compression does not read it.
  auto answer = [&](const std::string& format, const char* file) {
    ScopedTempDir tmp;
    std::string query = "120:90;" + format + ";" + EncodeQueryText(images_ + "/" + file) + ";";
    CFakeServer server("GET", query.c_str());
    HttpExtensionProc(server.Ecb());
    EXPECT_EQ(server.Wire().strStatusLine, "200 OK") << query;
    return server.Wire().strBody;
  };
  for (const char* file : {"wide.png", "my photo.jpg"}) {
    // "BMP:75" names no handled format, yet the answer still parses as a PNG with a nonzero width;
    // it is the reference that every PNG text is compared against.
    const std::string unnamed = answer("BMP:75", file);
    EXPECT_GT(encoded_sizes::PngSize(unnamed).width, 0) << file;
    for (const char* png : {"PNG:75", "png:1", "PNG:100", "PNG:"}) {
      // Byte equality holds for qualities 1, 75, 100 and an empty one.
      EXPECT_EQ(answer(png, file), unnamed) << png << " of " << file;
    }
  }
}

TEST_F(ThumbnailServiceTest, AMissingImageGetsTheNotFoundPage) {
  ScopedTempDir tmp;
  // SetUp never creates none.jpg, so the path is missing on every run.
  std::string query = "120:90;JPG:75;" + EncodeQueryText(images_ + "/none.jpg") + ";";
  CFakeServer server("GET", query.c_str());
  HttpExtensionProc(server.Ecb());
  WIRE_RESPONSE wire = server.Wire();
  EXPECT_EQ(wire.strStatusLine, "404 Not Found");
  EXPECT_NE(wire.strBody.find("The requested URL was not found on this server."),
            std::string::npos);
  EXPECT_TRUE(tmp.Entries().empty());
}

TEST_F(ThumbnailServiceTest, ConcurrentRequestsEachGetTheirOwnThumbnail) {
  ScopedTempDir tmp;
  struct Job {
    std::string query;
    Size (*size_of)(const std::string&);
    Size expected;
  };
  // Square boxes and the sizes they give: the width sets the scale, and its ratio, held in
  // single precision, often leaves the width one below its bound.
  struct Box {
    int bound;
    const char* file;
    Size expected;
  };
  // The 45 box on the 400 x 300 image expects 44 x 33: the height follows the width's scale, and
  // 300 x 45 / 400 = 33.75 is kept as 33.
  const Box boxes[] = {
      {45, "/my photo.jpg", {44, 33}},   {50, "/wide.png", {49, 37}},
      {60, "/my photo.jpg", {60, 45}},   {75, "/wide.png", {74, 56}},
      {105, "/my photo.jpg", {104, 78}}, {110, "/wide.png", {109, 82}},
      {155, "/wide.png", {155, 116}},    {185, "/my photo.jpg", {185, 138}},
  };
  // Every box in both formats, each asked for twice.
  std::vector<Job> jobs;
  // i % 8 picks the box and i % 16 >= 8 picks GIF, so jobs i and i + 16 are the same request. That
  // makes 8 boxes, 2 formats and 2 copies, or 32 jobs.
  for (int i = 0; i < 32; ++i) {
    const Box& box = boxes[i % 8];
    bool gif = i % 16 >= 8;
    jobs.push_back({std::to_string(box.bound) + ":" + std::to_string(box.bound) + ";" +
                        (gif ? "GIF:0;" : "JPG:80;") + EncodeQueryText(images_ + box.file) + ";",
                    gif ? encoded_sizes::GifSize : encoded_sizes::JpegSize, box.expected});
  }
  std::vector<Size> got(jobs.size());
  std::vector<std::thread> threads;
  // Thread t runs jobs t, t + 8, t + 16 and t + 24. It writes only those slots of got, so no lock
  // is needed. A job and its duplicate run on the same thread, one after the other.
  for (int t = 0; t < 8; ++t) {
    threads.emplace_back([&, t] {
      for (size_t j = static_cast<size_t>(t); j < jobs.size(); j += 8) {
        CFakeServer server("GET", jobs[j].query.c_str());
        HttpExtensionProc(server.Ecb());
        got[j] = jobs[j].size_of(server.Wire().strBody);
      }
    });
  }
  // Every thread is joined before got is read, so all 32 results are written by then.
  for (auto& thread : threads) thread.join();
  for (size_t j = 0; j < jobs.size(); ++j) EXPECT_EQ(got[j], jobs[j].expected) << jobs[j].query;
  EXPECT_TRUE(tmp.Entries().empty());
}

}  // namespace
