// The BMP row of the format table (our own reader): 1, 4, 8, 16, 24 and 32 bits, RLE4 and RLE8,
// bit fields, top-down and bottom-up, and a version 5 header's embedded ICC profile.
#pragma once

#include "formats/codec.h"

namespace rasterkit {

extern const Codec kBmpCodec;

}  // namespace rasterkit
