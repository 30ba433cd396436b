// The JPEG loader below the nine functions: a progressive file shrunk by eight is decoded from
// its first scans only, and must give the pixels that the baseline file of the same picture
// gives.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>

#include "codec.h"
#include "test_images.h"

namespace {

using rktest::JpegKind;

struct Decoded {
  rasterkit::PixelBuffer buffer;
  rasterkit::Pixmap pixels;
};

// Decodes at the scale that serves a 32 x 32 target: 1/8 of a 512 x 512 picture.
bool DecodeForThumbnail(const rktest::Bytes& bytes, Decoded* out) {
  rasterkit::MemorySource source(bytes.data(), bytes.size());
  rasterkit::ImageInfo info;
  return rasterkit::JpegReadInfo(source, rasterkit::Limits{}, &info) &&
         rasterkit::JpegDecode(source, info, rasterkit::DecodeTarget{32, 32}, &out->buffer,
                               &out->pixels);
}

TEST(JpegDecodeTest, ProgressiveFileShrunkByEightDecodesLikeBaseline) {
  // The subsampled colour is shown through a 2 x 2 inverse DCT, which reads AC coefficients as
  // well as the DC. Scans the output does not read are skipped, refinements among them; libjpeg
  // decodes a skipped scan's first block from zeros, which must not reach the picture.
  Decoded baseline;
  ASSERT_TRUE(DecodeForThumbnail(
      rktest::MakeJpeg(512, 512, JpegKind::kColour, 0, 90, rktest::ColourStripes), &baseline));
  ASSERT_EQ(baseline.pixels.width, 64);
  ASSERT_EQ(baseline.pixels.height, 64);
  for (const JpegKind kind : {JpegKind::kProgressive, JpegKind::kProgressiveRefinedEarly}) {
    SCOPED_TRACE(kind == JpegKind::kProgressive ? "progressive" : "refined early");
    Decoded d;
    ASSERT_TRUE(
        DecodeForThumbnail(rktest::MakeJpeg(512, 512, kind, 0, 90, rktest::ColourStripes), &d));
    ASSERT_EQ(d.pixels.width, 64);
    ASSERT_EQ(d.pixels.height, 64);
    ASSERT_EQ(d.pixels.channels, 3);
    int worst = 0;
    for (int y = 0; y < 64; ++y) {
      for (int x = 0; x < 64 * 3; ++x) {
        worst = std::max(worst, std::abs(d.pixels.Row(y)[x] - baseline.pixels.Row(y)[x]));
      }
    }
    // The first scans hold the coefficients without their lowest bit or two.
    EXPECT_LE(worst, 6);
  }
}

}  // namespace
