// The JPEG loader below the nine functions: a progressive file decoded at a scale that the
// reduced coefficient store serves is decoded from the scans its output reads, and must give
// the pixels that the baseline file of the same picture gives; at any other scale, exactly them.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>

#include "formats/codec.h"
#include "formats/jpeg_load.h"
#include "formats/jpeg_reduced.h"
#include "support/raster_images.h"

namespace {

using rktest::JpegKind;
using rktest::JpegLayout;

constexpr int kSide = 512;

struct Decoded {
  rasterkit::DecodeBuffers buffers;
  rasterkit::PixelBuffer collected;
  rasterkit::Pixmap pixels;
};

// Decodes at eighths/8 of the size.
bool DecodeAt(const rktest::Bytes& bytes, int eighths, Decoded* out) {
  rasterkit::MemorySource source(bytes.data(), bytes.size());
  rasterkit::ImageInfo info;
  if (!rasterkit::ReadHeader(source, rasterkit::Limits{}, &info).ok() ||
      info.codec != &rasterkit::kJpegCodec) {
    return false;
  }
  rasterkit::DecodeTarget target;
  target.scale.eighths = eighths;
  rasterkit::PixmapSink sink(target.limits, &out->buffers, &out->collected);
  if (!info.codec->decode(source, info, target, &out->buffers, &sink).ok() || !sink.complete()) {
    return false;
  }
  out->pixels = sink.pixels();
  return true;
}

// The largest difference of any channel of any pixel; -1 when the shapes differ.
int WorstDifference(const rasterkit::Pixmap& a, const rasterkit::Pixmap& b) {
  if (a.width != b.width || a.height != b.height || a.channels != b.channels) return -1;
  int worst = 0;
  for (int y = 0; y < a.height; ++y) {
    for (int x = 0; x < a.width * a.channels; ++x) {
      worst = std::max(worst, std::abs(a.Row(y)[x] - b.Row(y)[x]));
    }
  }
  return worst;
}

const char* Name(JpegLayout layout) {
  switch (layout) {
    case JpegLayout::k420:
      return "4:2:0";
    case JpegLayout::k444:
      return "4:4:4";
    case JpegLayout::kGrey:
      return "grey";
    case JpegLayout::kCmyk:
      return "CMYK";
  }
  return "";
}

TEST(JpegDecodeTest, ProgressiveFileDecodesLikeBaselineInEveryLayoutAtEveryScale) {
  // At 1/8 only the DC counts, and, for subsampled colour shown through a 2 x 2 inverse DCT,
  // a few AC coefficients short of their refinements. From 2/8 on, the coefficients arrive a
  // bit short of full precision: on this pattern, made hard, that moves a pixel by up to the
  // tolerance (decoding every scan would take as long as the full decode). Scales the store
  // does not serve decode every scan and must match exactly. Scans the output does not need
  // are skipped, refinements among them; libjpeg decodes a skipped scan's first block from
  // zeros, which must not reach the picture.
  const struct {
    JpegLayout layout;
    int eighths, tolerance;
  } cases[] = {
      {JpegLayout::k420, 1, 6},   {JpegLayout::k420, 2, 20},  {JpegLayout::k420, 3, 32},
      {JpegLayout::k420, 4, 0},   {JpegLayout::k420, 5, 0},   {JpegLayout::k420, 8, 0},
      {JpegLayout::k444, 1, 6},   {JpegLayout::k444, 2, 20},  {JpegLayout::k444, 3, 32},
      {JpegLayout::k444, 4, 0},   {JpegLayout::k444, 6, 0},   {JpegLayout::kGrey, 1, 6},
      {JpegLayout::kGrey, 2, 20}, {JpegLayout::kGrey, 3, 32}, {JpegLayout::kGrey, 4, 0},
      {JpegLayout::kGrey, 7, 0},  {JpegLayout::kCmyk, 1, 8},  {JpegLayout::kCmyk, 2, 20},
      {JpegLayout::kCmyk, 3, 32}, {JpegLayout::kCmyk, 4, 0},  {JpegLayout::kCmyk, 5, 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(testing::Message() << Name(c.layout) << " at " << c.eighths << "/8");
    EXPECT_EQ(rasterkit::ReducedStoreServes(c.eighths), c.tolerance > 0);
    Decoded baseline, progressive;
    ASSERT_TRUE(
        DecodeAt(rktest::MakeLayoutJpeg(kSide, kSide, c.layout, false, 90, rktest::ColourStripes),
                 c.eighths, &baseline));
    ASSERT_TRUE(
        DecodeAt(rktest::MakeLayoutJpeg(kSide, kSide, c.layout, true, 90, rktest::ColourStripes),
                 c.eighths, &progressive));
    EXPECT_EQ(progressive.pixels.width, kSide * c.eighths / 8);
    // Grey stays grey, inks stay inks.
    EXPECT_EQ(progressive.pixels.channels, c.layout == JpegLayout::kGrey   ? 1
                                           : c.layout == JpegLayout::kCmyk ? 4
                                                                           : 3);
    const int worst = WorstDifference(progressive.pixels, baseline.pixels);
    EXPECT_GE(worst, 0);
    EXPECT_LE(worst, c.tolerance);
  }
}

TEST(JpegDecodeTest, RefinementsBeforeEveryComponentArrivedDoNotReachTheReducedPicture) {
  // The blue chroma is refined before the luma and the red chroma first arrive: skipping those
  // refinements must not leave the skipped scans' first blocks in the picture.
  for (int eighths : {1, 2, 3}) {
    SCOPED_TRACE(eighths);
    Decoded baseline, progressive;
    ASSERT_TRUE(
        DecodeAt(rktest::MakeJpeg(kSide, kSide, JpegKind::kColour, 0, 90, rktest::ColourStripes),
                 eighths, &baseline));
    ASSERT_TRUE(DecodeAt(rktest::MakeJpeg(kSide, kSide, JpegKind::kProgressiveRefinedEarly, 0, 90,
                                          rktest::ColourStripes),
                         eighths, &progressive));
    const int worst = WorstDifference(progressive.pixels, baseline.pixels);
    EXPECT_GE(worst, 0);
    EXPECT_LE(worst, eighths == 1 ? 6 : eighths == 2 ? 20 : 32);
  }
}

}  // namespace

// Wants a window of the decoded image and keeps its pixels, from whatever part the decoder
// delivers.
class WindowSink final : public rasterkit::PixelSink {
 public:
  explicit WindowSink(rasterkit::Window window) : window_(window) {}
  rasterkit::Window Wanted(int, int) const noexcept override { return window_; }
  rasterkit::Status Begin(int width, int height, int channels) noexcept override {
    return BeginPart(width, height, channels, rasterkit::Window{0, 0, width, height});
  }
  rasterkit::Status BeginPart(int, int, int channels,
                              const rasterkit::Window& part) noexcept override {
    part_ = part;
    row_ = part.top;
    kept_ = rasterkit::Pixmap{};
    return kept_.Allocate(&memory_, window_.width, window_.height, channels)
               ? rasterkit::Status::Ok()
               : rasterkit::Status::OutOfMemory("the test's window");
  }
  rasterkit::Status Rows(const uint8_t* first, size_t stride, int count) noexcept override {
    for (int i = 0; i < count; ++i, ++row_) {
      if (row_ < window_.top || row_ >= window_.top + window_.height) continue;
      std::copy_n(
          first + stride * i + static_cast<size_t>(window_.left - part_.left) * kept_.channels,
          static_cast<size_t>(window_.width) * kept_.channels, kept_.Row(row_ - window_.top));
    }
    return rasterkit::Status::Ok();
  }
  const rasterkit::Window& part() const { return part_; }
  int rows_seen() const { return row_ - part_.top; }
  const rasterkit::Pixmap& kept() const { return kept_; }

