// The alpha rule of palette images: partly transparent pixels settled opaque over white, or
// transparent where they would look white anyway.
#include "convert/palette_alpha.h"

#include <algorithm>
#include <cstdint>
#include <cstring>

#include "convert/backdrop.h"

namespace rasterkit {

void SettlePartialAlpha(Pixmap* pixels) {
  constexpr int kNearWhite = 32;  // Largest difference from white that still counts as white.
  if (pixels->channels != 4) return;
  for (int y = 0; y < pixels->height; ++y) {
    uint8_t* p = pixels->Row(y);
    for (int x = 0; x < pixels->width; ++x, p += 4) {
      if (p[3] == 255 || p[3] == 0) continue;
      uint8_t over[3];
      int off_white = 0;
      for (int c = 0; c < 3; ++c) {
        over[c] = OverWhite(p[c], p[3]);
        off_white = std::max(off_white, 255 - over[c]);
      }
      if (p[3] < kOpaqueAlpha && off_white < kNearWhite) {
        p[3] = 0;
        continue;
      }
      std::memcpy(p, over, 3);
      p[3] = 255;
    }
  }
}

}  // namespace rasterkit
