// The palette of a palette image: quantising true-colour pixels (quantizer.cc) and mapping them
// onto it (palette_map.cc); the alpha rule is palette_alpha.cc's.
#include "convert/palette.h"

#include <new>
#include <utility>
#include <vector>

#include "convert/palette_map.h"
#include "convert/quantizer.h"
#include "core/work_bound.h"

namespace rasterkit {

Status Quantize(const uint8_t* pixels, int width, int height, int channels, size_t stride,
                IndexedImage* out) {
  using namespace palette;
  const size_t row_bytes = static_cast<size_t>(width) * static_cast<size_t>(channels);
  if (pixels == nullptr || out == nullptr || width < 1 || height < 1 ||
      (channels != 3 && channels != 4) || stride < row_bytes) {
    return Status::EncoderRefused("pixels the quantiser does not take");
  }
  const size_t count = static_cast<size_t>(width) * static_cast<size_t>(height);
  try {
    out->width = width;
    out->height = height;
    out->transparent_index = -1;
    out->indices.resize(count);
    // Few colours map exactly and undithered; too many fall through to the cut, with `out` partly
    // written.
    switch (MapExactly(pixels, width, height, channels, stride, out)) {
      case Mapped::kExactly:
        return Status::Ok();
      case Mapped::kStopped:
        return WorkStopped();
      case Mapped::kTooManyColours:
        break;
    }

    Cut cut;
    if (Status status = CutPalette(pixels, width, height, channels, stride, &cut); !status.ok()) {
      return status;
    }
    // What the exact attempt wrote is discarded: the palette is replaced by the cut's colours.
    out->transparent_index = -1;
    out->palette = std::move(cut.colours);
    // Built before the transparent entry is appended, so no opaque pixel can map to it; it refers
    // to `cut`, which outlives it.
    const NearestColour nearest(out->palette, cut.box_of, cut.levels);
    if (cut.transparent) {
      // The transparent entry goes last, its index the number of cut colours.
      out->transparent_index = static_cast<int>(out->palette.size());
      out->palette.push_back(Rgb{0, 0, 0});
    }
    // Two rows of width + 2 pixels, three channels each: width 100 gives 612 ints.
    std::vector<int> errors((static_cast<size_t>(width) + 2) * 3 * 2);
    if (!Diffuse(pixels, width, height, channels, stride, nearest, out->transparent_index, &errors,
                 out->indices.data())) {
      return WorkStopped();
    }
    return Status::Ok();
  } catch (const std::bad_alloc&) {
    return Status::OutOfMemory("the palette");
  }
}

}  // namespace rasterkit
