// The AVIF writer: an AVIF still image of a grey, RGB or RGBA image, over libavif and libaom.
#pragma once

#include "core/pixmap.h"
#include "core/sinks.h"
#include "core/status.h"

namespace rasterkit {

// How the chroma is stored: halved each way, or at full size.
enum class AvifChroma { k420, k444 };

// libavif's own settings for an encode.
struct AvifSettings {
  int quantizer;  // AV1's quantizer, 0 (best) .. 63 (smallest), for colour and alpha alike.
  int speed;      // libavif's speed, 0 (slowest, smallest) .. 10 (fastest).
  AvifChroma chroma;
};

// Appends an AVIF still image of `image` (1 grey, 3 RGB or 4 RGBA channels, straight alpha;
// sRGB) to *out: 8-bit full-range YUV, tagged BT.709 primaries, sRGB transfer, BT.601 matrix;
// no ICC profile, Exif or XMP; an alpha item where the image has 4 channels and any pixel is not
// opaque. Encodes with libaom on the calling thread alone. Fails with cancelled when
// WorkCancelled says so before or after the AV1 encode (which cannot be stopped inside), over
// the memory budget when the image's planes exceed RASTERKIT_MAX_IMAGE_BYTES, encoder refused
// for a channel count, size or settings libavif or libaom does not take, out of memory when
// libavif's memory or `out` cannot grow. Never throws.
Status EncodeAvif(const Pixmap& image, const AvifSettings& settings, ByteSink* out);

}  // namespace rasterkit
