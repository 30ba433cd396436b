// Encoders for the test images: libjpeg, libpng, giflib and libwebp, each used plainly.
#include "support/raster_images.h"

#include <gif_lib.h>
#include <jpeglib.h>
#include <png.h>
#include <webp/encode.h>
#include <webp/mux.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <iterator>

namespace rktest {
namespace {

// Integer luma with weights 77, 150 and 29, which sum to 256, so the shift by 8 divides by 256 and
// white maps to 255*256>>8 = 255, while pure red gives 77*255>>8 = 76.
uint8_t Luma(const Rgba& p) { return static_cast<uint8_t>((p.r * 77 + p.g * 150 + p.b * 29) >> 8); }

// The pattern laid out row by row, so pixel (x, y) is at index y*w + x, which is how MakePng reads
// it back.
std::vector<Rgba> PatternPixels(int w, int h, bool alpha) {
  std::vector<Rgba> pixels;
  pixels.reserve(static_cast<size_t>(w) * h);
  for (int y = 0; y < h; ++y) {
    for (int x = 0; x < w; ++x) pixels.push_back(Pattern(x, y, w, h, alpha));
  }
  return pixels;
}

// The four pattern colours as palette entries: red, green, blue, white.
int QuadrantIndex(int x, int y, int w, int h) {
  // Index 0 top left, 1 top right, 2 bottom left, 3 bottom right; with w = 5 the right half starts
  // at x = 2, so an odd middle column counts as right.
  return (y >= h / 2 ? 2 : 0) + (x >= w / 2 ? 1 : 0);
}

// libpng write callback: the io pointer is the Bytes that MakePng registered, and each block
// libpng emits is appended to it.
void PngAppend(png_structp png, png_bytep data, size_t n) {
  auto* out = static_cast<Bytes*>(png_get_io_ptr(png));
  out->insert(out->end(), data, data + n);
}

// giflib output callback: returning n tells giflib every byte was taken.
int GifAppend(GifFileType* gif, const GifByteType* data, int n) {
  auto* out = static_cast<Bytes*>(gif->UserData);
  out->insert(out->end(), data, data + n);
  return n;
}

}  // namespace

Rgba Pattern(int x, int y, int w, int h, bool alpha) {
  static constexpr Rgba kColours[4] = {
      {255, 0, 0, 255}, {0, 255, 0, 255}, {0, 0, 255, 255}, {255, 255, 255, 255}};
  // kColours follows QuadrantIndex's numbering, so index 3 is white.
  Rgba p = kColours[QuadrantIndex(x, y, w, h)];
  // Only alpha is cleared, so a transparent pixel keeps its quadrant's colour.
  if (alpha && x >= w / 2) p.a = 0;
  return p;
}

Bytes ExifBlock(int orientation) {
  Bytes b = {'E',
             'x',
             'i',
             'f',
             0,
             0,
             'I',
             'I',
             42,
             0,
             8,
             0,
             0,
             0,  // header, IFD at 8
             1,
             0,  // one entry
             0x12,
             0x01,
             3,
             0,
             1,
             0,
             0,
             0,  // orientation, SHORT, 1
             static_cast<uint8_t>(orientation),
             0,
             0,
             0,  // value
             0,
             0,
             0,
             0};  // no next IFD
  // 32 bytes in all: the 6-byte "Exif\0\0" prefix, then a 26-byte TIFF block; only the low byte of
  // orientation is stored, in the first of the value's bytes.
  return b;
}

Rgba ColourStripes(int x, int y, int, int) {
  // 128 + 100*sin gives 28..228, truncated toward zero; one period spans 40 pixels in red and 56
  // along the diagonals in blue.
  const auto wave = [](double phase) {
    return static_cast<int>(128 + 100 * std::sin(phase * 2 * 3.14159265358979));
  };
  // Bit 2 of x^y flips every 4 pixels in x and in y, giving a 4 x 4 checkerboard of ±24 on the
  // blue.
  const int check = ((x ^ y) & 4) != 0 ? 24 : -24;
  return Rgba{static_cast<uint8_t>(wave(x / 40.0)), 128,
              static_cast<uint8_t>(std::clamp(wave((x + y) / 56.0) + check, 0, 255)), 255};
}

namespace {

// kSimple is libjpeg's own progression; kRefinedEarly is the fixed script below.
enum class Progression { kNone, kSimple, kRefinedEarly };

// `samples` row by row: grey, RGB, or for kCmyk inverted inks.
Bytes EncodeJpeg(int w, int h, const std::vector<uint8_t>& samples, JpegLayout layout,
                 Progression progression, int quality, int orientation, const Bytes& icc,
                 const std::vector<jpeg_scan_info>& script = {}) {
  jpeg_compress_struct cinfo;
  jpeg_error_mgr err;
  cinfo.err = jpeg_std_error(&err);
  jpeg_create_compress(&cinfo);
  unsigned char* buffer = nullptr;
  unsigned long size = 0;
  jpeg_mem_dest(&cinfo, &buffer, &size);
  cinfo.image_width = w;
  cinfo.image_height = h;
  const bool grey = layout == JpegLayout::kGrey;
  const bool cmyk = layout == JpegLayout::kCmyk;
  // in_color_space and input_components must be set before jpeg_set_defaults, whose defaults
  // depend on them.
  cinfo.input_components = grey ? 1 : cmyk ? 4 : 3;
  cinfo.in_color_space = grey ? JCS_GRAYSCALE : cmyk ? JCS_CMYK : JCS_RGB;
  jpeg_set_defaults(&cinfo);
  // Must follow jpeg_set_defaults, which would otherwise reset the colour space.
  if (cmyk) jpeg_set_colorspace(&cinfo, JCS_YCCK);  // Writes the Adobe marker.
  // Luma set to 1 x 1 matches the chroma, so nothing is subsampled (4:4:4).
  if (layout == JpegLayout::k444) {
    cinfo.comp_info[0].h_samp_factor = 1;
    cinfo.comp_info[0].v_samp_factor = 1;
  }
  // force_baseline TRUE keeps the quantisation tables to 8-bit values.
  jpeg_set_quality(&cinfo, quality, TRUE);
  if (progression == Progression::kSimple) jpeg_simple_progression(&cinfo);
  // Components 0, 1, 2 are Y, Cb, Cr: {count, {components}, Ss, Se, Ah, Al}.
  static const jpeg_scan_info kRefinedEarly[] = {
      {3, {0, 1, 2}, 0, 0, 0, 1}, {1, {1}, 1, 63, 0, 1}, {1, {1}, 1, 63, 1, 0},
      {1, {0}, 1, 63, 0, 1},      {1, {2}, 1, 63, 0, 0}, {3, {0, 1, 2}, 0, 0, 1, 0},
      {1, {0}, 1, 63, 1, 0}};
  // kRefinedEarly is static, so the scan_info pointer stays valid through jpeg_finish_compress.
  if (progression == Progression::kRefinedEarly) {
    cinfo.scan_info = kRefinedEarly;
    cinfo.num_scans = sizeof kRefinedEarly / sizeof kRefinedEarly[0];
  }
  // A non-empty script replaces whichever progression was chosen above; it must outlive this call,
  // which it does as a reference parameter.
  if (!script.empty()) {
    cinfo.scan_info = script.data();
    cinfo.num_scans = static_cast<int>(script.size());
  }
  jpeg_start_compress(&cinfo, TRUE);
  // Markers must be written after jpeg_start_compress and before the first scanline; EXIF goes in
  // APP1 with its "Exif\0\0" prefix kept.
  if (orientation > 0) {
    Bytes exif = ExifBlock(orientation);
    jpeg_write_marker(&cinfo, JPEG_APP0 + 1, exif.data(), exif.size());
  }
  if (!icc.empty()) jpeg_write_icc_profile(&cinfo, icc.data(), icc.size());
  // For example, 640 RGB pixels make 1920 samples a row, so row y starts at 1920*y; samples must
  // hold h full rows.
  const size_t row_samples = static_cast<size_t>(w) * cinfo.input_components;
  for (int y = 0; y < h; ++y) {
    // libjpeg's row type is non-const, but the encoder only reads it.
    JSAMPROW row = const_cast<uint8_t*>(&samples[row_samples * y]);
    jpeg_write_scanlines(&cinfo, &row, 1);
  }
  jpeg_finish_compress(&cinfo);
  jpeg_destroy_compress(&cinfo);
  // jpeg_mem_dest allocated the buffer with malloc; it is copied out, then freed.
  Bytes out(buffer, buffer + size);
  std::free(buffer);
  return out;
}

// The samples of the pattern, or of `pixel`, in `layout`.
std::vector<uint8_t> JpegSamples(int w, int h, JpegLayout layout, PixelFn pixel) {
  std::vector<uint8_t> samples;
  for (int y = 0; y < h; ++y) {
    for (int x = 0; x < w; ++x) {
      // With no pixel function, the opaque pattern is used.
      Rgba p = pixel != nullptr ? pixel(x, y, w, h) : Pattern(x, y, w, h, false);
      if (layout == JpegLayout::kGrey) {
        samples.push_back(Luma(p));
      } else {
        // Adobe's CMYK is stored inverted: the inverted inks of an RGB colour are R, G, B, 255.
        samples.insert(samples.end(), {p.r, p.g, p.b});
        if (layout == JpegLayout::kCmyk) samples.push_back(255);
      }
    }
  }
  return samples;
}

// kColour and both progressive kinds are all 4:2:0.
JpegLayout LayoutOf(JpegKind kind) {
  return kind == JpegKind::kGrey        ? JpegLayout::kGrey
         : kind == JpegKind::kAdobeCmyk ? JpegLayout::kCmyk
                                        : JpegLayout::k420;
}

}  // namespace

Bytes EncodeJpegSamples(int w, int h, const std::vector<uint8_t>& samples, JpegKind kind,
                        int quality, int orientation, const Bytes& icc) {
  const Progression progression = kind == JpegKind::kProgressive ? Progression::kSimple
                                  : kind == JpegKind::kProgressiveRefinedEarly
                                      ? Progression::kRefinedEarly
                                      : Progression::kNone;
  return EncodeJpeg(w, h, samples, LayoutOf(kind), progression, quality, orientation, icc);
}

Bytes MakeJpeg(int w, int h, JpegKind kind, int orientation, int quality, PixelFn pixel) {
  return EncodeJpegSamples(w, h, JpegSamples(w, h, LayoutOf(kind), pixel), kind, quality,
                           orientation, {});
}

Bytes MakeLayoutJpeg(int w, int h, JpegLayout layout, bool progressive, int quality,
                     PixelFn pixel) {
  return EncodeJpeg(w, h, JpegSamples(w, h, layout, pixel), layout,
                    progressive ? Progression::kSimple : Progression::kNone, quality, 0, {});
}

Bytes MakeScannedJpeg(int width, int height, Rgba colour,
                      const std::vector<jpeg_scan_info>& script) {
  std::vector<uint8_t> samples;
  // Three samples a pixel: the layout is always k420, which takes RGB input.
  samples.reserve(static_cast<size_t>(width) * height * 3);
  for (int i = 0; i < width * height; ++i)
    samples.insert(samples.end(), {colour.r, colour.g, colour.b});
  return EncodeJpeg(width, height, samples, JpegLayout::k420, Progression::kNone, 75, 0, {},
                    script);
}

Bytes MakePng(int w, int h, int color_type, int bit_depth, bool trns, bool interlace,
              int orientation) {
  Bytes out;
  png_structp png = png_create_write_struct(PNG_LIBPNG_VER_STRING, nullptr, nullptr, nullptr);
  png_infop info = png_create_info_struct(png);
  png_set_write_fn(png, &out, PngAppend, nullptr);
  png_set_IHDR(png, info, w, h, bit_depth, color_type,
               interlace ? PNG_INTERLACE_ADAM7 : PNG_INTERLACE_NONE, PNG_COMPRESSION_TYPE_DEFAULT,
               PNG_FILTER_TYPE_DEFAULT);
  // The highest grey level, e.g. 3 at 2 bits; at 16 bits it stays 255, since the 16-bit samples
  // are scaled by 257 instead.
  const int levels = (1 << std::min(bit_depth, 8)) - 1;
  png_color palette[4] = {{255, 0, 0}, {0, 255, 0}, {0, 0, 255}, {255, 255, 255}};
  if (color_type == PNG_COLOR_TYPE_PALETTE) {
    // At 1 bit only red and green fit, and indices are taken modulo 2 below, so the right half
    // (indices 1 and 3) is all green.
    png_set_PLTE(png, info, palette, bit_depth == 1 ? 2 : 4);
    if (trns) {
      // Entry 0 stays opaque; entries past the array's 2 are opaque by PNG's rules.
      png_byte alpha[2] = {255, 0};  // Entry 1 (green, the right half) is transparent.
      png_set_tRNS(png, info, alpha, 2, nullptr);
    }
  } else if (trns) {
    png_color_16 key = {};
    // The grey key is the top level, which the grey rows write on the right half.
    key.gray = static_cast<png_uint_16>(levels);
    key.red = key.green = key.blue = 0;
    // The RGB key is pure green at the image's depth, the top-right quadrant's samples.
    if (color_type == PNG_COLOR_TYPE_RGB)
      key.green = static_cast<png_uint_16>(bit_depth == 16 ? 65535 : 255);
    png_set_tRNS(png, info, nullptr, 0, &key);
  }
  Bytes exif;
  if (orientation > 0) {
    exif = ExifBlock(orientation);
    // PNG's eXIf holds the TIFF block without the 6-byte "Exif\0\0" prefix: 26 of the 32 bytes.
    png_set_eXIf_1(png, info, static_cast<png_uint_32>(exif.size() - 6), exif.data() + 6);
  }
  png_write_info(png, info);
  // Must follow png_write_info; rows are then given one byte a sample and packed by libpng.
  if (bit_depth < 8) png_set_packing(png);
  // Channels as the IHDR's colour type implies, so the row buffer fits every type.
  const int channels = png_get_channels(png, info);
  const int bytes_per_sample = bit_depth == 16 ? 2 : 1;
  std::vector<Rgba> pixels = PatternPixels(w, h, (color_type & PNG_COLOR_MASK_ALPHA) != 0);
  std::vector<uint8_t> row(static_cast<size_t>(w) * channels * bytes_per_sample);
  // With Adam7, libpng takes the full image once for each of its 7 passes and picks each pass's
  // pixels itself, so every row is written on every pass.
  const int passes = interlace ? png_set_interlace_handling(png) : 1;
  for (int pass = 0; pass < passes; ++pass) {
    for (int y = 0; y < h; ++y) {
      size_t at = 0;
      auto put = [&](unsigned v) {
        // 16-bit samples go big-endian, high byte first, as PNG stores them.
        if (bytes_per_sample == 2) row[at++] = static_cast<uint8_t>(v >> 8);
        row[at++] = static_cast<uint8_t>(v);
      };
      for (int x = 0; x < w; ++x) {
        const Rgba& p = pixels[static_cast<size_t>(y) * w + x];
        // 257 maps 255 to 65535.
        const unsigned scale = bit_depth == 16 ? 257 : 1;
        switch (color_type) {
          case PNG_COLOR_TYPE_PALETTE:
            // One index a byte; png_set_packing packs them to bit_depth.
            row[at++] = static_cast<uint8_t>(QuadrantIndex(x, y, w, h) % (bit_depth == 1 ? 2 : 4));
            break;
          case PNG_COLOR_TYPE_GRAY:
            // The transparent tRNS grey is the top level, used on the right half.
            put(trns && x >= w / 2 ? levels : (Luma(p) * levels / 255));
            break;
          case PNG_COLOR_TYPE_GRAY_ALPHA:
            put(Luma(p) * scale);
            put(p.a * scale);
            break;
          default:
            put(p.r * scale);
            put(p.g * scale);
            put(p.b * scale);
            if (color_type == PNG_COLOR_TYPE_RGB_ALPHA) put(p.a * scale);
        }
      }
      png_write_row(png, row.data());
    }
  }
  png_write_end(png, nullptr);
  png_destroy_write_struct(&png, &info);
  return out;
}

Bytes MakeGif(int w, int h, int colour_bits, bool transparent, bool interlaced) {
  Bytes out;
  int error = 0;
  GifFileType* gif = EGifOpen(&out, GifAppend, &error);
  // E.g. colour_bits 1 gives 2 entries (red, green); 8 gives 256, the quadrant colours repeated.
  const int entries = 1 << colour_bits;
  ColorMapObject* map = GifMakeMapObject(entries, nullptr);
  const GifColorType quadrant[4] = {{255, 0, 0}, {0, 255, 0}, {0, 0, 255}, {255, 255, 255}};
  for (int i = 0; i < entries; ++i) map->Colors[i] = quadrant[i % 4];
  // GIF89a, which the graphics control extension needs.
  EGifSetGifVersion(gif, true);
  EGifPutScreenDesc(gif, w, h, colour_bits, 0, map);
  if (transparent) {
    GraphicsControlBlock gcb = {};
    // The last entry is transparent: green for 1 bit, white for 8 bits (255 % 4 = 3).
    gcb.TransparentColor = entries - 1;
    GifByteType ext[4];
    size_t n = EGifGCBToExtension(&gcb, ext);
    EGifPutExtension(gif, GRAPHICS_EXT_FUNC_CODE, static_cast<int>(n), ext);
  }
  EGifPutImageDesc(gif, 0, 0, w, h, interlaced, nullptr);
  std::vector<int> order;  // The rows in the order they are written.
  // GIF's four interlace passes; giflib takes lines in the order they are put, so the caller must
  // order them: with h = 10 the order is 0, 8, 4, 2, 6, 1, 3, 5, 7, 9.
  static constexpr int kStart[] = {0, 4, 2, 1}, kStep[] = {8, 8, 4, 2};
  for (int pass = 0; pass < (interlaced ? 4 : 1); ++pass) {
    for (int y = interlaced ? kStart[pass] : 0; y < h; y += interlaced ? kStep[pass] : 1) {
      order.push_back(y);
    }
  }
  std::vector<GifPixelType> line(w);
  for (const int y : order) {
    for (int x = 0; x < w; ++x) {
      // Taken modulo entries, so a 1-bit map shows blue and white as red and green.
      int index = QuadrantIndex(x, y, w, h) % entries;
      if (transparent && x >= w / 2) index = entries - 1;
      line[x] = static_cast<GifPixelType>(index);
    }
    EGifPutLine(gif, line.data(), w);
  }
  GifFreeMapObject(map);
  EGifCloseFile(gif, &error);
  return out;
}

Bytes MakeWebp(int w, int h, bool lossless, bool alpha, int orientation) {
  std::vector<uint8_t> rgba;
  for (const Rgba& p : PatternPixels(w, h, alpha)) rgba.insert(rgba.end(), {p.r, p.g, p.b, p.a});
  uint8_t* encoded = nullptr;
  // The stride is w*4 bytes, the packed RGBA above; lossy uses quality 95.
  size_t size = lossless ? WebPEncodeLosslessRGBA(rgba.data(), w, h, w * 4, &encoded)
                         : WebPEncodeRGBA(rgba.data(), w, h, w * 4, 95, &encoded);
  Bytes out(encoded, encoded + size);
  // The encoder's buffer must go back through WebPFree.
  WebPFree(encoded);
  // WebP keeps the "Exif\0\0" prefix in its EXIF chunk, unlike PNG.
  return orientation > 0 ? WithWebpChunk(out, "EXIF", ExifBlock(orientation)) : out;
}

Bytes WithWebpChunk(const Bytes& webp, const char* fourcc, const Bytes& payload) {
  WebPData image = {webp.data(), webp.size()};
  // Copy flag 1: the mux keeps its own copy of the image, and below of the chunk, so the caller's
  // buffers are not held.
  WebPMux* mux = WebPMuxCreate(&image, 1);
  WebPData chunk = {payload.data(), payload.size()};
  WebPMuxSetChunk(mux, fourcc, &chunk, 1);
  WebPData assembled = {};
  // Assembling gives a new buffer, which WebPDataClear frees once copied.
  WebPMuxAssemble(mux, &assembled);
  Bytes out(assembled.bytes, assembled.bytes + assembled.size);
  WebPDataClear(&assembled);
  WebPMuxDelete(mux);
  return out;
}

bool WriteBytes(const std::string& path, const Bytes& bytes) {
  std::ofstream f(path, std::ios::binary | std::ios::trunc);
  f.write(reinterpret_cast<const char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
  // False if the file could not be opened or the write failed.
  return static_cast<bool>(f);
}

Bytes ReadBytes(const std::string& path) {
  std::ifstream f(path, std::ios::binary);
  // Reads every byte; a file that cannot be opened gives an empty result.
  return Bytes(std::istreambuf_iterator<char>(f), std::istreambuf_iterator<char>());
}

}  // namespace rktest
