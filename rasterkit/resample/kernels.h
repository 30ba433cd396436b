// The resampler's inner loops, one file per instruction set, and the fixed-point arithmetic they
// share. Weights are 14-bit fixed point summing to exactly 2^14. The horizontal pass runs first,
// on the input rows two by two as they arrive (the pair shares each weight's load and broadcast
// in the vector loops), and keeps 6 fractional bits in int16 (no clamping: the filter's overshoot
// stays well inside int16); the vertical pass sums those rows in int32 and rounds once to bytes.
// Sums of integers do not depend on their order, so the scalar and vector loops give the same
// bytes. Internal to the resampler (row_resizer.cc picks the loops, filter_taps.cc makes the
// weights).
#pragma once

#include <algorithm>
#include <cstddef>
#include <cstdint>

#include "resample/resample.h"

#if defined(__x86_64__) || defined(__i386__)
#define RASTERKIT_X86 1
#endif

namespace rasterkit::kernels {

inline constexpr int kWeightBits = 14;
inline constexpr int kFractionBits = 6;  // Of the horizontally filtered values.
inline constexpr int kHorizontalShift = kWeightBits - kFractionBits;
inline constexpr int kVerticalShift = kWeightBits + kFractionBits;

inline int16_t HorizontalValue(int32_t sum) {
  return static_cast<int16_t>(
      std::clamp((sum + (1 << (kHorizontalShift - 1))) >> kHorizontalShift, -32768, 32767));
}

inline uint8_t VerticalValue(int32_t sum) {
  return static_cast<uint8_t>(
      std::clamp((sum + (1 << (kVerticalShift - 1))) >> kVerticalShift, 0, 255));
}

// Two int16 weights as one int32 (the first in the low half), as madd takes them.
inline int32_t WeightPair(int16_t a, int16_t b) {
  return static_cast<int32_t>(static_cast<uint32_t>(static_cast<uint16_t>(a)) |
                              (static_cast<uint32_t>(static_cast<uint16_t>(b)) << 16));
}
inline int32_t Low(int32_t pair) { return static_cast<int16_t>(pair & 0xffff); }
inline int32_t High(int32_t pair) {
  return static_cast<int16_t>(static_cast<uint32_t>(pair) >> 16);
}

// Output values [begin, end) of the vertical pass: the rows come in pairs, each pair's ring slot
// holding the two rows' values interleaved (value i of the pair's first row at 2 * i, of its
// second at 2 * i + 1), and the pair's two weights in one int32.
inline void VerticalValues(const int16_t* const* slots, const int32_t* pairs, int pair_count,
                           size_t begin, size_t end, uint8_t* out) {
  for (size_t i = begin; i < end; ++i) {
    int32_t sum = 0;
    for (int j = 0; j < pair_count; ++j) {
      sum += Low(pairs[j]) * slots[j][2 * i] + High(pairs[j]) * slots[j][2 * i + 1];
    }
    out[i] = VerticalValue(sum);
  }
}

// Eight input rows going through the horizontal pass together (AVX2, one or three channels),
// each row's sums in one lane of a vector: the rows are first turned so that each byte column of
// the eight is one 8-byte unit, `columns` (see BandColumnBytes), then each channel value is paired
// with the next pixel's, widened, as the madd takes them, `pairs` (see BandPairValues); then one
// madd applies a pair of weights to all eight rows, with no shuffle in the tap loop. out[s] is the
// ring slot of rows 2s and 2s + 1, which are interleaved there as in RowPair.
inline constexpr int kBandRows = 8;
// One and three channels: with four, the two-row loop fills the madd's lanes as well and costs
// less than turning and pairing the rows (measured); one channel has no two-row vector loop.
inline constexpr bool BandTakes(int channels) { return channels == 1 || channels == 3; }
struct RowBand {
  const uint8_t* in[kBandRows];
  int16_t* out[kBandRows / 2];
};
// Output pixels a chunk of the band loop: their paired values stay in the first-level cache
// between the pass that makes them and the one that reads them (a whole row's would not).
inline constexpr int kBandChunk = 48;
// The most input pixels a chunk's windows reach.
inline int BandSpan(const FilterTaps& taps) {
  const int out_size = static_cast<int>(taps.first.size());
  int span = 0;
  for (int begin = 0; begin < out_size; begin += kBandChunk) {
    const int end = std::min(out_size, begin + kBandChunk);
    span = std::max(span, taps.first[end - 1] + taps.window - taps.first[begin]);
  }
  return span;
}
// The scratch bytes of a chunk's turned columns and of its paired values, for chunks that reach
// `span` input pixels of `channels` at most (BandSpan).
inline size_t BandColumnBytes(int span, int channels) {
  return (static_cast<size_t>(span) * channels + 32) * kBandRows;
}
inline size_t BandPairValues(int span, int channels) {
  return (static_cast<size_t>(span) * channels + 2) * 2 * kBandRows;
}

// The scalar loops (kernels_scalar.cc); HorizontalTail does output columns [begin, out_width).
void HorizontalTail(const RowPair& rows, int channels, const FilterTaps& taps, int begin,
                    int out_width);
void HorizontalScalar(const RowPair& rows, int channels, const FilterTaps& taps, int out_width,
                      int vector_end);
void VerticalScalar(const int16_t* const* slots, const int32_t* pairs, int pair_count,
                    size_t values, uint8_t* out);

#ifdef RASTERKIT_X86
// The SSE2 loops (kernels_sse2.cc); the one-channel horizontal loop serves every level.
void HorizontalSse2Grey(const RowPair& rows, const FilterTaps& taps, int vector_end);
void HorizontalSse2(const RowPair& rows, int channels, const FilterTaps& taps, int out_width,
                    int vector_end);
void VerticalSse2(const int16_t* const* slots, const int32_t* pairs, int pair_count, size_t values,
                  uint8_t* out);
// The AVX2 loops (kernels_avx2.cc).
void HorizontalAvx2(const RowPair& rows, int channels, const FilterTaps& taps, int out_width,
                    int vector_end);
void VerticalAvx2(const int16_t* const* slots, const int32_t* pairs, int pair_count, size_t values,
                  uint8_t* out);
// The horizontal pass on a band, every output column, a chunk of them at a time. `columns` holds
// BandColumnBytes and `pairs` BandPairValues.
void HorizontalBandAvx2(const RowBand& band, int channels, const FilterTaps& taps, int out_width,
                        uint8_t* columns, int16_t* pairs);
// The loops with AVX-VNNI's dot product (the same bytes).
void HorizontalAvxVnni(const RowPair& rows, int channels, const FilterTaps& taps, int out_width,
                       int vector_end);
void HorizontalBandAvxVnni(const RowBand& band, int channels, const FilterTaps& taps, int out_width,
                           uint8_t* columns, int16_t* pairs);
void VerticalAvxVnni(const int16_t* const* slots, const int32_t* pairs, int pair_count,
                     size_t values, uint8_t* out);
#endif

}  // namespace rasterkit::kernels
