// Colour management: the decoded picture's own colours, brought to sRGB.
#pragma once

#include "core/codec.h"

namespace rasterkit {

// Converts `image`, as decoded from the file `info` describes and already resampled (alpha not
// premultiplied), to sRGB in place, through the embedded ICC profile: grey stays grey, alpha is
// kept, inks (info.cmyk: four channels) become RGB. Inks without a usable profile go through
// the formula R = C*K/255 on inverted values; a profile that LittleCMS refuses, or that does not
// describe the pixels, is ignored. Called once per image, on the small image, before orientation
// and depth changes. Keeps a per-thread LittleCMS context and cache of transforms.
void ConvertToSrgb(const ImageInfo& info, Pixmap* image) noexcept;

}  // namespace rasterkit
