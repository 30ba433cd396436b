// The memory budget of one image's decode (RASTERKIT_MAX_IMAGE_BYTES): files whose own fields ask
// for far more memory than their bytes are refused for that reason, or decoded within it.
#include <gtest/gtest.h>
#include <png.h>
#include <tiff.h>

#include <cstdlib>
#include <memory>
#include <vector>

#include "formats/codec.h"
#include "pipeline/image.h"
#include "resample/scale_policy.h"
#include "support/decoded_image.h"
#include "support/raster_images.h"
#include "support/size_sink.h"

namespace rasterkit {
namespace {

using rktest::Bytes;

// A GIF of a screen_width x screen_height screen with one 1 x 1 frame at left, top, of colour
// (10, 200, 30): 35 bytes, whatever the screen's size.
Bytes GifOnAScreen(int screen_width, int screen_height, int left, int top) {
  const auto le16 = [](int v) { return std::vector<uint8_t>{uint8_t(v & 255), uint8_t(v >> 8)}; };
  Bytes gif = {'G', 'I', 'F', '8', '9', 'a'};
  const auto put = [&gif](const std::vector<uint8_t>& bytes) {
    gif.insert(gif.end(), bytes.begin(), bytes.end());
  };
  put(le16(screen_width));
  put(le16(screen_height));
  put({0x80, 0, 0});  // A global map of two colours.
  put({0, 0, 0, 10, 200, 30});
  put({0x2C});  // The frame: where, 1 x 1, no map of its own, not interlaced.
  put(le16(left));
  put(le16(top));
  put({1, 0, 1, 0, 0});
  // LZW with 2-bit codes (3 bits to start): clear, index 1, end.
  put({2, 2, 0x4C, 0x01, 0, 0x3B});
  return gif;
}

// Decodes `bytes` for a target of width x height (0 x 0: the stored size) within `limits`, as
// the pipeline would, into *sink; *held is what the decoder's own buffers held afterwards.
Status DecodeFor(const Bytes& bytes, int width, int height, const Limits& limits,
                 rktest::SizeSink* sink, size_t* held) {
  MemorySource source(bytes.data(), bytes.size());
  ImageInfo info;
  RASTERKIT_RETURN_IF_FAILED(ReadHeader(source, limits, &info));
  DecodeTarget target;
  target.width = width;
  target.height = height;
  target.limits = limits;
  if (width > 0) {
    target.scale = ChooseDecodeScale(info.shrink, info.width, info.height, width, height);
  }
  DecodeBuffers buffers;
  const Status status = info.codec->decode(source, info, target, &buffers, sink);
  *held = buffers.image.capacity() + buffers.work.capacity() + buffers.input.capacity();
  return status;
}

rktest::Rgba Flat(int, int, int, int) { return {90, 140, 200, 255}; }

constexpr uint64_t kBudget = 1u << 20;

TEST(MemoryBudget, FilesAskingForMoreThanTheBudgetAreRefusedOrDecodedWithinIt) {
  rktest::TiffLayout tall{PHOTOMETRIC_RGB, 8};
  tall.tiled = true;
  tall.compression = COMPRESSION_ADOBE_DEFLATE;
  tall.tile_width = 128;
  tall.tile_height = 4096;
  rktest::TiffLayout wide = tall;
  wide.tile_width = 32768;
  wide.tile_height = 16;
  rktest::TiffLayout one_strip{PHOTOMETRIC_RGB, 8};
  one_strip.rows_per_strip = 500;
  one_strip.compression = COMPRESSION_ADOBE_DEFLATE;  // libtiff splits plain ones as it reads.
  const Bytes progressive =
      rktest::MakeLayoutJpeg(1024, 1024, rktest::JpegLayout::k420, true, 90, Flat);
  struct Case {
    const char* name;
    Bytes bytes;
    int width, height;  // The target.
    bool refused;
  };
  const std::vector<Case> cases = {
      {"a 35-byte GIF with a 3000 x 3000 screen", GifOnAScreen(3000, 3000, 1500, 1500), 120, 120,
       false},
      {"an interlaced PNG held whole",
       rktest::MakePng(640, 640, PNG_COLOR_TYPE_RGB_ALPHA, 8, false, true), 120, 120, true},
      {"the same PNG not interlaced, in bands",
       rktest::MakePng(640, 640, PNG_COLOR_TYPE_RGB_ALPHA, 8, false, false), 120, 120, false},
      {"a progressive JPEG's coefficients at full scale", progressive, 1000, 1000, true},
      {"the same JPEG at 1/8, in the reduced store", progressive, 64, 64, false},
      {"the same JPEG at 2/8, whose reduced store keeps more", progressive, 128, 128, true},
      {"a baseline JPEG at full scale, in bands",
       rktest::MakeLayoutJpeg(1024, 1024, rktest::JpegLayout::k420, false, 90, Flat), 1000, 1000,
       false},
      {"a TIFF tile far taller than the image", rktest::MakeTiff(128, 128, tall), 32, 32, false},
      {"a TIFF tile far wider than the image", rktest::MakeTiff(128, 128, wide), 32, 32, true},
      {"a single-strip TIFF, held once", rktest::MakeTiff(500, 500, one_strip), 120, 120, false},
      {"an RLE BMP's indices, held whole", rktest::MakeBmp(1200, 1200, rktest::BmpLayout{8, 1}),
       120, 120, true},
  };
  Limits limits;
  limits.max_image_bytes = kBudget;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ASSERT_FALSE(c.bytes.empty());
    rktest::SizeSink sink;
    size_t held = 0;
    const Status status = DecodeFor(c.bytes, c.width, c.height, limits, &sink, &held);
    if (c.refused) {
      EXPECT_EQ(status.reason(), Reason::kOverBudget) << status.detail();
      EXPECT_STREQ(ReasonName(status.reason()), "over the memory budget");
      EXPECT_EQ(sink.rows, 0);
      continue;
    }
    EXPECT_TRUE(status.ok()) << ReasonName(status.reason()) << ": " << status.detail();
    EXPECT_EQ(sink.rows, sink.height);
    EXPECT_LE(held, kBudget);
  }
}

// Through the library's front: the budget comes from the environment and the reason reaches
// the caller.
TEST(MemoryBudget, TheEnvironmentSetsItAndTheEncodeReportsIt) {
  const Bytes png = rktest::MakePng(640, 640, PNG_COLOR_TYPE_RGB_ALPHA, 8, false, true);
  for (const char* budget : {"1048576", "2097152"}) {
    SCOPED_TRACE(budget);
    setenv("RASTERKIT_MAX_IMAGE_BYTES", budget, 1);
    std::unique_ptr<Image> image;
    ASSERT_TRUE(Image::FromMemory(png.data(), png.size(), &image).ok());
    ASSERT_TRUE(image->Stretch(120, 120));
    std::vector<uint8_t> out;
    const Status status = image->Encode(OutputFormat::kJpeg, &out);
    EXPECT_EQ(status.reason(), budget[0] == '1' ? Reason::kOverBudget : Reason::kOk);
  }
  unsetenv("RASTERKIT_MAX_IMAGE_BYTES");
}

// A frame smaller than its screen is placed where it says; the rest of the screen is
// transparent black, as before the screen was composed a band at a time.
TEST(MemoryBudget, AGifFrameLandsOnItsScreenAsBefore) {
  const Bytes gif = GifOnAScreen(40, 30, 5, 7);
  EXPECT_EQ(gif.size(), 35u);
  rktest::DecodedImage decoded;
  ASSERT_TRUE(rktest::DecodeWhole(gif, &decoded));
  const Pixmap& map = decoded.map;
  ASSERT_EQ(map.width, 40);
  ASSERT_EQ(map.height, 30);
  ASSERT_EQ(map.channels, 4);
  for (int y = 0; y < map.height; ++y) {
    for (int x = 0; x < map.width; ++x) {
      const uint8_t* p = map.Row(y) + x * 4;
      const bool frame = x == 5 && y == 7;
      const std::vector<uint8_t> want =
          frame ? std::vector<uint8_t>{10, 200, 30, 255} : std::vector<uint8_t>{0, 0, 0, 0};
      ASSERT_EQ(std::vector<uint8_t>(p, p + 4), want) << x << "," << y;
    }
  }
}

// An interlaced frame, read whole as indices before its screen is composed, gives the pixels of
// the same frame stored plainly, transparent half included.
TEST(MemoryBudget, AnInterlacedGifFrameDecodesAsItsPlainTwin) {
  for (const bool transparent : {false, true}) {
    SCOPED_TRACE(transparent);
    rktest::DecodedImage plain, interlaced;
    ASSERT_TRUE(rktest::DecodeWhole(rktest::MakeGif(37, 29, 8, transparent), &plain));
    ASSERT_TRUE(rktest::DecodeWhole(rktest::MakeGif(37, 29, 8, transparent, true), &interlaced));
    ASSERT_EQ(plain.map.channels, interlaced.map.channels);
    for (int y = 0; y < plain.map.height; ++y) {
      const size_t bytes = static_cast<size_t>(plain.map.width) * plain.map.channels;
      ASSERT_EQ(std::vector<uint8_t>(plain.map.Row(y), plain.map.Row(y) + bytes),
                std::vector<uint8_t>(interlaced.map.Row(y), interlaced.map.Row(y) + bytes))
          << y;
    }
  }
}

}  // namespace
}  // namespace rasterkit
