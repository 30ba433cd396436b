// PreinflatedPng: the file it serves reads, through libpng, as the same rows as the original, in
// any pieces; it declines what it cannot serve faithfully, and the PNG codec then reports the
// original's faults as before.
#include "formats/png_inflate.h"

#include <gtest/gtest.h>
#include <png.h>
#include <zlib.h>

#include <csetjmp>
#include <cstring>
#include <string>
#include <vector>

#include "formats/codec.h"

namespace {

using Bytes = std::vector<uint8_t>;

struct Writer {
  Bytes out;
};

extern "C" void Append(png_structp png, png_bytep data, size_t length) {
  auto* writer = static_cast<Writer*>(png_get_io_ptr(png));
  writer->out.insert(writer->out.end(), data, data + length);
}
extern "C" void NoFlush(png_structp) {}

// A noisy image (so that it compresses badly and its rows span several stored blocks), its
// image data split into chunks of `chunk_bytes`.
Bytes MakeNoisyPng(int width, int height, int colour_type, int depth, size_t chunk_bytes,
                   bool interlace = false) {
  Writer writer;
  png_structp png = png_create_write_struct(PNG_LIBPNG_VER_STRING, nullptr, nullptr, nullptr);
  png_infop info = png_create_info_struct(png);
  png_set_write_fn(png, &writer, Append, NoFlush);
  png_set_compression_buffer_size(png, chunk_bytes);
  png_set_IHDR(png, info, width, height, depth, colour_type,
               interlace ? PNG_INTERLACE_ADAM7 : PNG_INTERLACE_NONE, PNG_COMPRESSION_TYPE_DEFAULT,
               PNG_FILTER_TYPE_DEFAULT);
  png_color palette[16];
  for (int i = 0; i < 16; ++i) {
    palette[i] = {static_cast<png_byte>(i * 16), static_cast<png_byte>(255 - i * 16),
                  static_cast<png_byte>(i * 7)};
  }
  if (colour_type == PNG_COLOR_TYPE_PALETTE) png_set_PLTE(png, info, palette, 1 << depth);
  png_write_info(png, info);
  const size_t row_bytes = png_get_rowbytes(png, info);
  std::vector<png_byte> row(row_bytes);
  uint32_t state = 12345;
  const int passes = interlace ? png_set_interlace_handling(png) : 1;
  for (int pass = 0; pass < passes; ++pass) {
    for (int y = 0; y < height; ++y) {
      for (size_t i = 0; i < row_bytes; ++i) {
        state = state * 1664525u + 1013904223u;
        row[i] = static_cast<png_byte>((state >> 24) / 4 + i + y);
      }
      png_write_row(png, row.data());
    }
  }
  png_write_end(png, info);
  png_destroy_write_struct(&png, &info);
  return writer.out;
}

struct Reading {
  const uint8_t* data;
  size_t size, at;
};

extern "C" void ReadBytes(png_structp png, png_bytep out, size_t length) {
  auto* r = static_cast<Reading*>(png_get_io_ptr(png));
  if (r->size - r->at < length) png_error(png, "truncated");
  std::memcpy(out, r->data + r->at, length);
  r->at += length;
}
extern "C" void Fail(png_structp png, png_const_charp) { png_longjmp(png, 1); }
extern "C" void Ignore(png_structp, png_const_charp) {}

// C-only between setjmp and libpng: reads the rows of `reading` into *rows.
bool ReadRawRows(png_structp png, png_infop info, Reading* reading, bool stored_chunks,
                 Bytes* rows) {
  if (setjmp(png_jmpbuf(png))) return false;
  png_set_read_fn(png, reading, ReadBytes);
  png_read_info(png, info);
  if (stored_chunks) png_set_crc_action(png, PNG_CRC_QUIET_USE, PNG_CRC_DEFAULT);
  const png_uint_32 height = png_get_image_height(png, info);
  const size_t row_bytes = png_get_rowbytes(png, info);
  if (rows->size() != row_bytes * height) return false;  // Sized by the caller, from the header.
  for (png_uint_32 y = 0; y < height; ++y) png_read_row(png, rows->data() + row_bytes * y, nullptr);
  return true;
}

// The rows of `file` as stored (no transforms), one after another, each `row_bytes` long; empty
// on any error. `stored_chunks` reads image data chunks without checking their CRCs, as the codec
// does for the served file.
Bytes RawRows(const Bytes& file, size_t row_bytes, size_t height, bool stored_chunks) {
  Reading reading{file.data(), file.size(), 0};
  png_structp png = png_create_read_struct(PNG_LIBPNG_VER_STRING, nullptr, Fail, Ignore);
  png_infop info = png_create_info_struct(png);
  Bytes rows(row_bytes * height);
  const bool ok = ReadRawRows(png, info, &reading, stored_chunks, &rows);
  png_destroy_read_struct(&png, &info, nullptr);
  return ok ? rows : Bytes{};
}

size_t RowBytes(int width, int colour_type, int depth) {
  const int channels = colour_type == PNG_COLOR_TYPE_RGB          ? 3
                       : colour_type == PNG_COLOR_TYPE_RGB_ALPHA  ? 4
                       : colour_type == PNG_COLOR_TYPE_GRAY_ALPHA ? 2
                                                                  : 1;
  return (static_cast<size_t>(width) * channels * depth + 7) / 8;
}

Bytes Served(rasterkit::Source& source, size_t piece) {
  Bytes out(source.Size());
  for (size_t at = 0; at < out.size();) {
    const size_t got = source.Read(at, out.data() + at, std::min(piece, out.size() - at));
    if (got == 0) break;
    at += got;
  }
  return out;
}

struct Buffers {
  rasterkit::PixelBuffer compressed, inflated;
};

TEST(PreinflatedPngTest, ServesTheSameRowsInAnyPieces) {
  const struct {
    const char* name;
    int width, height, colour_type, depth;
    size_t chunk_bytes;
  } cases[] = {
      // 300 rows of 901 bytes: four stored blocks, the last partly filled; many small chunks.
      {"RGB 8", 300, 300, PNG_COLOR_TYPE_RGB, 8, 1000},
      {"RGBA 16", 129, 77, PNG_COLOR_TYPE_RGB_ALPHA, 16, 8192},
      {"grey 1", 37, 5, PNG_COLOR_TYPE_GRAY, 1, 8192},
      {"palette 4", 333, 200, PNG_COLOR_TYPE_PALETTE, 4, 65536},
      // Rows of exactly one stored block: the boundary falls between rows.
      {"grey 8, a block a row", 65534, 2, PNG_COLOR_TYPE_GRAY, 8, 30000},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const Bytes original = MakeNoisyPng(c.width, c.height, c.colour_type, c.depth, c.chunk_bytes);
    const size_t row_bytes = RowBytes(c.width, c.colour_type, c.depth);
    const Bytes rows = RawRows(original, row_bytes, c.height, false);
    ASSERT_FALSE(rows.empty());
    rasterkit::MemorySource source(original.data(), original.size());
    Buffers buffers;
    rasterkit::PreinflatedPng served;
    ASSERT_TRUE(served.Open(source, rasterkit::PreinflatedPng::kBudget, &buffers.compressed,
                            &buffers.inflated));
    const Bytes whole = Served(served, served.Size());
    EXPECT_EQ(Served(served, 7), whole);  // Pieces that straddle every boundary.
    EXPECT_EQ(RawRows(whole, row_bytes, c.height, true), rows);
    // It is the stored form, not the original again.
    EXPECT_GT(whole.size(), rows.size());
  }
}

// Sets the CRC of the chunk at `at` to what its type and data make.
void FixCrc(Bytes* file, size_t at) {
  const uint32_t length =
      (*file)[at] << 24 | (*file)[at + 1] << 16 | (*file)[at + 2] << 8 | (*file)[at + 3];
  const uint32_t crc = static_cast<uint32_t>(crc32(0, file->data() + at + 4, length + 4));
  for (int i = 0; i < 4; ++i)
    (*file)[at + 8 + length + i] = static_cast<uint8_t>(crc >> (24 - 8 * i));
}

size_t FindChunk(const Bytes& file, const char* type) {
  for (size_t at = 8; at + 8 <= file.size();) {
    if (std::memcmp(file.data() + at + 4, type, 4) == 0) return at;
    at += 12 + (file[at] << 24 | file[at + 1] << 16 | file[at + 2] << 8 | file[at + 3]);
  }
  return 0;
}

TEST(PreinflatedPngTest, DeclinesWhatItCannotServeFaithfully) {
  const Bytes plain = MakeNoisyPng(64, 48, PNG_COLOR_TYPE_RGB, 8, 2000);
  const size_t idat = FindChunk(plain, "IDAT");
  ASSERT_NE(idat, 0u);
  Bytes bad_crc = plain;
  bad_crc[idat + 20] ^= 0x55;
  Bytes taller = plain;  // The header promises a row more than the data holds.
  taller[16 + 7] += 1;
  FixCrc(&taller, 8);
  const Bytes truncated(plain.begin(), plain.begin() + static_cast<long>(idat + 500));
  const struct {
    const char* name;
    Bytes file;
    size_t budget;
  } cases[] = {
      {"interlaced", MakeNoisyPng(64, 48, PNG_COLOR_TYPE_RGB, 8, 2000, true),
       rasterkit::PreinflatedPng::kBudget},
      {"a damaged image data chunk", bad_crc, rasterkit::PreinflatedPng::kBudget},
      {"fewer rows than the header says", taller, rasterkit::PreinflatedPng::kBudget},
      {"truncated in its image data", truncated, rasterkit::PreinflatedPng::kBudget},
      {"over the budget", plain, size_t{64} * 3 * 48},
      {"not a PNG", Bytes(100, 0x89), rasterkit::PreinflatedPng::kBudget},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    rasterkit::MemorySource source(c.file.data(), c.file.size());
    Buffers buffers;
    rasterkit::PreinflatedPng served;
    EXPECT_FALSE(served.Open(source, c.budget, &buffers.compressed, &buffers.inflated));
  }
}

// Collects a decode's rows.
class Collect final : public rasterkit::PixelSink {
 public:
  rasterkit::Status Begin(int width, int, int channels) noexcept override {
    row_bytes_ = static_cast<size_t>(width) * channels;
    return rasterkit::Status::Ok();
  }
  rasterkit::Status Rows(const uint8_t* first, size_t stride, int count) noexcept override {
    for (int i = 0; i < count; ++i) {
      pixels.insert(pixels.end(), first + stride * i, first + stride * i + row_bytes_);
    }
    return rasterkit::Status::Ok();
  }
  Bytes pixels;

