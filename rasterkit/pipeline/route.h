// Which way an image's pixels take from the decoder to the saver.
#pragma once

#include "formats/format.h"

namespace rasterkit {

// The ways, from the one that does least; an image takes the first that serves it. On the two
// ways of rows, rows at another size than the output's go through the resampler on their way
// (the decoder's size is known only once it begins: a reduced copy has a size of its own).
enum class Route {
  // The luma and chroma planes as the decoder has them, each resampled apart, straight into a
  // saver that takes planes: no colour conversion either way. For a 4:2:0 image decoded at full
  // size and made smaller, with nothing to do to its colours or its orientation on the way (sRGB
  // already, upright, no inks).
  kEncodePlanes,
  // Colour rows straight into a saver's row encoder, brought to sRGB on their way: for an upright
  // image without inks, into a saver that takes rows.
  kEncodeRows,
  // The whole image at the output's size, for the steps that need it whole: orientation, inks
  // (which become colour), the palette, a saver that takes a whole image.
  kCollect,
};

// The way for the image `info` describes, decoded as `target` asks (its size 0 x 0 where the
// output keeps the image's own, its scale chosen by the decode scale policy), into `saver`.
Route ChooseRoute(const ImageInfo& info, const Saver& saver, const DecodeTarget& target);

}  // namespace rasterkit
