// Small images made by the codecs' own encoders, for the tests and the fuzzers' seeds.
#pragma once

#include <cstdint>
#include <string>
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

// How a JPEG stores its components: colour with its chroma subsampled 2 x 2 (4:2:0) or not at
// all (4:4:4), grey, or Adobe CMYK stored as YCCK (inverted inks; K at full resolution, the
// chroma subsampled 2 x 2).
enum class JpegLayout { k420, k444, kGrey, kCmyk };
// A baseline or progressive (libjpeg's own progression) JPEG of `pixel` in `layout`.
Bytes MakeLayoutJpeg(int width, int height, JpegLayout layout, bool progressive, int quality,
                     PixelFn pixel);

// A PNG of the pattern in `color_type` (libpng's PNG_COLOR_TYPE_*) at `bit_depth`; grey and
// palette images map the pattern to levels. `trns` adds a tRNS entry (colour types without
// alpha) for the transparent half; orientation > 0 adds an eXIf chunk.
Bytes MakePng(int width, int height, int color_type, int bit_depth, bool trns = false,
              bool interlace = false, int orientation = 0);

// A GIF of the pattern with a colour map of 2^colour_bits entries; `transparent` makes the
// right half transparent.
Bytes MakeGif(int width, int height, int colour_bits, bool transparent);

// A WebP of the pattern; orientation > 0 adds an EXIF chunk.
Bytes MakeWebp(int width, int height, bool lossless, bool alpha, int orientation = 0);

// "Exif\0\0" and a little-endian TIFF block holding only the orientation tag.
Bytes ExifBlock(int orientation);

bool WriteBytes(const std::string& path, const Bytes& bytes);
Bytes ReadBytes(const std::string& path);

}  // namespace rktest
