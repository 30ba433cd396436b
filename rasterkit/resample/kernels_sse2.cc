// The resampler's SSE2 loops: the horizontal pass on one, three and four channels, the
// vertical pass eight or sixteen values a step.
#include "resample/kernels.h"

#ifdef RASTERKIT_X86
#include <immintrin.h>

#include "resample/kernels_x86.h"

namespace rasterkit::kernels {
namespace {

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

}  // namespace

// The horizontal pass for one channel, eight taps a step, row by row; the taps past the last
// whole eight (where the window is not a multiple of eight) one by one.
__attribute__((target("sse2"))) void HorizontalSse2Grey(const RowPair& rows, const FilterTaps& taps,
                                                        int vector_end) {
  const __m128i zero = _mm_setzero_si128();
  const int count = rows.in[0] == rows.in[1] ? 1 : 2;
  const int whole = taps.window / 8 * 8;
  for (int r = 0; r < count; ++r) {
    for (int x = 0; x < vector_end; ++x) {
      const uint8_t* p = rows.in[r] + taps.first[x];
      const int16_t* w = &taps.weights[static_cast<size_t>(x) * taps.window];
      __m128i sum = zero;
      for (int k = 0; k < whole; k += 8) {
        __m128i v = _mm_loadl_epi64(reinterpret_cast<const __m128i*>(p + k));
        v = _mm_unpacklo_epi8(v, zero);
        const __m128i wk = _mm_loadu_si128(reinterpret_cast<const __m128i*>(w + k));
        sum = _mm_add_epi32(sum, _mm_madd_epi16(v, wk));
      }
      sum = _mm_add_epi32(sum, _mm_srli_si128(sum, 8));
      sum = _mm_add_epi32(sum, _mm_srli_si128(sum, 4));
      int32_t rest = _mm_cvtsi128_si32(sum);
      for (int k = whole; k < taps.window; ++k) rest += p[k] * w[k];
      rows.out[2 * x + r] = HorizontalValue(rest);
    }
  }
}

namespace {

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

}  // namespace

__attribute__((target("sse2"))) void VerticalSse2(const int16_t* const* slots, const int32_t* pairs,
                                                  int pair_count, size_t values, uint8_t* out) {
  size_t i = 0;
  for (; i + 16 <= values; i += 16) VerticalBlocksSse2<2>(slots, pairs, pair_count, i, out);
  for (; i + 8 <= values; i += 8) VerticalBlocksSse2<1>(slots, pairs, pair_count, i, out);
  VerticalValues(slots, pairs, pair_count, i, values, out);
}

void HorizontalSse2(const RowPair& rows, int channels, const FilterTaps& taps, int out_width,
                    int vector_end) {
  HorizontalVector<Sse2Rows>(rows, channels, taps, out_width, vector_end);
}

}  // namespace rasterkit::kernels

#endif  // RASTERKIT_X86
