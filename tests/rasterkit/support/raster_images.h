// Small images made by the codecs' own encoders, for the tests and the fuzzers' seeds.
#pragma once

#include <cstdio>  // jpeglib.h needs FILE declared first

#include <jpeglib.h>

#include <cstdint>
#include <string>
#include <utility>
#include <vector>

namespace rktest {

using Bytes = std::vector<uint8_t>;

struct Rgba {
  uint8_t r, g, b, a;
};

// The test pattern: quadrants red (top left), green (top right), blue (bottom left) and white;
// with alpha, the right half is fully transparent.
Rgba Pattern(int x, int y, int width, int height, bool alpha);

// A picture's pixel at x, y of a width x height image.
using PixelFn = Rgba (*)(int x, int y, int width, int height);

// kProgressiveRefinedEarly refines the blue chroma's AC coefficients before the luma's and the
// red chroma's first arrive (libjpeg's own progression refines only after all have arrived).
// Colour stripes across a mid grey, with a fine check in the blue: subsampled chroma with
// detail both at the frequencies a 2 x 2 inverse DCT reads and at others.
Rgba ColourStripes(int x, int y, int width, int height);

enum class JpegKind { kColour, kGrey, kProgressive, kProgressiveRefinedEarly, kAdobeCmyk };
// A JPEG (colour subsampled 2 x 2) of the pattern, or of `pixel`; orientation > 0 adds an EXIF
// block with that tag.
Bytes MakeJpeg(int width, int height, JpegKind kind, int orientation = 0, int quality = 95,
               PixelFn pixel = nullptr);
// A JPEG of `samples` (row by row: grey, RGB, or for kAdobeCmyk inverted inks), encoded as
// `kind` says, with an EXIF orientation when above 0 and `icc` embedded when not empty.
Bytes EncodeJpegSamples(int width, int height, const std::vector<uint8_t>& samples, JpegKind kind,
                        int quality, int orientation, const Bytes& icc);

// How a JPEG stores its components: colour with its chroma subsampled 2 x 2 (4:2:0) or not at
// all (4:4:4), grey, or Adobe CMYK stored as YCCK (inverted inks; K at full resolution, the
// chroma subsampled 2 x 2).
enum class JpegLayout { k420, k444, kGrey, kCmyk };
// A baseline or progressive (libjpeg's own progression) JPEG of `pixel` in `layout`.
Bytes MakeLayoutJpeg(int width, int height, JpegLayout layout, bool progressive, int quality,
                     PixelFn pixel);
// A 4:2:0 JPEG of one flat `colour`, coded in the scans of `script` (libjpeg's scan script).
Bytes MakeScannedJpeg(int width, int height, Rgba colour,
                      const std::vector<jpeg_scan_info>& script);

// A PNG of the pattern in `color_type` (libpng's PNG_COLOR_TYPE_*) at `bit_depth`; grey and
// palette images map the pattern to levels. `trns` adds a tRNS entry (colour types without
// alpha) for the transparent half; orientation > 0 adds an eXIf chunk.
Bytes MakePng(int width, int height, int color_type, int bit_depth, bool trns = false,
              bool interlace = false, int orientation = 0);

// A GIF of the pattern with a colour map of 2^colour_bits entries; `transparent` makes the
// right half transparent; `interlaced` stores its rows in the four interlaced passes.
Bytes MakeGif(int width, int height, int colour_bits, bool transparent, bool interlaced = false);

// A WebP of the pattern; orientation > 0 adds an EXIF chunk.
Bytes MakeWebp(int width, int height, bool lossless, bool alpha, int orientation = 0);

// A TIFF of the pattern (or of `rgb16`: R, G, B, 16 bits each, for RGB) as `layout` describes: grey
// maps the pattern to levels, a palette to the four quadrant colours, CMYK to C, M, Y = the
// inverted colour and no black. The first fields, braced in order, make the common cases:
// TiffLayout{PHOTOMETRIC_RGB, 8, /*alpha=*/true}.
struct TiffLayout {
  int photometric = 2;  // libtiff's PHOTOMETRIC_*: 1 grey, 2 RGB, 3 palette, 5 CMYK.
  int bits = 8;         // Per sample: 1, 2, 4, 8 or 16.
  bool alpha = false;   // An unassociated alpha sample; the right half transparent.
  bool tiled = false;   // Tiles (16 x 16 unless tile_width and tile_height say), else strips.
  int rows_per_strip = 4;
  int orientation = 0;       // > 0 writes the orientation tag.
  int compression = 1;       // libtiff's COMPRESSION_*.
  Bytes icc = {};            // The ICC profile tag, when not empty.
  bool second_page = false;  // Adds a 1 x 1 grey page after the first.
  int tile_width = 16;       // Multiples of 16; a tile may be larger than the image.
  int tile_height = 16;
};
Bytes MakeTiff(int width, int height, const TiffLayout& layout,
               const std::vector<uint16_t>* rgb16 = nullptr);

// A page of MakePyramidTiff after the first: RGB (or grey) 8 bits of the pattern at its size,
// marked as a reduced image of the first or not.
struct TiffPage {
  int width = 0;
  int height = 0;
  bool reduced = true;
  bool grey = false;
};
// A TIFF whose first page is an RGB 8-bit pattern of width x height in strips, followed by
// `pages` in the chain of pages, or, with `sub_ifds`, as SubIFDs of the first page.
Bytes MakePyramidTiff(int width, int height, const std::vector<TiffPage>& pages, bool sub_ifds);

// A BMP of the pattern; palettes hold the four quadrant colours. The first fields, braced in
// order, make the common cases: BmpLayout{8, /*RLE8*/ 1}.
struct BmpLayout {
  int bits = 24;             // 1, 4, 8, 16, 24 or 32.
  int compression = 0;       // 0 none, 1 RLE8, 2 RLE4, 3 bit fields (a version 4 header).
  bool top_down = false;     // A negative height.
  bool alpha = false;        // 32 bits with an alpha mask (a version 4 header).
  bool core_header = false;  // The 12-byte OS/2 1.x header.
  int colours_used = 0;      // Palette entries written; 0 for all 2^bits.
};
Bytes MakeBmp(int width, int height, const BmpLayout& layout);

#if RASTERKIT_HAVE_HEIF
// A HEIC (HEVC) or AVIF (AV1) of the pattern, with `orientation` (EXIF's 1..8) written as its
// rotation and mirroring, and an ICC profile when `icc` is not empty. Empty when the encoder is
// missing.
Bytes MakeHeif(int width, int height, bool avif, bool alpha, int orientation = 1,
               const Bytes& icc = {});

// One image of a HEIF file: its size, its picture (the pattern where `pixel` is null), its
// rotation and mirroring as EXIF's orientation 1..8, its ICC profile when not empty.
// (A constructor rather than default member initialisers: GCC 12 at -O3 takes the profile of a
// braced table of pictures for uninitialised.)
struct HeifPicture {
  HeifPicture(int width_in = 0, int height_in = 0, PixelFn pixel_in = nullptr,
              int orientation_in = 1, Bytes icc_in = {})
      : width(width_in),
        height(height_in),
        pixel(pixel_in),
        orientation(orientation_in),
        icc(std::move(icc_in)) {}
  int width;
  int height;
  PixelFn pixel;
  int orientation;
  Bytes icc;
};
// A HEIC (HEVC) or AVIF (AV1) whose primary image is `primary`, with `thumbnails` as its
// thumbnail items, each encoded as its own picture says; all with alpha or none. Empty when the
// encoder is missing.
Bytes MakeHeifWithThumbnails(const HeifPicture& primary, const std::vector<HeifPicture>& thumbnails,
                             bool avif, bool alpha = false);
#endif

// ICC profiles made with LittleCMS: three RGB spaces wider than sRGB, a grey space of gamma 1.8
// and a CMYK space of our own (LUT-based; inks cover linear light, black takes all the grey).
enum class ProfileKind { kDisplayP3, kAdobeRgb, kProPhoto, kGreyGamma1_8, kInks };
Bytes MakeProfile(ProfileKind kind);

// A picture of 16-bit R, G, B samples, row by row.
struct Picture {
  int width, height;
  std::vector<uint16_t> rgb;
};
Picture ToPicture(int width, int height, const std::vector<Rgba>& pixels);

// The sRGB `picture` converted into `profile`'s RGB space with LittleCMS (perceptual intent).
Picture FromSrgb(const Picture& picture, const Bytes& profile);
// The sRGB `pixels` converted into `profile`'s inks: C, M, Y, K a pixel, 0 = no ink.
std::vector<uint8_t> InksFromSrgb(const std::vector<Rgba>& pixels, const Bytes& profile);

// A smooth, colourful, opaque picture (no flat areas, no hard edges).
std::vector<Rgba> SmoothPicture(int width, int height);

// `picture` encoded with `icc` embedded (when not empty): JPEG at quality 95 and lossless WebP
// (8 bits a sample), PNG and TIFF (16 bits); kGreyPng keeps the red samples as grey.
enum class TaggedFormat { kJpeg, kPng, kGreyPng, kWebp, kTiff };
Bytes EncodeTagged(TaggedFormat format, const Picture& picture, const Bytes& icc);

// A CMYK JPEG (Adobe's inverted YCCK) of `inks` (C, M, Y, K a pixel, 0 = no ink), with `icc`
// embedded when not empty.
Bytes MakeInkJpeg(int width, int height, const std::vector<uint8_t>& inks, const Bytes& icc);

// `webp` with a chunk (EXIF, ICCP) of `payload` added.
Bytes WithWebpChunk(const Bytes& webp, const char* fourcc, const Bytes& payload);

// "Exif\0\0" and a little-endian TIFF block holding only the orientation tag.
Bytes ExifBlock(int orientation);

bool WriteBytes(const std::string& path, const Bytes& bytes);
Bytes ReadBytes(const std::string& path);

}  // namespace rktest
