// The colour quantiser: Wu's variance-minimising box cuts, then serpentine error diffusion.
#include "convert/palette.h"

#include <algorithm>
#include <array>
#include <cmath>
#include <cstring>
#include <limits>
#include <new>
#include <utility>

#include "convert/backdrop.h"
#include "core/work_bound.h"

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

namespace rasterkit {
namespace {

constexpr int kMaxColours = 256;

// The passes over the pixels ask the work's bound every band of rows.
constexpr int kBandRows = 16;

inline bool StopAt(int y) { return y % kBandRows == 0 && WorkCancelled(); }

// The histogram has 32 levels per channel plus a zero plane at index 0, which the cumulative
// moments need so that a box's lower faces are plain lookups.
constexpr int kLevels = 32;
constexpr int kSide = kLevels + 1;
constexpr int kCells = kSide * kSide * kSide;
constexpr int kStrideR = kSide * kSide;
constexpr int kStrideG = kSide;

// Sums over histogram cells. The integer sums wrap (unsigned), but every box's true sum fits,
// since at most kMaxSamples pixels enter the histogram, so sums over boxes come out exact.
constexpr size_t kMaxSamples = size_t{1} << 23;  // 255 * kMaxSamples < 2^31.

struct Moment {
  uint32_t w = 0, r = 0, g = 0, b = 0;
  double m2 = 0;

  Moment& operator+=(const Moment& o) {
    w += o.w;
    r += o.r;
    g += o.g;
    b += o.b;
    m2 += o.m2;
    return *this;
  }
  Moment& operator-=(const Moment& o) {
    w -= o.w;
    r -= o.r;
    g -= o.g;
    b -= o.b;
    m2 -= o.m2;
    return *this;
  }
};

Moment operator-(Moment a, const Moment& b) { return a -= b; }

// A box of histogram cells: lower bounds exclusive, upper bounds inclusive.
struct Box {
  int r0, r1, g0, g1, b0, b1;
};

enum Axis { kRed, kGreen, kBlue };

inline int CellIndex(int r, int g, int b) { return r * kStrideR + g * kStrideG + b; }

// The histogram level (0 to 31) of each channel value. The levels span the range the image
// uses, so that an image of few tones (a dark one, say) still gets fine boxes.
struct Levels {
  std::array<std::array<uint8_t, 256>, 3> of;

  void Span(int channel, int lo, int hi) {
    for (int v = 0; v < 256; ++v) {
      const int clamped = std::clamp(v, lo, hi);
      of[channel][v] = static_cast<uint8_t>((clamped - lo) * kLevels / (hi - lo + 1));
    }
  }
  int Cell(int r, int g, int b) const {
    return (of[0][r] * kLevels + of[1][g]) * kLevels + of[2][b];
  }
};

// Wu's quantiser over a histogram of cumulative moments.
class WuQuantizer {
 public:
  WuQuantizer(std::vector<Moment>* cells, const Levels& levels) : m_(*cells), levels_(levels) {}

  void Add(int r, int g, int b) {
    const int i = CellIndex(levels_.of[0][r] + 1, levels_.of[1][g] + 1, levels_.of[2][b] + 1);
    Moment& c = m_[i];
    if (c.w == 0) occupied_.push_back(i);
    c.w += 1;
    c.r += r;
    c.g += g;
    c.b += b;
    c.m2 += static_cast<double>(r * r + g * g + b * b);
  }

  // The cells that pixels fell in, with their sums; before Accumulate.
  void Occupied(std::vector<Moment>* out) const {
    out->clear();
    for (int i : occupied_) out->push_back(m_[i]);
  }

  // Turns the histogram into moments summed from the origin, so any box sums in 8 lookups.
  void Accumulate() {
    std::array<Moment, kSide> area;
    for (int r = 1; r < kSide; ++r) {
      area.fill(Moment());
      for (int g = 1; g < kSide; ++g) {
        Moment line;
        for (int b = 1; b < kSide; ++b) {
          const int i = CellIndex(r, g, b);
          line += m_[i];
          area[b] += line;
          m_[i] = m_[i - kStrideR];
          m_[i] += area[b];
        }
      }
    }
  }

