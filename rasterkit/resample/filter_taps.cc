// The Lanczos-3 filter's fixed-point taps (support widened when shrinking), and what a decoded
// image covers of the picture.
#include <algorithm>
#include <cmath>
#include <numbers>

#include "resample/kernels.h"
#include "resample/resample.h"

namespace rasterkit {
namespace {

constexpr double kLobes = 3.0;
using kernels::kWeightBits;
using kernels::WeightPair;

// The Lanczos-3 kernel at x = x0, x0 + step, ... (count values) into out. sin(px) comes from
// s = sin(px / 3) as 3s - 4s^3, and s itself by rotating the first tap's angle by the step's, so
// that a whole run of taps costs one sine and cosine: building a thumbnail's filters otherwise
// spends a few per cent of its time in sin.
void LanczosRun(double x0, double step, int count, double* out) {
  static_assert(kLobes == 3.0);
  const double angle_step = std::numbers::pi * step / kLobes;
  const double cos_step = std::cos(angle_step), sin_step = std::sin(angle_step);
  const double angle = std::numbers::pi * x0 / kLobes;
  double s = std::sin(angle), c = std::cos(angle);
  for (int k = 0; k < count; ++k) {
    const double x = x0 + k * step;
    if (std::fabs(x) < 1e-9) {
      out[k] = 1.0;
    } else if (std::fabs(x) >= kLobes) {
      out[k] = 0.0;
    } else {
      const double px = std::numbers::pi * x;
      out[k] = kLobes * (3.0 - 4.0 * s * s) * s * s / (px * px);
    }
    const double next_s = s * cos_step + c * sin_step;
    c = c * cos_step - s * sin_step;
    s = next_s;
  }
}

}  // namespace

void FilterTaps::Make(int in_size, int out_size, double scale, int group) {
  const double filter_scale = std::max(scale, 1.0);
  const double support = kLobes * filter_scale;
  // The window: the longest run of taps any output pixel has, which is at most 2 * support + 1
  // (often one less than twice its ceiling plus one, a tap of 0 that every pass would still pay
  // for), measured rather than derived so that no rounding can make it short.
  auto run = [&](int i, int* left, int* right) {
    const double center = (i + 0.5) * scale - 0.5;
    *left = static_cast<int>(std::ceil(center - support));
    *right = static_cast<int>(std::floor(center + support));
    return center;
  };
  int span = 1;
  for (int i = 0; i < out_size; ++i) {
    int left = 0, right = 0;
    run(i, &left, &right);
    span = std::max(span, std::clamp(right, 0, in_size - 1) - std::clamp(left, 0, in_size - 1) + 1);
  }
  this->in_size = in_size;
  window = (span + group - 1) / group * group;
  first.assign(out_size, 0);
  last.assign(out_size, 0);
  weights.assign(static_cast<size_t>(out_size) * window, 0);
  std::vector<double> w(in_size), taps_run;
  for (int i = 0; i < out_size; ++i) {
    int left = 0, right = 0;
    const double center = run(i, &left, &right);
    const int lo = std::clamp(left, 0, in_size - 1);
    const int hi = std::clamp(right, 0, in_size - 1);
    std::fill(w.begin() + lo, w.begin() + hi + 1, 0.0);
    taps_run.resize(right - left + 1);
    LanczosRun((left - center) / filter_scale, 1.0 / filter_scale, right - left + 1,
               taps_run.data());
    double sum = 0;
    for (int j = left; j <= right; ++j) {
      const double v = taps_run[j - left];
      w[std::clamp(j, 0, in_size - 1)] += v;  // Beyond the edges: the edge pixel repeated.
      sum += v;
    }
    // The window starts at the run's first tap unless that would take it past the input's end.
    const int start = std::max(0, std::min(lo, in_size - window));
    first[i] = start;
    last[i] = hi;
    int16_t* out = &weights[static_cast<size_t>(i) * window];
    int total = 0, largest = lo;
    for (int j = lo; j <= hi; ++j) {
      out[j - start] = static_cast<int16_t>(std::lround(w[j] / sum * (1 << kWeightBits)));
      total += out[j - start];
      // The first of two taps equal but for the last bits (the two middle taps of an even run).
      if (std::fabs(w[j]) > std::fabs(w[largest]) * (1 + 1e-12)) largest = j;
    }
    // Rounding's remainder onto the largest weight, so that a flat area stays exactly flat.
    out[largest - start] = static_cast<int16_t>(out[largest - start] + (1 << kWeightBits) - total);
  }
  pair_stride = (window + 1) / 2;
  pairs.assign(static_cast<size_t>(out_size) * pair_stride, 0);
  for (int i = 0; i < out_size; ++i) {
    const int16_t* w = &weights[static_cast<size_t>(i) * window];
    for (int k = 0; k < window; k += 2) {
      pairs[static_cast<size_t>(i) * pair_stride + k / 2] =
          WeightPair(w[k], k + 1 < window ? w[k + 1] : int16_t{0});
    }
  }
}

Extent DecodedExtent(const DecodeScale& scale, int width, int height) {
  if (width == scale.width && height == scale.height) {
    return Extent{scale.covered_width, scale.covered_height};
  }
  return Extent{static_cast<double>(width), static_cast<double>(height)};
}

}  // namespace rasterkit
