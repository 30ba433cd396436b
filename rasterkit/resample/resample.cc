// Streaming separable Lanczos-3 resampling in fixed point (support widened when shrinking), after
// an integer box pre-shrink for large factors.
//
// Arithmetic: weights are 14-bit fixed point summing to exactly 2^14. The horizontal pass runs
// first, on the input rows two by two as they arrive (the pair shares each weight's load and
// broadcast in the vector loops), and keeps 6 fractional bits in int16 (no clamping: the
// filter's overshoot stays well inside int16); the vertical pass sums those rows in int32 and
// rounds once to bytes. Sums of integers do not depend on their order, so the scalar and vector
// loops give the same bytes, and the result stays within one level of the filter computed in
// real numbers.
#include "resample/resample.h"

#include "resample/scale_policy.h"

#include <algorithm>
#include <array>
#include <cmath>
#include <cstring>
#include <numbers>

#if defined(__x86_64__) || defined(__i386__)
#include <immintrin.h>
#define RASTERKIT_X86 1
#endif

namespace rasterkit {
namespace {

constexpr double kLobes = 3.0;
constexpr int kWeightBits = 14;
constexpr int kFractionBits = 6;  // Of the horizontally filtered values.
constexpr int kHorizontalShift = kWeightBits - kFractionBits;
constexpr int kVerticalShift = kWeightBits + kFractionBits;
// int16 values of slack after each ring row, for the three-channel loop's whole-group stores.
constexpr size_t kRingPad = 8;

double Lanczos(double x) {
  x = std::fabs(x);
  if (x < 1e-9) return 1.0;
  if (x >= kLobes) return 0.0;
  // sin(px) from s = sin(px / 3) as 3s - 4s^3: one sine per tap, where building a thumbnail's
  // filters otherwise spends a few per cent of its time in sin.
  static_assert(kLobes == 3.0);
  const double px = std::numbers::pi * x;
  const double s = std::sin(px / kLobes);
  return kLobes * (3.0 - 4.0 * s * s) * s * s / (px * px);
}

int16_t HorizontalValue(int32_t sum) {
  return static_cast<int16_t>(
      std::clamp((sum + (1 << (kHorizontalShift - 1))) >> kHorizontalShift, -32768, 32767));
}

uint8_t VerticalValue(int32_t sum) {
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

void VerticalScalar(const int16_t* const* slots, const int32_t* pairs, int pair_count,
                    size_t values, uint8_t* out) {
  VerticalValues(slots, pairs, pair_count, 0, values, out);
}

#ifdef RASTERKIT_X86

// Calls Kernel::Run<kPairs> with the window's pairs of taps (window / 2) known at compile time,
// so that the step loop unrolls, where they are one of kFirst..kLast (the windows of shrinks up
// to about four times, and of enlargements); Kernel::Run<0>, which takes them from the taps, for
// the rest.
template <typename Kernel, int kFirst, int kLast>
inline void WithTapPairs(const RowPair& rows, const FilterTaps& taps, int vector_end) {
  if constexpr (kFirst > kLast) {
    Kernel::template Run<0>(rows, taps, vector_end);
  } else if (taps.window / 2 == kFirst) {
    Kernel::template Run<kFirst>(rows, taps, vector_end);
  } else {
    WithTapPairs<Kernel, kFirst + 1, kLast>(rows, taps, vector_end);
  }
}

// The horizontal pass for one channel, eight taps a step, row by row.
__attribute__((target("sse2"))) void HorizontalSse2Grey(const RowPair& rows, const FilterTaps& taps,
                                                        int vector_end) {
  const __m128i zero = _mm_setzero_si128();
  const int count = rows.in[0] == rows.in[1] ? 1 : 2;
  for (int r = 0; r < count; ++r) {
    for (int x = 0; x < vector_end; ++x) {
      const uint8_t* p = rows.in[r] + taps.first[x];
      const int16_t* w = &taps.weights[static_cast<size_t>(x) * taps.window];
      __m128i sum = zero;
      for (int k = 0; k < taps.window; k += 8) {
        __m128i v = _mm_loadl_epi64(reinterpret_cast<const __m128i*>(p + k));
        v = _mm_unpacklo_epi8(v, zero);
        const __m128i wk = _mm_loadu_si128(reinterpret_cast<const __m128i*>(w + k));
        sum = _mm_add_epi32(sum, _mm_madd_epi16(v, wk));
      }
      sum = _mm_add_epi32(sum, _mm_srli_si128(sum, 8));
      sum = _mm_add_epi32(sum, _mm_srli_si128(sum, 4));
      rows.out[2 * x + r] = HorizontalValue(_mm_cvtsi128_si32(sum));
    }
  }
}

// The horizontal pass for three and four channels on both rows at once, two taps a step
// (kPairs of them, when not 0, else window / 2): each row's eight bytes (two pixels and a bit)
// pair up, and the pair of weights is broadcast once for both. The step reads 8 - C bytes past
// its two pixels, and the three-channel store writes one value of each row past its pixel, both
// inside the buffers.
template <int C, int kPairs>
__attribute__((target("sse2"))) void HorizontalSse2Rows(const RowPair& rows, const FilterTaps& taps,
                                                        int vector_end) {
  const __m128i zero = _mm_setzero_si128();
  const __m128i round = _mm_set1_epi32(1 << (kHorizontalShift - 1));
  const uint8_t* const in_a = rows.in[0];
  const uint8_t* const in_b = rows.in[1];
  int16_t* out = rows.out;
  const int steps = kPairs != 0 ? kPairs : taps.window / 2;
  const int32_t* pairs = taps.pairs.data();
  const size_t pair_stride = taps.pair_stride;
  const int* first = taps.first.data();
  for (int x = 0; x < vector_end; ++x, pairs += pair_stride, out += 2 * C) {
    const size_t at = static_cast<size_t>(first[x]) * C;
    const uint8_t* a = in_a + at;
    const uint8_t* b = in_b + at;
    __m128i sum_a = zero, sum_b = zero;
#pragma GCC unroll 16
    for (int step = 0; step < steps; ++step, a += 2 * C, b += 2 * C) {
      // Each row's bytes from the step's pixel and from the next one, unpacked, pair each
      // channel of the two pixels.
      const __m128i w = _mm_set1_epi32(pairs[step]);
      const __m128i pair_a =
          _mm_unpacklo_epi8(_mm_loadl_epi64(reinterpret_cast<const __m128i*>(a)),
                            _mm_loadl_epi64(reinterpret_cast<const __m128i*>(a + C)));
      const __m128i pair_b =
          _mm_unpacklo_epi8(_mm_loadl_epi64(reinterpret_cast<const __m128i*>(b)),
                            _mm_loadl_epi64(reinterpret_cast<const __m128i*>(b + C)));
      sum_a = _mm_add_epi32(sum_a, _mm_madd_epi16(_mm_unpacklo_epi8(pair_a, zero), w));
      sum_b = _mm_add_epi32(sum_b, _mm_madd_epi16(_mm_unpacklo_epi8(pair_b, zero), w));
    }
    sum_a = _mm_srai_epi32(_mm_add_epi32(sum_a, round), kHorizontalShift);
    sum_b = _mm_srai_epi32(_mm_add_epi32(sum_b, round), kHorizontalShift);
    const __m128i values = _mm_packs_epi32(sum_a, sum_b);
    _mm_storeu_si128(reinterpret_cast<__m128i*>(out),
                     _mm_unpacklo_epi16(values, _mm_srli_si128(values, 8)));
  }
}

template <int C>
struct Sse2Rows {
  template <int kPairs>
  static void Run(const RowPair& rows, const FilterTaps& taps, int vector_end) {
    HorizontalSse2Rows<C, kPairs>(rows, taps, vector_end);
  }
};

// The byte shuffle that widens two pixels' channels, interleaved, to 16 bits, the same in both
// lanes: pixels `first` and first + 1 of the lane's sixteen bytes (-1 makes a zero byte).
template <int C>
constexpr std::array<int8_t, 32> WideningShuffle(int first) {
  std::array<int8_t, 32> shuffle{};
  for (int lane = 0; lane < 2; ++lane) {
    for (int c = 0; c < 4; ++c) {
      for (int pixel = 0; pixel < 2; ++pixel) {
        const int at = lane * 16 + c * 4 + pixel * 2;
        shuffle[at] = c < C ? static_cast<int8_t>((first + pixel) * C + c) : int8_t{-1};
        shuffle[at + 1] = -1;
      }
    }
  }
  return shuffle;
}

// The horizontal pass for three and four channels on both rows at once, one row to each lane,
// four taps a step: sixteen bytes of each row (four pixels and a bit) are shuffled twice, so
// that two madds apply the four weights, broadcast once for both rows, to every channel; each
// lane ends with its row's sums, so nothing crosses lanes. A window of 4n + 2 taps ends with a
// half step on eight bytes. The three-channel step reads four bytes past its pixels (the half
// step two), and the store writes one value of each row past its own, all inside the buffers.
// kPairs, when not 0, is the window's pairs of taps (window / 2).
template <int C, int kPairs>
__attribute__((target("avx2"))) void HorizontalAvx2Rows(const RowPair& rows, const FilterTaps& taps,
                                                        int vector_end) {
  static constexpr std::array<int8_t, 32> kFirstPair = WideningShuffle<C>(0);
  static constexpr std::array<int8_t, 32> kSecondPair = WideningShuffle<C>(2);
  const __m256i first_pair =
      _mm256_loadu_si256(reinterpret_cast<const __m256i*>(kFirstPair.data()));
  const __m256i second_pair =
      _mm256_loadu_si256(reinterpret_cast<const __m256i*>(kSecondPair.data()));
  const __m256i round = _mm256_set1_epi32(1 << (kHorizontalShift - 1));
  const uint8_t* const in_a = rows.in[0];
  const uint8_t* const in_b = rows.in[1];
  int16_t* out = rows.out;
  const int tap_pairs = kPairs != 0 ? kPairs : taps.window / 2;
  const int steps = tap_pairs / 2;
  const bool half_step = tap_pairs % 2 != 0;
  const int32_t* pairs = taps.pairs.data();
  const size_t pair_stride = taps.pair_stride;
  const int* first = taps.first.data();
  for (int x = 0; x < vector_end; ++x, pairs += pair_stride, out += 2 * C) {
    const size_t at = static_cast<size_t>(first[x]) * C;
    const uint8_t* a = in_a + at;
    const uint8_t* b = in_b + at;
    const int32_t* w = pairs;
    __m256i sum_first = _mm256_setzero_si256(), sum_second = _mm256_setzero_si256();
#pragma GCC unroll 8
    for (int step = 0; step < steps; ++step, a += 4 * C, b += 4 * C, w += 2) {
      const __m256i bytes = _mm256_inserti128_si256(
          _mm256_castsi128_si256(_mm_loadu_si128(reinterpret_cast<const __m128i*>(a))),
          _mm_loadu_si128(reinterpret_cast<const __m128i*>(b)), 1);
      sum_first = _mm256_add_epi32(
          sum_first,
          _mm256_madd_epi16(_mm256_shuffle_epi8(bytes, first_pair), _mm256_set1_epi32(w[0])));
      sum_second = _mm256_add_epi32(
          sum_second,
          _mm256_madd_epi16(_mm256_shuffle_epi8(bytes, second_pair), _mm256_set1_epi32(w[1])));
    }
    if (half_step) {
      const __m256i bytes = _mm256_inserti128_si256(
          _mm256_castsi128_si256(_mm_loadl_epi64(reinterpret_cast<const __m128i*>(a))),
          _mm_loadl_epi64(reinterpret_cast<const __m128i*>(b)), 1);
      sum_first = _mm256_add_epi32(
          sum_first,
          _mm256_madd_epi16(_mm256_shuffle_epi8(bytes, first_pair), _mm256_set1_epi32(w[0])));
    }
    __m256i sum = _mm256_add_epi32(sum_first, sum_second);
    sum = _mm256_srai_epi32(_mm256_add_epi32(sum, round), kHorizontalShift);
    const __m256i values = _mm256_packs_epi32(sum, sum);
    _mm_storeu_si128(
        reinterpret_cast<__m128i*>(out),
        _mm_unpacklo_epi16(_mm256_castsi256_si128(values), _mm256_extracti128_si256(values, 1)));
  }
}

template <int C>
struct Avx2Rows {
  template <int kPairs>
  static void Run(const RowPair& rows, const FilterTaps& taps, int vector_end) {
    HorizontalAvx2Rows<C, kPairs>(rows, taps, vector_end);
  }
};

// The vector horizontal pass of one instruction-set level (Rows<C>: its three- and four-channel
// loops; one channel takes the SSE2 loop at every level) for output columns below vector_end,
// the scalar one for the rest. It only dispatches, so it needs no target of its own: the loops
// it calls carry theirs.
template <template <int> class Rows>
void HorizontalVector(const RowPair& rows, int channels, const FilterTaps& taps, int out_width,
                      int vector_end) {
  switch (channels) {
    case 1:
      HorizontalSse2Grey(rows, taps, vector_end);
      break;
    case 3:
      WithTapPairs<Rows<3>, 4, 13>(rows, taps, vector_end);
      break;
    default:
      WithTapPairs<Rows<4>, 4, 13>(rows, taps, vector_end);
      break;
  }
  HorizontalTail(rows, channels, taps, vector_end, out_width);
}

// The vertical pass (see VerticalValues): one madd applies a pair's two weights to its
// interleaved rows; kBlocks x 8 output values from value i, each slot pointer and weight loaded
// once for all of them.
template <int kBlocks>
__attribute__((target("sse2"))) inline void VerticalBlocksSse2(const int16_t* const* slots,
                                                               const int32_t* pairs, int pair_count,
                                                               size_t i, uint8_t* out) {
  const __m128i round = _mm_set1_epi32(1 << (kVerticalShift - 1));
  __m128i lo[kBlocks], hi[kBlocks];
  for (int n = 0; n < kBlocks; ++n) lo[n] = hi[n] = _mm_setzero_si128();
  for (int j = 0; j < pair_count; ++j) {
    const int16_t* slot = slots[j] + 2 * i;
    const __m128i w = _mm_set1_epi32(pairs[j]);
    for (int n = 0; n < kBlocks; ++n) {
      const __m128i a = _mm_loadu_si128(reinterpret_cast<const __m128i*>(slot + 16 * n));
      const __m128i b = _mm_loadu_si128(reinterpret_cast<const __m128i*>(slot + 16 * n + 8));
      lo[n] = _mm_add_epi32(lo[n], _mm_madd_epi16(a, w));
      hi[n] = _mm_add_epi32(hi[n], _mm_madd_epi16(b, w));
    }
  }
  for (int n = 0; n < kBlocks; ++n) {
    lo[n] = _mm_srai_epi32(_mm_add_epi32(lo[n], round), kVerticalShift);
    hi[n] = _mm_srai_epi32(_mm_add_epi32(hi[n], round), kVerticalShift);
    const __m128i words = _mm_packs_epi32(lo[n], hi[n]);
    _mm_storel_epi64(reinterpret_cast<__m128i*>(out + i + 8 * n), _mm_packus_epi16(words, words));
  }
}

__attribute__((target("sse2"))) void VerticalSse2(const int16_t* const* slots, const int32_t* pairs,
                                                  int pair_count, size_t values, uint8_t* out) {
  size_t i = 0;
  for (; i + 16 <= values; i += 16) VerticalBlocksSse2<2>(slots, pairs, pair_count, i, out);
  for (; i + 8 <= values; i += 8) VerticalBlocksSse2<1>(slots, pairs, pair_count, i, out);
  VerticalValues(slots, pairs, pair_count, i, values, out);
}

// The vertical pass as VerticalBlocksSse2, kBlocks x 16 values from value i.
template <int kBlocks>
__attribute__((target("avx2"))) inline void VerticalBlocksAvx2(const int16_t* const* slots,
                                                               const int32_t* pairs, int pair_count,
                                                               size_t i, uint8_t* out) {
  const __m256i round = _mm256_set1_epi32(1 << (kVerticalShift - 1));
  // The groups of four bytes in value order, from the order the packs leave them in.
  const __m256i order = _mm256_setr_epi32(0, 4, 1, 5, 0, 0, 0, 0);
  __m256i lo[kBlocks], hi[kBlocks];
  for (int n = 0; n < kBlocks; ++n) lo[n] = hi[n] = _mm256_setzero_si256();
  for (int j = 0; j < pair_count; ++j) {
    const int16_t* slot = slots[j] + 2 * i;
    const __m256i w = _mm256_set1_epi32(pairs[j]);
    for (int n = 0; n < kBlocks; ++n) {
      // Values 0-7 of the block, then 8-15, four to a lane.
      const __m256i a = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(slot + 32 * n));
      const __m256i b = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(slot + 32 * n + 16));
      lo[n] = _mm256_add_epi32(lo[n], _mm256_madd_epi16(a, w));
      hi[n] = _mm256_add_epi32(hi[n], _mm256_madd_epi16(b, w));
    }
  }
  for (int n = 0; n < kBlocks; ++n) {
    lo[n] = _mm256_srai_epi32(_mm256_add_epi32(lo[n], round), kVerticalShift);
    hi[n] = _mm256_srai_epi32(_mm256_add_epi32(hi[n], round), kVerticalShift);
    // Lane 0 packs values 0-3 and 8-11, lane 1 values 4-7 and 12-15.
    const __m256i words = _mm256_packs_epi32(lo[n], hi[n]);
    const __m256i bytes = _mm256_permutevar8x32_epi32(_mm256_packus_epi16(words, words), order);
    _mm_storeu_si128(reinterpret_cast<__m128i*>(out + i + 16 * n), _mm256_castsi256_si128(bytes));
  }
}

__attribute__((target("avx2"))) void VerticalAvx2(const int16_t* const* slots, const int32_t* pairs,
                                                  int pair_count, size_t values, uint8_t* out) {
  size_t i = 0;
  for (; i + 32 <= values; i += 32) VerticalBlocksAvx2<2>(slots, pairs, pair_count, i, out);
  for (; i + 16 <= values; i += 16) VerticalBlocksAvx2<1>(slots, pairs, pair_count, i, out);
  VerticalValues(slots, pairs, pair_count, i, values, out);
}

#endif  // RASTERKIT_X86

}  // namespace

