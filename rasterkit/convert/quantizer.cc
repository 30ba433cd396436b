// The colour quantiser: Wu's variance-minimising box cuts over a histogram of cumulative moments,
// then one round of k-means.
#include "convert/quantizer.h"

#include <algorithm>
#include <array>
#include <utility>

#include "convert/palette_map.h"

namespace rasterkit {
namespace palette {
namespace {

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

}  // namespace

Status CutPalette(const uint8_t* pixels, int width, int height, int channels, size_t stride,
                  Cut* cut) {
  const size_t count = static_cast<size_t>(width) * static_cast<size_t>(height);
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
  Levels& levels = cut->levels;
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
  cut->transparent = transparent;
  cut->box_of.assign(kLevels * kLevels * kLevels, 0);
  wu.MakePalette(transparent ? kMaxColours - 1 : kMaxColours, &cut->colours, &cut->box_of);
  Refine(occupied, NearestColour(cut->colours, cut->box_of, levels), &cut->colours);
  return Status::Ok();
}

}  // namespace palette
}  // namespace rasterkit
