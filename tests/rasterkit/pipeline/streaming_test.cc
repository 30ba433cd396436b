// Rows flow through the pipeline in bands: the JPEG loader hands its image over a few rows at a
// time, and the JPEG saver takes rows one by one and completes only with every row.
#include <gtest/gtest.h>

#include <algorithm>

#include <png.h>

#include "formats/codec.h"
#include "formats/jpeg_save.h"
#include "pipeline/image.h"
#include "support/decoded_image.h"
#include "support/raster_images.h"

namespace {

using rktest::JpegKind;

// Records the shape of what a decoder hands over.
class BandRecorder final : public rasterkit::PixelSink {
 public:
  rasterkit::Status Begin(int w, int h, int c) noexcept override {
    ++begins;
    width = w;
    height = h;
    channels = c;
    return rasterkit::Status::Ok();
  }
  rasterkit::Status Rows(const uint8_t*, size_t, int count) noexcept override {
    ++bands;
    rows += count;
    largest_band = std::max(largest_band, count);
    return rasterkit::Status::Ok();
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
                {JpegKind::kAdobeCmyk, 4}};
  for (const auto& c : kCases) {
    const rktest::Bytes bytes = rktest::MakeJpeg(kWidth, kHeight, c.kind);
    rasterkit::MemorySource source(bytes.data(), bytes.size());
    rasterkit::ImageInfo info;
    ASSERT_TRUE(rasterkit::ReadHeader(source, rasterkit::Limits{}, &info).ok());
    rasterkit::DecodeBuffers buffers;
    BandRecorder sink;
    ASSERT_TRUE(info.codec->decode(source, info, rasterkit::DecodeTarget{}, &buffers, &sink).ok());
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
rasterkit::Status EncodeRows(int width, int height, int rows, rasterkit::ByteSink* out) {
  rasterkit::JpegRowEncoder encoder(out);
  RASTERKIT_RETURN_IF_FAILED(encoder.Start(width, height, 1, 90));
  std::vector<uint8_t> row(width);
  for (int y = 0; y < rows; ++y) {
    for (int x = 0; x < width; ++x) row[x] = static_cast<uint8_t>((x + y) * 4);
    encoder.Row(row.data());
  }
  return encoder.Finish();
}

TEST(StreamingTest, JpegSaverCompletesOnlyWithEveryRow) {
  rasterkit::ByteSink whole;
  ASSERT_TRUE(EncodeRows(40, 24, 24, &whole).ok());
  rasterkit::MemorySource source(whole.data(), whole.size());
  rasterkit::ImageInfo info;
  ASSERT_TRUE(rasterkit::ReadHeader(source, rasterkit::Limits{}, &info).ok());
  EXPECT_EQ(info.width, 40);
  EXPECT_EQ(info.height, 24);
  EXPECT_TRUE(info.grey);

  // A row short, four channels, or a side past JPEG's 65500: the encoder refuses; none of them
  // is a want of memory.
  rasterkit::ByteSink short_one;
  EXPECT_EQ(EncodeRows(40, 24, 23, &short_one).reason(), rasterkit::Reason::kEncoderRefused);
  rasterkit::ByteSink refused;
  rasterkit::JpegRowEncoder encoder(&refused);
  EXPECT_EQ(encoder.Start(40, 24, 4, 90).reason(), rasterkit::Reason::kEncoderRefused);
  EXPECT_EQ(encoder.Finish().reason(), rasterkit::Reason::kEncoderRefused);
  rasterkit::ByteSink too_wide;
  rasterkit::JpegRowEncoder wide(&too_wide);
  EXPECT_EQ(wide.Start(70000, 8, 3, 90).reason(), rasterkit::Reason::kEncoderRefused);
  EXPECT_EQ(wide.Finish().reason(), rasterkit::Reason::kEncoderRefused);
}

// JPEG thumbnails streamed row by row: alpha composed over white (after the resampler's
// premultiplied rows are made straight again), grey kept grey unless 24 bits are asked for.
TEST(StreamingTest, StreamedJpegRowsAreConvertedForTheEncoder) {
  const rktest::Bytes rgba = rktest::MakePng(64, 32, PNG_COLOR_TYPE_RGB_ALPHA, 8);
  const rktest::Bytes grey = rktest::MakeJpeg(64, 32, JpegKind::kGrey);
  const struct {
    const char* name;
    const rktest::Bytes* bytes;
    int width, height;  // 0: no Stretch.
    bool colour;        // ChangeFormat(24).
    int channels;
  } kCases[] = {
      {"rgba, resampled", &rgba, 32, 16, false, 3},
      {"rgba, own size", &rgba, 0, 0, false, 3},
      {"grey", &grey, 32, 16, false, 1},
      {"grey to colour", &grey, 32, 16, true, 3},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    std::unique_ptr<rasterkit::Image> image;
    ASSERT_TRUE(rasterkit::Image::FromMemory(c.bytes->data(), c.bytes->size(), &image).ok());
    ASSERT_NE(image, nullptr);
    if (c.colour) {
      ASSERT_TRUE(image->ChangeFormat(24));
    }
    if (c.width > 0) {
      ASSERT_TRUE(image->Stretch(c.width, c.height));
    }
    std::vector<uint8_t> jpeg;
    ASSERT_TRUE(image->Encode(rasterkit::OutputFormat::kJpeg, &jpeg).ok());
    rktest::DecodedImage out;
    ASSERT_TRUE(rktest::DecodeWhole(jpeg, &out));
    EXPECT_EQ(out.map.width, image->width());
    EXPECT_EQ(out.map.channels, c.channels);
    if (c.bytes != &rgba) continue;
    // The pattern's top left is red; its right half is transparent, so white over white.
    const uint8_t* red = out.map.Row(2) + 2 * 3;
    const uint8_t* white = out.map.Row(2) + (out.map.width - 3) * 3;
    EXPECT_GT(red[0], 200);
    EXPECT_LT(red[1], 60);
    for (int k = 0; k < 3; ++k) EXPECT_GT(white[k], 240);
  }
}

}  // namespace