 private:
  size_t row_bytes_ = 0;
};

bool Decode(const Bytes& file, Bytes* pixels) {
  rasterkit::MemorySource source(file.data(), file.size());
  rasterkit::ImageInfo info;
  if (!rasterkit::ReadHeader(source, rasterkit::Limits{}, &info).ok()) return false;
  rasterkit::DecodeBuffers buffers;
  Collect sink;
  const bool ok = info.codec->decode(source, info, rasterkit::DecodeTarget{}, &buffers, &sink).ok();
  *pixels = sink.pixels;
  return ok;
}

TEST(PreinflatedPngTest, TheCodecDecodesThroughItAndStillRefusesDamage) {
  // An RGB image decodes to exactly the bytes it stores.
  const Bytes file = MakeNoisyPng(300, 200, PNG_COLOR_TYPE_RGB, 8, 3000);
  Bytes pixels;
  ASSERT_TRUE(Decode(file, &pixels));
  EXPECT_EQ(pixels.size(), 300u * 3 * 200);
  EXPECT_EQ(pixels, RawRows(file, 900, 200, false));
  // A damaged image data chunk fails the decode, as it did before the one-step inflate.
  Bytes damaged = file;
  damaged[FindChunk(file, "IDAT") + 40] ^= 0x01;
  EXPECT_FALSE(Decode(damaged, &pixels));
}

}  // namespace
