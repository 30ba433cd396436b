// The resampler's AVX2 loops: the horizontal pass on three and four channels (rows two by two,
// and one and three channels eight rows at a time), the vertical pass sixteen or thirty-two values
// a step; each also with AVX-VNNI's dot product.
#include "resample/kernels.h"

#ifdef RASTERKIT_X86
#include <immintrin.h>

#include <algorithm>
#include <array>
#include <cstring>

#include "resample/kernels_x86.h"

namespace rasterkit::kernels {
namespace {

// sum plus the pairwise products of v and w, as madd gives them: one AVX-VNNI dot product
// instruction where kDot (the same sums, in one instruction instead of two), else madd and add.
// The instruction is written out, with its VEX form asked for (the assembler's default is the
// AVX-512 one), so that only the kDot loops carry it and the rest stay plain AVX2.
template <bool kDot>
__attribute__((target("avx2"), always_inline)) inline __m256i DotAdd(__m256i sum, __m256i v,
                                                                     __m256i w) {
  if constexpr (kDot) {
    __asm__("%{vex%} vpdpwssd %2, %1, %0" : "+x"(sum) : "x"(w), "xm"(v));
    return sum;
  } else {
    return _mm256_add_epi32(sum, _mm256_madd_epi16(v, w));
  }
}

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
// kPairs, when not 0, is the window's pairs of taps (window / 2); kDot as for DotAdd.
template <int C, int kPairs, bool kDot>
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
    // The rounding term from the start, which saves an add at the end.
    __m256i sum_first = round, sum_second = _mm256_setzero_si256();
#pragma GCC unroll 8
    for (int step = 0; step < steps; ++step, a += 4 * C, b += 4 * C, w += 2) {
      const __m256i bytes = _mm256_inserti128_si256(
          _mm256_castsi128_si256(_mm_loadu_si128(reinterpret_cast<const __m128i*>(a))),
          _mm_loadu_si128(reinterpret_cast<const __m128i*>(b)), 1);
      sum_first =
          DotAdd<kDot>(sum_first, _mm256_shuffle_epi8(bytes, first_pair), _mm256_set1_epi32(w[0]));
      sum_second = DotAdd<kDot>(sum_second, _mm256_shuffle_epi8(bytes, second_pair),
                                _mm256_set1_epi32(w[1]));
    }
    if (half_step) {
      const __m256i bytes = _mm256_inserti128_si256(
          _mm256_castsi128_si256(_mm_loadl_epi64(reinterpret_cast<const __m128i*>(a))),
          _mm_loadl_epi64(reinterpret_cast<const __m128i*>(b)), 1);
      sum_first =
          DotAdd<kDot>(sum_first, _mm256_shuffle_epi8(bytes, first_pair), _mm256_set1_epi32(w[0]));
    }
    const __m256i sum =
        _mm256_srai_epi32(_mm256_add_epi32(sum_first, sum_second), kHorizontalShift);
    const __m256i values = _mm256_packs_epi32(sum, sum);
    _mm_storeu_si128(
        reinterpret_cast<__m128i*>(out),
        _mm_unpacklo_epi16(_mm256_castsi256_si128(values), _mm256_extracti128_si256(values, 1)));
  }
}

template <int C, bool kDot>
struct Avx2RowsOf {
  template <int kPairs>
  static void Run(const RowPair& rows, const FilterTaps& taps, int vector_end) {
    HorizontalAvx2Rows<C, kPairs, kDot>(rows, taps, vector_end);
  }
};
template <int C>
using Avx2Rows = Avx2RowsOf<C, false>;
template <int C>
using AvxVnniRows = Avx2RowsOf<C, true>;

// How far ahead of the values it sums the vertical pass asks for its slots' next cache lines:
// each output row reads several ring rows a few tens of kilobytes apart, more streams than the
// hardware's prefetcher follows (about a tenth of the resample stage on a 2560x1600 shrink).
constexpr int kPrefetchValues = 512;

