// Reduced copies against the full image: a 4032x3024 photo as a HEIC and an AVIF with and
// without a thumbnail item (heif-enc -t 320), and as a flat and a pyramidal tiled TIFF (written
// here with libtiff), each made into thumbnails in process through the nine functions (open,
// 24 bits, stretch, save as JPEG q80 and as PNG), timed as medians of interleaved rounds; each
// thumbnail scored (PSNR) against the same photo's thumbnail from the file without copies.
// Arguments: [rounds] (default 9).
#include <tiffio.h>
#include <vips/vips.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "core/codec.h"
#include "core/file_io.h"
#include "image_quality.h"
#include "rasterkit.h"

namespace fs = std::filesystem;

namespace {

using bench::Rgb8;

struct Size {
  int width, height;
};

constexpr Size kPhoto = {4032, 3024};
constexpr Size kBoxes[] = {{120, 90}, {160, 120}, {400, 300}};
constexpr int kQuality = 80;

std::string TempDir() {
  static std::string dir = [] {
    std::string t = (fs::temp_directory_path() / "parvix-reduced-XXXXXX").string();
    return std::string(mkdtemp(t.data()));
  }();
  return dir;
}

// The source photo: the 5640x3172 Elephants wallpaper cut to 4:3 about its middle and reduced to
// 4032x3024, as a PNG in `dir` (heif-enc reads PNG); empty when the wallpaper is missing.
std::string MakeSource(const std::string& dir) {
  const std::string wallpaper = "/usr/share/backgrounds/mate/abstract/Elephants_5640x3172.jpg";
  const std::string out = dir + "/source.png";
  VipsImage* in = vips_image_new_from_file(wallpaper.c_str(), nullptr);
  if (in == nullptr) return "";
  const int width = in->Ysize * 4 / 3;
  VipsImage* cut = nullptr;
  VipsImage* reduced = nullptr;
  bool ok = vips_crop(in, &cut, (in->Xsize - width) / 2, 0, width, in->Ysize, nullptr) == 0 &&
            vips_resize(cut, &reduced, static_cast<double>(kPhoto.width) / width, "vscale",
                        static_cast<double>(kPhoto.height) / in->Ysize, nullptr) == 0 &&
            vips_pngsave(reduced, out.c_str(), "compression", 1, nullptr) == 0;
  for (VipsImage* image : {in, cut, reduced}) {
    if (image != nullptr) g_object_unref(image);
  }
  return ok ? out : "";
}

// Writes one page of `image` (RGB, 8 bits, 256x256 tiles, deflate); `reduced` marks it as a
// reduced copy of the first page.
bool WritePage(TIFF* tiff, const Rgb8& image, bool reduced) {
  constexpr int kTile = 256;
  TIFFSetField(tiff, TIFFTAG_IMAGEWIDTH, image.width);
  TIFFSetField(tiff, TIFFTAG_IMAGELENGTH, image.height);
  TIFFSetField(tiff, TIFFTAG_BITSPERSAMPLE, 8);
  TIFFSetField(tiff, TIFFTAG_SAMPLESPERPIXEL, 3);
  TIFFSetField(tiff, TIFFTAG_PHOTOMETRIC, PHOTOMETRIC_RGB);
  TIFFSetField(tiff, TIFFTAG_PLANARCONFIG, PLANARCONFIG_CONTIG);
  TIFFSetField(tiff, TIFFTAG_COMPRESSION, COMPRESSION_ADOBE_DEFLATE);
  TIFFSetField(tiff, TIFFTAG_PREDICTOR, PREDICTOR_HORIZONTAL);
  TIFFSetField(tiff, TIFFTAG_TILEWIDTH, kTile);
  TIFFSetField(tiff, TIFFTAG_TILELENGTH, kTile);
  if (reduced) TIFFSetField(tiff, TIFFTAG_SUBFILETYPE, FILETYPE_REDUCEDIMAGE);
  std::vector<uint8_t> tile(static_cast<size_t>(kTile) * kTile * 3);
  for (int ty = 0; ty < image.height; ty += kTile) {
    for (int tx = 0; tx < image.width; tx += kTile) {
      std::fill(tile.begin(), tile.end(), 0);
      for (int y = 0; y < kTile && ty + y < image.height; ++y) {
        const int columns = std::min(kTile, image.width - tx);
        const uint8_t* from = &image.data[(static_cast<size_t>(ty + y) * image.width + tx) * 3];
        std::copy(from, from + columns * 3, &tile[static_cast<size_t>(y) * kTile * 3]);
      }
      if (TIFFWriteTile(tiff, tile.data(), tx, ty, 0, 0) < 0) return false;
    }
  }
  return TIFFWriteDirectory(tiff) != 0;
}

// `image` halved by a 2 x 2 box (sides rounded up; the last row or column stands alone).
Rgb8 Halve(const Rgb8& image) {
  Rgb8 half;
  half.width = (image.width + 1) / 2;
  half.height = (image.height + 1) / 2;
  half.data.resize(static_cast<size_t>(half.width) * half.height * 3);
  for (int y = 0; y < half.height; ++y) {
    for (int x = 0; x < half.width; ++x) {
      for (int c = 0; c < 3; ++c) {
        int sum = 0, count = 0;
        for (int dy = 0; dy < 2; ++dy) {
          for (int dx = 0; dx < 2; ++dx) {
            const int sx = 2 * x + dx, sy = 2 * y + dy;
            if (sx >= image.width || sy >= image.height) continue;
            sum += image.data[(static_cast<size_t>(sy) * image.width + sx) * 3 + c];
            ++count;
          }
        }
        half.data[(static_cast<size_t>(y) * half.width + x) * 3 + c] =
            static_cast<uint8_t>((sum + count / 2) / count);
      }
    }
  }
  return half;
}

// A tiled TIFF of `image`; with `pyramid`, followed by pages halved down to 64 pixels a side,
// each marked as a reduced copy (the layout of tiled pyramidal TIFFs).
bool WriteTiff(const Rgb8& image, bool pyramid, const std::string& path) {
  TIFF* tiff = TIFFOpen(path.c_str(), "w");
  if (tiff == nullptr) return false;
  bool ok = WritePage(tiff, image, false);
  for (Rgb8 level = Halve(image); ok && pyramid && std::min(level.width, level.height) >= 64;
       level = Halve(level)) {
    ok = WritePage(tiff, level, true);
  }
  TIFFClose(tiff);
  return ok;
}

// The size the file's decoder delivers for a thumbnail of `box`.
Size DecodedSize(const std::string& path, Size box) {
  std::unique_ptr<rasterkit::Source> source;
  rasterkit::ImageInfo info;
  if (!rasterkit::OpenFileSource(path.c_str(), rasterkit::Limits{}.max_file_bytes, &source).ok() ||
      !rasterkit::ReadHeader(*source, rasterkit::Limits{}, &info).ok()) {
    return {0, 0};
  }
  struct SizeSink final : rasterkit::PixelSink {
    Size size{0, 0};
    bool Begin(int width, int height, int) noexcept override {
      size = {width, height};
      return true;
    }
    bool Rows(const uint8_t*, size_t, int) noexcept override { return true; }
  } sink;
  rasterkit::DecodeTarget target;
  target.width = box.width;
  target.height = box.height;
  rasterkit::DecodeBuffers buffers;
  return info.codec->decode(*source, info, target, &buffers, &sink).ok() ? sink.size : Size{0, 0};
}

// One thumbnail through the nine functions, as the thumbnail maker makes it.
bool Thumbnail(const std::string& path, Size box, const std::string& out) {
  ImageHandle image = InitImageObject(path.c_str(), nullptr, -1, -1);
  if (image == nullptr) return false;
  ChangeImageFormat(image, 24);
  SetQuality(image, kQuality);
  const bool made = Stretch(image, box.width, box.height) == 1 && Save(image, out.c_str(), -1) == 1;
  DeleteImageObject(image);
  return made;
}

double Median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v.empty() ? 0 : v[v.size() / 2];
}