  // Cuts the colour cube into at most `max_colours` boxes and writes their means to `palette`;
  // box_of[cell] (cells of 32 levels per channel) gets the palette entry of the box holding it.
  void MakePalette(int max_colours, std::vector<Rgb>* palette, std::vector<uint8_t>* box_of) {
    std::array<Box, kMaxColours> boxes;
    // The boxes worth cutting further, as a heap: greatest variance on top, then lowest index.
    using Candidate = std::pair<double, int>;
    const auto below = [](const Candidate& a, const Candidate& b) {
      return a.first < b.first || (a.first == b.first && a.second > b.second);
    };
    std::array<Candidate, kMaxColours> heap;
    int queued = 0;
    const auto enqueue = [&](int i) {
      const double variance = Splittable(boxes[i]) ? Variance(boxes[i]) : 0;
      if (variance <= 0) return;
      heap[queued++] = Candidate{variance, i};
      std::push_heap(heap.begin(), heap.begin() + queued, below);
    };
    boxes[0] = Box{0, kLevels, 0, kLevels, 0, kLevels};
    int count = 1;
    int next = 0;
    while (count < max_colours) {
      if (Cut(&boxes[next], &boxes[count])) {
        enqueue(next);
        enqueue(count);
        ++count;
      }
      if (queued == 0) break;
      std::pop_heap(heap.begin(), heap.begin() + queued, below);
      next = heap[--queued].second;
    }
    palette->clear();
    for (int i = 0; i < count; ++i) {
      const Moment v = Volume(boxes[i]);
      const auto mean = [&](uint32_t sum) {
        return static_cast<uint8_t>(std::min<uint32_t>(255, (sum + v.w / 2) / v.w));
      };
      palette->push_back(Rgb{mean(v.r), mean(v.g), mean(v.b)});
      const Box& c = boxes[i];
      for (int r = c.r0; r < c.r1; ++r) {
        for (int g = c.g0; g < c.g1; ++g) {
          uint8_t* cell = box_of->data() + (r * kLevels + g) * kLevels;
          std::fill(cell + c.b0, cell + c.b1, static_cast<uint8_t>(i));
        }
      }
    }
  }

 private:
  static bool Splittable(const Box& c) { return (c.r1 - c.r0) * (c.g1 - c.g0) * (c.b1 - c.b0) > 1; }

  Moment Volume(const Box& c) const {
    Moment v = m_[CellIndex(c.r1, c.g1, c.b1)];
    v -= m_[CellIndex(c.r1, c.g1, c.b0)];
    v -= m_[CellIndex(c.r1, c.g0, c.b1)];
    v += m_[CellIndex(c.r1, c.g0, c.b0)];
    v -= m_[CellIndex(c.r0, c.g1, c.b1)];
    v += m_[CellIndex(c.r0, c.g1, c.b0)];
    v += m_[CellIndex(c.r0, c.g0, c.b1)];
    v -= m_[CellIndex(c.r0, c.g0, c.b0)];
    return v;
  }

  // The sum over the slab of `c` whose `axis` coordinate is `pos`, from the origin plane.
  Moment Face(const Box& c, Axis axis, int pos) const {
    const int r0 = c.r0, r1 = c.r1, g0 = c.g0, g1 = c.g1, b0 = c.b0, b1 = c.b1;
    // With one axis collapsed, four of the eight corners remain.
    Moment v;
    if (axis == kRed) {
      v = m_[CellIndex(pos, g1, b1)];
      v -= m_[CellIndex(pos, g1, b0)];
      v -= m_[CellIndex(pos, g0, b1)];
      v += m_[CellIndex(pos, g0, b0)];
    } else if (axis == kGreen) {
      v = m_[CellIndex(r1, pos, b1)];
      v -= m_[CellIndex(r1, pos, b0)];
      v -= m_[CellIndex(r0, pos, b1)];
      v += m_[CellIndex(r0, pos, b0)];
    } else {
      v = m_[CellIndex(r1, g1, pos)];
      v -= m_[CellIndex(r1, g0, pos)];
      v -= m_[CellIndex(r0, g1, pos)];
      v += m_[CellIndex(r0, g0, pos)];
    }
    return v;
  }

