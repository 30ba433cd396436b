// The JPEG row of the format table: baseline and progressive, grey, colour and CMYK/YCCK;
// DCT-scaled decoding.
#pragma once

#include "formats/codec.h"

namespace rasterkit {

extern const Codec kJpegCodec;

}  // namespace rasterkit
