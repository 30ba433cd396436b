// The thumbnails' backdrop: white, under whatever alpha the pixels carry.
#pragma once

#include <cstdint>

#include "core/pixmap.h"

namespace rasterkit {

// A colour channel of a pixel with `alpha` composed over white.
inline uint8_t OverWhite(int value, int alpha) {
  return static_cast<uint8_t>((value * alpha + 255 * (255 - alpha) + 127) / 255);
}

// Points *out at `in`'s pixels made RGB: grey repeated, RGBA composed over white (into `buffer`);
// RGB is returned as it is. False when the buffer cannot be had.
bool ToRgb(const Pixmap& in, PixelBuffer* buffer, Pixmap* out);

}  // namespace rasterkit