SimdLevel BestSimdLevel() noexcept {
#ifdef RASTERKIT_X86
  if (__builtin_cpu_supports("avx2")) return SimdLevel::kAvx2;
  return SimdLevel::kSse2;
#else
  return SimdLevel::kScalar;
#endif
}

void FilterTaps::Make(int in_size, int out_size, double scale, int group) {
  const double filter_scale = std::max(scale, 1.0);
  const double support = kLobes * filter_scale;
  const int span = std::min(static_cast<int>(std::ceil(support)) * 2 + 1, in_size);
  this->in_size = in_size;
  window = (span + group - 1) / group * group;
  first.assign(out_size, 0);
  last.assign(out_size, 0);
  weights.assign(static_cast<size_t>(out_size) * window, 0);
  std::vector<double> w(in_size);
  for (int i = 0; i < out_size; ++i) {
    const double center = (i + 0.5) * scale - 0.5;
    const int left = static_cast<int>(std::ceil(center - support));
    const int right = static_cast<int>(std::floor(center + support));
    const int lo = std::clamp(left, 0, in_size - 1);
    const int hi = std::clamp(right, 0, in_size - 1);
    std::fill(w.begin() + lo, w.begin() + hi + 1, 0.0);
    double sum = 0;
    for (int j = left; j <= right; ++j) {
      const double v = Lanczos((j - center) / filter_scale);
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
      if (std::fabs(w[j]) > std::fabs(w[largest])) largest = j;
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

void ResampleBuffers::Trim() noexcept {
  sums.Trim();
  reduced.Trim();
  held.Trim();
  ring.Trim();
  row.Trim();
  out.Trim();
}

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
  for (int x0 = 0; x0 < width_; x0 += kx_, dst += c) {
    const int x1 = std::min(width_, x0 + kx_);
    const uint32_t n = static_cast<uint32_t>((x1 - x0) * band_rows);
    for (int k = 0; k < c; ++k) {
      uint32_t sum = 0;
      for (int x = x0; x < x1; ++x) sum += sums_[static_cast<size_t>(x) * c + k];
      dst[k] = static_cast<uint8_t>((sum + n / 2) / n);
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

namespace {

// The multiple of taps each level's horizontal loop reads at once.
int HorizontalGroup(SimdLevel level, int channels) {
  if (level == SimdLevel::kScalar) return 1;
  return channels == 1 ? 8 : 2;
}

}  // namespace

bool RowResizer::Start(int width, int height, int channels, Extent extent, int out_width,
                       int out_height, ResampleBuffers* buffers, RowSink* sink,
                       SimdLevel level) noexcept {
  if (width < 1 || height < 1 || out_width < 1 || out_height < 1) return false;
  if (channels != 1 && channels != 3 && channels != 4) return false;
  if (!(extent.width > width - 1 && extent.width <= width) ||
      !(extent.height > height - 1 && extent.height <= height)) {
    return false;
  }
  // A level the CPU lacks falls back to the best it has.
  if (level > BestSimdLevel()) level = BestSimdLevel();
  sink_ = sink;
  width_ = width;
  height_ = height;
  channels_ = channels;
  out_width_ = out_width;
  out_height_ = out_height;
  in_row_ = filtered_ = out_row_ = 0;
  holding_ = false;
  // Far larger than the output: box-averaged first, by the policy's factors, which leaves the
  // filter about twice the output to work from (as good, and far fewer taps). The last box of a
  // factor that does not divide the size covers less than a whole one.
  const DecodeScale box = ChooseDecodeScale(ShrinkKind::kBox, width, height, out_width, out_height);
  boxing_ = box.box_x > 1 || box.box_y > 1;
  box_width_ = boxing_ ? box.width : width;
  box_height_ = boxing_ ? box.height : height;
  if (boxing_ && !box_.Start(width, height, channels, box.box_x, box.box_y, &buffers->sums,
                             &buffers->reduced)) {
    return false;
  }
  try {
    horizontal_.Make(box_width_, out_width, extent.width / box.box_x / out_width,
                     HorizontalGroup(level, channels));
    vertical_.Make(box_height_, out_height, extent.height / box.box_y / out_height, 1);
    // Enough slots for a vertical window of rows from an even row, and the pair coming in while
    // an output row still needs the row a whole window before it.
    ring_slots_ = vertical_.window / 2 + 2;
    slot_stride_ = 2 * (static_cast<size_t>(out_width) * channels + kRingPad);
    // The vertical weights two by two from the even row at or before each output row's first,
    // a weight of 0 for the rows of a pair outside its taps.
    slot_pair_stride_ = vertical_.window / 2 + 1;
    slot_pairs_.assign(static_cast<size_t>(out_height) * slot_pair_stride_, 0);
    for (int y = 0; y < out_height; ++y) {
      const int first = vertical_.first[y], last = vertical_.last[y];
      auto weight = [&](int row) {
        return row >= first && row <= last
                   ? vertical_.weights[static_cast<size_t>(y) * vertical_.window + (row - first)]
                   : int16_t{0};
      };
      for (int row = first & ~1, k = 0; row <= last; row += 2, ++k) {
        slot_pairs_[static_cast<size_t>(y) * slot_pair_stride_ + k] =
            WeightPair(weight(row), weight(row + 1));
      }
    }
    slot_pointers_.resize(slot_pair_stride_);
  } catch (...) {
    return false;
  }
  ring_ = reinterpret_cast<int16_t*>(
      buffers->ring.Reserve(slot_stride_ * ring_slots_ * sizeof(int16_t)));
  out_ = buffers->row.Reserve(static_cast<size_t>(out_width) * channels);
  held_ = buffers->held.Reserve(static_cast<size_t>(box_width_) * channels);
  if (ring_ == nullptr || out_ == nullptr || held_ == nullptr) return false;
  // The second half of the last row's slot, when it has no partner, is read with a weight of 0.
  std::fill_n(ring_, slot_stride_ * ring_slots_, int16_t{0});

  // The vector loop reads whole windows, and a few bytes past them for three channels.
  const size_t readable = static_cast<size_t>(box_width_) * channels;
  const size_t overread = level == SimdLevel::kAvx2 ? (channels == 3 ? 4 : 0)
                          : channels == 1           ? 0
                                                    : 8 - channels;
  vector_end_ = 0;
  while (vector_end_ < out_width &&
         (static_cast<size_t>(horizontal_.first[vector_end_]) + horizontal_.window) * channels +
                 overread <=
             readable) {
    ++vector_end_;
  }
  horizontal_fn_ = HorizontalScalar;
  vertical_fn_ = VerticalScalar;
#ifdef RASTERKIT_X86
  if (level == SimdLevel::kAvx2) {
    horizontal_fn_ = HorizontalVector<Avx2Rows>;
    vertical_fn_ = VerticalAvx2;
  } else if (level == SimdLevel::kSse2) {
    horizontal_fn_ = HorizontalVector<Sse2Rows>;
    vertical_fn_ = VerticalSse2;
  }
#endif
  return true;
}

void RowResizer::AddRow(const uint8_t* row) noexcept {
  if (in_row_ >= height_) return;
  ++in_row_;
  if (!boxing_) {
    Filter(row);
    return;
  }
  const uint8_t* reduced = box_.AddRow(row);
  if (reduced != nullptr) Filter(reduced);
}

void RowResizer::AddRows(const uint8_t* first, size_t stride, int count) noexcept {
  for (int i = 0; i < count && in_row_ < height_;) {
    const uint8_t* row = first + stride * i;
    // Unboxed rows go straight to the filter, so two that arrive together need no copy.
    if (!boxing_ && !holding_ && i + 1 < count && in_row_ + 1 < height_) {
      in_row_ += 2;
      FilterPair(row, row + stride);
      i += 2;
    } else {
      AddRow(row);
      ++i;
    }
  }
}

void RowResizer::Filter(const uint8_t* row) noexcept {
  if (filtered_ >= box_height_) return;
  if (holding_) {
    holding_ = false;
    FilterPair(held_, row);
  } else if (filtered_ + 1 == box_height_) {
    horizontal_fn_(RowPair{{row, row}, RingSlot(filtered_ / 2)}, channels_, horizontal_, out_width_,
                   vector_end_);
    ++filtered_;
    EmitRows();
  } else {
    std::memcpy(held_, row, static_cast<size_t>(box_width_) * channels_);
    holding_ = true;
  }
}

void RowResizer::FilterPair(const uint8_t* first, const uint8_t* second) noexcept {
  horizontal_fn_(RowPair{{first, second}, RingSlot(filtered_ / 2)}, channels_, horizontal_,
                 out_width_, vector_end_);
  filtered_ += 2;
  EmitRows();
}

void RowResizer::EmitRows() noexcept {
  const size_t values = static_cast<size_t>(out_width_) * channels_;
  while (out_row_ < out_height_ && vertical_.last[out_row_] < filtered_) {
    // The slots of the output row's taps, from the even row at or before its first.
    const int first_pair = vertical_.first[out_row_] / 2;
    const int count = vertical_.last[out_row_] / 2 - first_pair + 1;
    for (int k = 0; k < count; ++k) slot_pointers_[k] = RingSlot(first_pair + k);
    vertical_fn_(slot_pointers_.data(),
                 &slot_pairs_[static_cast<size_t>(out_row_) * slot_pair_stride_], count, values,
                 out_);
    sink_->Row(out_);
    ++out_row_;
  }
}

void PixmapRowSink::Row(uint8_t* row) noexcept {
  if (rows_ >= target_.height) return;
  std::memcpy(target_.Row(rows_), row, static_cast<size_t>(target_.width) * target_.channels);
  ++rows_;
}

bool Resize(const Pixmap& in, Extent extent, int width, int height, ResampleBuffers* buffers,
            Pixmap* out, SimdLevel level) {
  if (width <= 0 || height <= 0 || in.width <= 0 || in.height <= 0) return false;
  if (!out->Allocate(&buffers->out, width, height, in.channels)) return false;
  PixmapRowSink sink(*out);
  RowResizer resizer;
  if (!resizer.Start(in.width, in.height, in.channels, extent, width, height, buffers, &sink,
                     level)) {
    return false;
  }
  resizer.AddRows(in.data, in.stride, in.height);
  return resizer.done();
}

bool Resize(const Pixmap& in, int width, int height, ResampleBuffers* buffers, Pixmap* out,
            SimdLevel level) {
  return Resize(in, Extent{static_cast<double>(in.width), static_cast<double>(in.height)}, width,
                height, buffers, out, level);
}

void PremultiplyRow(uint8_t* p, int width) noexcept {
  for (int x = 0; x < width; ++x, p += 4) {
    const int a = p[3];
    for (int c = 0; c < 3; ++c) p[c] = static_cast<uint8_t>((p[c] * a + 127) / 255);
  }
}

void UnpremultiplyRow(uint8_t* p, int width) noexcept {
  for (int x = 0; x < width; ++x, p += 4) {
    const int a = p[3];
    for (int c = 0; c < 3; ++c) {
      p[c] = a == 0 ? 0 : static_cast<uint8_t>(std::min(255, (p[c] * 255 + a / 2) / a));
    }
  }
}

void Premultiply(Pixmap* image) {
  if (image->channels != 4) return;
  for (int y = 0; y < image->height; ++y) PremultiplyRow(image->Row(y), image->width);
}

void Unpremultiply(Pixmap* image) {
  if (image->channels != 4) return;
  for (int y = 0; y < image->height; ++y) UnpremultiplyRow(image->Row(y), image->width);
}

}  // namespace rasterkit
