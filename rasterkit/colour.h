// Colour management: the decoded picture's own colours, brought to sRGB.
#pragma once

#include "codec.h"

namespace rasterkit {

// Converts `image`, as decoded from the file `info` describes and already resampled, to sRGB, in
// place. Called once per image, on the small image, before orientation and depth changes.
void ConvertToSrgb(const ImageInfo& info, Pixmap* image) noexcept;

}  // namespace rasterkit
