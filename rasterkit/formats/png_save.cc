// The PNG saver: grey at its stored depth, RGB, RGBA, and palette images with tRNS.
#include <zlib.h>

#include <algorithm>
#include <cstring>
#include <memory>
#include <new>
#include <vector>

#include "convert/palette.h"
#include "core/sinks.h"
#include "core/work_bound.h"
#include "formats/png_filter.h"
#include "formats/saver.h"

namespace rasterkit {
namespace {

// How the image data is written, chosen by quality_scale's png section (`quality_scale png`) on
// 44 thumbnails (boxes 120x90 to 1600x1200) of the mate photos and the HTTP sweep's, its WebP
// included: each row filter heuristic with libdeflate at levels 1..6, and zlib at levels 1..6
// with its default and filtered strategies and with its run-length and Huffman-only ones. Bytes
// against sharp's default answer (libvips' thumbnail, no filter, zlib level 6), summed per box
// (the worst thumbnail's), and processor ms of filtering and compressing at 1600x1200:
//
//   filter, compressor         120x90      400x300     800x600     1600x1200    ms
//   none, zlib 6 (sharp's)     0.99 (1.07) 1.01 (1.19) 1.02 (1.37) 1.03 (1.71)  130
//   min-sum, libdeflate 1      0.69 (0.82) 0.67 (0.78) 0.68 (0.84) 0.68 (1.07)   64
//   average, libdeflate 1      0.72 (0.84) 0.68 (0.80) 0.68 (0.87) 0.69 (1.22)   28
//   paeth, libdeflate 1        0.71 (0.87) 0.69 (0.80) 0.69 (0.84) 0.69 (1.07)   35
//   paeth, libdeflate 6        0.70 (0.85) 0.67 (0.81) 0.67 (0.80) 0.66 (0.98)  119
//   paeth, zlib 1 default      0.74 (0.88) 0.73 (0.82) 0.73 (0.92) 0.73 (1.21)   62
//   paeth, zlib 1 huffman      0.68 (0.87) 0.63 (0.79) 0.63 (0.79) 0.65 (0.99)   43
//   paeth, zlib 1 rle          0.68 (0.87) 0.63 (0.79) 0.64 (0.79) 0.64 (0.89)   55
//   min-sum sampled, zlib rle  0.68 (0.87) 0.62 (0.79) 0.62 (0.78) 0.63 (0.89)   59
//   min-sum, zlib 1 rle        0.67 (0.82) 0.62 (0.78) 0.62 (0.77) 0.63 (0.89)   82
//
// (min-sum with zlib's level 6 and filtered strategy, libpng's default that wrote PNGs here
// before, costs 440 ms at 1600x1200 for 0.63 to 0.68; sampled is min-sum on every fourth
// pixel.) Sharp's smoother resize of the WebP photo to 1600x1000 needs 1.7 times fewer bytes at
// its own setting than rasterkit's pixels (the 1.71 above), which rules out every filter but
// Paeth and min-sum, and every compressor but zlib's Huffman-only and run-length ones and
// libdeflate's higher levels: of those the Paeth filter with zlib's run-length matches at level 1
// is the fastest that leaves 5 % for the difference between libvips' thumbnail and sharp's
// (Huffman-only leaves 1 %); over HTTP (`scripts/bench formats speed`) that answer is 0.84 of
// sharp's. Being zlib's, it streams: a band of rows at a time, no whole copy of the image, the
// work's bound asked at every band.
constexpr PngFilterChoice kColourFilter = PngFilterChoice::kPaeth;
constexpr int kDeflateLevel = 1;
constexpr int kDeflateStrategy = Z_RLE;
// Palette images and grey below 8 bits are not filtered: a filter's residues of indices or packed
// samples predict nothing (PNG's own advice, and libpng's default).
constexpr PngFilterChoice kPackedFilter = PngFilterChoice::kNone;

constexpr int kBandRows = 16;
constexpr uint8_t kSignature[8] = {0x89, 'P', 'N', 'G', '\r', '\n', 0x1a, '\n'};
// Image data chunks are cut at this many bytes; any length below 2^31 is valid.
constexpr size_t kChunkBytes = 1u << 16;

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
  uLong crc = crc32(0, head + 4, 4);
  if (size > 0) crc = crc32_z(crc, data, size);
  uint8_t tail[4];
  PutBigEndian32(static_cast<uint32_t>(crc), tail);
  RASTERKIT_RETURN_IF_FAILED(out->Append(head, sizeof head));
  if (size > 0) RASTERKIT_RETURN_IF_FAILED(out->Append(data, size));
  return out->Append(tail, sizeof tail);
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

// zlib's deflate stream into image data chunks of kChunkBytes (the last shorter), ended when
// it goes.
class Deflater {
 public:
  Deflater() = default;
  Deflater(const Deflater&) = delete;
  Deflater& operator=(const Deflater&) = delete;
  ~Deflater() {
    if (started_) deflateEnd(&z_);
  }
  // False where memory runs out.
  bool Start(int level, int strategy) {
    chunk_.reset(new (std::nothrow) uint8_t[kChunkBytes]);
    started_ = chunk_ != nullptr && deflateInit2(&z_, level, Z_DEFLATED, 15, 8, strategy) == Z_OK;
    z_.next_out = chunk_.get();
    z_.avail_out = kChunkBytes;
    return started_;
  }
  // Deflates `size` bytes, appending each chunk it fills to `out`; where `last`, ends the stream
  // and appends the rest.
  Status Put(const uint8_t* data, size_t size, bool last, ByteSink* out) {
    z_.next_in = const_cast<uint8_t*>(data);
    z_.avail_in = static_cast<uInt>(size);
    for (;;) {
      const int result = deflate(&z_, last ? Z_FINISH : Z_NO_FLUSH);
      if (result == Z_STREAM_ERROR) return Status::EncoderRefused("zlib refused the image data");
      const bool ended = result == Z_STREAM_END;
      if (z_.avail_out == 0 || (ended && z_.avail_out < kChunkBytes)) {
        RASTERKIT_RETURN_IF_FAILED(PutChunk("IDAT", chunk_.get(), kChunkBytes - z_.avail_out, out));
        z_.next_out = chunk_.get();
        z_.avail_out = kChunkBytes;
      }
      if (ended || (!last && z_.avail_in == 0 && z_.avail_out != 0)) return Status::Ok();
    }
  }

