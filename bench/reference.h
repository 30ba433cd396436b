// What the benchmarks score thumbnails against: the full image in one Lanczos-3 step, and PSNR.
#pragma once

#include <vips/vips.h>

#include <cstdint>
#include <string>
#include <vector>

namespace bench {

// Decoded 8-bit sRGB pixels, 3 channels, rows packed.
struct Rgb8 {
  int width = 0, height = 0;
  std::vector<uint8_t> data;
};

// `in` as 8-bit sRGB, composed over white where it has alpha (as the thumbnails are shown).
Rgb8 ToRgb(VipsImage* in);

// The image file at `path` decoded whole, as ToRgb gives it; aborts when it cannot be read.
Rgb8 Load(const std::string& path);

// The reference thumbnail of the image file at `path`: the full-resolution image, upright and
// composed over white, in one Lanczos-3 step to width x height (vips_reduce with no box
// pre-shrink, in floating point), then rounded.
Rgb8 Reference(const std::string& path, int width, int height);

// The PSNR of `a` against `b` in dB: 99 when they are equal, -1 when their sizes differ.
double Psnr(const Rgb8& a, const Rgb8& b);

}  // namespace bench
