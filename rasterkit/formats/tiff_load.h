// The TIFF row of the codec table (libtiff): the first page, strips and tiles, 1 to 16 bits,
// grey, RGB, palette, CMYK, alpha, its orientation tag and ICC profile.
#pragma once

#include "core/codec.h"

namespace rasterkit {

extern const Codec kTiffCodec;

}  // namespace rasterkit
