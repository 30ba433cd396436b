// The alpha rule of palette images: which pixels a palette shows as opaque, and how the partly
// transparent ones are settled first.
#pragma once

#include "core/pixmap.h"

namespace rasterkit {

// A palette image shows a pixel of this alpha or above as opaque, and one below as transparent.
constexpr int kOpaqueAlpha = 128;

// A palette shows each pixel opaque or transparent; the thumbnails' backdrop is white (24 bits
// compose alpha over white). A partly transparent pixel becomes opaque in its colour over white,
// so that the palette image looks like the 24-bit one, unless it is mostly transparent and looks
// (nearly) white over white anyway: then it becomes transparent and lets any page show through.
// Cutting at half alpha alone turned the soft dark edges of cut-out shapes white (25 dB against
// the 24-bit thumbnail on a wallpaper with cut-out letters, 38 dB this way); making every
// partly transparent pixel opaque doubled the GIFs of mostly transparent wallpapers. In place:
// `pixels` is working memory.
void SettlePartialAlpha(Pixmap* pixels);

}  // namespace rasterkit
