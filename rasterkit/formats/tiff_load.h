// The TIFF row of the format table (libtiff): the first page, strips and tiles, 1 to 16 bits,
// grey, RGB, palette, CMYK, alpha, its orientation tag and ICC profile; for a small target, the
// smallest reduced copy of the first page that serves it (kReducedCopies).
#pragma once

#include "formats/codec.h"

namespace rasterkit {

extern const Codec kTiffCodec;

}  // namespace rasterkit
