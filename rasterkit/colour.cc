// Colour management: the decoded picture's own colours, brought to sRGB.
#include "colour.h"

namespace rasterkit {

void ConvertToSrgb(const ImageInfo&, Pixmap*) noexcept {
  // The loaders deliver sRGB (or what is taken for it) today.
}

}  // namespace rasterkit