 private:
  z_stream z_ = {};
  std::unique_ptr<uint8_t[]> chunk_;
  bool started_ = false;
};

// Writes the PNG, its rows filtered and deflated a band at a time (asking the work's bound at
// every band), so that the encoder holds no copy of the image.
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
  // A band and the row above it.
  std::unique_ptr<uint8_t[]> filtered(new (std::nothrow)
                                          uint8_t[(rows.row_bytes + 1) * (kBandRows + 1)]);
  Deflater deflater;
  if (filtered == nullptr || !deflater.Start(kDeflateLevel, kDeflateStrategy)) {
    return Status::OutOfMemory("the PNG's deflate stream");
  }
  RASTERKIT_RETURN_IF_FAILED(PutHead(l, out));
  PngRows band = rows;
  for (int y = 0; y < rows.height; y += kBandRows) {
    // A band's first row is predicted from the row above it, as in the whole image: a band is
    // filtered from one row earlier and that row's filtered copy skipped.
    const int before = y > 0 ? 1 : 0;
    band.data = rows.data + rows.stride * (y - before);
    band.height = std::min(kBandRows, rows.height - y) + before;
    RASTERKIT_RETURN_IF_FAILED(FilterPngRows(band, filter, filtered.get()));
    const size_t skip = (rows.row_bytes + 1) * before;
    RASTERKIT_RETURN_IF_FAILED(deflater.Put(filtered.get() + skip, FilteredPngBytes(band) - skip,
                                            y + kBandRows >= rows.height, out));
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
