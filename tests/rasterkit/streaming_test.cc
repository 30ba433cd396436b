// Rows flow through the pipeline in bands: the JPEG loader hands its image over a few rows at a
// time, and the JPEG saver takes rows one by one and completes only with every row.
#include <gtest/gtest.h>

#include <algorithm>

#include "codec.h"
#include "jpeg_save.h"
#include "test_images.h"

namespace {

using rktest::JpegKind;

// Records the shape of what a decoder hands over.
class BandRecorder final : public rasterkit::PixelSink {
 public:
  bool Begin(int w, int h, int c) noexcept override {
    ++begins;
    width = w;
    height = h;
    channels = c;
    return true;
  }
  bool Rows(const uint8_t*, size_t, int count) noexcept override {
    ++bands;
    rows += count;
    largest_band = std::max(largest_band, count);
    return true;
  }
  int begins = 0, width = 0, height = 0, channels = 0, bands = 0, rows = 0, largest_band = 0;
};

TEST(StreamingTest, JpegLoaderHandsItsImageOverInSmallBands) {
  constexpr int kWidth = 64, kHeight = 300;
  const struct {
    JpegKind kind;
    int channels;
  } kCases[] = {{JpegKind::kColour, 3},
                {JpegKind::kGrey, 1},
                {JpegKind::kProgressive, 3},
                {JpegKind::kAdobeCmyk, 3}};
  for (const auto& c : kCases) {
    const rktest::Bytes bytes = rktest::MakeJpeg(kWidth, kHeight, c.kind);
    rasterkit::MemorySource source(bytes.data(), bytes.size());
    rasterkit::ImageInfo info;
    ASSERT_TRUE(rasterkit::ReadHeader(source, rasterkit::Limits{}, &info));
    rasterkit::DecodeBuffers buffers;
    BandRecorder sink;
    ASSERT_TRUE(info.codec->decode(source, info, rasterkit::DecodeTarget{}, &buffers, &sink));
    EXPECT_EQ(sink.begins, 1);
    EXPECT_EQ(sink.width, kWidth);
    EXPECT_EQ(sink.height, kHeight);
    EXPECT_EQ(sink.channels, c.channels);
    EXPECT_EQ(sink.rows, kHeight);
    EXPECT_GT(sink.bands, 1);
    EXPECT_LE(sink.largest_band, 16);
  }
}

// Encodes `rows` rows of a width x height grey ramp.
bool EncodeRows(int width, int height, int rows, rasterkit::ByteSink* out) {
  rasterkit::JpegRowEncoder encoder(out);
  if (!encoder.Start(width, height, 1, 90)) return false;
  std::vector<uint8_t> row(width);
  for (int y = 0; y < rows; ++y) {
    for (int x = 0; x < width; ++x) row[x] = static_cast<uint8_t>((x + y) * 4);
    encoder.Row(row.data());
  }
  return encoder.Finish();
}

TEST(StreamingTest, JpegSaverCompletesOnlyWithEveryRow) {
  rasterkit::ByteSink whole;
  ASSERT_TRUE(EncodeRows(40, 24, 24, &whole));
  rasterkit::MemorySource source(whole.data(), whole.size());
  rasterkit::ImageInfo info;
  ASSERT_TRUE(rasterkit::ReadHeader(source, rasterkit::Limits{}, &info));
  EXPECT_EQ(info.width, 40);
  EXPECT_EQ(info.height, 24);
  EXPECT_TRUE(info.grey);

  rasterkit::ByteSink short_one;
  EXPECT_FALSE(EncodeRows(40, 24, 23, &short_one));
  rasterkit::ByteSink refused;
  rasterkit::JpegRowEncoder encoder(&refused);
  EXPECT_FALSE(encoder.Start(40, 24, 4, 90));
  EXPECT_FALSE(encoder.Finish());
}

}  // namespace
