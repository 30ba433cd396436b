// The PNG writer: every row filter heuristic and every layout it writes decode back exactly
// through libpng, and the writer streams.
#include <gtest/gtest.h>
#include <png.h>
#include <zlib.h>

#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "convert/palette.h"
#include "core/sinks.h"
#include "formats/png_filter.h"
#include "formats/saver.h"

namespace rasterkit {
namespace {

// Pixels with something for every filter to predict: ramps across and down, a hard edge, and
// noise, each channel different.
std::vector<uint8_t> Pixels(int width, int height, int channels) {
  std::vector<uint8_t> pixels(static_cast<size_t>(width) * height * channels);
  uint32_t noise = 12345;
  for (int y = 0; y < height; ++y) {
    for (int x = 0; x < width; ++x) {
      for (int c = 0; c < channels; ++c) {
        noise = noise * 1103515245u + 12345u;
        const int ramp = c % 2 == 0 ? 3 * x + y : x + 5 * y;
        const int edge = x > width / 2 ? 90 : 0;
        pixels[(static_cast<size_t>(y) * width + x) * channels + c] =
            static_cast<uint8_t>(ramp + edge + (noise >> 28) + 40 * c);
      }
    }
  }
  return pixels;
}

// A PNG file decoded by libpng to 8-bit RGBA; empty where libpng refuses it.
struct Decoded {
  int width = 0, height = 0;
  std::vector<uint8_t> rgba;
};

Decoded DecodeRgba(const uint8_t* file, size_t size) {
  Decoded d;
  png_image image = {};
  image.version = PNG_IMAGE_VERSION;
  if (!png_image_begin_read_from_memory(&image, file, size)) return d;
  image.format = PNG_FORMAT_RGBA;
  std::vector<uint8_t> rgba(PNG_IMAGE_SIZE(image));
  if (!png_image_finish_read(&image, nullptr, rgba.data(), 0, nullptr)) return d;
  d.width = static_cast<int>(image.width);
  d.height = static_cast<int>(image.height);
  d.rgba = std::move(rgba);
  return d;
}

// `pixels` (1, 3 or 4 channels, grey at `grey_top` + 1 levels) as the RGBA libpng gives.
std::vector<uint8_t> AsRgba(const std::vector<uint8_t>& pixels, int channels) {
  std::vector<uint8_t> rgba;
  for (size_t i = 0; i < pixels.size(); i += channels) {
    const uint8_t* p = &pixels[i];
    if (channels == 1) {
      rgba.insert(rgba.end(), {p[0], p[0], p[0], 255});
    } else {
      rgba.insert(rgba.end(), {p[0], p[1], p[2], channels == 4 ? p[3] : uint8_t{255}});
    }
  }
  return rgba;
}

void PutChunk(const char* type, const std::vector<uint8_t>& data, std::vector<uint8_t>* file) {
  const uint32_t size = static_cast<uint32_t>(data.size());
  const uint8_t length[4] = {static_cast<uint8_t>(size >> 24), static_cast<uint8_t>(size >> 16),
                             static_cast<uint8_t>(size >> 8), static_cast<uint8_t>(size)};
  file->insert(file->end(), length, length + 4);
  const size_t type_at = file->size();
  file->insert(file->end(), type, type + 4);
  file->insert(file->end(), data.begin(), data.end());
  const uint32_t crc =
      static_cast<uint32_t>(crc32(0, file->data() + type_at, static_cast<uInt>(4 + data.size())));
  const uint8_t tail[4] = {static_cast<uint8_t>(crc >> 24), static_cast<uint8_t>(crc >> 16),
                           static_cast<uint8_t>(crc >> 8), static_cast<uint8_t>(crc)};
  file->insert(file->end(), tail, tail + 4);
}

// Every heuristic's filtered rows, deflated by zlib into a PNG of their own, decode back through
// libpng to the pixels given: any size down to one pixel, one row or one column, and every
// channel count. The pixels change at every step, so each heuristic chooses among filters.
TEST(PngFilterTest, EveryHeuristicsRowsDecodeBackExactly) {
  const PngFilterChoice choices[] = {PngFilterChoice::kNone,         PngFilterChoice::kSub,
                                     PngFilterChoice::kUp,           PngFilterChoice::kAverage,
                                     PngFilterChoice::kPaeth,        PngFilterChoice::kMinSum,
                                     PngFilterChoice::kMinSumSampled};
  const struct { int width, height; } sizes[] = {{1, 1}, {2, 3}, {1, 40}, {67, 41}, {1600, 1}};
  for (PngFilterChoice choice : choices) {
    for (const auto& size : sizes) {
      for (int channels : {1, 3, 4}) {
        SCOPED_TRACE(std::to_string(static_cast<int>(choice)) + " " + std::to_string(size.width) +
                     "x" + std::to_string(size.height) + " channels " + std::to_string(channels));
        const std::vector<uint8_t> pixels = Pixels(size.width, size.height, channels);
        const PngRows rows = {pixels.data(), static_cast<size_t>(size.width) * channels,
                              static_cast<size_t>(size.width) * channels, size.height, channels};
        std::vector<uint8_t> filtered(FilteredPngBytes(rows));
        ASSERT_TRUE(FilterPngRows(rows, choice, filtered.data()).ok());
        uLongf deflated_size = compressBound(static_cast<uLong>(filtered.size()));
        std::vector<uint8_t> deflated(deflated_size);
        ASSERT_EQ(compress(deflated.data(), &deflated_size, filtered.data(),
                           static_cast<uLong>(filtered.size())),
                  Z_OK);
        deflated.resize(deflated_size);
        const uint8_t colour_type = channels == 1 ? 0 : channels == 3 ? 2 : 6;
        std::vector<uint8_t> file = {0x89, 'P', 'N', 'G', '\r', '\n', 0x1a, '\n'};
        PutChunk("IHDR",
                 {0, 0, static_cast<uint8_t>(size.width >> 8), static_cast<uint8_t>(size.width), 0,
                  0, 0, static_cast<uint8_t>(size.height), 8, colour_type, 0, 0, 0},
                 &file);
        PutChunk("IDAT", deflated, &file);
        PutChunk("IEND", {}, &file);
        const Decoded decoded = DecodeRgba(file.data(), file.size());
        ASSERT_EQ(decoded.width, size.width);
        ASSERT_EQ(decoded.height, size.height);
        EXPECT_TRUE(decoded.rgba == AsRgba(pixels, channels));
      }
    }
  }
}

// The saver's files decode back exactly: grey at 1, 2, 4 and 8 bits (each grey rounded to the
// nearest level of its depth), RGB and RGBA, and palettes of every depth with and without a
// transparent entry, at widths that leave part of a byte.
TEST(PngSaveTest, EveryLayoutDecodesBackExactly) {
  constexpr int kWidth = 67, kHeight = 41;
  for (int channels : {1, 3, 4}) {
    for (int grey_bits : channels == 1 ? std::vector<int>{1, 2, 4, 8} : std::vector<int>{8}) {
      SCOPED_TRACE("channels " + std::to_string(channels) + " bits " + std::to_string(grey_bits));
      std::vector<uint8_t> pixels = Pixels(kWidth, kHeight, channels);
      const Pixmap map = {kWidth, kHeight, channels, static_cast<size_t>(kWidth) * channels,
                          pixels.data()};
      ByteSink file;
      ASSERT_TRUE(EncodePng(map, grey_bits, &file).ok());
      const int top = (1 << grey_bits) - 1;
      for (uint8_t& v : pixels) v = static_cast<uint8_t>((v * top + 127) / 255 * 255 / top);
      const Decoded decoded = DecodeRgba(file.data(), file.size());
      ASSERT_EQ(decoded.width, kWidth);
      ASSERT_EQ(decoded.height, kHeight);
      EXPECT_TRUE(decoded.rgba == AsRgba(pixels, channels));
      EXPECT_EQ(file.data()[24], grey_bits);  // The header's bit depth.
    }
  }
  for (int entries : {2, 3, 16, 200, 256}) {
    for (int transparent : {-1, 1}) {
      SCOPED_TRACE("entries " + std::to_string(entries) + " transparent " +
                   std::to_string(transparent));
      IndexedImage image;
      image.width = kWidth;
      image.height = kHeight;
      for (int i = 0; i < entries; ++i) {
        image.palette.push_back(
            {static_cast<uint8_t>(i), static_cast<uint8_t>(255 - i), static_cast<uint8_t>(i * 7)});
      }
      image.transparent_index = transparent;
      const std::vector<uint8_t> noise = Pixels(kWidth, kHeight, 1);
      std::vector<uint8_t> expected;
      for (uint8_t v : noise) {
        const int index = v % entries;
        image.indices.push_back(static_cast<uint8_t>(index));
        const auto& colour = image.palette[index];
        expected.insert(expected.end(), {colour.r, colour.g, colour.b,
                                         static_cast<uint8_t>(index == transparent ? 0 : 255)});
      }
      ByteSink file;
      ASSERT_TRUE(EncodePalettePng(image, &file).ok());
      const Decoded decoded = DecodeRgba(file.data(), file.size());
      ASSERT_EQ(decoded.width, kWidth);
      EXPECT_TRUE(decoded.rgba == expected);
      EXPECT_EQ(file.data()[25], 3);  // An indexed file.
    }
  }
}

// The writer streams: it holds no copy of the image, so a memory budget far below the image's
// size changes nothing, and its image data comes in chunks of at most 64 KiB (at 640x480 RGB of
// noise, several).
TEST(PngSaveTest, ItStreamsUnderAnyMemoryBudgetInChunks) {
  constexpr int kWidth = 640, kHeight = 480;
  std::vector<uint8_t> pixels = Pixels(kWidth, kHeight, 3);
  const Pixmap map = {kWidth, kHeight, 3, static_cast<size_t>(kWidth) * 3, pixels.data()};
  ByteSink free_file, bounded_file;
  ASSERT_TRUE(EncodePng(map, 8, &free_file).ok());
  setenv("RASTERKIT_MAX_IMAGE_BYTES", "100000", 1);
  const Status status = EncodePng(map, 8, &bounded_file);
  unsetenv("RASTERKIT_MAX_IMAGE_BYTES");
  ASSERT_TRUE(status.ok()) << status.detail();
  ASSERT_EQ(free_file.size(), bounded_file.size());
  EXPECT_EQ(std::memcmp(free_file.data(), bounded_file.data(), free_file.size()), 0);
  int chunks = 0;
  for (size_t at = 8; at + 12 <= free_file.size();) {
    const uint8_t* p = free_file.data() + at;
    const size_t length = static_cast<size_t>(p[0]) << 24 | p[1] << 16 | p[2] << 8 | p[3];
    if (std::memcmp(p + 4, "IDAT", 4) == 0) {
      ++chunks;
      EXPECT_LE(length, 65536u);
    }
    at += 12 + length;
  }
  EXPECT_GT(chunks, 2);
  const Decoded decoded = DecodeRgba(free_file.data(), free_file.size());
  ASSERT_EQ(decoded.width, kWidth);
  EXPECT_TRUE(decoded.rgba == AsRgba(pixels, 3));
}

}  // namespace
}  // namespace rasterkit
