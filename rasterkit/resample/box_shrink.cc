// The integer box pre-shrink: rows averaged kx x ky as they arrive, before the Lanczos passes
// of a large shrink.
#include <algorithm>
#include <cstring>

#include "resample/resample.h"

namespace rasterkit {
namespace {

// Rounded division by n of sums of up to n bytes, by a multiplication: q = (sum + n / 2) * m >>
// 48 with m = ceil(2^48 / n) is exact while n < 2^20 (its error, below 256 n / 2^48, stays under
// the 1 / n that separates a quotient's fraction from the next whole number), and the product
// stays under 2^56. Boxes of a million pixels and more divide.
class RoundedDivider {
 public:
  explicit RoundedDivider(uint32_t n)
      : n_(n), multiplier_(n < (1u << 20) ? ((uint64_t{1} << 48) + n - 1) / n : 0) {}
  uint8_t operator()(uint32_t sum) const {
    const uint64_t rounded = sum + n_ / 2;
    return static_cast<uint8_t>(multiplier_ != 0 ? (rounded * multiplier_) >> 48 : rounded / n_);
  }

 private:
  uint32_t n_;
  uint64_t multiplier_;
};

}  // namespace

bool BoxRows::Start(int width, int height, int channels, int kx, int ky, PixelBuffer* sum_buffer,
                    PixelBuffer* row_buffer) noexcept {
  if (width < 1 || height < 1 || channels < 1 || kx < 1 || ky < 1) return false;
  width_ = width;
  height_ = height;
  channels_ = channels;
  kx_ = kx;
  ky_ = ky;
  row_ = 0;
  const size_t values = static_cast<size_t>(width) * channels;
  sums_ = reinterpret_cast<uint32_t*>(sum_buffer->Reserve(values * sizeof(uint32_t)));
  reduced_ = row_buffer->Reserve(static_cast<size_t>(reduced_width()) * channels);
  if (sums_ == nullptr || reduced_ == nullptr) return false;
  std::fill(sums_, sums_ + values, 0u);
  return true;
}

const uint8_t* BoxRows::AddRow(const uint8_t* row) noexcept {
  if (row_ >= height_) return nullptr;
  ++row_;
  // Each band of ky rows is summed down the columns first (a plain loop that vectorises), then
  // across, kx columns to each reduced pixel, when the band is complete; the last band and the
  // last column of each take what is left.
  const int c = channels_;
  const size_t values = static_cast<size_t>(width_) * c;
  for (size_t i = 0; i < values; ++i) sums_[i] += row[i];
  const int band_rows = (row_ - 1) % ky_ + 1;
  if (band_rows != ky_ && row_ != height_) return nullptr;
  uint8_t* dst = reduced_;
  const RoundedDivider whole(static_cast<uint32_t>(kx_ * band_rows));
  for (int x0 = 0; x0 < width_; x0 += kx_, dst += c) {
    const int x1 = std::min(width_, x0 + kx_);
    const RoundedDivider divide =
        x1 - x0 == kx_ ? whole : RoundedDivider(static_cast<uint32_t>((x1 - x0) * band_rows));
    for (int k = 0; k < c; ++k) {
      uint32_t sum = 0;
      for (int x = x0; x < x1; ++x) sum += sums_[static_cast<size_t>(x) * c + k];
      dst[k] = divide(sum);
    }
  }
  std::fill(sums_, sums_ + values, 0u);
  return reduced_;
}

bool BoxReducer::Start(int width, int height, int channels, int kx, int ky, PixelBuffer* out_buffer,
                       PixelBuffer* sum_buffer) noexcept {
  rows_ = 0;
  return box_.Start(width, height, channels, kx, ky, sum_buffer, &row_buffer_) &&
         out_.Allocate(out_buffer, box_.reduced_width(), box_.reduced_height(), channels);
}

void BoxReducer::AddRow(const uint8_t* row) noexcept {
  const uint8_t* reduced = box_.AddRow(row);
  if (reduced == nullptr || rows_ >= out_.height) return;
  std::memcpy(out_.Row(rows_++), reduced, static_cast<size_t>(out_.width) * out_.channels);
}

}  // namespace rasterkit
