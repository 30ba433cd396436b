// SSIM on luma, in one pass over the rows: each row filtered across once, kept in a ring of as
// many rows as the window is tall, and the window's column sums taken from the ring.
#include "look/ssim.h"

#include <algorithm>
#include <array>
#include <cmath>
#include <new>

#include "convert/backdrop.h"

namespace rasterkit {
namespace {

constexpr int kRadius = 5;
constexpr int kTaps = 2 * kRadius + 1;
constexpr double kSigma = 1.5;
constexpr float kC1 = (0.01f * 255) * (0.01f * 255);
constexpr float kC2 = (0.03f * 255) * (0.03f * 255);
// Planes above this many pixels are measured at every second pixel each way.
constexpr int64_t kDensePixels = int64_t{1} << 20;

// The window's weights, summing to 1.
std::array<float, kTaps> Weights() {
  std::array<float, kTaps> weights{};
  double sum = 0;
  for (int i = 0; i < kTaps; ++i) {
    const double d = i - kRadius;
    weights[i] = static_cast<float>(std::exp(-d * d / (2 * kSigma * kSigma)));
    sum += weights[i];
  }
  for (float& w : weights) w = static_cast<float>(w / sum);
  return weights;
}

// The five filtered maps of one row: the means of a and b, and of a*a, b*b and a*b.
constexpr int kMaps = 5;

double SsimOf(const LumaPlane& a, const LumaPlane& b) {
  static const std::array<float, kTaps> kWeights = Weights();
  const int width = a.width, height = a.height;
  const int step = int64_t{width} * height > kDensePixels ? 2 : 1;
  const int out_width = (width + step - 1) / step;
  // The ring: for each of kTaps rows, the kMaps maps of out_width columns; and one row of each
  // plane widened by kRadius pixels each side.
  std::vector<float> ring(static_cast<size_t>(kTaps) * kMaps * out_width);
  std::vector<float> padded_a(width + 2 * kRadius), padded_b(width + 2 * kRadius);
  auto filter_row = [&](int y) {
    const uint8_t* row_a = a.data.data() + static_cast<size_t>(y) * width;
    const uint8_t* row_b = b.data.data() + static_cast<size_t>(y) * width;
    for (int x = -kRadius; x < width + kRadius; ++x) {
      const int from = std::clamp(x, 0, width - 1);
      padded_a[x + kRadius] = row_a[from];
      padded_b[x + kRadius] = row_b[from];
    }
    float* maps = ring.data() + static_cast<size_t>(y % kTaps) * kMaps * out_width;
    for (int ox = 0; ox < out_width; ++ox) {
      const float* pa = padded_a.data() + ox * step;
      const float* pb = padded_b.data() + ox * step;
      float ma = 0, mb = 0, saa = 0, sbb = 0, sab = 0;
      for (int k = 0; k < kTaps; ++k) {
        const float w = kWeights[k], va = pa[k], vb = pb[k];
        ma += w * va;
        mb += w * vb;
        saa += w * va * va;
        sbb += w * vb * vb;
        sab += w * va * vb;
      }
      maps[ox] = ma;
      maps[out_width + ox] = mb;
      maps[2 * out_width + ox] = saa;
      maps[3 * out_width + ox] = sbb;
      maps[4 * out_width + ox] = sab;
    }
  };
  std::vector<float> sums(static_cast<size_t>(kMaps) * out_width);
  double total = 0;
  int64_t count = 0;
  int filtered = 0;  // Rows filtered so far: 0 .. filtered-1 are (or were) in the ring.
  for (int y = 0; y < height; y += step) {
    for (; filtered <= std::min(y + kRadius, height - 1); ++filtered) filter_row(filtered);
    std::fill(sums.begin(), sums.end(), 0.0f);
    for (int k = 0; k < kTaps; ++k) {
      const int source = std::clamp(y + k - kRadius, 0, height - 1);
      const float* maps = ring.data() + static_cast<size_t>(source % kTaps) * kMaps * out_width;
      const float w = kWeights[k];
      for (size_t i = 0; i < sums.size(); ++i) sums[i] += w * maps[i];
    }
    double row_total = 0;
    for (int ox = 0; ox < out_width; ++ox) {
      const float ma = sums[ox], mb = sums[out_width + ox];
      const float va = sums[2 * out_width + ox] - ma * ma;
      const float vb = sums[3 * out_width + ox] - mb * mb;
      const float cov = sums[4 * out_width + ox] - ma * mb;
      row_total +=
          ((2 * ma * mb + kC1) * (2 * cov + kC2)) / ((ma * ma + mb * mb + kC1) * (va + vb + kC2));
    }
    total += row_total;
    count += out_width;
  }
  return total / static_cast<double>(count);
}

}  // namespace

bool LumaOf(const Pixmap& image, LumaPlane* luma) noexcept {
  try {
    luma->width = image.width;
    luma->height = image.height;
    luma->data.resize(static_cast<size_t>(image.width) * image.height);
  } catch (const std::bad_alloc&) {
    return false;
  }
  uint8_t* out = luma->data.data();
  for (int y = 0; y < image.height; ++y) {
    const uint8_t* p = image.Row(y);
    for (int x = 0; x < image.width; ++x, p += image.channels) {
      if (image.channels == 1) {
        *out++ = p[0];
        continue;
      }
      const int alpha = image.channels == 4 ? p[3] : 255;
      const int r = OverWhite(p[0], alpha), g = OverWhite(p[1], alpha), b = OverWhite(p[2], alpha);
      *out++ = static_cast<uint8_t>((77 * r + 150 * g + 29 * b + 128) >> 8);
    }
  }
  return true;
}

double Ssim(const LumaPlane& a, const LumaPlane& b) noexcept {
  if (a.width != b.width || a.height != b.height || a.width < 1 || a.height < 1 ||
      a.data.size() != static_cast<size_t>(a.width) * a.height || b.data.size() != a.data.size()) {
    return -1;
  }
  try {
    return SsimOf(a, b);
  } catch (const std::bad_alloc&) {
    return -1;
  }
}

}  // namespace rasterkit
