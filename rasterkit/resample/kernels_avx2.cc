// The resampler's AVX2 loops: the horizontal pass on three and four channels, the vertical pass
// sixteen or thirty-two values a step.
#include "resample/kernels.h"

#ifdef RASTERKIT_X86
#include <immintrin.h>

#include <array>

#include "resample/kernels_x86.h"

namespace rasterkit::kernels {
namespace {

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

// The vertical pass as the SSE2 one (kernels_sse2.cc), kBlocks x 16 values from value i.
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

}  // namespace

__attribute__((target("avx2"))) void VerticalAvx2(const int16_t* const* slots, const int32_t* pairs,
                                                  int pair_count, size_t values, uint8_t* out) {
  size_t i = 0;
  for (; i + 32 <= values; i += 32) VerticalBlocksAvx2<2>(slots, pairs, pair_count, i, out);
  for (; i + 16 <= values; i += 16) VerticalBlocksAvx2<1>(slots, pairs, pair_count, i, out);
  VerticalValues(slots, pairs, pair_count, i, values, out);
}

void HorizontalAvx2(const RowPair& rows, int channels, const FilterTaps& taps, int out_width,
                    int vector_end) {
  HorizontalVector<Avx2Rows>(rows, channels, taps, out_width, vector_end);
}

}  // namespace rasterkit::kernels

#endif  // RASTERKIT_X86
