// The GIF writer: encodes a palette image as a GIF89a in memory.
#pragma once

#include <cstdint>
#include <vector>

#include "convert/palette.h"
#include "core/status.h"

namespace rasterkit {

// Encodes `image` as a single-frame GIF89a into *out (replacing its contents): the palette
// padded to a power of two (at least 2 entries), and a graphics control extension naming the
// transparent entry when transparent_index >= 0. Fails, *out unspecified, refused when the image
// is inconsistent (sizes, palette of 0 or more than 256 entries, an index outside the palette)
// or giflib refuses it, out of memory when memory runs out, cancelled when WorkCancelled says so
// (asked every band of rows); never throws. Reentrant.
Status EncodeGif(const IndexedImage& image, std::vector<uint8_t>* out);

}  // namespace rasterkit