  double Variance(const Box& c) const {
    const Moment v = Volume(c);
    const double r = static_cast<double>(v.r), g = static_cast<double>(v.g),
                 b = static_cast<double>(v.b);
    return v.m2 - (r * r + g * g + b * b) / static_cast<double>(v.w);
  }

  static double Spread(const Moment& v) {
    const double r = static_cast<double>(v.r), g = static_cast<double>(v.g),
                 b = static_cast<double>(v.b);
    return (r * r + g * g + b * b) / static_cast<double>(v.w);
  }

  // The best place to cut `c` across `axis`: the cut maximising the between-box spread.
  double Maximize(const Box& c, Axis axis, int first, int last, const Moment& whole,
                  int* cut) const {
    const int low = axis == kRed ? c.r0 : axis == kGreen ? c.g0 : c.b0;
    const Moment base = Face(c, axis, low);
    double best = 0;
    *cut = -1;
    for (int i = first; i < last; ++i) {
      const Moment half = Face(c, axis, i) - base;
      if (half.w == 0) continue;
      const Moment rest = whole - half;
      if (rest.w == 0) continue;
      const double spread = Spread(half) + Spread(rest);
      if (spread > best) {
        best = spread;
        *cut = i;
      }
    }
    return best;
  }

  bool Cut(Box* a, Box* b) const {
    const Moment whole = Volume(*a);
    int cut_r, cut_g, cut_b;
    const double max_r = Maximize(*a, kRed, a->r0 + 1, a->r1, whole, &cut_r);
    const double max_g = Maximize(*a, kGreen, a->g0 + 1, a->g1, whole, &cut_g);
    const double max_b = Maximize(*a, kBlue, a->b0 + 1, a->b1, whole, &cut_b);
    *b = *a;
    if (max_r >= max_g && max_r >= max_b) {
      if (cut_r < 0) return false;
      a->r1 = b->r0 = cut_r;
    } else if (max_g >= max_b) {
      if (cut_g < 0) return false;
      a->g1 = b->g0 = cut_g;
    } else {
      if (cut_b < 0) return false;
      a->b1 = b->b0 = cut_b;
    }
    return true;
  }