struct Pair {
  const char* label;
  std::string without, with;  // The file without reduced copies, and with them.
};

}  // namespace

int main(int argc, char** argv) {
  if (VIPS_INIT(argv[0]) != 0) return 1;
  const int rounds = argc > 1 ? std::max(1, std::atoi(argv[1])) : 9;
  const std::string dir = TempDir();
  const std::string source = MakeSource(dir);
  if (source.empty()) {
    std::fprintf(stderr, "reduced_copies: the Elephants wallpaper (mate-backgrounds) is missing\n");
    return 1;
  }
  std::vector<Pair> pairs;
  for (const bool avif : {false, true}) {
    const std::string kind = avif ? "avif" : "heic";
    Pair pair{avif ? "AVIF, thumbnail item" : "HEIC, thumbnail item", dir + "/plain." + kind,
              dir + "/thumb." + kind};
    const std::string encode = std::string("heif-enc -q 90 ") + (avif ? "-A " : "") + "-o '";
    if (std::system((encode + pair.without + "' '" + source + "' >/dev/null").c_str()) != 0 ||
        std::system((encode + pair.with + "' -t 320 '" + source + "' >/dev/null").c_str()) != 0) {
      std::fprintf(stderr, "reduced_copies: heif-enc (libheif-examples) failed\n");
      return 1;
    }
    pairs.push_back(pair);
  }
  const Rgb8 pixels = bench::Load(source);
  Pair tiff{"TIFF, pyramid pages", dir + "/flat.tif", dir + "/pyramid.tif"};
  if (!WriteTiff(pixels, false, tiff.without) || !WriteTiff(pixels, true, tiff.with)) return 1;
  pairs.push_back(tiff);

  std::printf(
      "Reduced copies, in process, %dx%d into each box, JPEG q%d (medians of %d interleaved "
      "rounds; ms). PSNR: the thumbnail (as PNG) against the one from the file without copies.\n\n",
      kPhoto.width, kPhoto.height, kQuality, rounds);
  std::printf(
      "| file | box | decoded without | decoded with | without ms | with ms | speed-up | "
      "PSNR dB |\n|---|---|---|---|---|---|---|---|\n");
  for (const Pair& pair : pairs) {
    for (const Size box : kBoxes) {
      const std::string out = dir + "/out.jpg";
      std::vector<double> without_ms, with_ms;
      Thumbnail(pair.without, box, out);  // Warm-up.
      Thumbnail(pair.with, box, out);
      for (int r = 0; r < rounds; ++r) {
        for (const bool with : {false, true}) {
          const auto start = std::chrono::steady_clock::now();
          if (!Thumbnail(with ? pair.with : pair.without, box, out)) return 1;
          (with ? with_ms : without_ms)
              .push_back(std::chrono::duration<double, std::milli>(
                             std::chrono::steady_clock::now() - start)
                             .count());
        }
      }
      const std::string png_without = dir + "/without.png", png_with = dir + "/with.png";
      if (!Thumbnail(pair.without, box, png_without) || !Thumbnail(pair.with, box, png_with)) {
        return 1;
      }
      const double psnr = bench::Psnr(bench::Load(png_with), bench::Load(png_without));
      const Size plain = DecodedSize(pair.without, box), copy = DecodedSize(pair.with, box);
      const double a = Median(without_ms), b = Median(with_ms);
      std::printf("| %s | %dx%d | %dx%d | %dx%d | %.2f | %.2f | %.1fx | %.2f |\n", pair.label,
                  box.width, box.height, plain.width, plain.height, copy.width, copy.height, a, b,
                  a / b, psnr);
      std::fflush(stdout);
    }
  }
  fs::remove_all(dir);
  vips_shutdown();
  return 0;
}
