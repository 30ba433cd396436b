// The decode scale policy: which scale each way of shrinking gets for an image and a target,
// under the measured rules (baseline JPEG eighths at a margin of 1.6 using 1/8, 2/8 and 4/8;
// progressive JPEG at 1.4 using 3/8 too; WebP any size at 2.5 up to 0.4 of the full size; the
// box at 3).
#include "resample/scale_policy.h"

#include <gtest/gtest.h>

namespace {

using rasterkit::ShrinkKind;

TEST(ScalePolicyTest, ChoosesTheSmallestScaleThatKeepsTheMeasuredMargin) {
  const struct {
    ShrinkKind kind;
    int width, height, target_width, target_height;
    int eighths, box_x, box_y, decoded_width, decoded_height;
  } cases[] = {
      // Baseline JPEG: 120x75 of 2560x1600 needs 192x120, which 1/8 gives.
      {ShrinkKind::kEighths, 2560, 1600, 120, 75, 1, 1, 1, 320, 200},
      // 400x250 needs 640x400: 2/8.
      {ShrinkKind::kEighths, 2560, 1600, 400, 250, 2, 1, 1, 640, 400},
      // 800x500 needs 1280x800: 4/8.
      {ShrinkKind::kEighths, 2560, 1600, 800, 500, 4, 1, 1, 1280, 800},
      // 1600x1000 needs more than 4/8 gives, and 5/8 to 7/8 are not used: the full size.
      {ShrinkKind::kEighths, 2560, 1600, 1600, 1000, 8, 1, 1, 2560, 1600},
      {ShrinkKind::kEighths, 5640, 3172, 400, 225, 1, 1, 1, 705, 397},
      // 800x450 of 3840x2160 needs 1280 wide: not 2/8 (960), and 3/8 is not used: 4/8.
      {ShrinkKind::kEighths, 3840, 2160, 800, 450, 4, 1, 1, 1920, 1080},
      // A progressive JPEG needs 1.4 times the target and may decode at 3/8 (1440x810 of
      // 3840x2160 for 800x450)...
      {ShrinkKind::kProgressiveEighths, 3840, 2160, 800, 450, 3, 1, 1, 1440, 810},
      {ShrinkKind::kProgressiveEighths, 2560, 1600, 400, 250, 2, 1, 1, 640, 400},
      // ...but 1920x1080 is only 1.2 times 1600x900: the full size.
      {ShrinkKind::kProgressiveEighths, 3840, 2160, 1600, 900, 8, 1, 1, 3840, 2160},
      // Sides that eight does not divide round up.
      {ShrinkKind::kEighths, 1900, 1203, 100, 63, 1, 1, 1, 238, 151},
      // Exactly the margin is enough; a pixel more of target is not.
      {ShrinkKind::kEighths, 2560, 1600, 200, 125, 1, 1, 1, 320, 200},
      {ShrinkKind::kEighths, 2560, 1600, 201, 125, 2, 1, 1, 640, 400},
      // No target, or one larger than the image: the full size.
      {ShrinkKind::kEighths, 2560, 1600, 0, 0, 8, 1, 1, 2560, 1600},
      {ShrinkKind::kEighths, 2560, 1600, 3000, 2000, 8, 1, 1, 2560, 1600},
      // WebP: 2.5 times the target, the aspect ratio kept, sides rounded up...
      {ShrinkKind::kAnySize, 2560, 1600, 400, 250, 8, 1, 1, 1000, 625},
      {ShrinkKind::kAnySize, 1000, 1000, 10, 20, 8, 1, 1, 50, 50},
      {ShrinkKind::kAnySize, 2560, 1600, 400, 256, 8, 1, 1, 1024, 640},
      // ...but the full size where that would be more than 0.4 of it, or more than all of it.
      {ShrinkKind::kAnySize, 2560, 1600, 410, 256, 8, 1, 1, 2560, 1600},
      {ShrinkKind::kAnySize, 2560, 1600, 800, 500, 8, 1, 1, 2560, 1600},
      {ShrinkKind::kAnySize, 2560, 1600, 1600, 1000, 8, 1, 1, 2560, 1600},
      // The box: the largest factor per axis that leaves three times the target.
      {ShrinkKind::kBox, 1920, 1280, 300, 200, 8, 2, 2, 960, 640},
      {ShrinkKind::kBox, 1920, 1280, 64, 43, 8, 10, 9, 192, 143},
      {ShrinkKind::kBox, 1920, 1280, 400, 267, 8, 1, 1, 1920, 1280},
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
  // 1203 rows at 1/8 fill 150.375 of the 151 decoded; 1280 rows boxed by 9 fill 142.2 of 143.
  const rasterkit::DecodeScale eighths =
      rasterkit::ChooseDecodeScale(ShrinkKind::kEighths, 1900, 1203, 100, 63);
  EXPECT_DOUBLE_EQ(eighths.covered_width, 237.5);
  EXPECT_DOUBLE_EQ(eighths.covered_height, 150.375);
  const rasterkit::DecodeScale box =
      rasterkit::ChooseDecodeScale(ShrinkKind::kBox, 1920, 1280, 64, 43);
  EXPECT_DOUBLE_EQ(box.covered_width, 192.0);
  EXPECT_DOUBLE_EQ(box.covered_height, 1280.0 / 9);
  const rasterkit::DecodeScale any =
      rasterkit::ChooseDecodeScale(ShrinkKind::kAnySize, 2560, 1600, 400, 250);
  EXPECT_DOUBLE_EQ(any.covered_width, 1000.0);
}

}  // namespace
