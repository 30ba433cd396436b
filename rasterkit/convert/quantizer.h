// The colour quantiser: Wu's variance-minimising box cuts over a histogram of the opaque pixels,
// refined by a round of k-means.
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

#include "convert/palette.h"
#include "convert/palette_cells.h"
#include "core/status.h"

namespace rasterkit {
namespace palette {

// A palette cut from an image, and what the mapping's search starts from.
struct Cut {
  std::vector<Rgb> colours;     // at most kMaxColours, one fewer when `transparent`
  Levels levels;                // the histogram's levels, spanning the range the image uses
  std::vector<uint8_t> box_of;  // for each cell of `levels`, the entry of the box that held it
  bool transparent = false;     // some pixel is not opaque: the palette needs an entry for it
};

// Cuts the palette of interleaved 8-bit pixels (as Quantize takes them; very large images are
// sampled evenly). Fails cancelled when WorkCancelled says so (asked every band of rows); throws
// std::bad_alloc when memory runs out.
Status CutPalette(const uint8_t* pixels, int width, int height, int channels, size_t stride,
                  Cut* cut);

}  // namespace palette
}  // namespace rasterkit
