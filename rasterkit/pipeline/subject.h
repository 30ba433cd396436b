// Where an image's subject lies: a content measure on a small upright copy of the whole picture,
// and the window of a given size placed where it holds most of it.
#pragma once

#include <cstdint>
#include <vector>

#include "core/image_info.h"
#include "core/pixmap.h"

namespace rasterkit {

// How much each pixel of `small` (RGB, upright) looks like a subject, 0 for plain ground:
// saturation, skin tones and edges, less what the picture has of them everywhere (a textured or
// coloured ground). `measure` gets small.width * small.height values, row by row.
void MeasureSubject(const Pixmap& small, std::vector<uint32_t>* measure);

// The window of window_width x window_height (1 to the picture's size) in a picture of
// picture_width x picture_height, placed on the subject of `small`, an upright RGB copy of the
// whole picture at any smaller size: where it holds the most of the measure, then centred on what
// it holds where that keeps nearly as much. A picture without a subject gives the centre.
Window PlaceOnSubject(const Pixmap& small, int picture_width, int picture_height, int window_width,
                      int window_height);

}  // namespace rasterkit
