// How like an image an encode of it looks: the luma both are seen by, and SSIM between them.
#pragma once

#include <cstdint>
#include <vector>

#include "core/pixmap.h"

namespace rasterkit {

// An image's 8-bit luma (BT.601 weights 0.299, 0.587, 0.114, the JPEG's Y), what is not opaque
// composed over white, rows packed.
struct LumaPlane {
  int width = 0;
  int height = 0;
  std::vector<uint8_t> data;
};

// Fills *luma from `image` (1, 3 or 4 channels, straight alpha): each colour composed over white
// as the JPEG's pixels are, then weighed. False when memory runs out.
// Never throws.
bool LumaOf(const Pixmap& image, LumaPlane* luma) noexcept;

// Structural similarity of `a` against `b` (Wang et al. 2004): Gaussian windows of 11 x 11 pixels,
// sigma 1.5, K1 0.01 and K2 0.03, edges extended by their last pixel, averaged over every pixel,
// or over every second pixel each way on planes of more than a megapixel (a mean within a few
// ten-thousandths of the whole at a quarter of the cost). 1 where they are equal; -1 where their
// sizes differ, either is empty, or memory runs out. Never throws.
double Ssim(const LumaPlane& a, const LumaPlane& b) noexcept;

}  // namespace rasterkit
