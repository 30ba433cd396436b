// Mapping pixels onto a palette: the nearest-colour search, the exact mapping of an image of few
// colours, and the serpentine error diffusion.
#pragma once

#include <algorithm>
#include <array>
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <vector>

#include "convert/palette.h"
#include "convert/palette_cells.h"

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

namespace rasterkit {
namespace palette {

// Integer square roots of the small numbers, which most searches need (a table beats sqrtss in
// the pixel-to-pixel chain of the dither).
constexpr std::array<uint8_t, 1024> kRoots = [] {
  std::array<uint8_t, 1024> roots{};
  for (int i = 0, r = 0; i < static_cast<int>(roots.size()); ++i) {
    while ((r + 1) * (r + 1) <= i) ++r;
    roots[i] = static_cast<uint8_t>(r);
  }
  return roots;
}();

// Nearest palette entry by squared RGB distance. Entries are sorted by r + g + b; since
// (dr + dg + db)^2 <= 3 (dr^2 + dg^2 + db^2), an entry near in colour is near in sum, and the
// search looks only at a window of sums around the colour's.
class NearestColour {
 public:
  // `hint[cell]` names, for each cell of 32 levels per channel, an entry likely to be near.
  NearestColour(const std::vector<Rgb>& palette, const std::vector<uint8_t>& hint,
                const Levels& levels)
      : count_(static_cast<int>(palette.size())), hint_(hint), levels_(levels) {
    for (int i = 0; i < count_; ++i) order_[i] = static_cast<uint8_t>(i);
    std::sort(order_.begin(), order_.begin() + count_,
              [&](uint8_t x, uint8_t y) { return Sum(palette[x]) < Sum(palette[y]); });
    for (int i = 0; i < count_; ++i) {
      const Rgb& c = palette[order_[i]];
      r_[i] = c.r;
      g_[i] = c.g;
      b_[i] = c.b;
      sum_[i] = Sum(c);
    }
    for (int i = 0; i < kMaxColours + 4; ++i) {
      const bool pad = i >= count_;
      rg_[2 * i] = pad ? kFar : r_[i];
      rg_[2 * i + 1] = pad ? kFar : g_[i];
      b0_[2 * i] = pad ? kFar : b_[i];
      b0_[2 * i + 1] = 0;
    }
    for (int i = 0; i < count_; ++i) position_[order_[i]] = static_cast<uint8_t>(i);
    int pos = 0;
    for (int s = 0; s <= kSums; ++s) {
      while (pos < count_ && sum_[pos] < s) ++pos;
      start_[s] = static_cast<uint16_t>(pos);
    }
  }

  // The position (in sorted order) of the entry nearest to r, g, b.
  int Find(int r, int g, int b) const {
    const int s = r + g + b;
    // Only entries whose sums lie within sqrt(3 d) of s can be nearer than the hinted entry
    // at distance d.
    const int hinted = position_[hint_[levels_.Cell(r, g, b)]];
    const int d = Distance(hinted, r, g, b);
    const int reach = 3 * d;
    const int radius = reach < static_cast<int>(kRoots.size())
                           ? kRoots[reach]
                           : static_cast<int>(std::sqrt(static_cast<float>(reach)));
    const int lo = start_[std::max(0, s - radius)];
    const int hi = start_[std::min(kSums, s + radius + 1)];
    return Scan(lo, hi, r, g, b, d * 256 + hinted) & 255;
  }

