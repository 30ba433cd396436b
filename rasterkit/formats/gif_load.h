// The GIF row of the format table: the first frame on its logical screen.
#pragma once

#include "formats/codec.h"

namespace rasterkit {

extern const Codec kGifCodec;

}  // namespace rasterkit
