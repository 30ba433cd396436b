// Composing pixels over the white backdrop.
#include "convert/backdrop.h"

namespace rasterkit {

bool ToRgb(const Pixmap& in, PixelBuffer* buffer, Pixmap* out) {
  if (in.channels == 3) {
    *out = in;
    return true;
  }
  if (!out->Allocate(buffer, in.width, in.height, 3)) return false;
  for (int y = 0; y < in.height; ++y) {
    const uint8_t* src = in.Row(y);
    uint8_t* dst = out->Row(y);
    for (int x = 0; x < in.width; ++x, dst += 3) {
      if (in.channels == 1) {
        dst[0] = dst[1] = dst[2] = src[x];
        continue;
      }
      // Any count but 1 and 3 is read as four bytes a pixel, alpha last; black at alpha 128 gives
      // (0 + 255*127 + 127) / 255 = 127.
      const uint8_t* p = src + static_cast<size_t>(x) * 4;
      for (int c = 0; c < 3; ++c) dst[c] = OverWhite(p[c], p[3]);
    }
  }
  return true;
}

}  // namespace rasterkit