  // The least of `key` and the keys (distance * 256 + position) of the positions lo to hi.
  // Distance and position in one key make the scan a plain minimum.
  int Scan(int lo, int hi, int r, int g, int b, int key) const {
#if defined(__SSE2__)
    // Four entries at a time from the group that holds lo, with 16-bit differences whose squares
    // pmaddwd sums in pairs; the pads past the last entry are too far to win.
    const int first = lo & ~3;
    const __m128i q_rg = _mm_set1_epi32(r | (g << 16));
    const __m128i q_b = _mm_set1_epi32(b);
    const __m128i four = _mm_set1_epi32(4);
    __m128i best = _mm_set1_epi32(key);
    __m128i position = _mm_setr_epi32(first, first + 1, first + 2, first + 3);
    for (int i = first; i < hi; i += 4) {
      const __m128i drg =
          _mm_sub_epi16(_mm_load_si128(reinterpret_cast<const __m128i*>(&rg_[2 * i])), q_rg);
      const __m128i db =
          _mm_sub_epi16(_mm_load_si128(reinterpret_cast<const __m128i*>(&b0_[2 * i])), q_b);
      const __m128i distance = _mm_add_epi32(_mm_madd_epi16(drg, drg), _mm_madd_epi16(db, db));
      const __m128i k = _mm_add_epi32(_mm_slli_epi32(distance, 8), position);
      const __m128i less = _mm_cmplt_epi32(k, best);
      best = _mm_or_si128(_mm_and_si128(less, k), _mm_andnot_si128(less, best));
      position = _mm_add_epi32(position, four);
    }
    alignas(16) std::array<int32_t, 4> lanes;
    _mm_store_si128(reinterpret_cast<__m128i*>(lanes.data()), best);
    return std::min(std::min(lanes[0], lanes[1]), std::min(lanes[2], lanes[3]));
#else
    for (int i = lo; i < hi; ++i) key = std::min(key, Distance(i, r, g, b) * 256 + i);
    return key;
#endif
  }

  // The palette index and the colour of a position that Find returned.
  uint8_t Index(int pos) const { return order_[pos]; }
  void Colour(int pos, int* r, int* g, int* b) const {
    *r = r_[pos];
    *g = g_[pos];
    *b = b_[pos];
  }

 private:
  static constexpr int kSums = 3 * 255 + 1;
  static constexpr int16_t kFar = 1000;
  static int Sum(const Rgb& c) { return c.r + c.g + c.b; }

  int Distance(int i, int r, int g, int b) const {
    const int dr = r_[i] - r, dg = g_[i] - g, db = b_[i] - b;
    return dr * dr + dg * dg + db * db;
  }

  int count_;
  const std::vector<uint8_t>& hint_;
  const Levels& levels_;
  std::array<uint8_t, kMaxColours> order_, position_;
  std::array<int16_t, kMaxColours> r_, g_, b_;
  // The entries again as pairs of 16-bit lanes, (r, g) and (b, 0), padded to a whole group of
  // four with entries far from every colour (1000^2 * 3 * 256 still fits a key).
  alignas(16) std::array<int16_t, 2 * (kMaxColours + 4)> rg_, b0_;
  std::array<int, kMaxColours> sum_;
  std::array<uint16_t, kSums + 1> start_;  // start_[s]: the first entry whose sum is s or more.
};

enum class Mapped { kExactly, kTooManyColours, kStopped };

// Maps every pixel exactly when the opaque pixels hold at most 256 colours (255 when some pixel
// is transparent, which needs an entry of its own). Returns kTooManyColours, having written part
// of `out`, when there are more colours than that; kStopped when the work's bound said so.
// `out->indices` holds width * height bytes; `out->palette` and `out->transparent_index` are
// replaced.
Mapped MapExactly(const uint8_t* pixels, int width, int height, int channels, size_t stride,
                  IndexedImage* out);

// Maps every pixel to its nearest entry, spreading most of each pixel's error over the
// neighbours not yet mapped (Floyd-Steinberg weights 7, 3, 5, 1 out of 16), alternating
// direction by row. Returns false when the work's bound stopped it.
// `errors` is working memory of (width + 2) * 6 ints; `indices` holds width * height bytes.
bool Diffuse(const uint8_t* pixels, int width, int height, int channels, size_t stride,
             const NearestColour& nearest, int transparent_index, std::vector<int>* errors,
             uint8_t* indices);

}  // namespace palette
}  // namespace rasterkit
