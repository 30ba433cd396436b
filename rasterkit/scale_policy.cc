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

ScaleRule ScaleRuleFor(ShrinkKind kind) {
  switch (kind) {
    case ShrinkKind::kEighths:
      return ScaleRule{ShrinkKind::kEighths, 2.0, 0x116};
    case ShrinkKind::kAnySize:
      return ScaleRule{ShrinkKind::kAnySize, 2.0};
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
