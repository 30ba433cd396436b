// Colour management: the decoded picture's own colours, brought to sRGB.
#pragma once

#include "core/image_info.h"
#include "core/pixmap.h"

namespace rasterkit {

// Converts `image`, as decoded from the file `info` describes and already resampled (alpha not
// premultiplied), to sRGB in place, through the embedded ICC profile: grey stays grey, alpha is
// kept, inks (info.cmyk: four channels) become RGB. Inks without a usable profile go through
// the formula R = C*K/255 on inverted values; a profile that LittleCMS refuses, or that does not
// describe the pixels, is ignored, and so is one that moves no colour by more than a level. Called
// once per image, on the small image, before orientation and depth changes. Keeps a per-thread
// LittleCMS context and cache of transforms.
void ConvertToSrgb(const ImageInfo& info, Pixmap* image) noexcept;

// ConvertToSrgb one row at a time, for colour (grey, RGB, RGBA: never inks), so that rows can
// go on to the encoder as they come. Valid on the thread that started it, until its next Start
// or ConvertToSrgb (the transform belongs to the thread's cache).
class SrgbRows {
 public:
  // Prepares for rows of `channels` (1, 3 or 4 with alpha) decoded from the file `info`
  // describes. False when they need no conversion: no profile, inks, a profile LittleCMS refuses
  // or that does not describe them, or one that moves no colour by more than a level (sRGB's
  // own): the rows are then sRGB as they are.
  bool Start(const ImageInfo& info, int channels) noexcept;
  // Converts the `width` pixels of `row` in place (nothing when Start returned false).
  void Convert(uint8_t* row, int width) const noexcept;

 private:
  void* transform_ = nullptr;  // LittleCMS's transform, owned by the thread's cache.
};

}  // namespace rasterkit
