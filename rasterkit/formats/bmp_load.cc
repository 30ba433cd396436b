// The BMP loader: 1, 4, 8, 16, 24 and 32 bits, RLE4 and RLE8, bit fields, top-down and bottom-up,
// the core (OS/2 1.x) and the info headers up to version 5, with its embedded ICC profile.
#include "formats/bmp_load.h"

#include <algorithm>
#include <array>
#include <cstring>

namespace rasterkit {
namespace {

// The file header's fixed size: the 'BM' signature first, and the pixel data's offset as a
// little-endian 32-bit value at byte 10.
constexpr size_t kFileHeaderBytes = 14;
// Sizes of the DIB header's first field that ReadLayout and RecogniseBmp accept: 12 exactly, or
// anything from 40 to 124.
constexpr uint32_t kCoreHeaderBytes = 12;
constexpr uint32_t kInfoHeaderBytes = 40;
constexpr uint32_t kV5HeaderBytes = 124;
constexpr uint32_t kEmbeddedProfile = 0x4D424544;  // 'MBED'
// Rows converted and handed to the sink at a time, so the output buffers hold at most 64 rows.
constexpr int kBandRows = 64;

// Values of the header's compression field that ReadLayout accepts; any other value read from the
// file fails its validity check.
enum class Compression : uint32_t {
  kRgb = 0,
  kRle8 = 1,
  kRle4 = 2,
  kBitFields = 3,
  kAlphaFields = 6
};

// Little-endian reads: for bytes 0x34 0x12, U16 gives 0x1234.
uint16_t U16(const uint8_t* p) { return static_cast<uint16_t>(p[0] | p[1] << 8); }
uint32_t U32(const uint8_t* p) {
  return static_cast<uint32_t>(p[0]) | static_cast<uint32_t>(p[1]) << 8 |
         static_cast<uint32_t>(p[2]) << 16 | static_cast<uint32_t>(p[3]) << 24;
}

// One colour channel held in a bit mask of a 16- or 32-bit pixel.
struct Field {
  uint32_t mask = 0;
  int shift = 0;
  uint32_t max = 0;  // The largest value of the field; 0 when the channel is absent.
  // Finds the field's lowest set bit. For mask 0x7C00 the shift is 10 and max is 31.
  static Field From(uint32_t mask) {
    Field f;
    f.mask = mask;
    if (mask == 0) return f;
    while (((mask >> f.shift) & 1) == 0) ++f.shift;
    f.max = mask >> f.shift;
    return f;
  }
  uint8_t Of(uint32_t pixel, uint8_t absent) const {
    if (max == 0) return absent;
    const uint64_t value = (pixel & mask) >> shift;
    // Scales the field to 0..255, rounding to nearest. With max 31, a value of 31 gives (7905 +
    // 15) / 31 = 255, and a value of 16 gives 4095 / 31 = 132.
    return static_cast<uint8_t>((value * 255 + max / 2) / max);
  }
};

// What the headers say: the pixel layout and where the pixels lie.
struct BmpLayout {
  int width = 0, height = 0;
  bool top_down = false;
  int bits = 0;
  Compression compression = Compression::kRgb;
  uint64_t pixel_offset = 0;
  std::array<uint8_t, 256 * 3> palette{};  // RGB.
  int palette_size = 0;
  Field red, green, blue, alpha;
  uint64_t profile_offset = 0, profile_size = 0;
  // Each stored row is padded to a multiple of 4 bytes. Width 3 at 24 bits gives (72 + 31) / 32 *
  // 4 = 12 bytes, and width 10 at 1 bit gives 4 bytes.
  size_t stride() const { return (static_cast<size_t>(width) * bits + 31) / 32 * 4; }
};

bool ReadLayout(Source& source, BmpLayout* layout) {
  // Zeroed so a short file's unread bytes read as 0. Its size is the file header plus the largest
  // info header accepted.
  uint8_t head[kFileHeaderBytes + kV5HeaderBytes] = {};
  const size_t got = source.Read(0, head, sizeof head);
  if (got < kFileHeaderBytes + 4 || head[0] != 'B' || head[1] != 'M') return false;
  const uint8_t* dib = head + kFileHeaderBytes;
  const uint32_t dib_size = U32(dib);
  layout->pixel_offset = U32(head + 10);
  int64_t width = 0, height = 0;
  // Info headers store palette entries as B, G, R plus one padding byte. The core header stores
  // only three bytes per entry.
  int palette_entry = 4;
  uint32_t colours_used = 0;
  if (dib_size == kCoreHeaderBytes) {
    if (got < kFileHeaderBytes + kCoreHeaderBytes) return false;
    width = U16(dib + 4);
    height = U16(dib + 6);
    layout->bits = U16(dib + 10);
    palette_entry = 3;
  } else if (dib_size >= kInfoHeaderBytes && dib_size <= kV5HeaderBytes) {
    if (got < kFileHeaderBytes + dib_size) return false;
    // Info headers store signed sides; a negative height marks a top-down file.
    width = static_cast<int32_t>(U32(dib + 4));
    height = static_cast<int32_t>(U32(dib + 8));
    layout->bits = U16(dib + 14);
    layout->compression = static_cast<Compression>(U32(dib + 16));
    colours_used = U32(dib + 32);
  } else {
    return false;
  }
  if (height < 0) {
    layout->top_down = true;
    height = -height;
  }
  // Rejects zero sides and sides that do not fit an int, after a negative height has been flipped.
  if (width <= 0 || height <= 0 || width > 0x7fffffff || height > 0x7fffffff) return false;
  layout->width = static_cast<int>(width);
  layout->height = static_cast<int>(height);

  const Compression c = layout->compression;
  const int b = layout->bits;
  const bool valid =
      (c == Compression::kRgb && (b == 1 || b == 4 || b == 8 || b == 16 || b == 24 || b == 32)) ||
      (c == Compression::kRle8 && b == 8) || (c == Compression::kRle4 && b == 4) ||
      ((c == Compression::kBitFields || c == Compression::kAlphaFields) && (b == 16 || b == 32));
  // RLE is always stored bottom-up.
  if (!valid || (layout->top_down && (c == Compression::kRle8 || c == Compression::kRle4))) {
    return false;
  }

  // Bit fields: in the header from version 2 on, else right after the info header.
  uint64_t palette_at = kFileHeaderBytes + dib_size;
  if (c == Compression::kBitFields || c == Compression::kAlphaFields) {
    const int masks = c == Compression::kAlphaFields ? 4 : 3;
    uint8_t stored[16] = {};
    if (dib_size >= kInfoHeaderBytes + 4 * masks) {
      std::memcpy(stored, dib + kInfoHeaderBytes, 4 * masks);
    } else {
      // Masks stored after a 40-byte header move the palette's start past them.
      if (source.Read(palette_at, stored, 4 * masks) != 4u * masks) return false;
      palette_at += 4 * masks;
    }
    layout->red = Field::From(U32(stored));
    layout->green = Field::From(U32(stored + 4));
    layout->blue = Field::From(U32(stored + 8));
    if (masks == 4) layout->alpha = Field::From(U32(stored + 12));
    // A header long enough to hold a fourth mask supplies alpha even when the compression value
    // names only three fields.
    if (dib_size >= kInfoHeaderBytes + 16 && c == Compression::kBitFields) {
      layout->alpha = Field::From(U32(dib + kInfoHeaderBytes + 12));
    }
  } else if (b == 16) {
    layout->red = Field::From(0x7C00);
    layout->green = Field::From(0x03E0);
    layout->blue = Field::From(0x001F);
  } else if (b == 32) {
    layout->red = Field::From(0x00FF0000);
    layout->green = Field::From(0x0000FF00);
    layout->blue = Field::From(0x000000FF);
  }

  if (b <= 8) {
    const uint32_t full = 1u << b;
    // A colours-used count of 0, or one above 2^bits, means the full palette. An 8-bit file that
    // declares 16 colours reads 16 entries.
    const uint32_t count = colours_used == 0 || colours_used > full ? full : colours_used;
    uint8_t entries[256 * 4];
    const size_t bytes = static_cast<size_t>(count) * palette_entry;
    if (source.Read(palette_at, entries, bytes) != bytes) return false;
    for (uint32_t i = 0; i < count; ++i) {
      const uint8_t* e = entries + static_cast<size_t>(i) * palette_entry;
      // Stored entries are in B, G, R order; the palette keeps them as RGB.
      layout->palette[i * 3] = e[2];
      layout->palette[i * 3 + 1] = e[1];
      layout->palette[i * 3 + 2] = e[0];
    }
    layout->palette_size = static_cast<int>(count);
  }

  // The version 5 header's colour-space field, at offset 56, selects an embedded profile.
  if (dib_size == kV5HeaderBytes && U32(dib + 56) == kEmbeddedProfile) {
    // Counted from the start of the info header.
    layout->profile_offset = kFileHeaderBytes + static_cast<uint64_t>(U32(dib + 112));
    layout->profile_size = U32(dib + 116);
  }
  return true;
}

bool IsPalette(const BmpLayout& layout) { return layout.bits <= 8; }

// Sniffs with the same signature and header-size checks as ReadLayout, using only the first bytes.
bool RecogniseBmp(const uint8_t* head, size_t size) {
  if (size < kFileHeaderBytes + 4 || head[0] != 'B' || head[1] != 'M') return false;
  const uint32_t dib = U32(head + kFileHeaderBytes);
  return dib == kCoreHeaderBytes || (dib >= kInfoHeaderBytes && dib <= kV5HeaderBytes);
}

Status ReadBmpHeader(Source& source, const Limits& limits, ImageInfo* info) {
  BmpLayout layout;
  if (!ReadLayout(source, &layout)) return Status::Corrupt("the BMP header");
  if (!limits.AllowsSize(layout.width, layout.height)) return TooLarge();
  const uint64_t size = source.Size();
  // Requires the pixel data to start inside the file.
  if (layout.pixel_offset >= size) return Status::Corrupt("the BMP's pixels lie past its end");
  // Uncompressed pixels must all be there; RLE data is checked as it is decoded.
  if (layout.compression != Compression::kRle8 && layout.compression != Compression::kRle4 &&
      layout.stride() * static_cast<uint64_t>(layout.height) > size - layout.pixel_offset) {
    return Status::Corrupt("the BMP is shorter than its pixels");
  }
  info->width = layout.width;
  info->height = layout.height;
  info->orientation = 1;
  info->grey = false;
  // Only bit-field files can report alpha: alpha.max is set only on the mask paths.
  info->has_alpha = layout.alpha.max != 0;
  info->bits = IsPalette(layout) ? (layout.bits == 8   ? 8
                                    : layout.bits == 4 ? 4
                                                       : 1)
               : info->has_alpha ? 32
                                 : 24;
  // The profile is copied only when it lies wholly inside the file. A short read leaves the
  // profile empty and does not fail the header.
  if (layout.profile_size > 0 && layout.profile_offset < size &&
      layout.profile_size <= size - layout.profile_offset) {
    info->icc_profile.resize(layout.profile_size);
    if (source.Read(layout.profile_offset, info->icc_profile.data(), layout.profile_size) !=
        layout.profile_size) {
      info->icc_profile.clear();
    }
  }
  return Status::Ok();
}

// Writes `count` palette indices (of a row) as RGB; false on an index outside the palette.
bool IndicesToRgb(const BmpLayout& layout, const uint8_t* indices, int count, uint8_t* out) {
  for (int x = 0; x < count; ++x, out += 3) {
    const int i = indices[x];
    // Catches files whose palette is shorter than their indices reach, for example index 5 in a
    // file that declares 2 colours.
    if (i >= layout.palette_size) return false;
    std::memcpy(out, &layout.palette[i * 3], 3);
  }
  return true;
}

// Converts one stored row of an uncompressed image to RGB or RGBA; `scratch` holds a row of
// indices.
bool RowToPixels(const BmpLayout& layout, const uint8_t* in, uint8_t* scratch, uint8_t* out,
                 int channels) {
  const int w = layout.width;
  switch (layout.bits) {
    case 1:
    case 4:
    case 8: {
      // Unpacks indices most significant first. At 4 bits, pixel 0 is the high nibble (shift 4);
      // at 1 bit, pixel 0 is bit 7.
      const int per_byte = 8 / layout.bits;
      const int mask = (1 << layout.bits) - 1;
      for (int x = 0; x < w; ++x) {
        const int shift = (per_byte - 1 - x % per_byte) * layout.bits;
        scratch[x] = static_cast<uint8_t>((in[x / per_byte] >> shift) & mask);
      }
      return IndicesToRgb(layout, scratch, w, out);
    }
    case 24:
      for (int x = 0; x < w; ++x, in += 3, out += 3) {
        out[0] = in[2];
        out[1] = in[1];
        out[2] = in[0];
      }
      return true;
    // 16- and 32-bit pixels go through the masks. A missing colour field reads 0, and a missing
    // alpha field reads opaque.
    default: {
      const int bytes = layout.bits / 8;
      for (int x = 0; x < w; ++x, in += bytes, out += channels) {
        const uint32_t pixel = bytes == 2 ? U16(in) : U32(in);
        out[0] = layout.red.Of(pixel, 0);
        out[1] = layout.green.Of(pixel, 0);
        out[2] = layout.blue.Of(pixel, 0);
        if (channels == 4) out[3] = layout.alpha.Of(pixel, 255);
      }
      return true;
    }
  }
}

// Why the pixels could not be had: the file's pixel data, or a buffer for them.
Status BadPixels() { return Status::Corrupt("the BMP's pixels"); }

Status DecodeUncompressed(Source& source, const BmpLayout& layout, int channels,
                          DecodeBuffers* buffers, PixelSink* sink) {
  const size_t stride = layout.stride();
  const size_t out_stride = static_cast<size_t>(layout.width) * channels;
  // Both buffers are sized once for a full band and reused for every band, including a shorter
  // last one.
  const int band = std::min(kBandRows, layout.height);
  uint8_t* stored = buffers->work.Reserve(stride * band + static_cast<size_t>(layout.width));
  uint8_t* pixels = buffers->image.Reserve(out_stride * band);
  if (stored == nullptr || pixels == nullptr) return BadPixels();
  // The row of indices that RowToPixels uses sits just past the stored band in the same work
  // buffer.
  uint8_t* indices = stored + stride * band;
  for (int y = 0; y < layout.height; y += band) {
    const int rows = std::min(band, layout.height - y);
    // Bottom-up files keep the band's rows, last first, just as contiguously.
    const int first_stored = layout.top_down ? y : layout.height - y - rows;
    const size_t bytes = stride * rows;
    if (source.Read(layout.pixel_offset + stride * first_stored, stored, bytes) != bytes) {
      return BadPixels();
    }
    for (int r = 0; r < rows; ++r) {
      // Flips the band's row order for bottom-up files so rows reach the sink top first.
      const int at = layout.top_down ? r : rows - 1 - r;
      if (!RowToPixels(layout, stored + stride * at, indices, pixels + out_stride * r, channels)) {
        return BadPixels();
      }
    }
    RASTERKIT_RETURN_IF_FAILED(sink->Rows(pixels, out_stride, rows));
  }
  return Status::Ok();
}

// Expands RLE8 or RLE4 data into `indices` (width x height, stored bottom-up, so row 0 is the
// bottom one). Pixels that deltas and early line ends skip keep index 0. False on a run past its
// row or past the image, or on data that ends before the end-of-bitmap code.
bool ExpandRle(const uint8_t* data, size_t size, const BmpLayout& layout, uint8_t* indices) {
  const bool four = layout.compression == Compression::kRle4;
  const int w = layout.width, h = layout.height;
  // Pixels skipped by deltas or early line ends stay at index 0, which the palette must then
  // contain.
  std::memset(indices, 0, static_cast<size_t>(w) * h);
  int x = 0, y = 0;
  size_t at = 0;
  auto put = [&](int index) {
    // Bounds every write, so a run that overflows its row fails instead of wrapping onto the next
    // row.
    if (x >= w || y >= h) return false;
    indices[static_cast<size_t>(y) * w + x++] = static_cast<uint8_t>(index);
    return true;
  };
  // Codes come in byte pairs; a trailing odd byte is left unread and falls through to the
  // truncation failure.
  while (at + 1 < size) {
    const int count = data[at], value = data[at + 1];
    at += 2;
    if (count > 0) {
      for (int i = 0; i < count; ++i) {
        // RLE4 runs alternate the value byte's high and low nibbles.
        const int index = four ? (i % 2 == 0 ? value >> 4 : value & 15) : value;
        if (!put(index)) return false;
      }
      continue;
    }
    if (value == 0) {  // End of line.
      x = 0;
      ++y;
    } else if (value == 1) {  // End of bitmap.
      return true;
    } else if (value == 2) {  // Delta.
      if (at + 1 >= size) return false;
      x += data[at];
      y += data[at + 1];
      at += 2;
      // A delta may land exactly on the right or bottom edge; the next pixel written there then
      // fails in put.
      if (x > w || y > h) return false;
    } else {  // Absolute run of `value` pixels, padded to a 16-bit boundary.
      const size_t bytes = four ? (value + 1) / 2 : value;
      if (bytes > size - at) return false;
      for (int i = 0; i < value; ++i) {
        const int index =
            four ? (i % 2 == 0 ? data[at + i / 2] >> 4 : data[at + i / 2] & 15) : data[at + i];
        if (!put(index)) return false;
      }
      // Skips the run's bytes rounded up to even. An RLE8 run of 3 advances 4 bytes, and an RLE4
      // run of 5 (3 bytes) also advances 4.
      at += (bytes + 1) & ~static_cast<size_t>(1);
    }
  }
  // Data that ends without its end-of-bitmap code is truncated.
  return false;
}

Status DecodeRle(Source& source, const BmpLayout& layout, DecodeBuffers* buffers, PixelSink* sink) {
  // Takes all bytes from the pixel offset to the end of the file as RLE data.
  const uint64_t size = source.Size() - layout.pixel_offset;
  const size_t pixels = static_cast<size_t>(layout.width) * layout.height;
  // One work buffer holds the whole compressed data followed by the whole width × height index
  // plane. Expansion needs the full plane because deltas can move anywhere in the image.
  uint8_t* all = buffers->work.Reserve(size + pixels);
  const size_t out_stride = static_cast<size_t>(layout.width) * 3;
  const int band = std::min(kBandRows, layout.height);
  uint8_t* rgb = buffers->image.Reserve(out_stride * band);
  if (all == nullptr || rgb == nullptr) return BadPixels();
  uint8_t* data = all;
  uint8_t* indices = all + size;
  if (source.Read(layout.pixel_offset, data, size) != size ||
      !ExpandRle(data, size, layout, indices)) {
    return BadPixels();
  }
  for (int y = 0; y < layout.height; y += band) {
    const int rows = std::min(band, layout.height - y);
    for (int r = 0; r < rows; ++r) {
      // Index rows are bottom-up, so output row y + r comes from plane row height−1−y−r.
      const uint8_t* row = indices + static_cast<size_t>(layout.height - 1 - y - r) * layout.width;
      if (!IndicesToRgb(layout, row, layout.width, rgb + out_stride * r)) return BadPixels();
    }
    RASTERKIT_RETURN_IF_FAILED(sink->Rows(rgb, out_stride, rows));
  }
  return Status::Ok();
}

Status DecodeBmp(Source& source, const ImageInfo& info, const DecodeTarget& target,
                 DecodeBuffers* buffers, PixelSink* sink) {
  BmpLayout layout;
  // Re-reads the header and requires it to agree with `info`, so a source that differs from the
  // one the header was read from is refused as corrupt.
  if (!ReadLayout(source, &layout) || layout.width != info.width || layout.height != info.height) {
    return Status::Corrupt("the BMP header");
  }
  if (!target.limits.AllowsSize(layout.width, layout.height)) return TooLarge();
  // Alpha comes only from bit fields, so palette, RLE and 24-bit files always decode to 3
  // channels.
  const int channels = info.has_alpha ? 4 : 3;
  const bool rle =
      layout.compression == Compression::kRle8 || layout.compression == Compression::kRle4;
  // A band of rows as stored (with a row of indices) or, for RLE, the data and every row's
  // indices; and a band of rows as delivered.
  const uint64_t band = std::min(kBandRows, layout.height);
  MemoryNeed need;
  if (rle) {
    // The RLE data's length is clamped at zero when the pixel offset lies past the end, so the
    // subtraction cannot wrap.
    need.Buffer({source.Size() - std::min(source.Size(), layout.pixel_offset)})
        .Buffer({static_cast<uint64_t>(layout.width), static_cast<uint64_t>(layout.height)});
  } else {
    need.Buffer({layout.stride(), band}).Buffer({static_cast<uint64_t>(layout.width)});
  }
  need.Buffer({static_cast<uint64_t>(layout.width), band, static_cast<uint64_t>(channels)});
  // Memory is admitted before the sink's Begin, so a refusal leaves the sink untouched.
  RASTERKIT_RETURN_IF_FAILED(target.limits.AdmitMemory(need, "the BMP's rows"));
  RASTERKIT_RETURN_IF_FAILED(sink->Begin(layout.width, layout.height, channels));
  return rle ? DecodeRle(source, layout, buffers, sink)
             : DecodeUncompressed(source, layout, channels, buffers, sink);
}

}  // namespace

// The default shrink (none) and the null plane decoder apply: BMPs always decode at their stored
// size, as colour pixels.
const Codec kBmpCodec = {"BMP", RecogniseBmp, ReadBmpHeader, DecodeBmp};

}  // namespace rasterkit
