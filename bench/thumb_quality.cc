// The HTTP benchmarks' image helper: scores thumbnails that servers made against the one-step
// Lanczos reference of their original, and writes the WebP photo the benchmarks serve.
//
//   thumb_quality psnr ORIGINAL THUMBNAIL...
//     one line per thumbnail: "WIDTH HEIGHT PSNR", PSNR in dB against the reference of ORIGINAL
//     at that thumbnail's own size
//   thumb_quality ssim ORIGINAL THUMBNAIL...
//     the same with the SSIM (4 decimals) in place of the PSNR
//   thumb_quality window-psnr ORIGINAL LEFT TOP WIDTH HEIGHT THUMBNAIL
//     "WIDTH HEIGHT PSNR" of THUMBNAIL against the one-step reference of that window of ORIGINAL
//     (the upright image) at the thumbnail's size
//   thumb_quality webp INPUT OUTPUT QUALITY [SIDE]
//     INPUT saved as a lossy WebP of QUALITY (1 to 100); with SIDE, its central square scaled
//     to SIDE x SIDE (Lanczos-3)
#include <vips/vips.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <map>
#include <string>
#include <utility>

#include "image_quality.h"

namespace {

// One line per thumbnail, "WIDTH HEIGHT SCORE", the score `measure`'s against the reference of
// `original` at the thumbnail's size, printed with `digits` decimals.
int Scores(const char* original, int count, char** thumbnails,
           double (*measure)(const bench::Rgb8&, const bench::Rgb8&), int digits) {
  std::map<std::pair<int, int>, bench::Rgb8> references;  // one per thumbnail size
  for (int i = 0; i < count; ++i) {
    const bench::Rgb8 thumbnail = bench::Load(thumbnails[i]);
    const std::pair<int, int> size{thumbnail.width, thumbnail.height};
    auto found = references.find(size);
    if (found == references.end()) {
      found = references.emplace(size, bench::Reference(original, size.first, size.second)).first;
    }
    std::printf("%d %d %.*f\n", size.first, size.second, digits, measure(thumbnail, found->second));
  }
  return 0;
}

// `in`'s central square scaled to side x side; null (vips' message in its error buffer) when
// vips fails. `in` stays the caller's.
VipsImage* CentralSquare(VipsImage* in, int side) {
  const int width = vips_image_get_width(in), height = vips_image_get_height(in);
  const int square = std::min(width, height);
  VipsImage *cropped = nullptr, *scaled = nullptr;
  if (vips_extract_area(in, &cropped, (width - square) / 2, (height - square) / 2, square, square,
                        nullptr) != 0) {
    return nullptr;
  }
  const double scale = static_cast<double>(side) / square;
  if (vips_resize(cropped, &scaled, scale, "kernel", VIPS_KERNEL_LANCZOS3, nullptr) != 0) {
    scaled = nullptr;
  }
  g_object_unref(cropped);
  return scaled;
}

int WriteWebp(const char* input, const char* output, const char* quality_text,
              const char* side_text) {
  const int quality = std::atoi(quality_text);
  const int side = side_text != nullptr ? std::atoi(side_text) : 0;
  if (quality < 1 || quality > 100 || (side_text != nullptr && (side < 1 || side > 16383))) {
    std::fprintf(stderr, "thumb_quality: bad quality '%s' or side\n", quality_text);
    return 2;
  }
  VipsImage* in = vips_image_new_from_file(input, nullptr);
  VipsImage* picture = in;
  if (in != nullptr && side != 0) picture = CentralSquare(in, side);
  const bool saved = picture != nullptr &&
                     vips_webpsave(picture, output, "Q", quality, "strip", TRUE, nullptr) == 0;
  if (!saved) {
    std::fprintf(stderr, "thumb_quality: cannot write %s from %s: %s\n", output, input,
                 vips_error_buffer());
  }
  if (picture != nullptr && picture != in) g_object_unref(picture);
  if (in != nullptr) g_object_unref(in);
  return saved ? 0 : 1;
}

}  // namespace

int main(int argc, char** argv) {
  if (VIPS_INIT(argv[0]) != 0) return 1;
  const std::string command = argc > 1 ? argv[1] : "";
  if (command == "psnr" && argc >= 4) {
    return Scores(argv[2], argc - 3, argv + 3, bench::Psnr, 2);
  }
  if (command == "ssim" && argc >= 4) {
    return Scores(argv[2], argc - 3, argv + 3, bench::Ssim, 4);
  }
  if (command == "window-psnr" && argc == 8) {
    const bench::Rgb8 thumbnail = bench::Load(argv[7]);
    const bench::Rgb8 reference =
        bench::ReferenceWindow(argv[2], std::atoi(argv[3]), std::atoi(argv[4]), std::atoi(argv[5]),
                               std::atoi(argv[6]), thumbnail.width, thumbnail.height);
    std::printf("%d %d %.2f\n", thumbnail.width, thumbnail.height,
                bench::Psnr(thumbnail, reference));
    return 0;
  }
  if (command == "webp" && (argc == 5 || argc == 6)) {
    return WriteWebp(argv[2], argv[3], argv[4], argc == 6 ? argv[5] : nullptr);
  }
  std::fprintf(stderr,
               "usage: thumb_quality psnr ORIGINAL THUMBNAIL...\n"
               "       thumb_quality ssim ORIGINAL THUMBNAIL...\n"
               "       thumb_quality window-psnr ORIGINAL LEFT TOP WIDTH HEIGHT THUMBNAIL\n"
               "       thumb_quality webp INPUT OUTPUT QUALITY [SIDE]\n");
  return 2;
}
