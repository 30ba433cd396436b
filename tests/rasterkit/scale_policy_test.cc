// The decode scale policy: which scale each way of shrinking gets for an image and a target,
// under the measured rules (JPEG eighths at a margin of 2.25 using 1/8, 2/8 and 4/8; WebP any
// size at 2.5; the box at 2).
#include "scale_policy.h"

#include <gtest/gtest.h>

namespace {

using rasterkit::ShrinkKind;

TEST(ScalePolicyTest, ChoosesTheSmallestScaleThatKeepsTheMeasuredMargin) {
  const struct {
    ShrinkKind kind;
    int width, height, target_width, target_height;
    int eighths, box_x, box_y, decoded_width, decoded_height;
  } cases[] = {
      // JPEG: 120x75 of 2560x1600 needs 270x169, which 1/8 gives.
      {ShrinkKind::kEighths, 2560, 1600, 120, 75, 1, 1, 1, 320, 200},
      // 400x250 needs 900x563: not 2/8 (640x400), and 3/8 is not used: 4/8.
      {ShrinkKind::kEighths, 2560, 1600, 400, 250, 4, 1, 1, 1280, 800},
      // 800x500 needs 1800 wide: more than 4/8 gives, so the full size.
      {ShrinkKind::kEighths, 2560, 1600, 800, 500, 8, 1, 1, 2560, 1600},
      {ShrinkKind::kEighths, 5640, 3172, 400, 225, 2, 1, 1, 1410, 793},
      {ShrinkKind::kEighths, 3840, 2160, 800, 450, 4, 1, 1, 1920, 1080},
      // Sides that eight does not divide round up.
      {ShrinkKind::kEighths, 1900, 1203, 100, 63, 1, 1, 1, 238, 151},
      // Exactly the margin is enough; a pixel more of target is not.
      {ShrinkKind::kEighths, 1800, 1000, 100, 55, 1, 1, 1, 225, 125},
      {ShrinkKind::kEighths, 1800, 1000, 101, 55, 2, 1, 1, 450, 250},
      // No target, or one larger than the image: the full size.
      {ShrinkKind::kEighths, 2560, 1600, 0, 0, 8, 1, 1, 2560, 1600},
      {ShrinkKind::kEighths, 2560, 1600, 3000, 2000, 8, 1, 1, 2560, 1600},
      // WebP: two and a half times the target, the aspect ratio kept.
      {ShrinkKind::kAnySize, 2560, 1600, 400, 250, 8, 1, 1, 1000, 625},
      {ShrinkKind::kAnySize, 1000, 1000, 10, 20, 8, 1, 1, 50, 50},
      {ShrinkKind::kAnySize, 2560, 1600, 1200, 750, 8, 1, 1, 2560, 1600},
      // The box: the largest factor per axis that leaves twice the target.
      {ShrinkKind::kBox, 1920, 1280, 400, 267, 8, 2, 2, 960, 640},
      {ShrinkKind::kBox, 1920, 1280, 64, 43, 8, 15, 14, 128, 92},
      {ShrinkKind::kBox, 1920, 1280, 1000, 600, 8, 1, 1, 1920, 1280},
      // A codec that cannot shrink decodes at the full size.
      {ShrinkKind::kNone, 2560, 1600, 100, 60, 8, 1, 1, 2560, 1600},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(testing::Message()
                 << static_cast<int>(c.kind) << ": " << c.width << "x" << c.height << " for "
                 << c.target_width << "x" << c.target_height);
    const rasterkit::DecodeScale s =
        rasterkit::ChooseDecodeScale(c.kind, c.width, c.height, c.target_width, c.target_height);
    EXPECT_EQ(s.eighths, c.eighths);
    EXPECT_EQ(s.box_x, c.box_x);
    EXPECT_EQ(s.box_y, c.box_y);
    EXPECT_EQ(s.width, c.decoded_width);
    EXPECT_EQ(s.height, c.decoded_height);
  }
}

TEST(ScalePolicyTest, SaysHowMuchOfThePictureAShrunkImageCovers) {
  // 1203 rows at 1/8 fill 150.375 of the 151 decoded; 1280 rows boxed by 14 fill 91.43 of 92.
  const rasterkit::DecodeScale eighths =
      rasterkit::ChooseDecodeScale(ShrinkKind::kEighths, 1900, 1203, 100, 63);
  EXPECT_DOUBLE_EQ(eighths.covered_width, 237.5);
  EXPECT_DOUBLE_EQ(eighths.covered_height, 150.375);
  const rasterkit::DecodeScale box =
      rasterkit::ChooseDecodeScale(ShrinkKind::kBox, 1920, 1280, 64, 43);
  EXPECT_DOUBLE_EQ(box.covered_width, 128.0);
  EXPECT_DOUBLE_EQ(box.covered_height, 1280.0 / 14);
  const rasterkit::DecodeScale any =
      rasterkit::ChooseDecodeScale(ShrinkKind::kAnySize, 2560, 1600, 400, 250);
  EXPECT_DOUBLE_EQ(any.covered_width, 1000.0);
}

}  // namespace
