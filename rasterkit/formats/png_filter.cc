// PNG's row filters and the heuristics that choose them.
#include "formats/png_filter.h"

#include <cstdlib>
#include <cstring>
#include <memory>
#include <new>

#include "core/work_bound.h"

namespace rasterkit {
namespace {

constexpr int kBandRows = 16;
constexpr int kFilterTypes = 5;  // None, Sub, Up, Average, Paeth: the type byte's values.
constexpr int kSampleEvery = 4;  // kMinSumSampled: pixels apart.

inline uint8_t Paeth(int a, int b, int c) {
  const int pa = std::abs(b - c);
  const int pb = std::abs(a - c);
  const int pc = std::abs(a + b - 2 * c);
  if (pa <= pb && pa <= pc) return static_cast<uint8_t>(a);
  return static_cast<uint8_t>(pb <= pc ? b : c);
}

// Writes `row` (of n bytes, `up` the row above it or a row of zeros) filtered by `type` to `out`.
void FilterRow(int type, const uint8_t* row, const uint8_t* up, size_t n, size_t bpp,
               uint8_t* out) {
  const size_t first = bpp < n ? bpp : n;
  switch (type) {
    case 0:
      std::memcpy(out, row, n);
      break;
    case 1:
      std::memcpy(out, row, first);
      for (size_t i = bpp; i < n; ++i) out[i] = static_cast<uint8_t>(row[i] - row[i - bpp]);
      break;
    case 2:
      for (size_t i = 0; i < n; ++i) out[i] = static_cast<uint8_t>(row[i] - up[i]);
      break;
    case 3:
      for (size_t i = 0; i < first; ++i) out[i] = static_cast<uint8_t>(row[i] - (up[i] >> 1));
      for (size_t i = bpp; i < n; ++i) {
        out[i] = static_cast<uint8_t>(row[i] - ((row[i - bpp] + up[i]) >> 1));
      }
      break;
    default:
      for (size_t i = 0; i < first; ++i) out[i] = static_cast<uint8_t>(row[i] - up[i]);
      for (size_t i = bpp; i < n; ++i) {
        out[i] = static_cast<uint8_t>(row[i] - Paeth(row[i - bpp], up[i], up[i - bpp]));
      }
      break;
  }
}

// The filter type of least sum of residues (as signed bytes) over the row's pixels: every
// kSampleEvery-th where `sampled`, else all. One pass computes the five sums.
int LeastResidueFilter(const uint8_t* row, const uint8_t* up, size_t n, size_t bpp, bool sampled) {
  const size_t step = sampled ? bpp * kSampleEvery : bpp;
  uint64_t sums[kFilterTypes] = {};
  auto residue = [](int value, int predicted) {
    return static_cast<uint64_t>(std::abs(static_cast<int8_t>(value - predicted)));
  };
  for (size_t start = 0; start < n; start += step) {
    const size_t end = start + bpp < n ? start + bpp : n;
    for (size_t i = start; i < end; ++i) {
      const int x = row[i], b = up[i];
      const int a = i >= bpp ? row[i - bpp] : 0;
      const int c = i >= bpp ? up[i - bpp] : 0;
      sums[0] += residue(x, 0);
      sums[1] += residue(x, a);
      sums[2] += residue(x, b);
      sums[3] += residue(x, (a + b) >> 1);
      sums[4] += residue(x, Paeth(a, b, c));
    }
  }
  int least = 0;
  for (int t = 1; t < kFilterTypes; ++t) {
    if (sums[t] < sums[least]) least = t;
  }
  return least;
}

}  // namespace

Status FilterPngRows(const PngRows& rows, PngFilterChoice choice, uint8_t* out) noexcept {
  const size_t n = rows.row_bytes;
  const size_t bpp = static_cast<size_t>(rows.pixel_bytes);
  // The first row's "row above" is zeros, as PNG defines it.
  std::unique_ptr<uint8_t[]> zeros(new (std::nothrow) uint8_t[n + 1]());
  if (zeros == nullptr) return Status::OutOfMemory("a PNG row of zeros");
  for (int y = 0; y < rows.height; ++y) {
    if (y % kBandRows == 0 && WorkCancelled()) return WorkStopped();
    const uint8_t* row = rows.data + rows.stride * y;
    const uint8_t* up = y == 0 ? zeros.get() : row - rows.stride;
    int type = 0;
    switch (choice) {
      case PngFilterChoice::kNone:
        type = 0;
        break;
      case PngFilterChoice::kSub:
        type = 1;
        break;
      case PngFilterChoice::kUp:
        type = 2;
        break;
      case PngFilterChoice::kAverage:
        type = 3;
        break;
      case PngFilterChoice::kPaeth:
        type = 4;
        break;
      case PngFilterChoice::kMinSum:
      case PngFilterChoice::kMinSumSampled:
        type = LeastResidueFilter(row, up, n, bpp, choice == PngFilterChoice::kMinSumSampled);
        break;
    }
    uint8_t* filtered = out + (n + 1) * static_cast<size_t>(y);
    filtered[0] = static_cast<uint8_t>(type);
    FilterRow(type, row, up, n, bpp, filtered + 1);
  }
  return Status::Ok();
}

}  // namespace rasterkit
