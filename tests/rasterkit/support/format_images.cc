// Encoders for the test images of the formats beyond the web's four: TIFF (libtiff), BMP (written
// here, byte by byte, RLE included) and HEIF (libheif).
#include <tiffio.h>
#if RASTERKIT_HAVE_HEIF
#include <libheif/heif.h>
#endif

#include <algorithm>
#include <cstdio>
#include <cstring>

#include "support/raster_images.h"

namespace rktest {
namespace {

// The weights 77 + 150 + 29 sum to 256, so the shift by 8 gives a weighted average; white stays
// 255.
uint8_t Grey(const Rgba& p) { return static_cast<uint8_t>((p.r * 77 + p.g * 150 + p.b * 29) >> 8); }

// Index 0 is top-left, 1 top-right, 2 bottom-left and 3 bottom-right. With w = 5, columns 2 and
// beyond count as right.
int Quadrant(int x, int y, int w, int h) { return (y >= h / 2 ? 2 : 0) + (x >= w / 2 ? 1 : 0); }

// A growable file in memory for libtiff to write and read back.
struct MemoryFile {
  // Grows on write; libtiff reads back what it has written through the same buffer.
  Bytes data;
  // Can pass the end of `data` after a seek; the next write fills the gap.
  uint64_t position = 0;
};

// Copies only what lies between the position and the end, so a read at or past the end returns 0
// bytes.
extern "C" tmsize_t MemoryRead(thandle_t h, void* buf, tmsize_t n) {
  auto* f = static_cast<MemoryFile*>(h);
  const uint64_t left = f->position < f->data.size() ? f->data.size() - f->position : 0;
  const size_t count = std::min<uint64_t>(left, static_cast<uint64_t>(n));
  std::memcpy(buf, f->data.data() + f->position, count);
  f->position += count;
  return static_cast<tmsize_t>(count);
}

// Resizes to cover the write, which zero-fills any gap left by seeking past the end.
extern "C" tmsize_t MemoryWrite(thandle_t h, void* buf, tmsize_t n) {
  auto* f = static_cast<MemoryFile*>(h);
  if (f->position + n > f->data.size()) f->data.resize(f->position + n);
  std::memcpy(f->data.data() + f->position, buf, static_cast<size_t>(n));
  f->position += n;
  return n;
}

extern "C" toff_t MemorySeek(thandle_t h, toff_t offset, int whence) {
  auto* f = static_cast<MemoryFile*>(h);
  // SEEK_CUR is relative to the position, SEEK_END to the size, and anything else (SEEK_SET) to 0.
  const uint64_t base = whence == SEEK_CUR ? f->position : whence == SEEK_END ? f->data.size() : 0;
  f->position = base + offset;
  return f->position;
}

// The bytes stay owned by the MemoryFile, so there is nothing to close.
extern "C" int MemoryClose(thandle_t) { return 0; }
extern "C" toff_t MemorySize(thandle_t h) { return static_cast<MemoryFile*>(h)->data.size(); }
// Returning 0 refuses memory mapping, so libtiff reads through MemoryRead.
extern "C" int MemoryMap(thandle_t, void**, toff_t*) { return 0; }
extern "C" void MemoryUnmap(thandle_t, void*, toff_t) {}

// Packs `samples` (one value per sample, at most 16 bits) at `bits` each, rows padded to bytes.
Bytes PackRow(const std::vector<uint16_t>& samples, int bits) {
  if (bits == 16) {
    Bytes row(samples.size() * 2);
    std::memcpy(row.data(), samples.data(), row.size());  // Native order, as libtiff expects.
    return row;
  }
  // Sample i starts i × bits bits into the row, counted from the most significant bit. At 4 bits,
  // sample 0 shifts by 4 into the high nibble and sample 1 by 0 into the low one. At 1 bit, sample
  // 3 shifts by 4.
  Bytes row((samples.size() * bits + 7) / 8, 0);
  for (size_t i = 0; i < samples.size(); ++i) {
    const size_t bit = i * bits;
    row[bit / 8] |= static_cast<uint8_t>(samples[i] << (8 - bits - bit % 8));
  }
  return row;
}

// Little-endian, as BMP headers are; values are cut to 16 bits.
void PutLe16(Bytes* b, uint32_t v) {
  b->push_back(static_cast<uint8_t>(v));
  b->push_back(static_cast<uint8_t>(v >> 8));
}

void PutLe32(Bytes* b, uint32_t v) {
  PutLe16(b, v & 0xFFFF);
  PutLe16(b, v >> 16);
}

// RLE8 or RLE4 encoding of one row of indices: runs of equal indices (RLE4: of equal pairs)
// in encoded mode, other stretches of three or more in absolute mode.
void EncodeRleRow(const std::vector<uint8_t>& row, bool four, Bytes* out) {
  const size_t n = row.size();
  size_t x = 0;
  while (x < n) {
    size_t run = 1;
    while (x + run < n && run < 255 && row[x + run] == row[x]) ++run;
    // Encoded mode writes a (count, index) pair, with RLE4 repeating the index in both nibbles.
    // Fewer than three pixels left also go this way, since absolute mode needs at least three.
    if (run >= 3 || n - x < 3) {
      out->push_back(static_cast<uint8_t>(run));
      out->push_back(four ? static_cast<uint8_t>(row[x] << 4 | row[x]) : row[x]);
      x += run;
      continue;
    }
    // Absolute mode up to the next run of three.
    size_t count = 0;
    // An absolute stretch ends at the row's end, at 255 indices, or just before three equal
    // indices that can be encoded as a run.
    while (x + count < n && count < 255 &&
           !(x + count + 2 < n && row[x + count] == row[x + count + 1] &&
             row[x + count] == row[x + count + 2])) {
      ++count;
    }
    // Absolute mode needs at least three indices. Example row 1,2,5,5,5: the stretch stops at 2
    // and is raised to 3 (1,2,5). Then 5,5 remain, fewer than three, and go as the encoded pair
    // 2,5.
    if (count < 3) count = std::min<size_t>(3, n - x);
    out->push_back(0);
    out->push_back(static_cast<uint8_t>(count));
    Bytes data;
    for (size_t i = 0; i < count; ++i) {
      if (four) {
        // RLE4 absolute data packs two indices per byte, the first in the high nibble.
        if (i % 2 == 0)
          data.push_back(static_cast<uint8_t>(row[x + i] << 4));
        else
          data.back() |= row[x + i];
      } else {
        data.push_back(row[x + i]);
      }
    }
    // Absolute data is padded to an even number of bytes.
    if (data.size() % 2 != 0) data.push_back(0);
    out->insert(out->end(), data.begin(), data.end());
    x += count;
  }
  out->insert(out->end(), {0, 0});  // End of line.
}

}  // namespace

Bytes MakeTiff(int w, int h, const TiffLayout& layout, const std::vector<uint16_t>* rgb16) {
  MemoryFile file;
  // Opened for writing over `file` through the memory callbacks above; the finished bytes are left
  // in `file.data`.
  TIFF* tiff = TIFFClientOpen("test", "w", &file, MemoryRead, MemoryWrite, MemorySeek, MemoryClose,
                              MemorySize, MemoryMap, MemoryUnmap);
  if (tiff == nullptr) return {};
  const bool grey = layout.photometric == PHOTOMETRIC_MINISBLACK;
  const bool palette = layout.photometric == PHOTOMETRIC_PALETTE;
  const bool inks = layout.photometric == PHOTOMETRIC_SEPARATED;
  // Grey and palette images have 1 colour sample, CMYK 4 and RGB 3; alpha adds one more after
  // them.
  const int colour_samples = grey || palette ? 1 : inks ? 4 : 3;
  const int samples = colour_samples + (layout.alpha ? 1 : 0);
  TIFFSetField(tiff, TIFFTAG_IMAGEWIDTH, w);
  TIFFSetField(tiff, TIFFTAG_IMAGELENGTH, h);
  TIFFSetField(tiff, TIFFTAG_BITSPERSAMPLE, layout.bits);
  TIFFSetField(tiff, TIFFTAG_SAMPLESPERPIXEL, samples);
  TIFFSetField(tiff, TIFFTAG_PHOTOMETRIC, layout.photometric);
  TIFFSetField(tiff, TIFFTAG_PLANARCONFIG, PLANARCONFIG_CONTIG);
  TIFFSetField(tiff, TIFFTAG_COMPRESSION, layout.compression);
  if (inks) TIFFSetField(tiff, TIFFTAG_INKSET, INKSET_CMYK);
  if (layout.alpha) {
    // The extra sample is marked as unassociated alpha, so colour samples are not premultiplied.
    const uint16_t extra = EXTRASAMPLE_UNASSALPHA;
    TIFFSetField(tiff, TIFFTAG_EXTRASAMPLES, 1, &extra);
  }
  // Orientation is written only when positive.
  if (layout.orientation > 0) TIFFSetField(tiff, TIFFTAG_ORIENTATION, layout.orientation);
  if (!layout.icc.empty()) {
    TIFFSetField(tiff, TIFFTAG_ICCPROFILE, static_cast<uint32_t>(layout.icc.size()),
                 layout.icc.data());
  }
  // The largest sample at `bits`: 255 at 8, 15 at 4, 1 at 1.
  const int max = (1 << layout.bits) - 1;
  if (palette) {
    // The colour map holds 2^bits 16-bit entries per channel. Only the first four are set (red,
    // green, blue, white) and the rest stay black. At 1 bit only red and green fit.
    std::vector<uint16_t> map[3];
    for (auto& m : map) m.assign(static_cast<size_t>(1) << layout.bits, 0);
    static constexpr Rgba kColours[4] = {
        {255, 0, 0, 255}, {0, 255, 0, 255}, {0, 0, 255, 255}, {255, 255, 255, 255}};
    for (int i = 0; i < 4 && i <= max; ++i) {
      map[0][i] = kColours[i].r * 257;
      map[1][i] = kColours[i].g * 257;
      map[2][i] = kColours[i].b * 257;
    }
    TIFFSetField(tiff, TIFFTAG_COLORMAP, map[0].data(), map[1].data(), map[2].data());
  }
  // The value of a pixel's sample, scaled to `bits`.
  auto sample = [&](const Rgba& p, int x, int y, int s) -> uint16_t {
    int v8 = 0;
    // The alpha sample sits at index `colour_samples`, after the colour samples.
    if (s == colour_samples) {
      v8 = p.a;
    } else if (grey) {
      v8 = Grey(p);
    } else if (palette) {
      // A palette sample is the quadrant index itself, clamped to the largest index, for example
      // to 1 at 1 bit.
      return static_cast<uint16_t>(std::min(Quadrant(x, y, w, h), max));
    } else if (inks) {
      const int rgb[3] = {p.r, p.g, p.b};
      v8 = s < 3 ? 255 - rgb[s] : 0;  // No black ink: C, M, Y are the inverted colour.
    } else if (rgb16 != nullptr) {
      const uint16_t v16 = (*rgb16)[(static_cast<size_t>(y) * w + x) * 3 + s];
      // Rescales a 16-bit picture sample to `bits` with rounding.
      return static_cast<uint16_t>((v16 * static_cast<uint32_t>(max) + 32767) / 65535);
    } else {
      v8 = s == 0 ? p.r : s == 1 ? p.g : p.b;
    }
    // Rounds an 8-bit value to `bits`: 200 at 4 bits gives (3000 + 127) / 255 = 12.
    return static_cast<uint16_t>((v8 * max + 127) / 255);
  };
  auto row_of = [&](int y, int x0, int count) {
    std::vector<uint16_t> values;
    for (int x = x0; x < x0 + count; ++x) {
      if (x >= w) {
        // Columns past the right edge are padded with zero samples so an edge tile keeps its full
        // width.
        values.insert(values.end(), samples, 0);
        continue;
      }
      const Rgba p = Pattern(x, y, w, h, layout.alpha);
      for (int s = 0; s < samples; ++s) values.push_back(sample(p, x, y, s));
    }
    return PackRow(values, layout.bits);
  };
  bool ok = true;
  if (layout.tiled) {
    const int tile_width = layout.tile_width, tile_height = layout.tile_height;
    TIFFSetField(tiff, TIFFTAG_TILEWIDTH, tile_width);
    TIFFSetField(tiff, TIFFTAG_TILELENGTH, tile_height);
    // Tiles run left to right and then down. Rows below the image repeat its last row, so every
    // tile has `tile_height` full rows.
    for (int ty = 0; ty < h && ok; ty += tile_height) {
      for (int tx = 0; tx < w && ok; tx += tile_width) {
        Bytes tile;
        for (int r = 0; r < tile_height; ++r) {
          const Bytes row = row_of(std::min(ty + r, h - 1), tx, tile_width);
          tile.insert(tile.end(), row.begin(), row.end());
        }
        // TIFFWriteTile returns -1 on error.
        ok = TIFFWriteTile(tiff, tile.data(), tx, ty, 0, 0) >= 0;
      }
    }
  } else {
    // Scanlines are written in order from the top, one call per row.
    TIFFSetField(tiff, TIFFTAG_ROWSPERSTRIP, layout.rows_per_strip);
    for (int y = 0; y < h && ok; ++y) {
      Bytes row = row_of(y, 0, w);
      ok = TIFFWriteScanline(tiff, row.data(), y, 0) >= 0;
    }
  }
  // Closes the first directory and starts a second page of a single 8-bit grey pixel of value 0,
  // which TIFFClose then writes out.
  if (ok && layout.second_page) {
    ok = TIFFWriteDirectory(tiff) != 0;
    TIFFSetField(tiff, TIFFTAG_IMAGEWIDTH, 1);
    TIFFSetField(tiff, TIFFTAG_IMAGELENGTH, 1);
    TIFFSetField(tiff, TIFFTAG_BITSPERSAMPLE, 8);
    TIFFSetField(tiff, TIFFTAG_SAMPLESPERPIXEL, 1);
    TIFFSetField(tiff, TIFFTAG_PHOTOMETRIC, PHOTOMETRIC_MINISBLACK);
    uint8_t dot = 0;
    ok = ok && TIFFWriteScanline(tiff, &dot, 0, 0) >= 0;
  }
  TIFFClose(tiff);
  // Any failed write yields empty Bytes.
  return ok ? file.data : Bytes{};
}

Bytes MakePyramidTiff(int width, int height, const std::vector<TiffPage>& pages, bool sub_ifds) {
  MemoryFile file;
  TIFF* tiff = TIFFClientOpen("test", "w", &file, MemoryRead, MemoryWrite, MemorySeek, MemoryClose,
                              MemorySize, MemoryMap, MemoryUnmap);
  if (tiff == nullptr) return {};
  // One RGB page of the pattern, in 16-row strips; `reduced` marks it as a reduced image.
  const auto write_page = [&](int w, int h, bool reduced, bool grey) {
    TIFFSetField(tiff, TIFFTAG_IMAGEWIDTH, w);
    TIFFSetField(tiff, TIFFTAG_IMAGELENGTH, h);
    TIFFSetField(tiff, TIFFTAG_BITSPERSAMPLE, 8);
    TIFFSetField(tiff, TIFFTAG_SAMPLESPERPIXEL, grey ? 1 : 3);
    TIFFSetField(tiff, TIFFTAG_PHOTOMETRIC, grey ? PHOTOMETRIC_MINISBLACK : PHOTOMETRIC_RGB);
    TIFFSetField(tiff, TIFFTAG_PLANARCONFIG, PLANARCONFIG_CONTIG);
    TIFFSetField(tiff, TIFFTAG_ROWSPERSTRIP, 16);
    if (reduced) TIFFSetField(tiff, TIFFTAG_SUBFILETYPE, FILETYPE_REDUCEDIMAGE);
    bool ok = true;
    for (int y = 0; y < h && ok; ++y) {
      Bytes row;
      for (int x = 0; x < w; ++x) {
        const Rgba p = Pattern(x, y, w, h, false);
        if (grey) {
          row.push_back(static_cast<uint8_t>(Grey(p)));
        } else {
          row.insert(row.end(), {p.r, p.g, p.b});
        }
      }
      ok = TIFFWriteScanline(tiff, row.data(), y, 0) >= 0;
    }
    return ok;
  };
  if (sub_ifds && !pages.empty()) {
    // libtiff writes the offsets of the directories that follow, up to the count given here.
    const std::vector<uint64_t> placeholders(pages.size(), 0);
    TIFFSetField(tiff, TIFFTAG_SUBIFD, static_cast<uint16_t>(pages.size()), placeholders.data());
  }
  // The full-size page comes first, then each entry of `pages` in its own directory; after a
  // failure, && skips every later write.
  bool ok = write_page(width, height, false, false) && TIFFWriteDirectory(tiff) != 0;
  for (const TiffPage& page : pages) {
    ok = ok && write_page(page.width, page.height, page.reduced, page.grey) &&
         TIFFWriteDirectory(tiff) != 0;
  }
  TIFFClose(tiff);
  return ok ? file.data : Bytes{};
}

Bytes MakeBmp(int w, int h, const BmpLayout& layout) {
  const bool palette = layout.bits <= 8;
  const bool rle = layout.compression == 1 || layout.compression == 2;
  const bool fields = layout.compression == 3;
  // Direct colour has no palette. Otherwise the count is `colours_used` when given, or else
  // 2^bits.
  const int colours = !palette                  ? 0
                      : layout.colours_used > 0 ? layout.colours_used
                                                : 1 << layout.bits;
  // The pixel data.
  Bytes pixels;
  // Rows are padded to 4 bytes: 5 pixels at 24 bits give (120 + 31) / 32 × 4 = 16 bytes.
  const size_t stride = (static_cast<size_t>(w) * layout.bits + 31) / 32 * 4;
  for (int i = 0; i < h; ++i) {
    // Unless `top_down` is set, the first stored row is image row h - 1.
    const int y = layout.top_down ? i : h - 1 - i;
    std::vector<uint8_t> indices;
    Bytes row;
    for (int x = 0; x < w; ++x) {
      const Rgba p = Pattern(x, y, w, h, layout.alpha);
      if (palette) {
        indices.push_back(
            static_cast<uint8_t>(std::min(Quadrant(x, y, w, h), (1 << layout.bits) - 1)));
      } else if (layout.bits == 16) {
        // 5-5-5 packing keeps the top five bits of each channel, red highest.
        PutLe16(&row, (p.r >> 3) << 10 | (p.g >> 3) << 5 | (p.b >> 3));
      } else if (layout.bits == 24) {
        row.insert(row.end(), {p.b, p.g, p.r});
      } else {
        // 32-bit pixels are B, G, R, then alpha, or 0 when there is no alpha.
        row.insert(row.end(), {p.b, p.g, p.r, layout.alpha ? p.a : uint8_t{0}});
      }
    }
    // RLE rows get no stride padding; each ends with 0,0 and the bitmap with 0,1.
    if (rle) {
      EncodeRleRow(indices, layout.compression == 2, &pixels);
      continue;
    }
    if (palette) {
      std::vector<uint16_t> wide(indices.begin(), indices.end());
      row = PackRow(wide, layout.bits);
    }
    row.resize(stride, 0);
    pixels.insert(pixels.end(), row.begin(), row.end());
  }
  if (rle) pixels.insert(pixels.end(), {0, 1});  // End of bitmap.

  // 12 bytes for the core header, 108 (version 4) when alpha or bit fields need masks, and 40
  // otherwise.
  const uint32_t header = layout.core_header ? 12 : layout.alpha || fields ? 108 : 40;
  const int entry = layout.core_header ? 3 : 4;
  // File header (14), info header and palette: an 8-bit image with a 40-byte header and 256
  // colours starts its pixels at 1078.
  const uint32_t offset = 14 + header + colours * entry;
  Bytes out = {'B', 'M'};
  PutLe32(&out, offset + static_cast<uint32_t>(pixels.size()));
  PutLe32(&out, 0);
  PutLe32(&out, offset);
  PutLe32(&out, header);
  if (layout.core_header) {
    PutLe16(&out, w);
    PutLe16(&out, h);
    PutLe16(&out, 1);
    PutLe16(&out, layout.bits);
  } else {
    PutLe32(&out, w);
    // A negative height marks top-down rows.
    PutLe32(&out, static_cast<uint32_t>(layout.top_down ? -h : h));
    PutLe16(&out, 1);
    PutLe16(&out, layout.bits);
    // Compression 3 (bit fields) whenever the masks are written.
    PutLe32(&out, fields || layout.alpha ? 3 : layout.compression);
    PutLe32(&out, static_cast<uint32_t>(pixels.size()));
    PutLe32(&out, 2835);
    PutLe32(&out, 2835);
    PutLe32(&out, layout.colours_used);
    PutLe32(&out, 0);
    if (header == 108) {
      const bool sixteen = layout.bits == 16;
      // The masks are 5-5-5 for 16-bit pixels, and otherwise the byte positions of 32-bit B, G, R,
      // A.
      PutLe32(&out, sixteen ? 0x7C00 : 0x00FF0000);
      PutLe32(&out, sixteen ? 0x03E0 : 0x0000FF00);
      PutLe32(&out, sixteen ? 0x001F : 0x000000FF);
      PutLe32(&out, layout.alpha ? 0xFF000000 : 0);
      PutLe32(&out, 0x73524742);       // 'sRGB'
      out.resize(out.size() + 48, 0);  // Endpoints and gamma, unused.
    }
  }
  static constexpr uint8_t kPalette[4][3] = {
      {255, 0, 0}, {0, 255, 0}, {0, 0, 255}, {255, 255, 255}};
  // Palette entries are stored blue, green, red, plus a zero byte except with the core header.
  // Entries past the fourth repeat white.
  for (int i = 0; i < colours; ++i) {
    const uint8_t* c = kPalette[std::min(i, 3)];
    out.insert(out.end(), {c[2], c[1], c[0]});
    if (entry == 4) out.push_back(0);
  }
  out.insert(out.end(), pixels.begin(), pixels.end());
  return out;
}

#if RASTERKIT_HAVE_HEIF
// x265, which libheif encodes HEVC with, keeps a few small allocations to the end of the process:
// LeakSanitizer is told so in the programs that make HEIC images.
extern "C" __attribute__((visibility("default"))) const char* __lsan_default_suppressions() {
  return "leak:libx265\n";
}

namespace {

// Encodes `picture` into `context` (with or without alpha); the new image's handle in *handle,
// which the caller releases. False when libheif fails.
bool EncodeHeifPicture(heif_context* context, heif_encoder* encoder, const HeifPicture& picture,
                       bool alpha, heif_image_handle** handle) {
  // Each pixel comes from `picture.pixel` when set and from Pattern otherwise.
  const int w = picture.width, h = picture.height;
  heif_image* image = nullptr;
  heif_image_create(w, h, heif_colorspace_RGB,
                    alpha ? heif_chroma_interleaved_RGBA : heif_chroma_interleaved_RGB, &image);
  heif_image_add_plane(image, heif_channel_interleaved, w, h, 8);
  int stride = 0;
  uint8_t* plane = heif_image_get_plane(image, heif_channel_interleaved, &stride);
  const int channels = alpha ? 4 : 3;
  for (int y = 0; y < h; ++y) {
    for (int x = 0; x < w; ++x) {
      const Rgba p =
          picture.pixel != nullptr ? picture.pixel(x, y, w, h) : Pattern(x, y, w, h, alpha);
      // libhe's row stride can exceed w × channels, so rows are addressed by `stride`.
      uint8_t* d = plane + static_cast<size_t>(y) * stride + static_cast<size_t>(x) * channels;
      d[0] = p.r;
      d[1] = p.g;
      d[2] = p.b;
      if (alpha) d[3] = p.a;
    }
  }
  if (!picture.icc.empty()) {
    heif_image_set_raw_color_profile(image, "prof", picture.icc.data(), picture.icc.size());
  }
  heif_encoding_options* options = heif_encoding_options_alloc();
  // Orientation 1 is used when none is given.
  options->image_orientation =
      static_cast<heif_orientation>(picture.orientation > 0 ? picture.orientation : 1);
  const bool encoded =
      heif_context_encode_image(context, image, encoder, options, handle).code == heif_error_Ok;
  heif_encoding_options_free(options);
  heif_image_release(image);
  return encoded;
}

}  // namespace

// Encodes the primary image and then each thumbnail, attaching each thumbnail to the primary. The
// context is written out only if every step succeeded, so any failure, including a missing
// encoder, gives empty Bytes.
Bytes MakeHeifWithThumbnails(const HeifPicture& primary, const std::vector<HeifPicture>& thumbnails,
                             bool avif, bool alpha) {
  heif_context* context = heif_context_alloc();
  heif_encoder* encoder = nullptr;
  Bytes out;
  if (heif_context_get_encoder_for_format(
          context, avif ? heif_compression_AV1 : heif_compression_HEVC, &encoder)
          .code != heif_error_Ok) {
    heif_context_free(context);
    return out;
  }
  // The same encoder, at lossy quality 90, serves the primary and all thumbnails.
  heif_encoder_set_lossy_quality(encoder, 90);
  heif_image_handle* handle = nullptr;
  bool encoded = EncodeHeifPicture(context, encoder, primary, alpha, &handle);
  for (const HeifPicture& thumbnail : thumbnails) {
    heif_image_handle* item = nullptr;
    // libheif's heif_context_assign_thumbnail hands its two images on the other way round from
    // its declaration (so from 1.15 to this day): the thumbnail goes first.
    encoded = encoded && EncodeHeifPicture(context, encoder, thumbnail, alpha, &item) &&
              heif_context_assign_thumbnail(context, item, handle).code == heif_error_Ok;
    // The thumbnail's handle is released once assigned.
    if (item != nullptr) heif_image_handle_release(item);
  }
  if (handle != nullptr) heif_image_handle_release(handle);
  heif_encoder_release(encoder);
  // Writer version 1, whose callback appends each piece to the Bytes passed as user data.
  heif_writer writer = {1, [](heif_context*, const void* data, size_t size, void* user) {
                          auto* bytes = static_cast<Bytes*>(user);
                          const auto* p = static_cast<const uint8_t*>(data);
                          bytes->insert(bytes->end(), p, p + size);
                          return heif_error{heif_error_Ok, heif_suberror_Unspecified, ""};
                        }};
  if (encoded) heif_context_write(context, &writer, &out);
  heif_context_free(context);
  return out;
}

// Only the primary image, with Pattern pixels and no thumbnails.
Bytes MakeHeif(int w, int h, bool avif, bool alpha, int orientation, const Bytes& icc) {
  return MakeHeifWithThumbnails(HeifPicture{w, h, nullptr, orientation, icc}, {}, avif, alpha);
}
#endif

}  // namespace rktest