// The vertical pass as the SSE2 one (kernels_sse2.cc), kBlocks x 16 values from value i.
template <int kBlocks, bool kDot>
__attribute__((target("avx2"))) inline void VerticalBlocksAvx2(const int16_t* const* slots,
                                                               const int32_t* pairs, int pair_count,
                                                               size_t i, uint8_t* out) {
  const __m256i round = _mm256_set1_epi32(1 << (kVerticalShift - 1));
  // The groups of four bytes in value order, from the order the packs leave them in.
  const __m256i order = _mm256_setr_epi32(0, 4, 1, 5, 0, 0, 0, 0);
  __m256i lo[kBlocks], hi[kBlocks];
  for (int n = 0; n < kBlocks; ++n) lo[n] = hi[n] = round;  // Rounding from the start.
  for (int j = 0; j < pair_count; ++j) {
    const int16_t* slot = slots[j] + 2 * i;
    _mm_prefetch(reinterpret_cast<const char*>(slot + kPrefetchValues), _MM_HINT_T0);
    _mm_prefetch(reinterpret_cast<const char*>(slot + kPrefetchValues + 32), _MM_HINT_T0);
    const __m256i w = _mm256_set1_epi32(pairs[j]);
    for (int n = 0; n < kBlocks; ++n) {
      // Values 0-7 of the block, then 8-15, four to a lane.
      const __m256i a = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(slot + 32 * n));
      const __m256i b = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(slot + 32 * n + 16));
      lo[n] = DotAdd<kDot>(lo[n], a, w);
      hi[n] = DotAdd<kDot>(hi[n], b, w);
    }
  }
  for (int n = 0; n < kBlocks; ++n) {
    lo[n] = _mm256_srai_epi32(lo[n], kVerticalShift);
    hi[n] = _mm256_srai_epi32(hi[n], kVerticalShift);
    // Lane 0 packs values 0-3 and 8-11, lane 1 values 4-7 and 12-15.
    const __m256i words = _mm256_packs_epi32(lo[n], hi[n]);
    const __m256i bytes = _mm256_permutevar8x32_epi32(_mm256_packus_epi16(words, words), order);
    _mm_storeu_si128(reinterpret_cast<__m128i*>(out + i + 16 * n), _mm256_castsi256_si128(bytes));
  }
}

// Turns bytes [start, start + count) of the band's rows into byte columns: the eight rows' byte
// start + b as the 8-byte unit at columns + 8 * b, zeros for bytes past the rows' `row_bytes`.
// Thirty-two bytes of each row a step, in three rounds of unpacks (rows two by two, four by four,
// all eight) within each 128-bit lane.
__attribute__((target("avx2"))) void TurnBand(const RowBand& band, size_t row_bytes, size_t start,
                                              size_t count, uint8_t* columns) {
  const size_t inside = start < row_bytes ? std::min(count, row_bytes - start) : 0;
  size_t b = 0;
  for (; b + 32 <= inside; b += 32) {
    __m256i a[kBandRows];
    for (int r = 0; r < kBandRows; ++r) {
      a[r] = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(band.in[r] + start + b));
    }
    // t[2k], t[2k + 1]: rows 2k and 2k + 1 byte by byte, the lane's bytes 0-7 and 8-15.
    __m256i t[kBandRows];
    for (int k = 0; k < kBandRows / 2; ++k) {
      t[2 * k] = _mm256_unpacklo_epi8(a[2 * k], a[2 * k + 1]);
      t[2 * k + 1] = _mm256_unpackhi_epi8(a[2 * k], a[2 * k + 1]);
    }
    // q[k] (rows 0-3) and q[k + 4] (rows 4-7): the lane's bytes 4k to 4k + 3, four rows each.
    __m256i q[kBandRows];
    for (int half = 0; half < 2; ++half) {
      const __m256i* h = t + 4 * half;
      q[4 * half + 0] = _mm256_unpacklo_epi16(h[0], h[2]);
      q[4 * half + 1] = _mm256_unpackhi_epi16(h[0], h[2]);
      q[4 * half + 2] = _mm256_unpacklo_epi16(h[1], h[3]);
      q[4 * half + 3] = _mm256_unpackhi_epi16(h[1], h[3]);
    }
    for (int k = 0; k < 4; ++k) {
      // Units of the lane's bytes 4k and 4k + 1, then 4k + 2 and 4k + 3.
      const __m256i first = _mm256_unpacklo_epi32(q[k], q[k + 4]);
      const __m256i second = _mm256_unpackhi_epi32(q[k], q[k + 4]);
      uint8_t* low = columns + 8 * (b + 4 * k);
      uint8_t* high = low + 8 * 16;
      _mm_storeu_si128(reinterpret_cast<__m128i*>(low), _mm256_castsi256_si128(first));
      _mm_storeu_si128(reinterpret_cast<__m128i*>(low + 16), _mm256_castsi256_si128(second));
      _mm_storeu_si128(reinterpret_cast<__m128i*>(high), _mm256_extracti128_si256(first, 1));
      _mm_storeu_si128(reinterpret_cast<__m128i*>(high + 16), _mm256_extracti128_si256(second, 1));
    }
  }
  for (; b < inside; ++b) {
    for (int r = 0; r < kBandRows; ++r) columns[8 * b + r] = band.in[r][start + b];
  }
  if (b < count) std::memset(columns + 8 * b, 0, 8 * (count - b));
}

