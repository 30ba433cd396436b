// Thumbnail quality for the benchmarks: decoded pixels, the one-step Lanczos reference, PSNR.
#include "image_quality.h"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstdlib>

namespace bench {
namespace {

// `in` composed over white where it has alpha, as the thumbnails are shown; the caller unrefs it.
VipsImage* OverWhite(VipsImage* in) {
  // Starts null so that both branches end holding exactly one reference of their own, which the
  // caller drops with g_object_unref.
  VipsImage* flat = nullptr;
  if (vips_image_hasalpha(in)) {
    // There is one 255 for each band except the last, which is alpha; an RGBA image (4 bands) gets
    // the background {255, 255, 255}.
    std::vector<double> white(vips_image_get_bands(in) - 1, 255.0);
    VipsArrayDouble* bg = vips_array_double_new(white.data(), static_cast<int>(white.size()));
    vips_flatten(in, &flat, "background", bg, nullptr);
    vips_area_unref(VIPS_AREA(bg));
  } else {
    flat = in;
    // This extra reference balances the caller's later unref when nothing was flattened. Without
    // it, that unref would drop the caller's own reference to `in`.
    g_object_ref(flat);
  }
  return flat;
}

}  // namespace

Rgb8 ToRgb(VipsImage* in) {
  VipsImage *flat = OverWhite(in), *srgb = nullptr, *cast = nullptr;
  // Whatever the input's interpretation, it is converted to sRGB and then cast to 8 bits, so the
  // memory copy below holds one byte per sample.
  vips_colourspace(flat, &srgb, VIPS_INTERPRETATION_sRGB, nullptr);
  vips_cast_uchar(srgb, &cast, nullptr);
  Rgb8 out;
  out.width = vips_image_get_width(cast);
  out.height = vips_image_get_height(cast);
  size_t len = 0;
  // Computes the whole pipeline into a newly allocated buffer of width * height * bands bytes,
  // which is released with g_free once the three channels are copied out.
  void* mem = vips_image_write_to_memory(cast, &len);
  const int bands = vips_image_get_bands(cast);
  out.data.resize(static_cast<size_t>(out.width) * out.height * 3);
  const uint8_t* src = static_cast<const uint8_t*>(mem);
  for (size_t i = 0; i < static_cast<size_t>(out.width) * out.height; ++i) {
    // The source stride is `bands`, and min(c, bands - 1) repeats the last band when there are
    // fewer than three. A one-band image reads band 0 for all three outputs, and any bands past
    // the third are skipped.
    for (int c = 0; c < 3; ++c) out.data[i * 3 + c] = src[i * bands + std::min(c, bands - 1)];
  }
  g_free(mem);
  g_object_unref(cast);
  g_object_unref(srgb);
  g_object_unref(flat);
  return out;
}

Rgb8 Load(const std::string& path) {
  // Sequential access is enough because ToRgb reads the rows once from top to bottom. No
  // autorotation is applied, so the pixels come out as stored.
  VipsImage* in = vips_image_new_from_file(path.c_str(), "access", VIPS_ACCESS_SEQUENTIAL, nullptr);
  if (in == nullptr) {
    std::fprintf(stderr, "cannot read %s: %s\n", path.c_str(), vips_error_buffer());
    std::abort();
  }
  Rgb8 out = ToRgb(in);
  g_object_unref(in);
  return out;
}

Rgb8 Reference(const std::string& path, int width, int height) {
  VipsImage* in = vips_image_new_from_file(path.c_str(), nullptr);
  if (in == nullptr) {
    std::fprintf(stderr, "cannot read %s: %s\n", path.c_str(), vips_error_buffer());
    std::abort();
  }
  VipsImage *rotated = nullptr, *real = nullptr, *reduced = nullptr, *rounded = nullptr;
  vips_autorot(in, &rotated, nullptr);
  VipsImage* flat = OverWhite(rotated);
  // The data is made float before reducing, so the Lanczos-3 result keeps its fractions and lobes
  // until the single rounding step below.
  vips_cast_float(flat, &real, nullptr);
  // Each ratio is the input size over the output size; a 2560-wide image into 120 gives h = 21.33.
  // Setting "gap" to 0 makes vips_reduce do the whole ratio in one kernel pass.
  const double h = double(vips_image_get_width(real)) / width;
  const double v = double(vips_image_get_height(real)) / height;
  vips_reduce(real, &reduced, h, v, "kernel", VIPS_KERNEL_LANCZOS3, "gap", 0.0, nullptr);
  // Adding 0.5 before the truncating cast rounds to nearest: 127.6 becomes 128.1 and then 128.
  vips_linear1(reduced, &rounded, 1.0, 0.5, nullptr);  // The cast to bytes truncates.
  Rgb8 out = ToRgb(rounded);
  // The images are unreferenced newest first; ToRgb has already copied the pixels out of
  // `rounded`.
  for (VipsImage* image : {rounded, reduced, real, flat, rotated, in}) g_object_unref(image);
  return out;
}

Rgb8 ReferenceWindow(const std::string& path, int left, int top, int window_width,
                     int window_height, int width, int height) {
  VipsImage* in = vips_image_new_from_file(path.c_str(), nullptr);
  if (in == nullptr) {
    std::fprintf(stderr, "cannot read %s: %s\n", path.c_str(), vips_error_buffer());
    std::abort();
  }
  VipsImage *rotated = nullptr, *window = nullptr, *real = nullptr, *reduced = nullptr;
  VipsImage* rounded = nullptr;
  vips_autorot(in, &rotated, nullptr);
  VipsImage* flat = OverWhite(rotated);
  // The window is cut after rotation and flattening, so left and top are in upright coordinates. A
  // nonzero return means the rectangle does not lie within the image.
  if (vips_extract_area(flat, &window, left, top, window_width, window_height, nullptr) != 0) {
    std::fprintf(stderr, "%s: no window %dx%d at %d,%d: %s\n", path.c_str(), window_width,
                 window_height, left, top, vips_error_buffer());
    std::abort();
  }
  vips_cast_float(window, &real, nullptr);
  // The ratios use the window's size rather than the whole image's.
  const double h = double(window_width) / width;
  const double v = double(window_height) / height;
  vips_reduce(real, &reduced, h, v, "kernel", VIPS_KERNEL_LANCZOS3, "gap", 0.0, nullptr);
  vips_linear1(reduced, &rounded, 1.0, 0.5, nullptr);  // The cast to bytes truncates.
  Rgb8 out = ToRgb(rounded);
  for (VipsImage* image : {rounded, reduced, real, window, flat, rotated, in})
    g_object_unref(image);
  return out;
}

double Psnr(const Rgb8& a, const Rgb8& b) {
  // Returns -1 when the sizes differ, a value below any real PSNR.
  if (a.width != b.width || a.height != b.height) return -1;
  double sum = 0;
  for (size_t i = 0; i < a.data.size(); ++i) {
    const double d = double(a.data[i]) - b.data[i];
    sum += d * d;
  }
  // Equal images have zero error, so a fixed 99 is returned instead of dividing by zero.
  if (sum == 0) return 99;
  // Computes 10 log10(255² / MSE), where MSE is sum over the sample count; a mean squared error of
  // 1 gives 48.13 dB.
  return 10 * std::log10(255.0 * 255.0 * a.data.size() / sum);
}

namespace {

// A plane of floats, rows top to bottom.
struct Plane {
  int width = 0, height = 0;
  std::vector<float> data;
  // The index is computed in size_t, so planes with more than 2³¹ samples do not overflow int.
  float& at(int x, int y) { return data[static_cast<size_t>(y) * width + x]; }
  float at(int x, int y) const { return data[static_cast<size_t>(y) * width + x]; }
};

Plane Luma(const Rgb8& image) {
  Plane luma{image.width, image.height, std::vector<float>(size_t(image.width) * image.height)};
  for (size_t i = 0; i < luma.data.size(); ++i) {
    const uint8_t* p = &image.data[i * 3];
    // The BT.601 weights sum to 1, so a grey pixel (v, v, v) maps to v.
    luma.data[i] = 0.299f * p[0] + 0.587f * p[1] + 0.114f * p[2];
  }
  return luma;
}

// `in` blurred by the 11-tap Gaussian of sigma 1.5 along both axes, edges extended.
Plane Blur(const Plane& in) {
  // A radius of 5 gives 11 taps, reaching about 3.3 sigma on each side.
  constexpr int kRadius = 5;
  float taps[2 * kRadius + 1];
  float total = 0;
  for (int i = -kRadius; i <= kRadius; ++i) {
    // Computes exp(-i² / (2σ²)) with σ = 1.5: the centre tap is 1 and the taps at ±5 are about
    // 0.0039 before normalising.
    taps[i + kRadius] = std::exp(-(i * i) / (2 * 1.5f * 1.5f));
    total += taps[i + kRadius];
  }
  // The taps are normalised to sum to 1, so a flat plane stays flat and the local means are
  // unbiased.
  for (float& tap : taps) tap /= total;
  // Both planes are copied from `in` only for their size; the loops below overwrite every value.
  Plane across = in;
  Plane out = in;
  for (int y = 0; y < in.height; ++y) {
    for (int x = 0; x < in.width; ++x) {
      float sum = 0;
      for (int i = -kRadius; i <= kRadius; ++i) {
        // The clamp repeats the edge pixel past the border; at x = 1, taps -5 to -1 all read x =
        // 0.
        sum += taps[i + kRadius] * in.at(std::clamp(x + i, 0, in.width - 1), y);
      }
      across.at(x, y) = sum;
    }
  }
  // The vertical pass runs on the horizontal result. Being separable, this costs 22 taps per pixel
  // instead of 121.
  for (int y = 0; y < in.height; ++y) {
    for (int x = 0; x < in.width; ++x) {
      float sum = 0;
      for (int i = -kRadius; i <= kRadius; ++i) {
        sum += taps[i + kRadius] * across.at(x, std::clamp(y + i, 0, in.height - 1));
      }
      out.at(x, y) = sum;
    }
  }
  return out;
}

Plane Product(const Plane& a, const Plane& b) {
  // Copies `a` for its size; every value is overwritten.
  Plane out = a;
  for (size_t i = 0; i < out.data.size(); ++i) out.data[i] = a.data[i] * b.data[i];
  return out;
}

}  // namespace

double Ssim(const Rgb8& a, const Rgb8& b) {
  if (a.width != b.width || a.height != b.height) return -1;
  // Equal-sized empty images count as identical, which also avoids dividing by a zero count.
  if (a.data.empty()) return 1;
  const Plane x = Luma(a);
  const Plane y = Luma(b);
  const Plane mean_x = Blur(x);
  const Plane mean_y = Blur(y);
  // Blurring the products gives local E[x²], E[y²] and E[xy], from which the variances and
  // covariance below follow as E[x²] − E[x]².
  const Plane mean_xx = Blur(Product(x, x));
  const Plane mean_yy = Blur(Product(y, y));
  const Plane mean_xy = Blur(Product(x, y));
  // With L = 255, C1 is 6.5025 and C2 is 58.5225. They keep the ratio stable where the means or
  // variances are near zero.
  constexpr double kC1 = (0.01 * 255) * (0.01 * 255);
  constexpr double kC2 = (0.03 * 255) * (0.03 * 255);
  double sum = 0;
  for (size_t i = 0; i < x.data.size(); ++i) {
    const double mx = mean_x.data[i], my = mean_y.data[i];
    const double vx = mean_xx.data[i] - mx * mx, vy = mean_yy.data[i] - my * my;
    const double cov = mean_xy.data[i] - mx * my;
    // For x equal to y the means match and the covariance equals each variance, so every term is
    // exactly 1.
    sum += ((2 * mx * my + kC1) * (2 * cov + kC2)) / ((mx * mx + my * my + kC1) * (vx + vy + kC2));
  }
  // The mean of the per-pixel values over all pixels.
  return sum / static_cast<double>(x.data.size());
}

}  // namespace bench
