// The PNG row of the format table: every colour type and depth, alpha, interlacing.
#pragma once

#include "formats/codec.h"

namespace rasterkit {

extern const Codec kPngCodec;

}  // namespace rasterkit
