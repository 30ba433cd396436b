// The PNG row of the codec table: every colour type and depth, alpha, interlacing.
#pragma once

#include "core/codec.h"

namespace rasterkit {

extern const Codec kPngCodec;

}  // namespace rasterkit
