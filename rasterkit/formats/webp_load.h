// The WebP row of the format table: lossy, lossless, alpha, the first frame, scaled decoding.
#pragma once

#include "formats/codec.h"

namespace rasterkit {

extern const Codec kWebpCodec;

}  // namespace rasterkit
