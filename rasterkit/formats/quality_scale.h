// The one quality scale: a request's number, on the JPEG scale, as each other encoder's settings.
#pragma once

#include "formats/avif_save.h"
#include "formats/webp_save.h"

namespace rasterkit {

// The WebP and AVIF settings whose output looks as good as a JPEG's at `quality` (1..100; below
// is 1, above is 100), read from one table and interpolated between its rows. A higher quality
// never gives a worse setting. Never throws.
WebpSettings WebpSettingsFor(int quality);
AvifSettings AvifSettingsFor(int quality);

}  // namespace rasterkit
