// EXIF orientation: reading the tag and turning decoded pixels upright.
#pragma once

#include <cstddef>
#include <cstdint>

#include "core/pixmap.h"

namespace rasterkit {

// The orientation tag (1..8) of an EXIF block (a TIFF header, optionally after "Exif\0\0");
// 1 when it is absent, out of range or the block is malformed.
int ExifOrientation(const uint8_t* data, size_t size);

// True when orientation `o` swaps width and height (5 to 8).
inline bool SwapsAxes(int o) { return o >= 5 && o <= 8; }

// Writes `in`, stored with orientation `o`, upright into `out` (allocated from `buffer`).
bool Orient(const Pixmap& in, int o, PixelBuffer* buffer, Pixmap* out);
// Writes row y of the upright image into `row` (its width times in.channels bytes), for a caller
// that takes the upright image a row at a time.
void OrientRow(const Pixmap& in, int o, int y, uint8_t* row);

}  // namespace rasterkit
