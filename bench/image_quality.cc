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
  VipsImage* flat = nullptr;
  if (vips_image_hasalpha(in)) {
    std::vector<double> white(vips_image_get_bands(in) - 1, 255.0);
    VipsArrayDouble* bg = vips_array_double_new(white.data(), static_cast<int>(white.size()));
    vips_flatten(in, &flat, "background", bg, nullptr);
    vips_area_unref(VIPS_AREA(bg));
  } else {
    flat = in;
    g_object_ref(flat);
  }
  return flat;
}

}  // namespace

Rgb8 ToRgb(VipsImage* in) {
  VipsImage *flat = OverWhite(in), *srgb = nullptr, *cast = nullptr;
  vips_colourspace(flat, &srgb, VIPS_INTERPRETATION_sRGB, nullptr);
  vips_cast_uchar(srgb, &cast, nullptr);
  Rgb8 out;
  out.width = vips_image_get_width(cast);
  out.height = vips_image_get_height(cast);
  size_t len = 0;
  void* mem = vips_image_write_to_memory(cast, &len);
  const int bands = vips_image_get_bands(cast);
  out.data.resize(static_cast<size_t>(out.width) * out.height * 3);
  const uint8_t* src = static_cast<const uint8_t*>(mem);
  for (size_t i = 0; i < static_cast<size_t>(out.width) * out.height; ++i) {
    for (int c = 0; c < 3; ++c) out.data[i * 3 + c] = src[i * bands + std::min(c, bands - 1)];
  }
  g_free(mem);
  g_object_unref(cast);
  g_object_unref(srgb);
  g_object_unref(flat);
  return out;
}

Rgb8 Load(const std::string& path) {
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
  vips_cast_float(flat, &real, nullptr);
  const double h = double(vips_image_get_width(real)) / width;
  const double v = double(vips_image_get_height(real)) / height;
  vips_reduce(real, &reduced, h, v, "kernel", VIPS_KERNEL_LANCZOS3, "gap", 0.0, nullptr);
  vips_linear1(reduced, &rounded, 1.0, 0.5, nullptr);  // The cast to bytes truncates.
  Rgb8 out = ToRgb(rounded);
  for (VipsImage* image : {rounded, reduced, real, flat, rotated, in}) g_object_unref(image);
  return out;
}

double Psnr(const Rgb8& a, const Rgb8& b) {
  if (a.width != b.width || a.height != b.height) return -1;
  double sum = 0;
  for (size_t i = 0; i < a.data.size(); ++i) {
    const double d = double(a.data[i]) - b.data[i];
    sum += d * d;
  }
  if (sum == 0) return 99;
  return 10 * std::log10(255.0 * 255.0 * a.data.size() / sum);
}

}  // namespace bench
