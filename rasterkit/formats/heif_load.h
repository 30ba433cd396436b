// The HEIF row of the format table (libheif, a build option): HEIC and AVIF, the primary image
// with its rotation and mirroring applied, alpha and its ICC profile; for a small target, a
// thumbnail item of the primary in its place (kReducedCopies).
#pragma once

#include "formats/codec.h"

namespace rasterkit {

extern const Codec kHeifCodec;

}  // namespace rasterkit
