// The GIF row of the format table: the first frame on its logical screen.
#pragma once

#include "core/codec.h"

namespace rasterkit {

extern const Codec kGifCodec;

}  // namespace rasterkit
