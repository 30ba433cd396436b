// Palette images and the colour quantiser that turns true-colour pixels into one.
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

#include "core/pixmap.h"
#include "core/status.h"

namespace rasterkit {

struct Rgb {
  uint8_t r, g, b;
};

// A palette image shows a pixel of this alpha or above as opaque, and one below as transparent.
constexpr int kOpaqueAlpha = 128;

// An image of indices into a palette of at most 256 colours.
struct IndexedImage {
  int width = 0;
  int height = 0;
  std::vector<Rgb> palette;      // At most 256 entries.
  int transparent_index = -1;    // The palette entry that stands for "no pixel", or -1.
  std::vector<uint8_t> indices;  // width * height, row-major.
};

// Quantises interleaved 8-bit pixels (`channels` 3 = RGB, 4 = RGBA; rows `stride` bytes apart)
// to at most 256 colours, diffusing the error (serpentine Floyd-Steinberg). Pixels with alpha
// below kOpaqueAlpha map to one transparent entry, which exists only when such pixels do. An image
// of at most 256 distinct colours (255 with transparency) comes out exact, undithered. Replaces
// *out. Fails, *out unspecified, refused on bad arguments, out of memory when memory runs out,
// cancelled when WorkCancelled says so (asked every band of rows of each pass over the pixels);
// never throws. Reentrant.
Status Quantize(const uint8_t* pixels, int width, int height, int channels, size_t stride,
                IndexedImage* out);

// A palette shows each pixel opaque or transparent; the thumbnails' backdrop is white (24 bits
// compose alpha over white). A partly transparent pixel becomes opaque in its colour over white,
// so that the palette image looks like the 24-bit one, unless it is mostly transparent and looks
// (nearly) white over white anyway: then it becomes transparent and lets any page show through.
// Cutting at half alpha alone turned the soft dark edges of cut-out shapes white (25 dB against
// the 24-bit thumbnail on a wallpaper with cut-out letters, 38 dB this way); making every
// partly transparent pixel opaque doubled the GIFs of mostly transparent wallpapers. In place:
// `pixels` is working memory.
void SettlePartialAlpha(Pixmap* pixels);

}  // namespace rasterkit
