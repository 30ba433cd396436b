// The PNG saver: grey at its stored depth, RGB, RGBA, and palette images with tRNS.
#include <libdeflate.h>
#include <zlib.h>

#include <algorithm>
#include <cstring>
#include <memory>
#include <new>
#include <vector>

#include "convert/palette.h"
#include "core/limits.h"
#include "core/sinks.h"
#include "core/work_bound.h"
#include "formats/png_filter.h"
#include "formats/saver.h"

namespace rasterkit {
namespace {

// How the image data is written, chosen by quality_scale's png section (`quality_scale png`) on
// 40 thumbnails (boxes 120x90 to 1600x1200) of the mate photos and the HTTP sweep's: each row
// filter heuristic with libdeflate at levels 1..6 and zlib at levels 1..6 with its default,
// filtered and run-length strategies. Bytes against sharp's default (no filter, zlib level 6),
// summed per box (the worst thumbnail's), and processor ms of filtering and compressing:
//
//   filter, compressor        120x90       400x300      800x600      1600x1200    ms 1600x1200
//   none, zlib 6 (sharp's)    1.000        1.000        1.000        1.000        126
//   min-sum, zlib 6 filtered  0.678 (.83)  0.639 (.79)  0.631 (.78)  0.630 (.80)  443
//   min-sum, zlib 1 rle       0.678 (.84)  0.622 (.79)  0.613 (.78)  0.614 (.80)   81
//   average, zlib 1 rle       0.729 (.85)  0.642 (.79)  0.628 (.78)  0.630 (.80)   50
//   min-sum, libdeflate 1     0.697 (.84)  0.671 (.79)  0.665 (.77)  0.662 (.80)   63
//   sampled, libdeflate 1     0.710 (.89)  0.680 (.79)  0.671 (.78)  0.666 (.81)   38
//   paeth, libdeflate 1       0.715 (.89)  0.690 (.80)  0.685 (.79)  0.678 (.87)   36
//   average, libdeflate 1     0.725 (.86)  0.677 (.79)  0.669 (.77)  0.667 (.81)   28
//   average, libdeflate 6     0.716 (.87)  0.657 (.80)  0.647 (.78)  0.636 (.78)  111
//   none, libdeflate 1        1.040 (1.09) 1.033 (1.08) 1.028 (1.07) 1.026 (1.08)  41
//
// (min-sum, zlib 6 filtered is libpng's default, which wrote PNGs here before; sampled is
// min-sum on every fourth pixel.)
//
// The Average filter with libdeflate's level 1 is the fastest (15 times faster than libpng's
// default, 4.5 times faster than sharp's) and stays at least a seventh under sharp's bytes on
// every thumbnail (5 to 7 % over libpng's). Higher levels buy 1 to 5 % of bytes at 2 to 4 times
// the time; the cleverer heuristics cost more time than they save bytes.
constexpr PngFilterChoice kColourFilter = PngFilterChoice::kAverage;
constexpr int kDeflateLevel = 1;
// Palette images and grey below 8 bits are not filtered: a filter's residues of indices or packed
// samples predict nothing (PNG's own advice, and libpng's default).
constexpr PngFilterChoice kPackedFilter = PngFilterChoice::kNone;
// libdeflate compresses in one call that cannot be stopped; past this much filtered image data
// (a 2560x1600 RGB image is 12 MiB, about 60 ms) or where the memory budget does not admit the
// filtered image and its compressed copy, the rows stream through zlib a band at a time instead,
// with the fastest zlib setting of the table at equal bytes (level 1, run-length matches only).
constexpr size_t kMostWholeBytes = 16u << 20;
constexpr int kStreamingLevel = 1;
constexpr int kStreamingStrategy = Z_RLE;

constexpr int kBandRows = 16;
constexpr uint8_t kSignature[8] = {0x89, 'P', 'N', 'G', '\r', '\n', 0x1a, '\n'};
// Image data chunks are cut at this many bytes; any length below 2^31 is valid.
constexpr size_t kChunkBytes = 1u << 20;

struct PngLayout {
  int width, height, bit_depth, color_type;
  int channels;  // Samples per pixel.
  const uint8_t* rows;
  size_t stride;
  const uint8_t* palette;  // RGB triples, or null.
  int palette_size;
  const uint8_t* alpha;  // tRNS entries, or null.
  int alpha_size;
};

void PutBigEndian32(uint32_t v, uint8_t* p) {
  p[0] = static_cast<uint8_t>(v >> 24);
  p[1] = static_cast<uint8_t>(v >> 16);
  p[2] = static_cast<uint8_t>(v >> 8);
  p[3] = static_cast<uint8_t>(v);
}

// Appends one chunk of type `type` holding `data`.
Status PutChunk(const char* type, const uint8_t* data, size_t size, ByteSink* out) {
  uint8_t head[8];
  PutBigEndian32(static_cast<uint32_t>(size), head);
  std::memcpy(head + 4, type, 4);
  uint32_t crc = libdeflate_crc32(0, head + 4, 4);
  crc = libdeflate_crc32(crc, data, size);
  uint8_t tail[4];
  PutBigEndian32(crc, tail);
  RASTERKIT_RETURN_IF_FAILED(out->Append(head, sizeof head));
  if (size > 0) RASTERKIT_RETURN_IF_FAILED(out->Append(data, size));
  return out->Append(tail, sizeof tail);
}

// Appends `data` as image data chunks of at most kChunkBytes.
Status PutImageData(const uint8_t* data, size_t size, ByteSink* out) {
  for (size_t at = 0; at < size; at += kChunkBytes) {
    RASTERKIT_RETURN_IF_FAILED(PutChunk("IDAT", data + at, std::min(kChunkBytes, size - at), out));
  }
  return Status::Ok();
}

// The signature, the header, and the palette and its transparency where there are.
Status PutHead(const PngLayout& l, ByteSink* out) {
  RASTERKIT_RETURN_IF_FAILED(out->Append(kSignature, sizeof kSignature));
  uint8_t header[13] = {};
  PutBigEndian32(static_cast<uint32_t>(l.width), header);
  PutBigEndian32(static_cast<uint32_t>(l.height), header + 4);
  header[8] = static_cast<uint8_t>(l.bit_depth);
  header[9] = static_cast<uint8_t>(l.color_type);
  // Compression, filter method and interlace: deflate, adaptive filtering, none.
  RASTERKIT_RETURN_IF_FAILED(PutChunk("IHDR", header, sizeof header, out));
  if (l.palette != nullptr) {
    RASTERKIT_RETURN_IF_FAILED(PutChunk("PLTE", l.palette, 3 * l.palette_size, out));
  }
  if (l.alpha != nullptr) RASTERKIT_RETURN_IF_FAILED(PutChunk("tRNS", l.alpha, l.alpha_size, out));
  return Status::Ok();
}

struct CompressorFree {
  void operator()(libdeflate_compressor* c) const { libdeflate_free_compressor(c); }
};

// zlib's deflate stream, ended when it goes.
class Deflater {
 public:
  Deflater() = default;
  Deflater(const Deflater&) = delete;
  Deflater& operator=(const Deflater&) = delete;
  ~Deflater() {
    if (started_) deflateEnd(&z_);
  }
  bool Start(int level, int strategy) {
    started_ = deflateInit2(&z_, level, Z_DEFLATED, 15, 8, strategy) == Z_OK;
    return started_;
  }
  // Deflates `size` bytes into `out`, finishing the stream where `last`.
  Status Put(const uint8_t* data, size_t size, bool last, ByteSink* out) {
    uint8_t buffer[16384];
    z_.next_in = const_cast<uint8_t*>(data);
    z_.avail_in = static_cast<uInt>(size);
    for (;;) {
      z_.next_out = buffer;
      z_.avail_out = sizeof buffer;
      const int result = deflate(&z_, last ? Z_FINISH : Z_NO_FLUSH);
      if (result == Z_STREAM_ERROR) return Status::EncoderRefused("zlib refused the image data");
      RASTERKIT_RETURN_IF_FAILED(PutImageData(buffer, sizeof buffer - z_.avail_out, out));
      if (last ? result == Z_STREAM_END : z_.avail_out != 0) return Status::Ok();
    }
  }

