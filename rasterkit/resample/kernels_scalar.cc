// The resampler's scalar loops: every instruction set's tail, and the whole pass off x86.
#include <algorithm>

#include "resample/kernels.h"

namespace rasterkit::kernels {
namespace {

// Output columns [begin, end) of the horizontal pass on one row, value i to out[2 * i] (the
// row's half of a ring slot): the window's taps inside the row (those past its end, where the
// row is shorter than the window, weigh nothing).
template <int C>
void HorizontalPixels(const uint8_t* in, const FilterTaps& taps, int begin, int end, int16_t* out) {
  for (int x = begin; x < end; ++x) {
    const int16_t* w = &taps.weights[static_cast<size_t>(x) * taps.window];
    const uint8_t* p = in + static_cast<size_t>(taps.first[x]) * C;
    const int count = std::min(taps.window, taps.in_size - taps.first[x]);
    int32_t sums[C] = {};
    for (int k = 0; k < count; ++k) {
      for (int c = 0; c < C; ++c) sums[c] += w[k] * p[k * C + c];
    }
    for (int c = 0; c < C; ++c) out[2 * (x * C + c)] = HorizontalValue(sums[c]);
  }
}

}  // namespace

// Output columns [begin, out_width) of both rows (only the first half of the slot where the two
// are one row: the second has no weight).
void HorizontalTail(const RowPair& rows, int channels, const FilterTaps& taps, int begin,
                    int out_width) {
  const int count = rows.in[0] == rows.in[1] ? 1 : 2;
  for (int r = 0; r < count; ++r) {
    switch (channels) {
      case 1:
        HorizontalPixels<1>(rows.in[r], taps, begin, out_width, rows.out + r);
        break;
      case 3:
        HorizontalPixels<3>(rows.in[r], taps, begin, out_width, rows.out + r);
        break;
      default:
        HorizontalPixels<4>(rows.in[r], taps, begin, out_width, rows.out + r);
        break;
    }
  }
}

void HorizontalScalar(const RowPair& rows, int channels, const FilterTaps& taps, int out_width,
                      int /*vector_end*/) {
  HorizontalTail(rows, channels, taps, 0, out_width);
}

void VerticalScalar(const int16_t* const* slots, const int32_t* pairs, int pair_count,
                    size_t values, uint8_t* out) {
  VerticalValues(slots, pairs, pair_count, 0, values, out);
}

}  // namespace rasterkit::kernels