 private:
  rasterkit::Window window_;
  rasterkit::Window part_;
  int row_ = 0;
  rasterkit::PixelBuffer memory_;
  rasterkit::Pixmap kept_;
};

// The window `w` of `whole`, copied into `memory`.
rasterkit::Pixmap Cut(const rasterkit::Pixmap& whole, rasterkit::Window w,
                      rasterkit::PixelBuffer* memory) {
  rasterkit::Pixmap cut;
  EXPECT_TRUE(cut.Allocate(memory, w.width, w.height, whole.channels));
  for (int y = 0; y < w.height; ++y) {
    std::copy_n(whole.Row(w.top + y) + static_cast<size_t>(w.left) * whole.channels,
                static_cast<size_t>(w.width) * whole.channels, cut.Row(y));
  }
  return cut;
}

TEST(JpegDecodeTest, AWindowOfABaselineFileDecodesOnlyItsPartWithThePixelsOfTheWholeDecode) {
  // Windows in decoded pixels of a 203 x 157 picture (odd sides, so that the last iMCU is
  // partial): corners and edges, one pixel, starts and ends on and off iMCU boundaries.
  constexpr int kWidth = 203, kHeight = 157;
  const struct {
    int left, top, width, height;
  } windows[] = {{0, 0, 40, 30},  {16, 16, 32, 32}, {17, 15, 33, 31}, {1, 1, 1, 1},
                 {31, 47, 1, 70}, {0, 60, 9, 1},    {50, 0, 1, 1},    {63, 33, 64, 64}};
  const JpegLayout layouts[] = {JpegLayout::k420, JpegLayout::k444, JpegLayout::kGrey,
                                JpegLayout::kCmyk};
  for (JpegLayout layout : layouts) {
    const rktest::Bytes bytes =
        rktest::MakeLayoutJpeg(kWidth, kHeight, layout, false, 90, rktest::ColourStripes);
    for (int eighths : {8, 5, 4, 2, 1}) {
      Decoded whole;
      ASSERT_TRUE(DecodeAt(bytes, eighths, &whole));
      const int width = whole.pixels.width, height = whole.pixels.height;
      for (const auto& w : windows) {
        // The windows keep to the decoded image at every scale: a corner's stays at the corner.
        const rasterkit::Window window{std::min(w.left, width - 1), std::min(w.top, height - 1),
                                       std::min(w.width, width - std::min(w.left, width - 1)),
                                       std::min(w.height, height - std::min(w.top, height - 1))};
        // Each window also placed as far from the bottom right as it is from the top left.
        for (const rasterkit::Window& placed :
             {window, rasterkit::Window{width - window.width - window.left,
                                        height - window.height - window.top, window.width,
                                        window.height}}) {
          SCOPED_TRACE(testing::Message()
                       << Name(layout) << " at " << eighths << "/8 (" << width << "x" << height
                       << "), window " << placed.left << "," << placed.top << " " << placed.width
                       << "x" << placed.height);
          rasterkit::MemorySource source(bytes.data(), bytes.size());
          rasterkit::ImageInfo info;
          ASSERT_TRUE(rasterkit::ReadHeader(source, rasterkit::Limits{}, &info).ok());
          rasterkit::DecodeTarget target;
          target.scale.eighths = eighths;
          rasterkit::DecodeBuffers buffers;
          WindowSink sink(placed);
          ASSERT_TRUE(info.codec->decode(source, info, target, &buffers, &sink).ok());
          // Only the window's rows from the iMCU row it starts in (none below it) and the iMCU
          // columns around it came...
          const rasterkit::Window& part = sink.part();
          const int imcu =
              (layout == JpegLayout::k420 || layout == JpegLayout::kCmyk ? 16 : 8) * eighths / 8;
          EXPECT_LE(part.top, placed.top);
          EXPECT_GT(part.top, placed.top - imcu);
          EXPECT_EQ(sink.rows_seen(), placed.top + placed.height - part.top);
          EXPECT_LE(part.left, placed.left);
          EXPECT_GE(part.left + part.width, placed.left + placed.width);
          EXPECT_LE(part.width, placed.width + 2 + 2 * imcu);
          // ... and they are the whole decode's, exactly.
          rasterkit::PixelBuffer memory;
          EXPECT_EQ(WorstDifference(sink.kept(), Cut(whole.pixels, placed, &memory)), 0);
        }
      }
    }
  }
}
