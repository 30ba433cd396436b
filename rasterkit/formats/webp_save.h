// The WebP writer: a lossy WebP of a grey, RGB or RGBA image, over libwebp's encoder.
#pragma once

#include "core/pixmap.h"
#include "core/sinks.h"
#include "core/status.h"

namespace rasterkit {

// libwebp's own settings for a lossy encode.
struct WebpSettings {
  float quality;  // libwebp's quality, 0 (smallest) .. 100 (best).
  int method;     // libwebp's effort, 0 (fastest) .. 6 (slowest, smallest).
  // Spatial noise shaping, 0..100: bits moved from flat areas to busy ones (libwebp's 50 default).
  int sns_strength = 50;
  // The deblocking filter's strength, 0..100 (libwebp's 60 default); or, with `autofilter`, the
  // strength libwebp finds per image.
  int filter_strength = 60;
  bool autofilter = false;
};

// Appends a lossy WebP of `image` (1 grey, 3 RGB or 4 RGBA channels, straight alpha; sRGB) to
// *out: one frame, no metadata, alpha kept (losslessly) where the image has 4 channels and any
// pixel is not opaque (raw where it is noise, which libwebp would spend long on only to store it
// raw). Encodes on the calling thread and stops between libwebp's passes when WorkCancelled says
// so (cancelled); libwebp's compression of the alpha is one step it cannot stop. Fails with encoder
// refused for a channel count or size libwebp does not take (sides above 16383) or settings outside
// their ranges, out of memory when libwebp's memory or `out` cannot grow. After a failure `out` may
// hold part of the file. Never throws.
Status EncodeWebp(const Pixmap& image, const WebpSettings& settings, ByteSink* out);

}  // namespace rasterkit