 private:
  z_stream z_ = {};
  bool started_ = false;
};

// The image data deflated by zlib a band of rows at a time, for images too large to compress in
// one uninterruptible call or over the memory budget; asks the work's bound every band.
Status PutStreamedImageData(const PngRows& rows, PngFilterChoice filter, ByteSink* out) {
  PngRows band = rows;
  // A band and the row above it.
  std::unique_ptr<uint8_t[]> filtered(new (std::nothrow)
                                          uint8_t[(rows.row_bytes + 1) * (kBandRows + 1)]);
  Deflater deflater;
  if (filtered == nullptr || !deflater.Start(kStreamingLevel, kStreamingStrategy)) {
    return Status::OutOfMemory("the PNG's deflate stream");
  }
  for (int y = 0; y < rows.height; y += kBandRows) {
    band.data = rows.data + rows.stride * y;
    band.height = std::min(kBandRows, rows.height - y);
    // A band's first row is predicted from the row above it, as in the whole image: a band is
    // filtered from one row earlier and that row's filtered copy skipped.
    const int before = y > 0 ? 1 : 0;
    band.data -= rows.stride * before;
    band.height += before;
    RASTERKIT_RETURN_IF_FAILED(FilterPngRows(band, filter, filtered.get()));
    const size_t skip = (rows.row_bytes + 1) * before;
    RASTERKIT_RETURN_IF_FAILED(deflater.Put(filtered.get() + skip, FilteredPngBytes(band) - skip,
                                            y + kBandRows >= rows.height, out));
  }
  return Status::Ok();
}

// Writes the PNG: the rows filtered whole (asking the work's bound every band of rows), then
// deflated by libdeflate in one call, which is twice as fast as zlib's streaming deflate at the
// same bytes; larger images, and those the memory budget does not admit whole, stream through
// zlib instead.
Status Write(const PngLayout& l, ByteSink* out) {
  const int bits_per_pixel = l.bit_depth * l.channels;
  PngRows rows;
  rows.data = l.rows;
  rows.stride = l.stride;
  rows.row_bytes = (static_cast<size_t>(l.width) * bits_per_pixel + 7) / 8;
  rows.height = l.height;
  rows.pixel_bytes = std::max(1, bits_per_pixel / 8);
  const PngFilterChoice filter =
      l.color_type == 3 || l.bit_depth < 8 ? kPackedFilter : kColourFilter;

  std::unique_ptr<libdeflate_compressor, CompressorFree> compressor(
      libdeflate_alloc_compressor(kDeflateLevel));
  if (compressor == nullptr) return Status::OutOfMemory("libdeflate's compressor");
  const size_t filtered_bytes = FilteredPngBytes(rows);
  const size_t bound = libdeflate_zlib_compress_bound(compressor.get(), filtered_bytes);
  MemoryNeed need;
  need.Buffer({filtered_bytes}).Buffer({bound});
  RASTERKIT_RETURN_IF_FAILED(PutHead(l, out));
  if (filtered_bytes > kMostWholeBytes ||
      !Limits::FromEnvironment().AdmitMemory(need, "the PNG's image data").ok()) {
    compressor.reset();
    RASTERKIT_RETURN_IF_FAILED(PutStreamedImageData(rows, filter, out));
  } else {
    std::unique_ptr<uint8_t[]> filtered(new (std::nothrow) uint8_t[filtered_bytes]);
    std::unique_ptr<uint8_t[]> compressed(new (std::nothrow) uint8_t[bound]);
    if (filtered == nullptr || compressed == nullptr) {
      return Status::OutOfMemory("the PNG's image data");
    }
    RASTERKIT_RETURN_IF_FAILED(FilterPngRows(rows, filter, filtered.get()));
    if (WorkCancelled()) return WorkStopped();
    const size_t size = libdeflate_zlib_compress(compressor.get(), filtered.get(), filtered_bytes,
                                                 compressed.get(), bound);
    if (size == 0) return Status::EncoderRefused("libdeflate could not compress the image data");
    RASTERKIT_RETURN_IF_FAILED(PutImageData(compressed.get(), size, out));
  }
  return PutChunk("IEND", nullptr, 0, out);
}

// Packs rows of one sample a byte (values below 2^bits) to `bits` per sample, each row starting
// on a byte, into `packed`; asks the work's bound every band of rows.
Status Pack(const uint8_t* rows, size_t stride, int width, int height, int bits,
            std::vector<uint8_t>* packed, size_t* packed_stride) {
  const size_t row_bytes = (static_cast<size_t>(width) * bits + 7) / 8;
  packed->assign(row_bytes * height, 0);
  for (int y = 0; y < height; ++y) {
    if (y % kBandRows == 0 && WorkCancelled()) return WorkStopped();
    const uint8_t* src = rows + stride * y;
    uint8_t* dst = packed->data() + row_bytes * y;
    for (int x = 0; x < width; ++x) {
      const size_t bit = static_cast<size_t>(x) * bits;
      dst[bit / 8] |= static_cast<uint8_t>(src[x] << (8 - bits - bit % 8));
    }
  }
  *packed_stride = row_bytes;
  return Status::Ok();
}

}  // namespace

Status EncodePng(const Pixmap& image, int grey_bits, ByteSink* out) {
  PngLayout layout = {};
  layout.width = image.width;
  layout.height = image.height;
  layout.bit_depth = 8;
  layout.channels = image.channels;
  layout.rows = image.data;
  layout.stride = image.stride;
  switch (image.channels) {
    case 1:
      layout.color_type = 0;
      break;
    case 3:
      layout.color_type = 2;
      break;
    case 4:
      layout.color_type = 6;
      break;
    default:
      return Status::EncoderRefused("PNG takes 1, 3 or 4 channels");
  }
  if (image.width <= 0 || image.height <= 0) return Status::EncoderRefused("an empty image");
  std::vector<uint8_t> levels, packed;
  if (image.channels == 1 && (grey_bits == 1 || grey_bits == 2 || grey_bits == 4)) {
    // Rounds each grey to the nearest of the stored depth's levels.
    const int top = (1 << grey_bits) - 1;
    levels.resize(static_cast<size_t>(image.width) * image.height);
    for (int y = 0; y < image.height; ++y) {
      if (y % kBandRows == 0 && WorkCancelled()) return WorkStopped();
      const uint8_t* src = image.Row(y);
      for (int x = 0; x < image.width; ++x) {
        levels[static_cast<size_t>(y) * image.width + x] =
            static_cast<uint8_t>((src[x] * top + 127) / 255);
      }
    }
    RASTERKIT_RETURN_IF_FAILED(Pack(levels.data(), image.width, image.width, image.height,
                                    grey_bits, &packed, &layout.stride));
    layout.bit_depth = grey_bits;
    layout.rows = packed.data();
  }
  return Write(layout, out);
}

Status EncodePalettePng(const IndexedImage& image, ByteSink* out) {
  const int entries = static_cast<int>(image.palette.size());
  if (entries < 1 || entries > 256 || image.width <= 0 || image.height <= 0 ||
      image.indices.size() != static_cast<size_t>(image.width) * image.height) {
    return Status::EncoderRefused("an inconsistent palette image");
  }
  std::vector<uint8_t> palette(3 * entries);
  for (int i = 0; i < entries; ++i) {
    palette[3 * i] = image.palette[i].r;
    palette[3 * i + 1] = image.palette[i].g;
    palette[3 * i + 2] = image.palette[i].b;
  }
  std::vector<uint8_t> alpha;
  if (image.transparent_index >= 0 && image.transparent_index < entries) {
    alpha.assign(image.transparent_index + 1, 255);
    alpha[image.transparent_index] = 0;
  }
  PngLayout layout = {};
  layout.width = image.width;
  layout.height = image.height;
  layout.bit_depth = entries <= 2 ? 1 : entries <= 4 ? 2 : entries <= 16 ? 4 : 8;
  layout.color_type = 3;
  layout.channels = 1;
  layout.rows = image.indices.data();
  layout.stride = image.width;
  layout.palette = palette.data();
  layout.palette_size = entries;
  layout.alpha = alpha.empty() ? nullptr : alpha.data();
  layout.alpha_size = static_cast<int>(alpha.size());
  std::vector<uint8_t> packed;
  if (layout.bit_depth < 8) {
    RASTERKIT_RETURN_IF_FAILED(Pack(image.indices.data(), image.width, image.width, image.height,
                                    layout.bit_depth, &packed, &layout.stride));
    layout.rows = packed.data();
  }
  return Write(layout, out);
}

}  // namespace rasterkit
