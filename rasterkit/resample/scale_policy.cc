// The decode scale policy and the figures it was chosen from.
#include "resample/scale_policy.h"

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstdlib>

namespace rasterkit {
namespace {

int DivideUp(int64_t value, int64_t by) { return static_cast<int>((value + by - 1) / by); }

DecodeScale FullSize(int width, int height) {
  DecodeScale scale;
  scale.width = width;
  scale.height = height;
  scale.covered_width = width;
  scale.covered_height = height;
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

DecodeScale AnySize(const ScaleRule& rule, int width, int height, double want_width,
                    double want_height) {
  const double factor = std::max(want_width / width, want_height / height);
  if (factor >= 1.0 || factor > rule.max_scale) return FullSize(width, height);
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
// (decode, box, resample, encode), the fastest of 3 runs on a shared 2-core machine. A rule
// passes when its thumbnails lose on average at most 0.1 dB against resampling the full decode
// and none loses more than 0.5 dB; of the rules that pass and are within 2 % of the fastest
// (the spread of repeated runs), the one kept uses the fewest scales, then the largest margin.
//
// Baseline JPEG (111 thumbnails; time against the full decode, geometric mean):
//   margin     scales      over 0.1 dB  worst    mean loss  time
//   1.00       1,2,4/8     26           1.05 dB  0.102 dB   0.59   fails: worst
//   1.20       1,2,4/8     16           1.05 dB  0.057 dB   0.63   fails: worst
//   1.25-1.60  1,2,4/8     10           0.25 dB  0.012 dB   0.64   <- 1.60 kept
//   1.50       1..7/8      10           0.25 dB  0.015 dB   0.63   as fast, more scales
//   2.25       1,2,4/8      1           0.13 dB  -0.008 dB  0.71   (the rule before)
// Below 1.25, 4/8 serves 1.2 times the target (1920x1080 into 1600x900) and loses a dB. 3/8 and
// 5/8 to 7/8 buy nothing measurable on a baseline file: libjpeg-turbo's inverse DCTs at those
// sizes are plain C.
// Progressive JPEG (111), where 1/8 to 3/8 decode only the scans they need (jpeg_reduced.h):
//   1.25-1.40  1,2,3,4/8   15-17        0.34 dB  0.028 dB   0.31-0.32   <- 1.40 kept
//   1.25       1,2,4/8     14           0.34 dB  0.024 dB   0.33
//   2.25       1,2,4/8      3           0.20 dB  -0.003 dB  0.45   (the rule before)
// Here 3/8 pays: it skips the refinement scans that 4/8 must decode (a 3840x2160 photo into
// 800x450: 135 ms at 3/8, 214 ms at 4/8, 0.04 dB apart).
// WebP (111; `scale_sweep --webp-only`): libwebp resamples as it decodes, and a slight shrink
// costs more than the full decode (Garden, 2560x1600 into 800x500: 36.4 ms decoded at
// 2000x1250, 29.4 ms at the full size), so the rule also caps the scale:
//   margin  up to  over 0.1 dB  worst    mean loss  time
//   1.50    0.5    27           0.61 dB  0.034 dB   0.90   fails: worst
//   1.75    0.5    14           0.30 dB  -0.003 dB  0.91
//   2.00    0.5     8           0.18 dB  -0.012 dB  0.92
//   2.50    0.4     1           0.11 dB  -0.021 dB  0.93   <- kept
//   2.50    any     1           0.11 dB  -0.034 dB  0.95   (the rule before)
// Reduced copies (a HEIF's thumbnail items, a TIFF's pyramid pages): 2.0, from `scripts/bench
// reduced` (bench/reduced_copies.cc): a 4032x3024 photo against the same file without copies.
// A pyramid's pages (2 x 2 boxes) score 46 to 52 dB into 120x90 to 400x300 (1.4 to 28 ms, the
// flat file 225 to 452 ms). heif-enc's 320x240 thumbnail item scores 28.7 dB into 120x90 (2.7
// times the box) and 26.5 dB into 160x120 (2 times), 25 to 31 ms against 2 to 3 s: libheif
// samples its thumbnails nearest-neighbour, an aliasing no margin below 2.7 takes away. Phones
// filter theirs: a filtered 320x240 item scores 44.5 to 46.8 dB into 120x90 and 160x120 (HEIC,
// AVIF 42.0 to 44.3), and filtered items exactly 2.0, 2.5 and 3.0 times 120x90, 160x120 and
// 200x150 score 44.3 to 45.6, 45.7 to 47.0 and 47.1 to 48.9 dB: every margin passes 30 dB, so
// 2.0 stays, the one that lets a phone's 320-pixel item serve boxes up to 160 wide.
// Box (the 94 PNG thumbnails, the only ones boxed from the full size): 2.0 (no loss) to 3.0
// (mean -0.018 dB) pass within 2 % of each other: 3.0. 1.75 fails (worst 0.55 dB); 4.0 passes
// (7 over, worst 0.27 dB) but takes 3.5 % longer.
ScaleRule ScaleRuleFor(ShrinkKind kind) {
  switch (kind) {
    case ShrinkKind::kEighths:
      return ScaleRule{ShrinkKind::kEighths, 1.6, 0x116};
    case ShrinkKind::kProgressiveEighths:
      return ScaleRule{ShrinkKind::kProgressiveEighths, 1.4, 0x11e};
    case ShrinkKind::kAnySize:
      return ScaleRule{ShrinkKind::kAnySize, 2.5, 0x1fe, 0.4};
    case ShrinkKind::kBox:
      return ScaleRule{ShrinkKind::kBox, 3.0};
    case ShrinkKind::kReducedCopies:
      return ScaleRule{ShrinkKind::kReducedCopies, 2.0};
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
    case ShrinkKind::kProgressiveEighths:
      return Eighths(rule, width, height, want_width, want_height);
    case ShrinkKind::kAnySize:
      return AnySize(rule, width, height, want_width, want_height);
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
    case ShrinkKind::kReducedCopies:
    case ShrinkKind::kNone:
      break;
  }
  return FullSize(width, height);
}

DecodeScale ChooseDecodeScale(ShrinkKind kind, int width, int height, int target_width,
                              int target_height) {
  return ChooseDecodeScale(ScaleRuleFor(kind), width, height, target_width, target_height);
}

int ChooseReducedCopy(const ScaleRule& rule, int full_width, int full_height,
                      std::span<const CopySize> copies, int target_width, int target_height) {
  if (target_width < 1 || target_height < 1) return -1;
  const double want_width = rule.margin * target_width;
  const double want_height = rule.margin * target_height;
  const int64_t slack = 2 * int64_t{std::max(full_width, full_height)};
  int chosen = -1;
  for (size_t i = 0; i < copies.size(); ++i) {
    const CopySize& copy = copies[i];
    const int64_t area = int64_t{copy.width} * copy.height;
    const bool proportional =
        std::abs(int64_t{copy.width} * full_height - int64_t{copy.height} * full_width) <= slack;
    if (copy.width < want_width || copy.height < want_height || !proportional ||
        area >= int64_t{full_width} * full_height) {
      continue;
    }
    if (chosen < 0 || area < int64_t{copies[chosen].width} * copies[chosen].height) {
      chosen = static_cast<int>(i);
    }
  }
  return chosen;
}

}  // namespace rasterkit
