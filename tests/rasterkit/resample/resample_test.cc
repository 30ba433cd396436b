// The streaming resampler: every instruction-set level gives the same bytes, the result stays
// within one level of the filter computed in real numbers, and rows flow through without the
// image being held.
#include "resample/resample.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <numbers>
#include <random>
#include <vector>

namespace rasterkit {
namespace {

struct Image {
  int width = 0, height = 0, channels = 0;
  std::vector<uint8_t> data;
  Pixmap Map() {
    return Pixmap{width, height, channels, static_cast<size_t>(width) * channels, data.data()};
  }
};

// Noise over hard-edged blocks: ringing, overshoot and every byte value.
Image Pattern(int width, int height, int channels, unsigned seed) {
  Image image{width, height, channels, {}};
  image.data.resize(static_cast<size_t>(width) * height * channels);
  std::mt19937 random(seed);
  for (int y = 0; y < height; ++y) {
    for (int x = 0; x < width; ++x) {
      for (int c = 0; c < channels; ++c) {
        const bool block = ((x / 7) + (y / 5) + c) % 2 == 0;
        const int noise = static_cast<int>(random() % 64);
        image.data[(static_cast<size_t>(y) * width + x) * channels + c] =
            static_cast<uint8_t>(block ? 255 - noise : noise);
      }
    }
  }
  return image;
}

Image Resized(Image& in, int width, int height, SimdLevel level) {
  ResampleBuffers buffers;
  Pixmap out;
  EXPECT_TRUE(Resize(in.Map(), width, height, &buffers, &out, level));
  Image result{width, height, in.channels, {}};
  for (int y = 0; y < height; ++y) {
    result.data.insert(result.data.end(), out.Row(y),
                       out.Row(y) + static_cast<size_t>(width) * in.channels);
  }
  return result;
}

struct Case {
  int width, height, channels, out_width, out_height;
};
// Shrinks with and without the box pre-shrink, enlargements, one-pixel and odd sizes, and rows
// too short for the vector loops' whole windows.
constexpr Case kCases[] = {
    {256, 160, 3, 80, 50},     {257, 161, 3, 120, 90}, {640, 400, 4, 100, 62}, {97, 61, 1, 40, 25},
    {300, 200, 1, 37, 29},     {120, 90, 3, 400, 300}, {33, 17, 4, 50, 40},    {5, 3, 3, 2, 7},
    {1, 1, 3, 9, 4},           {9, 4, 1, 1, 1},        {2000, 30, 3, 17, 30},  {64, 64, 4, 63, 65},
    {1920, 1280, 3, 800, 533}, {12, 700, 3, 5, 90},
};

// The levels from `lowest` up that this CPU runs, lowest first.
std::vector<SimdLevel> LevelsFrom(SimdLevel lowest) {
  std::vector<SimdLevel> levels;
  for (SimdLevel level :
       {SimdLevel::kScalar, SimdLevel::kSse2, SimdLevel::kAvx2, SimdLevel::kAvxVnni}) {
    if (level >= lowest && level <= BestSimdLevel()) levels.push_back(level);
  }
  return levels;
}

TEST(ResampleTest, EveryInstructionSetGivesTheSameBytesAsPlainCode) {
  const std::vector<SimdLevel> levels = LevelsFrom(SimdLevel::kSse2);
  if (levels.empty()) GTEST_SKIP() << "no vector code on this CPU";
  unsigned seed = 1;
  for (const Case& c : kCases) {
    Image in = Pattern(c.width, c.height, c.channels, seed++);
    const Image plain = Resized(in, c.out_width, c.out_height, SimdLevel::kScalar);
    for (SimdLevel level : levels) {
      const Image vector = Resized(in, c.out_width, c.out_height, level);
      EXPECT_EQ(plain.data, vector.data)
          << c.width << "x" << c.height << "x" << c.channels << " -> " << c.out_width << "x"
          << c.out_height << " at level " << static_cast<int>(level);
    }
  }
}

// Every window the vector loops unroll for (enlargements, then shrinks up to just under the box
// pre-shrink's factor of four) and a few beyond (inputs narrower than a window), at odd and even
// heights (rows go through the horizontal pass in pairs, the last alone when the count is odd),
// with and without the box pre-shrink, in one, three and four channels.
std::vector<Case> WindowCases() {
  std::vector<Case> cases;
  for (int channels : {1, 3, 4}) {
    for (int out_width : {150, 101, 80, 61, 51, 47, 38, 35, 31, 29, 26}) {
      cases.push_back({101, 37 + out_width % 2, channels, out_width, 11 + out_width % 3});
    }
    for (const Case& c : {Case{3, 9, channels, 2, 5}, Case{6, 7, channels, 5, 3},
                          Case{401, 97, channels, 61, 23}, Case{403, 90, channels, 44, 10},
                          Case{17, 2, channels, 40, 1}, Case{17, 1, channels, 9, 3}}) {
      cases.push_back(c);
    }
  }
  return cases;
}

TEST(ResampleTest, EveryWindowAndRowPairingGivesTheSameBytesAtEveryLevel) {
  unsigned seed = 100;
  for (const Case& c : WindowCases()) {
    Image in = Pattern(c.width, c.height, c.channels, seed++);
    const Image plain = Resized(in, c.out_width, c.out_height, SimdLevel::kScalar);
    for (SimdLevel level : LevelsFrom(SimdLevel::kSse2)) {
      EXPECT_EQ(plain.data, Resized(in, c.out_width, c.out_height, level).data)
          << c.width << "x" << c.height << "x" << c.channels << " -> " << c.out_width << "x"
          << c.out_height << " at level " << static_cast<int>(level);
    }
  }
}

// The window is as wide as the longest run of taps an output position has, rounded up to the
// group, and no wider: every position's taps fit in it, and the widest leaves less than a whole
// group of zero padding (which every pass would otherwise multiply). Shrinks by 1.1 to 3.2 (the
// sweep's large decodes), an enlargement, and groups of one, two and eight.
TEST(ResampleTest, FilterWindowIsTheLongestRunOfTapsAndNoWider) {
  struct WindowCase {
    int in_size, out_size, group;
  };
  constexpr WindowCase kWindowCases[] = {
      {2560, 1599, 2}, {1280, 799, 2}, {2560, 799, 2}, {4500, 4000, 2},
      {1600, 999, 1},  {120, 400, 2},  {101, 61, 8},   {9, 4, 2},
  };
  for (const WindowCase& c : kWindowCases) {
    FilterTaps taps;
    taps.Make(c.in_size, c.out_size, static_cast<double>(c.in_size) / c.out_size, c.group);
    EXPECT_EQ(taps.window % c.group, 0);
    int widest = 0;
    for (int x = 0; x < c.out_size; ++x) {
      const int16_t* w = &taps.weights[static_cast<size_t>(x) * taps.window];
      int lo = taps.window, hi = -1, sum = 0;
      for (int k = 0; k < taps.window; ++k) {
        if (w[k] != 0) lo = std::min(lo, k), hi = k;
        sum += w[k];
      }
      ASSERT_EQ(sum, 1 << 14) << c.in_size << " -> " << c.out_size << " at " << x;
      EXPECT_LE(taps.first[x] + hi, taps.last[x]) << c.in_size << " -> " << c.out_size;
      widest = std::max(widest, hi - lo + 1);
    }
    EXPECT_GT(widest, taps.window - c.group) << c.in_size << " -> " << c.out_size;
  }
}

// The fixed-point filter computed plainly, the whole image at once: each row through the
// horizontal taps to values with 6 fractional bits (rounded), then each column through the
// vertical taps, rounded once to bytes. The streamed resize, pairs of rows and the ring of rows
// included, must give exactly these bytes at every level.
TEST(ResampleTest, StreamedRowsGiveExactlyTheWholeImageFixedPointFilter) {
  unsigned seed = 200;
  for (const Case& c : WindowCases()) {
    if (c.width >= 4 * c.out_width || c.height >= 4 * c.out_height) continue;  // Boxed first.
    Image in = Pattern(c.width, c.height, c.channels, seed++);
    FilterTaps h, v;
    h.Make(c.width, c.out_width, double(c.width) / c.out_width, 1);
    v.Make(c.height, c.out_height, double(c.height) / c.out_height, 1);
    const int values = c.out_width * c.channels;
    std::vector<int> filtered(static_cast<size_t>(c.height) * values);
    for (int y = 0; y < c.height; ++y) {
      for (int x = 0; x < c.out_width; ++x) {
        for (int ch = 0; ch < c.channels; ++ch) {
          int sum = 0;
          for (int k = 0; k < h.window && h.first[x] + k < c.width; ++k) {
            const size_t at = (static_cast<size_t>(y) * c.width + h.first[x] + k) * c.channels;
            sum += h.weights[static_cast<size_t>(x) * h.window + k] * in.data[at + ch];
          }
          filtered[static_cast<size_t>(y) * values + x * c.channels + ch] = (sum + 128) >> 8;
        }
      }
    }
    std::vector<uint8_t> expected;
    for (int y = 0; y < c.out_height; ++y) {
      for (int i = 0; i < values; ++i) {
        int sum = 0;
        for (int k = 0; k < v.window && v.first[y] + k < c.height; ++k) {
          sum += v.weights[static_cast<size_t>(y) * v.window + k] *
                 filtered[static_cast<size_t>(v.first[y] + k) * values + i];
        }
        expected.push_back(static_cast<uint8_t>(std::clamp((sum + (1 << 19)) >> 20, 0, 255)));
      }
    }
    for (SimdLevel level : LevelsFrom(SimdLevel::kScalar)) {
      EXPECT_EQ(expected, Resized(in, c.out_width, c.out_height, level).data)
          << c.width << "x" << c.height << "x" << c.channels << " -> " << c.out_width << "x"
          << c.out_height << " at level " << static_cast<int>(level);
    }
  }
}

// Lanczos-3 weights in real numbers, support widened by the shrink factor, edges repeated.
std::vector<std::vector<double>> RealWeights(int in_size, int out_size) {
  const double scale = double(in_size) / out_size, widen = std::max(scale, 1.0);
  std::vector<std::vector<double>> weights(out_size, std::vector<double>(in_size, 0.0));
  for (int i = 0; i < out_size; ++i) {
    const double center = (i + 0.5) * scale - 0.5;
    double sum = 0;
    for (int j = static_cast<int>(std::ceil(center - 3 * widen));
         j <= static_cast<int>(std::floor(center + 3 * widen)); ++j) {
      const double x = std::fabs(j - center) / widen;
      const double px = std::numbers::pi * x;
      const double v = x < 1e-9 ? 1.0
                       : x >= 3 ? 0.0
                                : 3 * std::sin(px) * std::sin(px / 3) / (px * px);
      weights[i][std::clamp(j, 0, in_size - 1)] += v;
      sum += v;
    }
    for (double& w : weights[i]) w /= sum;
  }
  return weights;
}

TEST(ResampleTest, StaysWithinOneLevelOfTheRealNumberFilter) {
  // Ratios below four: no box pre-shrink, the filter alone.
  constexpr Case kFilterCases[] = {
      {90, 70, 3, 40, 30}, {50, 40, 4, 60, 80}, {81, 45, 1, 27, 15}, {64, 48, 3, 17, 13}};
  for (const Case& c : kFilterCases) {
    Image in = Pattern(c.width, c.height, c.channels, 7);
    const Image out = Resized(in, c.out_width, c.out_height, BestSimdLevel());
    const auto wx = RealWeights(c.width, c.out_width), wy = RealWeights(c.height, c.out_height);
    int worst = 0;
    for (int y = 0; y < c.out_height; ++y) {
      for (int x = 0; x < c.out_width; ++x) {
        for (int ch = 0; ch < c.channels; ++ch) {
          double v = 0;
          for (int j = 0; j < c.height; ++j) {
            if (wy[y][j] == 0) continue;
            double row = 0;
            for (int i = 0; i < c.width; ++i) {
              row += wx[x][i] * in.data[(static_cast<size_t>(j) * c.width + i) * c.channels + ch];
            }
            v += wy[y][j] * row;
          }
          const int expected = static_cast<int>(std::lround(std::clamp(v, 0.0, 255.0)));
          const int got = out.data[(static_cast<size_t>(y) * c.out_width + x) * c.channels + ch];
          worst = std::max(worst, std::abs(got - expected));
        }
      }
    }
    EXPECT_LE(worst, 1) << c.width << "x" << c.height << " -> " << c.out_width << "x"
                        << c.out_height;
  }
}

TEST(ResampleTest, FlatImageStaysExactlyFlat) {
  for (const Case& c : {Case{400, 300, 3, 37, 23}, Case{30, 20, 4, 71, 45}}) {
    Image in{c.width, c.height, c.channels,
             std::vector<uint8_t>(static_cast<size_t>(c.width) * c.height * c.channels, 201)};
    const Image out = Resized(in, c.out_width, c.out_height, BestSimdLevel());
    EXPECT_TRUE(std::all_of(out.data.begin(), out.data.end(), [](uint8_t v) { return v == 201; }));
  }
}

// Counts the output rows as they come.
class CountingSink final : public RowSink {
 public:
  void Row(uint8_t*) noexcept override { ++rows; }
  int rows = 0;
};

TEST(ResampleTest, RowsComeOutAsSoonAsTheFilterHasSeenTheirInput) {
  Image in = Pattern(600, 400, 3, 3);
  ResampleBuffers buffers;
  CountingSink sink;
  RowResizer resizer;
  ASSERT_TRUE(resizer.Start(600, 400, 3, Extent{600, 400}, 300, 200, &buffers, &sink));
  for (int y = 0; y < 200; ++y) resizer.AddRow(in.data.data() + static_cast<size_t>(y) * 600 * 3);
  // Output row y needs input rows up to about 2y + 6.
  EXPECT_GE(sink.rows, 95);
  EXPECT_LT(sink.rows, 100);
  for (int y = 200; y < 400; ++y) resizer.AddRow(in.data.data() + static_cast<size_t>(y) * 600 * 3);
  EXPECT_EQ(sink.rows, 200);
  EXPECT_TRUE(resizer.done());
}

// Rows that come eight or more together go through the horizontal pass as a band (AVX2, one and
// three channels), the rest in pairs or alone, and a row held for its partner keeps the next ones
// out of a band.
TEST(ResampleTest, RowsInBandsOfAnySizeGiveTheSameBytesAsWholeImages) {
  constexpr int kBands[] = {1, 2, 3, 5, 16, 1, 4, 9, 8, 1, 11};
  for (const Case& c :
       {Case{90, 61, 3, 50, 33}, Case{90, 60, 4, 60, 47}, Case{300, 203, 3, 61, 40},
        Case{45, 31, 1, 70, 50}, Case{300, 203, 1, 61, 40}, Case{257, 90, 1, 160, 57}}) {
    Image in = Pattern(c.width, c.height, c.channels, 11);
    const Image whole = Resized(in, c.out_width, c.out_height, SimdLevel::kScalar);
    for (SimdLevel level : LevelsFrom(SimdLevel::kScalar)) {
      Image banded{c.out_width, c.out_height, c.channels,
                   std::vector<uint8_t>(whole.data.size(), 0)};
      PixmapRowSink sink(banded.Map());
      ResampleBuffers buffers;
      RowResizer resizer;
      ASSERT_TRUE(resizer.Start(c.width, c.height, c.channels,
                                Extent{double(c.width), double(c.height)}, c.out_width,
                                c.out_height, &buffers, &sink, level));
      const size_t stride = static_cast<size_t>(c.width) * c.channels;
      for (int y = 0, band = 0; y < c.height; ++band) {
        const int count = std::min(kBands[band % std::size(kBands)], c.height - y);
        // Single rows one way and the other: as a band of one, and alone.
        if (count == 1 && band % 2 == 0) {
          resizer.AddRow(in.data.data() + y * stride);
        } else {
          resizer.AddRows(in.data.data() + y * stride, stride, count);
        }
        y += count;
      }
      EXPECT_TRUE(resizer.done());
      EXPECT_EQ(whole.data, banded.data) << c.width << "x" << c.height << "x" << c.channels
                                         << " at level " << static_cast<int>(level);
    }
  }
}

TEST(ResampleTest, BadSizesAndChannelCountsAreRefused) {
  ResampleBuffers buffers;
  CountingSink sink;
  RowResizer resizer;
  EXPECT_FALSE(resizer.Start(0, 10, 3, Extent{0, 10}, 5, 5, &buffers, &sink));
  EXPECT_FALSE(resizer.Start(10, 10, 3, Extent{10, 10}, 5, 0, &buffers, &sink));
  EXPECT_FALSE(resizer.Start(10, 10, 2, Extent{10, 10}, 5, 5, &buffers, &sink));
  // The extent is more than one pixel less than the size, or more than it.
  EXPECT_FALSE(resizer.Start(10, 10, 3, Extent{9, 10}, 5, 5, &buffers, &sink));
  EXPECT_FALSE(resizer.Start(10, 10, 3, Extent{10, 10.5}, 5, 5, &buffers, &sink));
}

}  // namespace
}  // namespace rasterkit
