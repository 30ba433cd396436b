// Reduced copies read in place of the full image for small targets: the choice among a file's
// copies, a HEIF's thumbnail items (turned and converted as the primary image is) and a TIFF's
// pyramid pages and SubIFDs.
#include <gtest/gtest.h>
#include <png.h>

#include <cstdlib>
#include <memory>
#include <string>
#include <vector>

#include "formats/codec.h"
#include "formats/format.h"
#include "formats/tiff_load.h"
#include "pipeline/image.h"
#include "resample/scale_policy.h"
#include "support/raster_images.h"
#include "support/size_sink.h"
#if RASTERKIT_HAVE_HEIF
#include "formats/heif_load.h"
#endif

namespace {

using rasterkit::CopySize;
using rktest::Bytes;

TEST(ReducedCopyTest, ChoosesTheSmallestCopyThatKeepsTheMarginOnBothSides) {
  const std::vector<CopySize> pyramid = {
      {2016, 1512}, {1008, 756}, {504, 378}, {252, 189}, {126, 95}};
  const struct {
    const char* name;
    int full_width, full_height;
    std::vector<CopySize> copies;
    int target_width, target_height;
    double margin;
    int chosen;  // -1: the full image.
  } cases[] = {
      {"phone thumbnail", 4032, 3024, {{320, 240}}, 120, 90, 2.0, 0},
      {"exactly the margin", 4032, 3024, {{320, 240}}, 160, 120, 2.0, 0},
      {"a pixel short across", 4032, 3024, {{320, 240}}, 161, 90, 2.0, -1},
      {"a pixel short down", 4032, 3024, {{320, 240}}, 120, 121, 2.0, -1},
      {"a larger margin", 4032, 3024, {{320, 240}}, 120, 90, 3.0, -1},
      {"portrait", 3024, 4032, {{240, 320}}, 90, 120, 2.0, 0},
      {"turned the other way", 4032, 3024, {{240, 320}}, 60, 45, 2.0, -1},
      {"cut to other proportions", 4032, 3024, {{320, 180}}, 60, 45, 2.0, -1},
      {"sides rounded down to even", 4000, 2667, {{320, 212}}, 120, 80, 2.0, 0},
      {"not smaller than the image", 320, 240, {{320, 240}}, 40, 30, 2.0, -1},
      {"no target", 4032, 3024, {{320, 240}}, 0, 0, 2.0, -1},
      {"no copies", 4032, 3024, {}, 120, 90, 2.0, -1},
      {"pyramid", 4032, 3024, pyramid, 120, 90, 2.0, 3},
      {"pyramid, larger box", 4032, 3024, pyramid, 400, 300, 2.0, 1},
      {"pyramid, full size", 4032, 3024, pyramid, 1600, 1200, 2.0, -1},
      {"smallest whatever the order",
       4032,
       3024,
       {{1008, 756}, {252, 189}, {504, 378}},
       100,
       75,
       2.0,
       1},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const rasterkit::ScaleRule rule{rasterkit::ShrinkKind::kReducedCopies, c.margin};
    EXPECT_EQ(rasterkit::ChooseReducedCopy(rule, c.full_width, c.full_height, c.copies,
                                           c.target_width, c.target_height),
              c.chosen);
  }
  EXPECT_EQ(rasterkit::ScaleRuleFor(rasterkit::ShrinkKind::kReducedCopies).margin, 2.0);
}

// The size `codec` decodes `bytes` at for a target of target_width x target_height.
CopySize DecodedSize(const rasterkit::Codec& codec, const Bytes& bytes, int target_width,
                     int target_height) {
  rasterkit::MemorySource source(bytes.data(), bytes.size());
  rasterkit::ImageInfo info;
  EXPECT_TRUE(codec.read_header(source, rasterkit::Limits{}, &info).ok());
  rasterkit::DecodeTarget target;
  target.width = target_width;
  target.height = target_height;
  rasterkit::DecodeBuffers buffers;
  rktest::SizeSink sink;
  const rasterkit::Status status = codec.decode(source, info, target, &buffers, &sink);
  EXPECT_TRUE(status.ok()) << status.detail();
  EXPECT_EQ(sink.rows, sink.height);
  return {sink.width, sink.height};
}

// A PNG read back: RGB, 8 bits a sample.
struct Rgb {
  int width = 0, height = 0;
  std::vector<uint8_t> pixels;
  const uint8_t* At(int x, int y) const {
    return &pixels[(static_cast<size_t>(y) * width + x) * 3];
  }
};

Rgb ReadPng(const std::vector<uint8_t>& png) {
  png_image image = {};
  image.version = PNG_IMAGE_VERSION;
  Rgb out;
  if (!png_image_begin_read_from_memory(&image, png.data(), png.size())) return out;
  image.format = PNG_FORMAT_RGB;
  out.pixels.resize(PNG_IMAGE_SIZE(image));
  if (!png_image_finish_read(&image, nullptr, out.pixels.data(), 0, nullptr)) return {};
  out.width = static_cast<int>(image.width);
  out.height = static_cast<int>(image.height);
  return out;
}

// `bytes` through the pipeline into a width x height PNG, read back.
Rgb Thumbnail(const Bytes& bytes, int width, int height) {
  std::unique_ptr<rasterkit::Image> image;
  EXPECT_TRUE(rasterkit::Image::FromMemory(bytes.data(), bytes.size(), &image).ok());
  if (!image) return {};
  EXPECT_TRUE(image->Stretch(width, height));
  std::vector<uint8_t> png;
  EXPECT_TRUE(image->Encode(rasterkit::OutputFormat::kPng, &png).ok());
  return ReadPng(png);
}

// The largest difference of any sample between the two thumbnails at the middle of each of
// their quadrants (the pattern's four colours, away from the edges the resampling blurs).
int QuadrantDifference(const Rgb& a, const Rgb& b) {
  int worst = 0;
  for (const int qy : {1, 3}) {
    for (const int qx : {1, 3}) {
      const uint8_t* p = a.At(a.width * qx / 4, a.height * qy / 4);
      const uint8_t* q = b.At(b.width * qx / 4, b.height * qy / 4);
      for (int c = 0; c < 3; ++c) worst = std::max(worst, std::abs(p[c] - q[c]));
    }
  }
  return worst;
}

TEST(TiffPyramidTest, ReadsTheSmallestReducedPageThatServes) {
  using rktest::TiffPage;
  const std::vector<TiffPage> pyramid = {{128, 96}, {64, 48}, {32, 24}};
  const struct {
    const char* name;
    std::vector<TiffPage> pages;
    bool sub_ifds;
    int target_width, target_height;
    CopySize decoded;
  } cases[] = {
      {"pages", pyramid, false, 30, 22, {64, 48}},
      {"pages, exactly the margin", pyramid, false, 32, 24, {64, 48}},
      {"pages, a pixel more", pyramid, false, 33, 24, {128, 96}},
      {"pages, a large box", pyramid, false, 100, 75, {256, 192}},
      {"pages, no target", pyramid, false, 0, 0, {256, 192}},
      {"SubIFDs", pyramid, true, 30, 22, {64, 48}},
      {"SubIFDs, a large box", pyramid, true, 100, 75, {256, 192}},
      // Another picture on the second page, or a copy laid out otherwise, is not read.
      {"a page not marked reduced", {{64, 48, false}}, false, 30, 22, {256, 192}},
      {"a grey copy", {{128, 96}, {64, 48, true, true}}, false, 30, 22, {128, 96}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const Bytes tiff = rktest::MakePyramidTiff(256, 192, c.pages, c.sub_ifds);
    ASSERT_FALSE(tiff.empty());
    const CopySize size = DecodedSize(rasterkit::kTiffCodec, tiff, c.target_width, c.target_height);
    EXPECT_EQ(size.width, c.decoded.width);
    EXPECT_EQ(size.height, c.decoded.height);
  }
  // Through the pipeline, the page read shows the picture as the full page does.
  const Bytes flat = rktest::MakePyramidTiff(256, 192, {}, false);
  const Bytes pages = rktest::MakePyramidTiff(256, 192, pyramid, false);
  EXPECT_LE(QuadrantDifference(Thumbnail(pages, 30, 22), Thumbnail(flat, 30, 22)), 2);
}

#if RASTERKIT_HAVE_HEIF
using rktest::HeifPicture;

TEST(HeifThumbnailTest, DecodesAThumbnailItemThatServesInThePrimarysPlace) {
  const Bytes other_profile = rktest::MakeProfile(rktest::ProfileKind::kAdobeRgb);
  struct Case {
    const char* name;
    bool avif;
    HeifPicture primary;
    std::vector<HeifPicture> thumbnails;
    int target_width, target_height;
    CopySize decoded;
  };
  const std::vector<Case> cases = {
      {"heic", false, {256, 192}, {{64, 48}}, 32, 24, {64, 48}},
      {"heic, a pixel more", false, {256, 192}, {{64, 48}}, 33, 24, {256, 192}},
      {"heic, no target", false, {256, 192}, {{64, 48}}, 0, 0, {256, 192}},
      {"heic, the smaller of two", false, {256, 192}, {{128, 96}, {64, 48}}, 30, 22, {64, 48}},
      {"heic, the larger of two", false, {256, 192}, {{128, 96}, {64, 48}}, 40, 30, {128, 96}},
      {"avif", true, {256, 192}, {{64, 48}}, 32, 24, {64, 48}},
      // Turned alike, the item is shown turned as the primary is.
      {"both turned", false, {256, 192, nullptr, 6}, {{64, 48, nullptr, 6}}, 24, 32, {48, 64}},
      // An item that is not turned where the primary is, or that has a profile of its own, is
      // not read.
      {"only the primary turned", false, {256, 192, nullptr, 6}, {{64, 48}}, 24, 32, {192, 256}},
      {"a profile of its own",
       false,
       {256, 192},
       {{64, 48, nullptr, 1, other_profile}},
       32,
       24,
       {256, 192}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const Bytes heif = rktest::MakeHeifWithThumbnails(c.primary, c.thumbnails, c.avif);
    ASSERT_FALSE(heif.empty());
    const CopySize size = DecodedSize(rasterkit::kHeifCodec, heif, c.target_width, c.target_height);
    EXPECT_EQ(size.width, c.decoded.width);
    EXPECT_EQ(size.height, c.decoded.height);
  }
}

TEST(HeifThumbnailTest, AThumbnailItemComesOutTurnedAsThePrimaryDoes) {
  // Each orientation the primary and its item carry alike, and one where only the primary is
  // turned (the item is then not read): the thumbnail matches the one made from the primary
  // alone, never turned twice.
  const struct {
    int primary, item;
    bool item_read;
  } cases[] = {{2, 2, true}, {3, 3, true}, {5, 5, true},  {6, 6, true},
               {7, 7, true}, {8, 8, true}, {6, 1, false}, {8, 1, false}};
  for (const auto& c : cases) {
    SCOPED_TRACE(testing::Message() << "primary " << c.primary << ", item " << c.item);
    const HeifPicture primary{256, 192, nullptr, c.primary};
    const Bytes with_item =
        rktest::MakeHeifWithThumbnails(primary, {{64, 48, nullptr, c.item}}, false);
    const Bytes without = rktest::MakeHeifWithThumbnails(primary, {}, false);
    ASSERT_FALSE(with_item.empty());
    const bool turned = c.primary >= 5;
    const int width = turned ? 24 : 32, height = turned ? 32 : 24;
    const CopySize size = DecodedSize(rasterkit::kHeifCodec, with_item, width, height);
    EXPECT_EQ(size.width == width * 2, c.item_read);
    const Rgb from_item = Thumbnail(with_item, width, height);
    const Rgb from_primary = Thumbnail(without, width, height);
    ASSERT_EQ(from_item.width, width);
    ASSERT_EQ(from_primary.width, width);
    EXPECT_LE(QuadrantDifference(from_item, from_primary), 24);
  }
}

rktest::Rgba Clay(int, int, int, int) { return {200, 120, 60, 255}; }

TEST(HeifThumbnailTest, AThumbnailItemWithoutAProfileTakesThePrimarys) {
  const Bytes profile = rktest::MakeProfile(rktest::ProfileKind::kProPhoto);
  for (const bool avif : {false, true}) {
    SCOPED_TRACE(avif ? "avif" : "heic");
    const HeifPicture primary{256, 192, Clay, 1, profile};
    const Bytes with_item = rktest::MakeHeifWithThumbnails(primary, {{64, 48, Clay}}, avif);
    ASSERT_FALSE(with_item.empty());
    ASSERT_EQ(DecodedSize(rasterkit::kHeifCodec, with_item, 32, 24).width, 64);
    const Rgb from_item = Thumbnail(with_item, 32, 24);
    const Rgb from_primary = Thumbnail(rktest::MakeHeifWithThumbnails(primary, {}, avif), 32, 24);
    const Rgb untagged =
        Thumbnail(rktest::MakeHeifWithThumbnails({256, 192, Clay}, {}, avif), 32, 24);
    ASSERT_EQ(from_item.width, 32);
    EXPECT_LE(QuadrantDifference(from_item, from_primary), 4);
    // The profile moves the colour well beyond the codec's error.
    EXPECT_GE(QuadrantDifference(from_item, untagged), 20);
  }
}
#endif

}  // namespace