// Pairs each unit of `columns` with the unit of the next pixel's same channel (C on), widened to
// 16 bits: the madd operand of the eight rows' two taps at pairs + 16 * b, for b below `count`
// (and one more when it is odd).
template <int C>
__attribute__((target("avx2"))) void PairBand(const uint8_t* columns, size_t count,
                                              int16_t* pairs) {
  for (size_t b = 0; b < count; b += 2) {
    const __m128i here = _mm_loadu_si128(reinterpret_cast<const __m128i*>(columns + 8 * b));
    const __m128i next = _mm_loadu_si128(reinterpret_cast<const __m128i*>(columns + 8 * (b + C)));
    _mm256_storeu_si256(reinterpret_cast<__m256i*>(pairs + 16 * b),
                        _mm256_cvtepu8_epi16(_mm_unpacklo_epi8(here, next)));
    _mm256_storeu_si256(reinterpret_cast<__m256i*>(pairs + 16 * (b + 1)),
                        _mm256_cvtepu8_epi16(_mm_unpackhi_epi8(here, next)));
  }
}

// The sums of one output pixel's window, rounded and shifted, over the C channels' paired values
// from p (see FilterBand), eight rows to a vector.
template <int C, int kPairs, bool kDot>
__attribute__((target("avx2"), always_inline)) inline void BandSums(const int16_t* p,
                                                                    const int32_t* weights,
                                                                    int tap_pairs, __m256i* sum) {
  // The sums start at the rounding term, which saves an add at the end.
  const __m256i round = _mm256_set1_epi32(1 << (kHorizontalShift - 1));
  for (int c = 0; c < C; ++c) sum[c] = round;
#pragma GCC unroll 12
  for (int m = 0; m < (kPairs != 0 ? kPairs : tap_pairs); ++m, p += 2 * C * 16) {
    const __m256i w = _mm256_set1_epi32(weights[m]);
    for (int c = 0; c < C; ++c) {
      sum[c] =
          DotAdd<kDot>(sum[c], _mm256_loadu_si256(reinterpret_cast<const __m256i*>(p + 16 * c)), w);
    }
  }
  for (int c = 0; c < C; ++c) sum[c] = _mm256_srai_epi32(sum[c], kHorizontalShift);
}

