// The JPEG loader below the nine functions: a progressive file decoded at a scale that the
// reduced coefficient store serves is decoded from the scans its output reads, and must give
// the pixels that the baseline file of the same picture gives; at any other scale, exactly them.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>

#include "formats/codec.h"
#include "formats/jpeg_load.h"
#include "formats/jpeg_reduced.h"
#include "support/raster_images.h"

namespace {

using rktest::JpegKind;
using rktest::JpegLayout;

constexpr int kSide = 512;

struct Decoded {
  rasterkit::DecodeBuffers buffers;
  rasterkit::PixelBuffer collected;
  rasterkit::Pixmap pixels;
};

// Decodes at eighths/8 of the size.
bool DecodeAt(const rktest::Bytes& bytes, int eighths, Decoded* out) {
  rasterkit::MemorySource source(bytes.data(), bytes.size());
  rasterkit::ImageInfo info;
  if (!rasterkit::ReadHeader(source, rasterkit::Limits{}, &info).ok() ||
      info.codec != &rasterkit::kJpegCodec) {
    return false;
  }
  rasterkit::DecodeTarget target;
  target.scale.eighths = eighths;
  rasterkit::PixmapSink sink(target.limits, &out->buffers, &out->collected);
  if (!info.codec->decode(source, info, target, &out->buffers, &sink).ok() || !sink.complete()) {
    return false;
  }
  out->pixels = sink.pixels();
  return true;
}

// The largest difference of any channel of any pixel; -1 when the shapes differ.
int WorstDifference(const rasterkit::Pixmap& a, const rasterkit::Pixmap& b) {
  if (a.width != b.width || a.height != b.height || a.channels != b.channels) return -1;
  int worst = 0;
  for (int y = 0; y < a.height; ++y) {
    for (int x = 0; x < a.width * a.channels; ++x) {
      worst = std::max(worst, std::abs(a.Row(y)[x] - b.Row(y)[x]));
    }
  }
  return worst;
}

const char* Name(JpegLayout layout) {
  switch (layout) {
    case JpegLayout::k420:
      return "4:2:0";
    case JpegLayout::k444:
      return "4:4:4";
    case JpegLayout::kGrey:
      return "grey";
    case JpegLayout::kCmyk:
      return "CMYK";
  }
  return "";
}

TEST(JpegDecodeTest, ProgressiveFileDecodesLikeBaselineInEveryLayoutAtEveryScale) {
  // At 1/8 only the DC counts, and, for subsampled colour shown through a 2 x 2 inverse DCT,
  // a few AC coefficients short of their refinements. From 2/8 on, the coefficients arrive a
  // bit short of full precision: on this pattern, made hard, that moves a pixel by up to the
  // tolerance (decoding every scan would take as long as the full decode). Scales the store
  // does not serve decode every scan and must match exactly. Scans the output does not need
  // are skipped, refinements among them; libjpeg decodes a skipped scan's first block from
  // zeros, which must not reach the picture.
  const struct {
    JpegLayout layout;
    int eighths, tolerance;
  } cases[] = {
      {JpegLayout::k420, 1, 6},   {JpegLayout::k420, 2, 20},  {JpegLayout::k420, 3, 32},
      {JpegLayout::k420, 4, 0},   {JpegLayout::k420, 5, 0},   {JpegLayout::k420, 8, 0},
      {JpegLayout::k444, 1, 6},   {JpegLayout::k444, 2, 20},  {JpegLayout::k444, 3, 32},
      {JpegLayout::k444, 4, 0},   {JpegLayout::k444, 6, 0},   {JpegLayout::kGrey, 1, 6},
      {JpegLayout::kGrey, 2, 20}, {JpegLayout::kGrey, 3, 32}, {JpegLayout::kGrey, 4, 0},
      {JpegLayout::kGrey, 7, 0},  {JpegLayout::kCmyk, 1, 8},  {JpegLayout::kCmyk, 2, 20},
      {JpegLayout::kCmyk, 3, 32}, {JpegLayout::kCmyk, 4, 0},  {JpegLayout::kCmyk, 5, 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(testing::Message() << Name(c.layout) << " at " << c.eighths << "/8");
    EXPECT_EQ(rasterkit::ReducedStoreServes(c.eighths), c.tolerance > 0);
    Decoded baseline, progressive;
    ASSERT_TRUE(
        DecodeAt(rktest::MakeLayoutJpeg(kSide, kSide, c.layout, false, 90, rktest::ColourStripes),
                 c.eighths, &baseline));
    ASSERT_TRUE(
        DecodeAt(rktest::MakeLayoutJpeg(kSide, kSide, c.layout, true, 90, rktest::ColourStripes),
                 c.eighths, &progressive));
    EXPECT_EQ(progressive.pixels.width, kSide * c.eighths / 8);
    // Grey stays grey, inks stay inks.
    EXPECT_EQ(progressive.pixels.channels, c.layout == JpegLayout::kGrey   ? 1
                                           : c.layout == JpegLayout::kCmyk ? 4
                                                                           : 3);
    const int worst = WorstDifference(progressive.pixels, baseline.pixels);
    EXPECT_GE(worst, 0);
    EXPECT_LE(worst, c.tolerance);
  }
}

TEST(JpegDecodeTest, RefinementsBeforeEveryComponentArrivedDoNotReachTheReducedPicture) {
  // The blue chroma is refined before the luma and the red chroma first arrive: skipping those
  // refinements must not leave the skipped scans' first blocks in the picture.
  for (int eighths : {1, 2, 3}) {
    SCOPED_TRACE(eighths);
    Decoded baseline, progressive;
    ASSERT_TRUE(
        DecodeAt(rktest::MakeJpeg(kSide, kSide, JpegKind::kColour, 0, 90, rktest::ColourStripes),
                 eighths, &baseline));
    ASSERT_TRUE(DecodeAt(rktest::MakeJpeg(kSide, kSide, JpegKind::kProgressiveRefinedEarly, 0, 90,
                                          rktest::ColourStripes),
                         eighths, &progressive));
    const int worst = WorstDifference(progressive.pixels, baseline.pixels);
    EXPECT_GE(worst, 0);
    EXPECT_LE(worst, eighths == 1 ? 6 : eighths == 2 ? 20 : 32);
  }
}

}  // namespace
