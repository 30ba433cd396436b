// Separable Lanczos-3 resampling with support widened when shrinking, and a box pre-shrink.
#include "resample.h"

#include <algorithm>
#include <cmath>
#include <numbers>
#include <vector>

namespace rasterkit {
namespace {

constexpr double kLobes = 3.0;
// From this many times the output size the image is first box-averaged by an integer factor.
constexpr int kBoxFromRatio = 4;

double Lanczos(double x) {
  x = std::fabs(x);
  if (x < 1e-9) return 1.0;
  if (x >= kLobes) return 0.0;
  const double px = std::numbers::pi * x;
  return kLobes * std::sin(px) * std::sin(px / kLobes) / (px * px);
}

// For each output position: the first input index and normalised weights of a contiguous run.
struct Taps {
  std::vector<int> first;
  std::vector<int> count;
  std::vector<float> weights;
  int max_count = 0;
};

// `scale`: input pixels to each output pixel, from the first input pixel's leading edge (a last
// input pixel that stands for less than a whole one makes it less than in_size / out_size).
Taps MakeTaps(int in_size, int out_size, double scale) {
  Taps taps;
  const double filter_scale = std::max(scale, 1.0);
  const double support = kLobes * filter_scale;
  const int span = static_cast<int>(std::ceil(support)) * 2 + 1;
  taps.max_count = std::min(span, in_size);
  taps.first.resize(out_size);
  taps.count.resize(out_size);
  taps.weights.assign(static_cast<size_t>(out_size) * taps.max_count, 0.0f);
  std::vector<double> w(in_size);
  for (int i = 0; i < out_size; ++i) {
    const double center = (i + 0.5) * scale - 0.5;
    const int left = static_cast<int>(std::ceil(center - support));
    const int right = static_cast<int>(std::floor(center + support));
    const int first = std::clamp(left, 0, in_size - 1);
    const int last = std::clamp(right, 0, in_size - 1);
    std::fill(w.begin() + first, w.begin() + last + 1, 0.0);
    double sum = 0;
    for (int j = left; j <= right; ++j) {
      const double v = Lanczos((j - center) / filter_scale);
      w[std::clamp(j, 0, in_size - 1)] += v;
      sum += v;
    }
    int count = last - first + 1;
    if (count > taps.max_count) count = taps.max_count;
    taps.first[i] = first;
    taps.count[i] = count;
    float* out = &taps.weights[static_cast<size_t>(i) * taps.max_count];
    for (int k = 0; k < count; ++k) out[k] = static_cast<float>(w[first + k] / sum);
  }
  return taps;
}

// The vertical pass first: each output row is a weighted sum of whole input rows, one long
// loop over the row that vectorises, whatever the channel count.
void Vertical(const Pixmap& in, const Taps& taps, int out_height, float* rows) {
  const size_t row_values = static_cast<size_t>(in.width) * in.channels;
  for (int y = 0; y < out_height; ++y) {
    float* acc = rows + static_cast<size_t>(y) * row_values;
    std::fill(acc, acc + row_values, 0.0f);
    const float* w = &taps.weights[static_cast<size_t>(y) * taps.max_count];
    for (int k = 0; k < taps.count[y]; ++k) {
      const uint8_t* src = in.Row(taps.first[y] + k);
      const float wk = w[k];
      for (size_t i = 0; i < row_values; ++i) acc[i] += wk * src[i];
    }
  }
}

uint8_t ToByte(float v) { return static_cast<uint8_t>(std::clamp(v, 0.0f, 255.0f) + 0.5f); }

// Then across, on the few rows left.
template <int C>
void Horizontal(const float* rows, int in_width, const Taps& taps, Pixmap* out) {
  for (int y = 0; y < out->height; ++y) {
    const float* src = rows + static_cast<size_t>(y) * in_width * C;
    uint8_t* dst = out->Row(y);
    for (int x = 0; x < out->width; ++x) {
      const float* w = &taps.weights[static_cast<size_t>(x) * taps.max_count];
      const float* p = src + static_cast<size_t>(taps.first[x]) * C;
      float acc[C] = {};
      for (int k = 0; k < taps.count[x]; ++k, p += C) {
        for (int c = 0; c < C; ++c) acc[c] += w[k] * p[c];
      }
      for (int c = 0; c < C; ++c) dst[x * C + c] = ToByte(acc[c]);
    }
  }
}

}  // namespace

int BoxFactor(int in_size, int out_size) {
  const int ratio = in_size / out_size;
  return ratio >= kBoxFromRatio ? ratio / 2 : 1;
}

bool BoxReducer::Start(int width, int height, int channels, int kx, int ky, PixelBuffer* out_buffer,
                       PixelBuffer* sum_buffer) noexcept {
  if (width < 1 || height < 1 || kx < 1 || ky < 1) return false;
  if (!out_.Allocate(out_buffer, (width + kx - 1) / kx, (height + ky - 1) / ky, channels)) {
    return false;
  }
  const size_t values = static_cast<size_t>(width) * channels;
  columns_ = reinterpret_cast<uint32_t*>(sum_buffer->Reserve(values * sizeof(uint32_t)));
  if (columns_ == nullptr) return false;
  std::fill(columns_, columns_ + values, 0u);
  width_ = width;
  height_ = height;
  kx_ = kx;
  ky_ = ky;
  row_ = 0;
  return true;
}

void BoxReducer::AddRow(const uint8_t* row) noexcept {
  if (row_ >= height_) return;
  const int c = out_.channels;
  const size_t values = static_cast<size_t>(width_) * c;
  // Each band of ky rows is summed down the columns first (a plain loop that vectorises), then
  // across, kx columns to each output pixel, when the band is complete.
  for (size_t i = 0; i < values; ++i) columns_[i] += row[i];
  ++row_;
  const int band_rows = (row_ - 1) % ky_ + 1;
  if (band_rows != ky_ && row_ != height_) return;
  uint8_t* dst = out_.Row((row_ - 1) / ky_);
  for (int x0 = 0; x0 < width_; x0 += kx_, dst += c) {
    const int x1 = std::min(width_, x0 + kx_);
    const uint32_t n = static_cast<uint32_t>((x1 - x0) * band_rows);
    for (int k = 0; k < c; ++k) {
      uint32_t sum = 0;
      for (int x = x0; x < x1; ++x) sum += columns_[static_cast<size_t>(x) * c + k];
      dst[k] = static_cast<uint8_t>((sum + n / 2) / n);
    }
  }
  std::fill(columns_, columns_ + values, 0u);
}

bool Resize(const Pixmap& in, int width, int height, ResampleBuffers* buffers, Pixmap* out) {
  return Resize(in, Extent{static_cast<double>(in.width), static_cast<double>(in.height)}, width,
                height, buffers, out);
}

bool Resize(const Pixmap& in, Extent extent, int width, int height, ResampleBuffers* buffers,
            Pixmap* out) {
  if (width <= 0 || height <= 0 || in.width <= 0 || in.height <= 0 ||
      !(extent.width > in.width - 1 && extent.width <= in.width) ||
      !(extent.height > in.height - 1 && extent.height <= in.height)) {
    return false;
  }
  Pixmap source = in;
  const int kx = BoxFactor(in.width, width), ky = BoxFactor(in.height, height);
  if (kx > 1 || ky > 1) {
    BoxReducer reducer;
    if (!reducer.Start(in.width, in.height, in.channels, kx, ky, &buffers->box, &buffers->sums)) {
      return false;
    }
    for (int y = 0; y < in.height; ++y) reducer.AddRow(in.Row(y));
    source = reducer.result();
  }
  if (!out->Allocate(&buffers->out, width, height, in.channels)) return false;
  // The last box of a factor that does not divide the size covers less than a whole one.
  const Taps horizontal = MakeTaps(source.width, width, extent.width / kx / width);
  const Taps vertical = MakeTaps(source.height, height, extent.height / ky / height);
  auto* rows = reinterpret_cast<float*>(buffers->rows.Reserve(
      static_cast<size_t>(height) * source.width * in.channels * sizeof(float)));
  if (rows == nullptr) return false;
  Vertical(source, vertical, height, rows);
  switch (in.channels) {
    case 1:
      Horizontal<1>(rows, source.width, horizontal, out);
      break;
    case 3:
      Horizontal<3>(rows, source.width, horizontal, out);
      break;
    case 4:
      Horizontal<4>(rows, source.width, horizontal, out);
      break;
    default:
      return false;
  }
  return true;
}

void Premultiply(Pixmap* image) {
  if (image->channels != 4) return;
  for (int y = 0; y < image->height; ++y) {
    uint8_t* p = image->Row(y);
    for (int x = 0; x < image->width; ++x, p += 4) {
      const int a = p[3];
      for (int c = 0; c < 3; ++c) p[c] = static_cast<uint8_t>((p[c] * a + 127) / 255);
    }
  }
}

void Unpremultiply(Pixmap* image) {
  if (image->channels != 4) return;
  for (int y = 0; y < image->height; ++y) {
    uint8_t* p = image->Row(y);
    for (int x = 0; x < image->width; ++x, p += 4) {
      const int a = p[3];
      for (int c = 0; c < 3; ++c) {
        p[c] = a == 0 ? 0 : static_cast<uint8_t>(std::min(255, (p[c] * 255 + a / 2) / a));
      }
    }
  }
}

}  // namespace rasterkit