// One channel's output pixels x to x + count - 1 (count 1 to 4; see FilterBand), their weights
// from `weights`: the four pixels' sums (zeros for those past count) are gathered so that each
// ring slot takes its units of them in one store.
template <int kPairs, bool kDot>
__attribute__((target("avx2"), always_inline)) inline void FourGreyPixels(
    const RowBand& band, const FilterTaps& taps, const int16_t* paired, int origin,
    const int32_t* weights, int x, int count) {
  __m256i sum[4];
  for (int k = 0; k < 4; ++k) {
    sum[k] = _mm256_setzero_si256();
    if (k < count) {
      BandSums<1, kPairs, kDot>(paired + static_cast<size_t>(taps.first[x + k] - origin) * 16,
                                weights + k * taps.pair_stride, taps.window / 2, &sum[k]);
    }
  }
  // Each 32-bit unit of a pack holds rows 2s and 2s + 1 of one pixel: lane 0 rows 0-3, lane 1
  // rows 4-7. Two rounds of unpacks gather each slot's unit of the four pixels.
  const __m256i first_two = _mm256_packs_epi32(sum[0], sum[1]);
  const __m256i last_two = _mm256_packs_epi32(sum[2], sum[3]);
  const __m256i low = _mm256_unpacklo_epi32(first_two, last_two);
  const __m256i high = _mm256_unpackhi_epi32(first_two, last_two);
  const __m256i even = _mm256_unpacklo_epi32(low, high);  // Slots 0 and 2.
  const __m256i odd = _mm256_unpackhi_epi32(low, high);   // Slots 1 and 3.
  const __m128i slots[kBandRows / 2] = {_mm256_castsi256_si128(even), _mm256_castsi256_si128(odd),
                                        _mm256_extracti128_si256(even, 1),
                                        _mm256_extracti128_si256(odd, 1)};
  const size_t at = 2 * static_cast<size_t>(x);
  for (int slot = 0; slot < kBandRows / 2; ++slot) {
    std::memcpy(band.out[slot] + at, &slots[slot], sizeof(int32_t) * count);
  }
}

// The band's horizontal pass proper, output pixels [begin, end), their paired values from
// `paired`, which starts at input pixel `origin`: for each output pixel, the window's pairs of
// taps over the C channels' paired values, eight rows to a vector, and the sums rounded into the
// four ring slots (rows 2s and 2s + 1 as one int32 per value). One channel goes four output
// pixels at a time, so that each slot takes one store of them; the three-channel store writes one
// value of each slot past the pixel's, inside the slot's slack. kPairs as for HorizontalAvx2Rows.
template <int C, int kPairs, bool kDot>
__attribute__((target("avx2"))) void FilterBand(const RowBand& band, const FilterTaps& taps,
                                                int begin, int end, int origin,
                                                const int16_t* paired) {
  const size_t pair_stride = taps.pair_stride;
  const int32_t* weights = taps.pairs.data() + pair_stride * begin;
  if constexpr (C == 1) {
    int x = begin;
    for (; x + 4 <= end; x += 4, weights += 4 * pair_stride) {
      FourGreyPixels<kPairs, kDot>(band, taps, paired, origin, weights, x, 4);
    }
    if (x < end) FourGreyPixels<kPairs, kDot>(band, taps, paired, origin, weights, x, end - x);
  } else {
    static_assert(C == 3);
    // Held in locals: the stores below may alias anything, so members would be read again.
    const int tap_pairs = taps.window / 2;
    const int* first = taps.first.data();
    for (int x = begin; x < end; ++x, weights += pair_stride) {
      __m256i sum[C];
      BandSums<C, kPairs, kDot>(paired + static_cast<size_t>(first[x] - origin) * C * 16, weights,
                                tap_pairs, sum);
      // Ordered so that each slot's three values come side by side (and one spare).
      const __m256i first_two =
          _mm256_shuffle_epi32(_mm256_packs_epi32(sum[0], sum[1]), _MM_SHUFFLE(3, 1, 2, 0));
      const __m256i third = _mm256_packs_epi32(sum[2], sum[2]);
      const __m256i low = _mm256_unpacklo_epi64(first_two, third);
      const __m256i high =
          _mm256_unpackhi_epi64(first_two, _mm256_shuffle_epi32(third, _MM_SHUFFLE(1, 1, 1, 1)));
      const size_t at = 2 * static_cast<size_t>(x) * C;
      _mm_storeu_si128(reinterpret_cast<__m128i*>(band.out[0] + at), _mm256_castsi256_si128(low));
      _mm_storeu_si128(reinterpret_cast<__m128i*>(band.out[1] + at), _mm256_castsi256_si128(high));
      _mm_storeu_si128(reinterpret_cast<__m128i*>(band.out[2] + at),
                       _mm256_extracti128_si256(low, 1));
      _mm_storeu_si128(reinterpret_cast<__m128i*>(band.out[3] + at),
                       _mm256_extracti128_si256(high, 1));
    }
  }
}

