// The subject measure and the window placed on it.
#include "pipeline/subject.h"

#include <algorithm>
#include <cmath>
#include <cstdlib>

namespace rasterkit {
namespace {

// The measure's parts, by weight: a saturated colour counts most (a subject is rarely grey),
// skin tones (people) the same again, edges (detail) half as much.
constexpr int kSaturationWeight = 2;
constexpr int kSkinBonus = 160;
constexpr int kEdgeShift = 1;

// A window centred on its content must keep this share of the most a window holds.
constexpr double kRecentreShare = 0.97;

bool LooksLikeSkin(int r, int g, int b) {
  return r > 95 && g > 40 && b > 20 && r > g && r > b && r - g > 15 &&
         std::max({r, g, b}) - std::min({r, g, b}) > 15;
}

// Sums of the measure over the rectangles of a width x height map, in O(1) each.
class AreaSums {
 public:
  AreaSums(const std::vector<uint32_t>& values, int width, int height)
      : width_(width), sums_(static_cast<size_t>(width + 1) * (height + 1), 0) {
    for (int y = 0; y < height; ++y) {
      uint64_t row = 0;
      for (int x = 0; x < width; ++x) {
        row += values[static_cast<size_t>(y) * width + x];
        At(x + 1, y + 1) = At(x + 1, y) + row;
      }
    }
  }
  uint64_t Sum(int left, int top, int width, int height) const {
    return At(left + width, top + height) - At(left, top + height) - At(left + width, top) +
           At(left, top);
  }

 private:
  uint64_t& At(int x, int y) { return sums_[static_cast<size_t>(y) * (width_ + 1) + x]; }
  uint64_t At(int x, int y) const { return sums_[static_cast<size_t>(y) * (width_ + 1) + x]; }
  int width_;
  std::vector<uint64_t> sums_;
};

}  // namespace

void MeasureSubject(const Pixmap& small, std::vector<uint32_t>* measure) {
  const int width = small.width, height = small.height;
  std::vector<uint8_t> luma(static_cast<size_t>(width) * height);
  measure->assign(luma.size(), 0);
  for (int y = 0; y < height; ++y) {
    const uint8_t* p = small.Row(y);
    for (int x = 0; x < width; ++x, p += 3) {
      luma[static_cast<size_t>(y) * width + x] =
          static_cast<uint8_t>((77 * p[0] + 150 * p[1] + 29 * p[2] + 128) >> 8);
    }
  }
  uint64_t total = 0;
  for (int y = 0; y < height; ++y) {
    const uint8_t* p = small.Row(y);
    const uint8_t* row = &luma[static_cast<size_t>(y) * width];
    const uint8_t* up = &luma[static_cast<size_t>(std::max(y - 1, 0)) * width];
    const uint8_t* down = &luma[static_cast<size_t>(std::min(y + 1, height - 1)) * width];
    for (int x = 0; x < width; ++x, p += 3) {
      const int r = p[0], g = p[1], b = p[2];
      const int saturation = std::max({r, g, b}) - std::min({r, g, b});
      const int left = row[std::max(x - 1, 0)], right = row[std::min(x + 1, width - 1)];
      const int edge = std::abs(right - left) + std::abs(down[x] - up[x]);
      uint32_t value = kSaturationWeight * saturation + (edge >> kEdgeShift);
      if (LooksLikeSkin(r, g, b)) value += kSkinBonus;
      (*measure)[static_cast<size_t>(y) * width + x] = value;
      total += value;
    }
  }
  // What the whole picture has everywhere is ground, not subject: only what stands out counts.
  const uint32_t ground = static_cast<uint32_t>(total / std::max<size_t>(measure->size(), 1));
  for (uint32_t& value : *measure) value = value > ground ? value - ground : 0;
}

Window PlaceOnSubject(const Pixmap& small, int picture_width, int picture_height, int window_width,
                      int window_height) {
  Window placed{(picture_width - window_width) / 2, (picture_height - window_height) / 2,
                window_width, window_height};
  const int width = small.width, height = small.height;
  if (width < 1 || height < 1) return placed;
  std::vector<uint32_t> measure;
  MeasureSubject(small, &measure);
  const AreaSums sums(measure, width, height);
  // The window in the copy's pixels; the copy's pixels to the picture's.
  const double to_small_x = static_cast<double>(width) / picture_width;
  const double to_small_y = static_cast<double>(height) / picture_height;
  const int w = std::clamp(static_cast<int>(std::lround(window_width * to_small_x)), 1, width);
  const int h = std::clamp(static_cast<int>(std::lround(window_height * to_small_y)), 1, height);
  // The most the window holds; among equals, the place nearest the centre.
  uint64_t best = 0;
  int best_x = (width - w) / 2, best_y = (height - h) / 2;
  int64_t best_distance = 0;
  for (int y = 0; y + h <= height; ++y) {
    for (int x = 0; x + w <= width; ++x) {
      const uint64_t sum = sums.Sum(x, y, w, h);
      const int64_t dx = 2 * x + w - width, dy = 2 * y + h - height;
      const int64_t distance = dx * dx + dy * dy;
      if (sum > best || (sum == best && sum > 0 && distance < best_distance)) {
        best = sum;
        best_x = x;
        best_y = y;
        best_distance = distance;
      }
    }
  }
  if (best == 0) return placed;
  // Centred on what it holds, where that keeps nearly as much: a subject smaller than the window
  // then sits in its middle instead of against an edge.
  double mass = 0, mass_x = 0, mass_y = 0;
  for (int y = best_y; y < best_y + h; ++y) {
    for (int x = best_x; x < best_x + w; ++x) {
      const double value = measure[static_cast<size_t>(y) * width + x];
      mass += value;
      mass_x += value * (x + 0.5);
      mass_y += value * (y + 0.5);
    }
  }
  int x = std::clamp(static_cast<int>(std::lround(mass_x / mass - w / 2.0)), 0, width - w);
  int y = std::clamp(static_cast<int>(std::lround(mass_y / mass - h / 2.0)), 0, height - h);
  double centre_x = mass_x / mass, centre_y = mass_y / mass;
  if (sums.Sum(x, y, w, h) < kRecentreShare * best) {
    centre_x = best_x + w / 2.0;
    centre_y = best_y + h / 2.0;
  }
  placed.left =
      std::clamp(static_cast<int>(std::lround(centre_x / to_small_x - window_width / 2.0)), 0,
                 picture_width - window_width);
  placed.top =
      std::clamp(static_cast<int>(std::lround(centre_y / to_small_y - window_height / 2.0)), 0,
                 picture_height - window_height);
  return placed;
}

}  // namespace rasterkit
