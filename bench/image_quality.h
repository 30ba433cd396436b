// Thumbnail quality for the benchmarks: decoded pixels, the one-step Lanczos reference, PSNR and
// SSIM.
#pragma once

#include <vips/vips.h>

#include <cstdint>
#include <string>
#include <vector>

namespace bench {

// Decoded 8-bit sRGB pixels, 3 channels, rows top to bottom.
struct Rgb8 {
  int width = 0, height = 0;
  std::vector<uint8_t> data;
};

// The pixels of `in` as 8-bit sRGB, composed over white where it has alpha; grey repeats its
// one channel. `in` stays the caller's.
Rgb8 ToRgb(VipsImage* in);

// The image file at `path` decoded by libvips as by ToRgb, as stored (no rotation). Prints vips'
// message and aborts when the file cannot be read: a benchmark has nothing to compare then.
Rgb8 Load(const std::string& path);

// The reference thumbnail of the image file at `path`: the full-resolution image, upright and
// composed over white, reduced in one Lanczos-3 step to width x height (vips_reduce with no box
// pre-shrink, in floating point), then rounded to 8 bits.
Rgb8 Reference(const std::string& path, int width, int height);

// The same of the window of window_width x window_height pixels at (left, top) of the upright
// image: the window cut from the full-resolution image, then reduced in one step to width x
// height. Aborts as Load does when the file cannot be read or the window is not inside it.
Rgb8 ReferenceWindow(const std::string& path, int left, int top, int window_width,
                     int window_height, int width, int height);

// Peak signal-to-noise ratio of `a` against `b` in dB over every channel; 99 where they are
// equal, -1 where their sizes differ.
double Psnr(const Rgb8& a, const Rgb8& b);

// Structural similarity of `a` against `b` (Wang et al. 2004) on their luma (BT.601 weights):
// Gaussian windows of 11 x 11 pixels, sigma 1.5, K1 0.01 and K2 0.03, edges extended by their
// last pixel, averaged over every pixel. 1 where they are equal, -1 where their sizes differ.
double Ssim(const Rgb8& a, const Rgb8& b);

}  // namespace bench