  std::vector<Moment>& m_;
  const Levels& levels_;
  std::vector<int> occupied_;
};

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

// One round of k-means over the histogram's cells: each entry moves to the mean of the pixels
// whose cells lie nearest to it, which evens out the error that the box cuts leave (about
// 0.3 dB on photos).
void Refine(const std::vector<Moment>& cells, const NearestColour& nearest,
            std::vector<Rgb>* palette) {
  std::array<Moment, kMaxColours> sums;
  for (const Moment& c : cells) {
    const auto mean = [&](uint32_t sum) { return static_cast<int>((sum + c.w / 2) / c.w); };
    sums[nearest.Index(nearest.Find(mean(c.r), mean(c.g), mean(c.b)))] += c;
  }
  for (size_t i = 0; i < palette->size(); ++i) {
    const Moment& m = sums[i];
    if (m.w == 0) continue;
    const auto mean = [&](uint32_t sum) {
      return static_cast<uint8_t>(std::min<uint32_t>(255, (sum + m.w / 2) / m.w));
    };
    (*palette)[i] = Rgb{mean(m.r), mean(m.g), mean(m.b)};
  }
}

inline bool Opaque(const uint8_t* px, int channels) {
  return channels == 3 || px[3] >= kOpaqueAlpha;
}

enum class Mapped { kExactly, kTooManyColours, kStopped };

// Maps every pixel exactly when the opaque pixels hold at most 256 colours (255 when some pixel
// is transparent, which needs an entry of its own). Returns kTooManyColours, having written part
// of `out`, when there are more colours than that; kStopped when the work's bound said so.
Mapped MapExactly(const uint8_t* pixels, int width, int height, int channels, size_t stride,
                  IndexedImage* out) {
  constexpr int kSlots = 1024;  // Four times the most colours kept: short probe chains.
  std::array<uint32_t, kSlots> keys{};
  std::array<uint8_t, kSlots> values;
  int colours = 0;
  bool transparent = false;
  uint8_t* index = out->indices.data();
  out->palette.clear();
  for (int y = 0; y < height; ++y) {
    if (StopAt(y)) return Mapped::kStopped;
    const uint8_t* px = pixels + static_cast<size_t>(y) * stride;
    for (int x = 0; x < width; ++x, px += channels) {
      if (!Opaque(px, channels)) {
        transparent = true;
        *index++ = 0;
        continue;
      }
      // Keys hold the colour plus one bit above it, so that zero marks an empty slot.
      const uint32_t key = 0x1000000u | (uint32_t{px[0]} << 16) | (uint32_t{px[1]} << 8) | px[2];
      uint32_t slot = (key * 2654435761u) >> 22;
      while (keys[slot] != 0 && keys[slot] != key) slot = (slot + 1) & (kSlots - 1);
      if (keys[slot] == 0) {
        if (colours == kMaxColours) return Mapped::kTooManyColours;
        keys[slot] = key;
        values[slot] = static_cast<uint8_t>(colours++);
        out->palette.push_back(Rgb{px[0], px[1], px[2]});
      }
      *index++ = values[slot];
    }
  }
  if (!transparent) return Mapped::kExactly;
  if (colours == kMaxColours) return Mapped::kTooManyColours;
  out->transparent_index = colours;
  out->palette.push_back(Rgb{0, 0, 0});
  index = out->indices.data();
  for (int y = 0; y < height; ++y) {
    const uint8_t* px = pixels + static_cast<size_t>(y) * stride;
    for (int x = 0; x < width; ++x, px += channels, ++index) {
      if (!Opaque(px, channels)) *index = static_cast<uint8_t>(colours);
    }
  }
  return Mapped::kExactly;
}

inline int Clamp255(int v) { return v < 0 ? 0 : v > 255 ? 255 : v; }

// Maps every pixel to its nearest entry, spreading most of each pixel's error over the
// neighbours not yet mapped (Floyd-Steinberg weights 7, 3, 5, 1 out of 16), alternating
// direction by row. Returns false when the work's bound stopped it.
bool Diffuse(const uint8_t* pixels, int width, int height, int channels, size_t stride,
             const NearestColour& nearest, int transparent_index, std::vector<int>* errors,
             uint8_t* indices) {
  // Two rows of errors in sixteenths, each with a guard pixel at both ends.
  const size_t row_len = (static_cast<size_t>(width) + 2) * 3;
  std::fill(errors->begin(), errors->end(), 0);
  int* cur = errors->data();
  int* next = cur + row_len;
  for (int y = 0; y < height; ++y) {
    if (StopAt(y)) return false;
    const uint8_t* row = pixels + static_cast<size_t>(y) * stride;
    uint8_t* out_row = indices + static_cast<size_t>(y) * width;
    const bool forward = (y & 1) == 0;
    const int step = forward ? 1 : -1;
    int x = forward ? 0 : width - 1;
    for (int n = 0; n < width; ++n, x += step) {
      const uint8_t* px = row + static_cast<size_t>(x) * channels;
      int* e = cur + (x + 1) * 3;
      if (!Opaque(px, channels)) {
        out_row[x] = static_cast<uint8_t>(transparent_index);
        continue;
      }
      const int r = Clamp255(px[0] + ((e[0] + 8) >> 4));
      const int g = Clamp255(px[1] + ((e[1] + 8) >> 4));
      const int b = Clamp255(px[2] + ((e[2] + 8) >> 4));
      const int pos = nearest.Find(r, g, b);
      out_row[x] = nearest.Index(pos);
      int pr, pg, pb;
      nearest.Colour(pos, &pr, &pg, &pb);
      // Passing on half the error still breaks up bands in smooth tones and loses less detail
      // to the dither's noise (about 2 dB PSNR on photos over the full error).
      const int err[3] = {(r - pr) / 2, (g - pg) / 2, (b - pb) / 2};
      int* ahead = e + step * 3;
      int* below = next + (x + 1) * 3;
      for (int c = 0; c < 3; ++c) {
        ahead[c] += err[c] * 7;
        below[c - step * 3] += err[c] * 3;
        below[c] += err[c] * 5;
        below[c + step * 3] += err[c];
      }
    }
    std::swap(cur, next);
    std::fill(next, next + row_len, 0);
  }
  return true;
}

}  // namespace

Status Quantize(const uint8_t* pixels, int width, int height, int channels, size_t stride,
                IndexedImage* out) {
  const size_t row_bytes = static_cast<size_t>(width) * static_cast<size_t>(channels);
  if (pixels == nullptr || out == nullptr || width < 1 || height < 1 ||
      (channels != 3 && channels != 4) || stride < row_bytes) {
    return Status::EncoderRefused("pixels the quantiser does not take");
  }
  const size_t count = static_cast<size_t>(width) * static_cast<size_t>(height);
  try {
    out->width = width;
    out->height = height;
    out->transparent_index = -1;
    out->indices.resize(count);
    switch (MapExactly(pixels, width, height, channels, stride, out)) {
      case Mapped::kExactly:
        return Status::Ok();
      case Mapped::kStopped:
        return WorkStopped();
      case Mapped::kTooManyColours:
        break;
    }

    int lo[3] = {255, 255, 255}, hi[3] = {0, 0, 0};
    for (int y = 0; y < height; ++y) {
      if (StopAt(y)) return WorkStopped();
      const uint8_t* px = pixels + static_cast<size_t>(y) * stride;
      for (int x = 0; x < width; ++x, px += channels) {
        if (!Opaque(px, channels)) continue;
        for (int c = 0; c < 3; ++c) {
          lo[c] = std::min<int>(lo[c], px[c]);
          hi[c] = std::max<int>(hi[c], px[c]);
        }
      }
    }
    Levels levels;
    for (int c = 0; c < 3; ++c) levels.Span(c, lo[c], hi[c]);
    bool transparent = false;
    std::vector<Moment> cells(kCells);
    WuQuantizer wu(&cells, levels);
    // Very large images enter the histogram as an even sample of their pixels.
    const size_t sample_every = (count + kMaxSamples - 1) / kMaxSamples;
    size_t skip = 0;
    for (int y = 0; y < height; ++y) {
      if (StopAt(y)) return WorkStopped();
      const uint8_t* px = pixels + static_cast<size_t>(y) * stride;
      for (int x = 0; x < width; ++x, px += channels) {
        if (!Opaque(px, channels)) {
          transparent = true;
        } else if (skip == 0) {
          wu.Add(px[0], px[1], px[2]);
          skip = sample_every - 1;
        } else {
          --skip;
        }
      }
    }
    std::vector<Moment> occupied;
    wu.Occupied(&occupied);
    wu.Accumulate();
    out->transparent_index = -1;
    std::vector<uint8_t> box_of(kLevels * kLevels * kLevels);
    wu.MakePalette(transparent ? kMaxColours - 1 : kMaxColours, &out->palette, &box_of);
    Refine(occupied, NearestColour(out->palette, box_of, levels), &out->palette);
    const NearestColour nearest(out->palette, box_of, levels);
    if (transparent) {
      out->transparent_index = static_cast<int>(out->palette.size());
      out->palette.push_back(Rgb{0, 0, 0});
    }
    std::vector<int> errors((static_cast<size_t>(width) + 2) * 3 * 2);
    if (!Diffuse(pixels, width, height, channels, stride, nearest, out->transparent_index, &errors,
                 out->indices.data())) {
      return WorkStopped();
    }
    return Status::Ok();
  } catch (const std::bad_alloc&) {
    return Status::OutOfMemory("the palette");
  }
}

void SettlePartialAlpha(Pixmap* pixels) {
  constexpr int kNearWhite = 32;  // Largest difference from white that still counts as white.
  if (pixels->channels != 4) return;
  for (int y = 0; y < pixels->height; ++y) {
    uint8_t* p = pixels->Row(y);
    for (int x = 0; x < pixels->width; ++x, p += 4) {
      if (p[3] == 255 || p[3] == 0) continue;
      uint8_t over[3];
      int off_white = 0;
      for (int c = 0; c < 3; ++c) {
        over[c] = OverWhite(p[c], p[3]);
        off_white = std::max(off_white, 255 - over[c]);
      }
      if (p[3] < kOpaqueAlpha && off_white < kNearWhite) {
        p[3] = 0;
        continue;
      }
      std::memcpy(p, over, 3);
      p[3] = 255;
    }
  }
}

}  // namespace rasterkit
