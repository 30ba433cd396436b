// The one look: a WebP's or AVIF's setting chosen per image so that it looks as the JPEG at the
// same quality number looks on that image, at the fewest bytes at that look.
#pragma once

#include "core/pixmap.h"
#include "core/sinks.h"
#include "core/status.h"

namespace rasterkit {

// Append to *out a lossy WebP (an AVIF) of `image` (1, 3 or 4 channels, straight alpha; sRGB)
// whose luma SSIM against `image` is that of the JPEG of `image` at `quality` (1..100, the JPEG
// scale; alpha composed over white for both), within a few thousandths, at the fewest bytes found
// at that look. The search starts from the quality table's setting and moves by secant steps in
// log(1 - SSIM), encoding at most a few times; on an image of more than 2.1 megapixels it
// searches on a mosaic of tiles spread over the image (at most a quarter of its pixels) and
// encodes the whole once, at the mosaic's setting. Fail
// as EncodeWebp (EncodeAvif) do, cancelled when WorkCancelled says so between trials, corrupt
// where a trial does not decode. After a failure `out` may hold part of the file. Never throw.
Status EncodeWebpAtJpegLook(const Pixmap& image, int quality, ByteSink* out);
Status EncodeAvifAtJpegLook(const Pixmap& image, int quality, ByteSink* out);

}  // namespace rasterkit
