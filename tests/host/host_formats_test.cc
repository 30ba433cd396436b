// The formats beyond the web's four, end to end: a TIFF, a BMP, a HEIC and an AVIF made here,
// each served by parvix-host with libparvix.so as a JPEG thumbnail.
#include <gtest/gtest.h>
#include <stdlib.h>

// clang-format off
#include <cstddef>
#include <cstdio>
#include <jpeglib.h>
// clang-format on

#include <filesystem>
#include <string>

#include "host_process.h"
#include "support/raster_images.h"

namespace host_test {
namespace {

namespace fs = std::filesystem;

// Width and height of a JPEG read with libjpeg; {0, 0} when it is none.
std::pair<int, int> JpegSize(const std::string& bytes) {
  if (bytes.size() < 3 || static_cast<unsigned char>(bytes[0]) != 0xFF) return {0, 0};
  jpeg_decompress_struct cinfo;
  jpeg_error_mgr err;
  cinfo.err = jpeg_std_error(&err);
  jpeg_create_decompress(&cinfo);
  jpeg_mem_src(&cinfo, reinterpret_cast<const unsigned char*>(bytes.data()), bytes.size());
  std::pair<int, int> size = {0, 0};
  if (jpeg_read_header(&cinfo, TRUE) == JPEG_HEADER_OK) {
    size = {static_cast<int>(cinfo.image_width), static_cast<int>(cinfo.image_height)};
  }
  jpeg_destroy_decompress(&cinfo);
  return size;
}

TEST(HostFormats, EachNewFormatMakesAJpegThumbnail) {
  ScratchDir scratch("parvix-formats");
  ASSERT_FALSE(scratch.path().empty());
  const fs::path dir = scratch.path();
  rktest::TiffLayout tiff;
  tiff.compression = 5;  // LZW.
  rktest::BmpLayout bmp;
  bmp.bits = 8;
  bmp.compression = 1;  // RLE8.
  struct Case {
    const char* name;
    rktest::Bytes bytes;
  };
  std::vector<Case> cases = {{"photo.tif", rktest::MakeTiff(300, 200, tiff)},
                             {"photo.bmp", rktest::MakeBmp(300, 200, bmp)}};
#if RASTERKIT_HAVE_HEIF
  cases.push_back({"photo.heic", rktest::MakeHeif(300, 200, false, false)});
  cases.push_back({"photo.avif", rktest::MakeHeif(300, 200, true, false)});
#endif
  for (const Case& c : cases) ASSERT_TRUE(rktest::WriteBytes((dir / c.name).string(), c.bytes));
  {
    HostProcess host({"--images", dir.string(), "--threads", "2"});
    ASSERT_TRUE(host.started()) << host.Log();
    Client client;
    for (const Case& c : cases) {
      SCOPED_TRACE(c.name);
      Reply reply =
          client.Fetch(host.Url("/parvix?120:90;JPG:75;" + (dir / c.name).string() + ";"));
      EXPECT_EQ(reply.status, 200);
      EXPECT_EQ(reply.Header("content-type"), "image/jpeg");
      // 300 x 200 in a 120 x 90 box: the width sets the scale.
      EXPECT_EQ(JpegSize(reply.body), std::make_pair(120, 80));
    }
    EXPECT_TRUE(ListDir(host.temp_dir()).empty());
  }
}

// An image far wider or taller than its box fits to a side of 1 pixel, never to 0: the stretch
// refuses 0, and the image was then served at the size it was loaded (20000 x 100 for a 120 x 90
// box, through the guard of --allow-boxes too).
TEST(HostFit, AnImageFarOutOfProportionIsShrunkNeverServedAtItsOwnSize) {
  ScratchDir scratch("parvix-fit");
  ASSERT_FALSE(scratch.path().empty());
  const fs::path dir = scratch.path();
  const struct {
    const char* name;
    int width, height;
    std::pair<int, int> thumbnail;
  } kCases[] = {
      // The width ratio is held in single precision: 20000 / 166.66667 is just below 120.
      {"wide.png", 20000, 100, {119, 1}},
      {"tall.png", 100, 20000, {1, 90}},
  };
  for (const auto& c : kCases) {
    ASSERT_TRUE(
        rktest::WriteBytes((dir / c.name).string(), rktest::MakePng(c.width, c.height, 2, 8)));
  }
  HostProcess host({"--images", dir.string(), "--allow-boxes", "120x90", "--quiet"});
  ASSERT_TRUE(host.started()) << host.Log();
  Client client;
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    Reply reply = client.Fetch(host.Url("/parvix?120:90;JPG:75;" + (dir / c.name).string() + ";"));
    EXPECT_EQ(reply.status, 200);
    EXPECT_EQ(reply.Header("content-type"), "image/jpeg");
    EXPECT_EQ(JpegSize(reply.body), c.thumbnail);
  }
  EXPECT_TRUE(ListDir(host.temp_dir()).empty());
}

// A photo whose work outlasts the work bound: the extension answers with its error page as for
// any thumbnail that cannot be made, nothing is left in the temporary folder, and the host counts
// and logs the stop; with the default bound the same photo makes its thumbnail.
TEST(HostWorkBound, WorkPastTheBoundGetsTheErrorPageAndIsCounted) {
  ScratchDir scratch("parvix-work-bound");
  ASSERT_FALSE(scratch.path().empty());
  const std::string photo = scratch.path() + "/large.jpg";
  ASSERT_TRUE(rktest::WriteBytes(photo, rktest::MakeJpeg(3000, 2000, rktest::JpegKind::kColour)));
  const std::string query = "/parvix?400:300;JPG:75;" + photo + ";";
  {
    HostProcess host(
        {"--images", scratch.path(), "--max-work-time", "0.000001", "--log-format", "json"});
    ASSERT_TRUE(host.started()) << host.Log();
    Client client;
    Reply stopped = client.Fetch(host.Url(query));
    EXPECT_EQ(stopped.status, 500);
    EXPECT_EQ(stopped.Header("content-type").rfind("text/html", 0), 0u);
    EXPECT_TRUE(ListDir(host.temp_dir()).empty());
    std::string error;
    auto samples = ParseMetrics(client.Fetch(host.Url("/metrics")).body, &error);
    EXPECT_EQ(error, "");
    EXPECT_EQ(samples["parvix_host_work_bound_total"], 1);
    host.Stop();
    EXPECT_NE(host.Log().find("\"work_bound\":true"), std::string::npos) << host.Log();
  }
  HostProcess unbounded({"--images", scratch.path(), "--quiet"});
  ASSERT_TRUE(unbounded.started()) << unbounded.Log();
  Client client;
  Reply made = client.Fetch(unbounded.Url(query));
  EXPECT_EQ(made.status, 200);
  EXPECT_EQ(JpegSize(made.body), std::make_pair(400, 266));
}

}  // namespace
}  // namespace host_test
