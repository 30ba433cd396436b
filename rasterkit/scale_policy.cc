// The decode scale policy and the figures it was chosen from.
#include "scale_policy.h"

#include <algorithm>
#include <cmath>
#include <cstdint>

namespace rasterkit {
namespace {

int DivideUp(int64_t value, int64_t by) { return static_cast<int>((value + by - 1) / by); }

DecodeScale FullSize(int width, int height) {
  DecodeScale scale;
  scale.width = scale.covered_width = width;
  scale.height = scale.covered_height = height;
  return scale;
}

DecodeScale Eighths(const ScaleRule& rule, int width, int height, double want_width,
                    double want_height) {
  for (int m = 1; m < 8; ++m) {
    if ((rule.eighths & (1u << m)) == 0) continue;
    const int w = DivideUp(int64_t{width} * m, 8), h = DivideUp(int64_t{height} * m, 8);
    if (w >= want_width && h >= want_height) {
      DecodeScale scale = FullSize(w, h);
      scale.eighths = m;
      scale.covered_width = width * m / 8.0;
      scale.covered_height = height * m / 8.0;
      return scale;
    }
  }
  return FullSize(width, height);
}

DecodeScale AnySize(int width, int height, double want_width, double want_height) {
  const double factor = std::max(want_width / width, want_height / height);
  if (factor >= 1.0) return FullSize(width, height);
  return FullSize(std::max(1, static_cast<int>(std::ceil(width * factor))),
                  std::max(1, static_cast<int>(std::ceil(height * factor))));
}

// The largest box that leaves at least `want` of `side`.
int BoxFor(int side, double want) {
  return std::max(1, static_cast<int>(std::min<double>(side, std::floor(side / want))));
}

}  // namespace

// The rules, from `scripts/bench decode-scales` (bench/scale_sweep.cc) over the mate-backgrounds
// wallpapers (15 JPEG photos up to 5640x3172, each as a baseline and a progressive copy; WebP
// copies of them; 15 PNGs) into boxes of 64x48 to 1600x1200 (427 thumbnails): each thumbnail,
// delivered as JPEG q80, scored against one Lanczos-3 step of the full image and timed whole
// (decode, box, resample, encode) on a shared 2-core machine. A rule is kept when its
// thumbnails stay within 0.1 dB of those resampled from the full decode; of those, the fastest.
//
// JPEG (111 baseline thumbnails; times against the full decode, geometric mean):
//   margin  scales     over 0.1 dB  worst     mean loss  time
//   1.25    1,2,4/8    10           0.25 dB   +0.012 dB  0.60
//   1.75    1,2,4/8     6           0.25 dB   +0.002 dB  0.67
//   2.00    1,2,4/8     3           0.21 dB   -0.006 dB  0.68
//   2.25    1,2,4/8     1           0.13 dB   -0.008 dB  0.69   <- kept
//   2.50    1,2,4/8     1           0.13 dB   -0.008 dB  0.72
// The one left (a 64x48 thumbnail of a 2560x1920 photo at 1/8) stays until a margin of 5. Every
// eighth (3/8, 5/8 to 7/8 too) gave the same quality at 2.25 and no measurable speed: 3/8 took
// 1.06 times as long as the 4/8 it replaced, 5/8 and 6/8 0.95 and 1.00 times the full decode
// (libjpeg-turbo's inverse DCTs for those sizes are plain C). Progressive copies decode 1/8 and
// 2/8 through the reduced coefficient store (jpeg_reduced.h), which adds its own small loss.
// WebP (111): margin 2.0 left 6 thumbnails over 0.1 dB (worst 0.21 dB), 2.5 none (worst 0.06).
// Box (the 94 PNG thumbnails, the only ones boxed from the full size): margin 1.75 left 7 over
// (worst 0.54 dB), 2.0 none; larger margins cost more and from 4 lose again (6 over).
ScaleRule ScaleRuleFor(ShrinkKind kind) {
  switch (kind) {
    case ShrinkKind::kEighths:
      return ScaleRule{ShrinkKind::kEighths, 2.25, 0x116};
    case ShrinkKind::kAnySize:
      return ScaleRule{ShrinkKind::kAnySize, 2.5};
    case ShrinkKind::kBox:
      return ScaleRule{ShrinkKind::kBox, 2.0};
    case ShrinkKind::kNone:
      break;
  }
  return ScaleRule{};
}

DecodeScale ChooseDecodeScale(const ScaleRule& rule, int width, int height, int target_width,
                              int target_height) {
  if (target_width < 1 || target_height < 1) return FullSize(width, height);
  const double want_width = rule.margin * target_width;
  const double want_height = rule.margin * target_height;
  switch (rule.kind) {
    case ShrinkKind::kEighths:
      return Eighths(rule, width, height, want_width, want_height);
    case ShrinkKind::kAnySize:
      return AnySize(width, height, want_width, want_height);
    case ShrinkKind::kBox: {
      DecodeScale scale = FullSize(width, height);
      scale.box_x = BoxFor(width, want_width);
      scale.box_y = BoxFor(height, want_height);
      scale.width = DivideUp(width, scale.box_x);
      scale.height = DivideUp(height, scale.box_y);
      scale.covered_width = static_cast<double>(width) / scale.box_x;
      scale.covered_height = static_cast<double>(height) / scale.box_y;
      return scale;
    }
    case ShrinkKind::kNone:
      break;
  }
  return FullSize(width, height);
}

DecodeScale ChooseDecodeScale(ShrinkKind kind, int width, int height, int target_width,
                              int target_height) {
  return ChooseDecodeScale(ScaleRuleFor(kind), width, height, target_width, target_height);
}

}  // namespace rasterkit