template <int C, bool kDot>
struct Avx2Band {
  template <int kPairs>
  static void Run(const RowBand& band, const FilterTaps& taps, int begin, int end, int origin,
                  const int16_t* paired) {
    FilterBand<C, kPairs, kDot>(band, taps, begin, end, origin, paired);
  }
};

template <int C, bool kDot>
void HorizontalBandOf(const RowBand& band, const FilterTaps& taps, int out_width, uint8_t* columns,
                      int16_t* pairs) {
  const size_t row_bytes = static_cast<size_t>(taps.in_size) * C;
  for (int begin = 0; begin < out_width; begin += kBandChunk) {
    const int end = std::min(out_width, begin + kBandChunk);
    // The chunk's windows reach pixels [origin, reach); the pairs start below reach - 1.
    const int origin = taps.first[begin];
    const int reach = taps.first[end - 1] + taps.window;
    const size_t pair_count = static_cast<size_t>(reach - 1 - origin) * C;
    TurnBand(band, row_bytes, static_cast<size_t>(origin) * C, pair_count + C + 2, columns);
    PairBand<C>(columns, pair_count, pairs);
    WithTapPairs<Avx2Band<C, kDot>, 3, 12>(taps, band, taps, begin, end, origin, pairs);
  }
}

template <bool kDot>
void HorizontalBand(const RowBand& band, int channels, const FilterTaps& taps, int out_width,
                    uint8_t* columns, int16_t* pairs) {
  if (channels == 1) {
    HorizontalBandOf<1, kDot>(band, taps, out_width, columns, pairs);
  } else {
    HorizontalBandOf<3, kDot>(band, taps, out_width, columns, pairs);
  }
}

template <bool kDot>
__attribute__((target("avx2"))) void Vertical(const int16_t* const* slots, const int32_t* pairs,
                                              int pair_count, size_t values, uint8_t* out) {
  size_t i = 0;
  for (; i + 32 <= values; i += 32) {
    VerticalBlocksAvx2<2, kDot>(slots, pairs, pair_count, i, out);
  }
  for (; i + 16 <= values; i += 16) {
    VerticalBlocksAvx2<1, kDot>(slots, pairs, pair_count, i, out);
  }
  VerticalValues(slots, pairs, pair_count, i, values, out);
}

}  // namespace

void HorizontalBandAvx2(const RowBand& band, int channels, const FilterTaps& taps, int out_width,
                        uint8_t* columns, int16_t* pairs) {
  HorizontalBand<false>(band, channels, taps, out_width, columns, pairs);
}

void HorizontalBandAvxVnni(const RowBand& band, int channels, const FilterTaps& taps, int out_width,
                           uint8_t* columns, int16_t* pairs) {
  HorizontalBand<true>(band, channels, taps, out_width, columns, pairs);
}

void VerticalAvx2(const int16_t* const* slots, const int32_t* pairs, int pair_count, size_t values,
                  uint8_t* out) {
  Vertical<false>(slots, pairs, pair_count, values, out);
}

void VerticalAvxVnni(const int16_t* const* slots, const int32_t* pairs, int pair_count,
                     size_t values, uint8_t* out) {
  Vertical<true>(slots, pairs, pair_count, values, out);
}

void HorizontalAvx2(const RowPair& rows, int channels, const FilterTaps& taps, int out_width,
                    int vector_end) {
  HorizontalVector<Avx2Rows>(rows, channels, taps, out_width, vector_end);
}

void HorizontalAvxVnni(const RowPair& rows, int channels, const FilterTaps& taps, int out_width,
                       int vector_end) {
  HorizontalVector<AvxVnniRows>(rows, channels, taps, out_width, vector_end);
}

}  // namespace rasterkit::kernels

#endif  // RASTERKIT_X86
