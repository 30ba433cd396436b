// The HTTP benchmark's image helper: scores thumbnails that servers made against the one-step
// Lanczos reference of their original, and writes the WebP photo the benchmark serves.
//
//   thumb_quality psnr ORIGINAL THUMBNAIL...
//     one line per thumbnail: "WIDTH HEIGHT PSNR", PSNR in dB against the reference of ORIGINAL
//     at that thumbnail's own size
//   thumb_quality webp INPUT OUTPUT QUALITY
//     INPUT saved as a lossy WebP of QUALITY (1 to 100)
#include <vips/vips.h>

#include <cstdio>
#include <cstdlib>
#include <map>
#include <string>
#include <utility>

#include "image_quality.h"

namespace {

int Scores(const char* original, int count, char** thumbnails) {
  std::map<std::pair<int, int>, bench::Rgb8> references;  // one per thumbnail size
  for (int i = 0; i < count; ++i) {
    const bench::Rgb8 thumbnail = bench::Load(thumbnails[i]);
    const std::pair<int, int> size{thumbnail.width, thumbnail.height};
    auto found = references.find(size);
    if (found == references.end()) {
      found = references.emplace(size, bench::Reference(original, size.first, size.second)).first;
    }
    std::printf("%d %d %.2f\n", size.first, size.second, bench::Psnr(thumbnail, found->second));
  }
  return 0;
}

int WriteWebp(const char* input, const char* output, const char* quality_text) {
  const int quality = std::atoi(quality_text);
  if (quality < 1 || quality > 100) {
    std::fprintf(stderr, "thumb_quality: bad quality '%s'\n", quality_text);
    return 2;
  }
  VipsImage* in = vips_image_new_from_file(input, nullptr);
  if (in == nullptr || vips_webpsave(in, output, "Q", quality, "strip", TRUE, nullptr) != 0) {
    std::fprintf(stderr, "thumb_quality: cannot write %s from %s: %s\n", output, input,
                 vips_error_buffer());
    if (in != nullptr) g_object_unref(in);
    return 1;
  }
  g_object_unref(in);
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  if (VIPS_INIT(argv[0]) != 0) return 1;
  const std::string command = argc > 1 ? argv[1] : "";
  if (command == "psnr" && argc >= 4) return Scores(argv[2], argc - 3, argv + 3);
  if (command == "webp" && argc == 5) return WriteWebp(argv[2], argv[3], argv[4]);
  std::fprintf(stderr,
               "usage: thumb_quality psnr ORIGINAL THUMBNAIL...\n"
               "       thumb_quality webp INPUT OUTPUT QUALITY\n");
  return 2;
}
