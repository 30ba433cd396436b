// What a header tells before any pixel is decoded, and what a decode is asked for.
#pragma once

#include <cstdint>
#include <vector>

#include "core/decode_scale.h"
#include "core/limits.h"

namespace rasterkit {

// The format table's reading half (formats/codec.h).
struct Codec;

// What a codec finds in the header, before any pixel is decoded: the facts the pipeline plans
// with. A codec's decode is handed the record its read_header filled.
struct ImageInfo {
  const Codec* codec = nullptr;
  int width = 0;  // As stored, before orientation.
  int height = 0;
  int orientation = 1;     // EXIF orientation 1..8 (or the format's own equivalent).
  int bits = 24;           // 1, 4, 8 (palette or grey as stored), 24 or 32.
  bool grey = false;       // Decodes to one channel.
  bool has_alpha = false;  // Decodes to four channels (alpha, tRNS or a transparent entry).
  // The pixels are inks (CMYK, or YCCK decoded to CMYK) and decode to four channels C, M, Y, K,
  // which ConvertToSrgb turns into RGB; `inverted_inks` when 0 means full ink (Adobe's
  // convention). Never with alpha.
  bool cmyk = false;
  bool inverted_inks = false;
  // The embedded ICC profile, empty when there is none.
  std::vector<uint8_t> icc_profile;
  // Stored as luma and two chroma planes of half its width and height (a 4:2:0 JPEG), which the
  // codec's decode_planes hands over as they are.
  bool halved_chroma = false;
  // How this image can shrink while it decodes, which the decode scale policy chooses the scale
  // by: the codec's way, which the header may refine (a progressive JPEG's).
  ShrinkKind shrink = ShrinkKind::kNone;
  // The channels its pixels decode to: 1 grey, 3 colour, 4 colour with alpha or inks.
  int channels() const { return grey ? 1 : has_alpha || cmyk ? 4 : 3; }
  // Whether four decoded channels are colour with alpha (not inks).
  bool alpha_channel() const { return has_alpha && !cmyk; }
};

// A rectangle of an image's pixels: its top-left pixel and its size.
struct Window {
  int left = 0;
  int top = 0;
  int width = 0;
  int height = 0;
};

// The decode request: the size, in stored orientation, the caller will resample the whole
// picture to (0 x 0 for the full image), the limits the decoded image must keep to, and the
// scale the codec decodes at, which the caller chose with the decode scale policy for the
// codec's way of shrinking (resample/scale_policy.h; the full size by default).
// Where `window` is not empty, only that part of the picture (stored orientation, in the full
// image's pixels) goes on, resampled to window_width x window_height; width x height is then
// what the whole picture would be at that scale (rounded up), which is all a codec needs to know
// to choose its scale or reduced copy.
struct DecodeTarget {
  int width = 0;
  int height = 0;
  Limits limits;
  DecodeScale scale = {};
  Window window;
  int window_width = 0;
  int window_height = 0;
  bool cropped() const { return window.width > 0 && window.height > 0; }
  // The size the sinks deliver: the window's output where there is one, else width x height.
  int output_width() const { return cropped() ? window_width : width; }
  int output_height() const { return cropped() ? window_height : height; }
};

}  // namespace rasterkit
