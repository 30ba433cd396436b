// The JPEG loader below the nine functions: a progressive file shrunk by four or eight is
// decoded from the scans its output reads, and must give the pixels that the baseline file of
// the same picture gives.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>

#include "codec.h"
#include "jpeg_load.h"
#include "test_images.h"

namespace {

using rktest::JpegKind;

struct Decoded {
  rasterkit::DecodeBuffers buffers;
  rasterkit::PixelBuffer collected;
  rasterkit::Pixmap pixels;
};

// Decodes at the scale that serves a target of `side` x `side`.
bool DecodeForThumbnail(const rktest::Bytes& bytes, int side, Decoded* out) {
  rasterkit::MemorySource source(bytes.data(), bytes.size());
  rasterkit::ImageInfo info;
  if (!rasterkit::ReadHeader(source, rasterkit::Limits{}, &info) ||
      info.codec != &rasterkit::kJpegCodec) {
    return false;
  }
  const rasterkit::DecodeTarget target{side, side, rasterkit::Limits{}};
  rasterkit::PixmapSink sink(target.limits, &out->buffers, &out->collected);
  if (!info.codec->decode(source, info, target, &out->buffers, &sink) || !sink.complete()) {
    return false;
  }
  out->pixels = sink.pixels();
  return true;
}

TEST(JpegDecodeTest, ProgressiveFileShrunkByFourOrEightDecodesLikeBaseline) {
  // Shrunk by eight, the subsampled colour is shown through a 2 x 2 inverse DCT, which reads AC
  // coefficients as well as the DC; shrunk by four, the luma is too, and coarse AC coefficients
  // would show. Scans the output does not need are skipped, refinements among them; libjpeg
  // decodes a skipped scan's first block from zeros, which must not reach the picture.
  // The coefficients the output reads arrive a bit short of full precision. Shrunk by eight
  // only the colour's AC coefficients count; shrunk by four the luma's do too, and on this
  // pattern, made hard, they move a pixel by up to 16 levels (full refinement would mean
  // decoding every scan).
  const struct {
    int target, decoded, tolerance;  // 512 x 512 shrunk by eight, then by four.
  } scales[] = {{32, 64, 6}, {64, 128, 20}};
  for (const auto& scale : scales) {
    SCOPED_TRACE(scale.decoded);
    Decoded baseline;
    ASSERT_TRUE(DecodeForThumbnail(
        rktest::MakeJpeg(512, 512, JpegKind::kColour, 0, 90, rktest::ColourStripes), scale.target,
        &baseline));
    ASSERT_EQ(baseline.pixels.width, scale.decoded);
    ASSERT_EQ(baseline.pixels.height, scale.decoded);
    for (const JpegKind kind : {JpegKind::kProgressive, JpegKind::kProgressiveRefinedEarly}) {
      SCOPED_TRACE(kind == JpegKind::kProgressive ? "progressive" : "refined early");
      Decoded d;
      ASSERT_TRUE(DecodeForThumbnail(rktest::MakeJpeg(512, 512, kind, 0, 90, rktest::ColourStripes),
                                     scale.target, &d));
      ASSERT_EQ(d.pixels.width, scale.decoded);
      ASSERT_EQ(d.pixels.height, scale.decoded);
      ASSERT_EQ(d.pixels.channels, 3);
      int worst = 0;
      for (int y = 0; y < scale.decoded; ++y) {
        for (int x = 0; x < scale.decoded * 3; ++x) {
          worst = std::max(worst, std::abs(d.pixels.Row(y)[x] - baseline.pixels.Row(y)[x]));
        }
      }
      EXPECT_LE(worst, scale.tolerance);
    }
  }
}

}  // namespace
