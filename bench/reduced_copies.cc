// Reduced copies against the full image: a 4032x3024 photo as a HEIC and an AVIF with and
// without a thumbnail item, and as a flat and a pyramidal tiled TIFF (written here with libtiff),
// each made into thumbnails in process through the nine functions as the service makes them (open,
// 24 bits, fitted into the box by its FitToBounds, stretch, save as JPEG q80 and as PNG), timed as
// medians of interleaved rounds; each thumbnail scored (PSNR)
// against the same photo's thumbnail from the file without copies. The thumbnail item comes three
// ways: filtered, as phones write it (the photo reduced by rasterkit's resampler or, for HEIC, by
// libvips', encoded and attached here through libheif), and as heif-enc -t 320 makes it (libheif
// samples it nearest-neighbour). Then the margin sweep: HEIC files whose filtered item is 2.0, 2.5
// and 3.0 times each box, scored the same way, for the margin the reduced-copy rule keeps.
// Arguments: [rounds] (default 9).
#include <libheif/heif.h>
#include <tiffio.h>
#include <vips/vips.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "bench_util.h"
#include "core/file_io.h"
#include "formats/codec.h"
#include "image_quality.h"
#include "rasterkit.h"

namespace fs = std::filesystem;

namespace {

using bench::Rgb8;
using bench::Size;

constexpr Size kPhoto = {4032, 3024};
constexpr Size kBoxes[] = {{120, 90}, {160, 120}, {400, 300}};
constexpr int kQuality = 80;

// The source photo: the 5640x3172 Elephants wallpaper cut to 4:3 about its middle and reduced to
// 4032x3024, as a PNG in `dir` (heif-enc reads PNG); empty when the wallpaper is missing.
std::string MakeSource(const std::string& dir) {
  const std::string wallpaper = bench::FindPhoto(bench::PhotoRoot(), "Elephants_5640x3172.jpg");
  const std::string out = dir + "/source.png";
  if (wallpaper.empty()) return "";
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

// The size the file's decoder delivers for its thumbnail in `box`.
Size DecodedSize(const std::string& path, Size box) {
  std::unique_ptr<rasterkit::Source> source;
  rasterkit::ImageInfo info;
  if (!rasterkit::OpenFileSource(path.c_str(), rasterkit::Limits{}.max_file_bytes, &source).ok() ||
      !rasterkit::ReadHeader(*source, rasterkit::Limits{}, &info).ok()) {
    return {0, 0};
  }
  struct SizeSink final : rasterkit::PixelSink {
    Size size{0, 0};
    rasterkit::Status Begin(int width, int height, int) noexcept override {
      size = {width, height};
      return rasterkit::Status::Ok();
    }
    rasterkit::Status Rows(const uint8_t*, size_t, int) noexcept override {
      return rasterkit::Status::Ok();
    }
  } sink;
  const Size thumbnail = bench::Fit(Size{info.width, info.height}, box);
  rasterkit::DecodeTarget target;
  target.width = thumbnail.width;
  target.height = thumbnail.height;
  rasterkit::DecodeBuffers buffers;
  return info.codec->decode(*source, info, target, &buffers, &sink).ok() ? sink.size : Size{0, 0};
}

// One thumbnail through the nine functions, as the thumbnail maker makes it (JPEG or PNG by the
// extension of `out`).
bool Thumbnail(const std::string& path, Size box, const std::string& out) {
  return bench::Thumbnail(path, out, box, 24, kQuality) == bench::Made::kMade;
}

// libheif's objects, each released by its own function.
struct HeifRelease {
  void operator()(heif_context* p) const { heif_context_free(p); }
  void operator()(heif_encoder* p) const { heif_encoder_release(p); }
  void operator()(heif_image* p) const { heif_image_release(p); }
  void operator()(heif_image_handle* p) const { heif_image_handle_release(p); }
};
using HeifContext = std::unique_ptr<heif_context, HeifRelease>;
using HeifEncoder = std::unique_ptr<heif_encoder, HeifRelease>;
using HeifImage = std::unique_ptr<heif_image, HeifRelease>;
using HeifHandle = std::unique_ptr<heif_image_handle, HeifRelease>;

// Encodes `pixels` as a new image of `context`; its handle, or null when libheif fails.
HeifHandle EncodeHeifImage(heif_context* context, heif_encoder* encoder, const Rgb8& pixels) {
  heif_image* raw = nullptr;
  if (heif_image_create(pixels.width, pixels.height, heif_colorspace_RGB,
                        heif_chroma_interleaved_RGB, &raw)
          .code != heif_error_Ok) {
    return nullptr;
  }
  const HeifImage image(raw);
  if (heif_image_add_plane(image.get(), heif_channel_interleaved, pixels.width, pixels.height, 8)
          .code != heif_error_Ok) {
    return nullptr;
  }
  int stride = 0;
  uint8_t* plane = heif_image_get_plane(image.get(), heif_channel_interleaved, &stride);
  const size_t row = static_cast<size_t>(pixels.width) * 3;
  for (int y = 0; y < pixels.height; ++y) {
    std::copy_n(&pixels.data[y * row], row, plane + static_cast<size_t>(y) * stride);
  }
  heif_image_handle* handle = nullptr;
  if (heif_context_encode_image(context, image.get(), encoder, nullptr, &handle).code !=
      heif_error_Ok) {
    return nullptr;
  }
  return HeifHandle(handle);
}

// Writes `primary` to `path` as a HEIC (or, with `avif`, an AVIF) at quality 90, with each of
// `thumbnails` encoded beside it and attached as a thumbnail item of the primary image, as a
// phone writes its own reduced copy. False when libheif fails.
bool WriteHeif(const Rgb8& primary, const std::vector<Rgb8>& thumbnails, bool avif,
               const std::string& path) {
  const HeifContext context(heif_context_alloc());
  heif_encoder* raw = nullptr;
  if (heif_context_get_encoder_for_format(context.get(),
                                          avif ? heif_compression_AV1 : heif_compression_HEVC, &raw)
          .code != heif_error_Ok) {
    return false;
  }
  const HeifEncoder encoder(raw);
  heif_encoder_set_lossy_quality(encoder.get(), 90);
  const HeifHandle handle = EncodeHeifImage(context.get(), encoder.get(), primary);
  if (!handle) return false;
  for (const Rgb8& thumbnail : thumbnails) {
    const HeifHandle item = EncodeHeifImage(context.get(), encoder.get(), thumbnail);
    // libheif 1.15 takes the thumbnail first, the other way round from its declaration (as the
    // tests' HEIF maker does).
    if (!item || heif_context_assign_thumbnail(context.get(), item.get(), handle.get()).code !=
                     heif_error_Ok) {
      return false;
    }
  }
  return heif_context_write_to_file(context.get(), path.c_str()).code == heif_error_Ok;
}

struct Pair {
  const char* label;
  std::string without, with;  // The file without reduced copies, and with them.
};

// One file pair into one box: the decoded sizes, the median times (without_ms 0 when not timed)
// and the PSNR of the thumbnail from `with` against the one from `without`.
struct Cell {
  Size plain{0, 0}, copy{0, 0};
  double without_ms = 0, with_ms = 0, psnr = 0;
  bool ok = false;
};

Cell Measure(const Pair& pair, Size box, int rounds, bool time_without, const std::string& dir) {
  Cell cell;
  const std::string out = dir + "/out.jpg";
  std::vector<double> without_ms, with_ms;
  if (time_without) Thumbnail(pair.without, box, out);  // Warm-up.
  Thumbnail(pair.with, box, out);
  for (int r = 0; r < rounds; ++r) {
    for (const bool with : {false, true}) {
      if (!with && !time_without) continue;
      bool made = false;
      const double ms =
          bench::TimeMs([&] { made = Thumbnail(with ? pair.with : pair.without, box, out); });
      if (!made) return cell;
      (with ? with_ms : without_ms).push_back(ms);
    }
  }
  const std::string png_without = dir + "/without.png", png_with = dir + "/with.png";
  if (!Thumbnail(pair.without, box, png_without) || !Thumbnail(pair.with, box, png_with)) {
    return cell;
  }
  cell.psnr = bench::Psnr(bench::Load(png_with), bench::Load(png_without));
  cell.plain = DecodedSize(pair.without, box);
  cell.copy = DecodedSize(pair.with, box);
  cell.without_ms = bench::Median(without_ms);
  cell.with_ms = bench::Median(with_ms);
  cell.ok = true;
  return cell;
}

// The photo at `source` reduced to exactly `size` by rasterkit's resampler (through the nine
// functions, as PNG), as a phone's filtered thumbnail.
Rgb8 FilteredThumbnail(const std::string& source, Size size, const std::string& dir) {
  const std::string png =
      dir + "/item-" + std::to_string(size.width) + "x" + std::to_string(size.height) + ".png";
  if (bench::Resized(source, png, size, kQuality) != bench::Made::kMade) return {};
  return bench::Load(png);
}

// The photo at `source` reduced to `size` by libvips (vips_resize: its box shrink, then Lanczos-3),
// a filter other than the one the thumbnails are made with.
Rgb8 VipsThumbnail(const std::string& source, Size size) {
  VipsImage* in = vips_image_new_from_file(source.c_str(), nullptr);
  if (in == nullptr) return {};
  VipsImage* out = nullptr;
  Rgb8 pixels;
  if (vips_resize(in, &out, static_cast<double>(size.width) / in->Xsize, "vscale",
                  static_cast<double>(size.height) / in->Ysize, nullptr) == 0) {
    pixels = bench::ToRgb(out);
    g_object_unref(out);
  }
  g_object_unref(in);
  return pixels;
}

}  // namespace

int main(int argc, char** argv) {
  if (VIPS_INIT(argv[0]) != 0) return 1;
  const int rounds = argc > 1 ? std::max(1, std::atoi(argv[1])) : 9;
  const bench::TempDir temp("parvix-reduced");
  const std::string& dir = temp.path();
  const std::string source = MakeSource(dir);
  if (source.empty()) {
    std::fprintf(stderr, "reduced_copies: the Elephants wallpaper (mate-backgrounds) is missing\n");
    return 1;
  }
  const Rgb8 pixels = bench::Load(source);
  constexpr Size kItem = {320, 240};  // The size of a phone's thumbnail item.
  const Rgb8 item = FilteredThumbnail(source, kItem, dir);
  std::vector<Pair> pairs;
  for (const bool avif : {false, true}) {
    const std::string kind = avif ? "avif" : "heic";
    const std::string plain = dir + "/plain." + kind;
    Pair filtered{avif ? "AVIF, filtered 320x240 item" : "HEIC, filtered 320x240 item", plain,
                  dir + "/filtered." + kind};
    Pair sampled{avif ? "AVIF, heif-enc -t 320 item (nearest-neighbour)"
                      : "HEIC, heif-enc -t 320 item (nearest-neighbour)",
                 plain, dir + "/sampled." + kind};
    if (item.data.empty() || !WriteHeif(pixels, {}, avif, plain) ||
        !WriteHeif(pixels, {item}, avif, filtered.with)) {
      std::fprintf(stderr, "reduced_copies: libheif failed to write %s\n", kind.c_str());
      return 1;
    }
    const std::string encode = std::string("heif-enc -q 90 ") + (avif ? "-A " : "") + "-o '";
    if (std::system((encode + sampled.with + "' -t 320 '" + source + "' >/dev/null").c_str()) !=
        0) {
      std::fprintf(stderr, "reduced_copies: heif-enc (libheif-examples) failed\n");
      return 1;
    }
    pairs.push_back(filtered);
    if (!avif) {
      Pair vips{"HEIC, 320x240 item filtered by libvips", plain, dir + "/vips." + kind};
      const Rgb8 other = VipsThumbnail(source, kItem);
      if (other.width != kItem.width || other.height != kItem.height ||
          !WriteHeif(pixels, {other}, avif, vips.with)) {
        std::fprintf(stderr, "reduced_copies: libheif failed to write %s\n", vips.with.c_str());
        return 1;
      }
      pairs.push_back(vips);
    }
    pairs.push_back(sampled);
  }
  Pair tiff{"TIFF, pyramid pages", dir + "/flat.tif", dir + "/pyramid.tif"};
  if (!WriteTiff(pixels, false, tiff.without) || !WriteTiff(pixels, true, tiff.with)) return 1;
  pairs.push_back(tiff);

  std::printf(
      "Reduced copies, in process, %dx%d into each box, JPEG q%d (medians of %d interleaved "
      "rounds; ms). PSNR: the thumbnail (as PNG) against the one from the file without copies "
      "(the primary image reduced). The HEIC rows share one file without an item, the AVIF rows "
      "another (libheif, q90).\n\n",
      kPhoto.width, kPhoto.height, kQuality, rounds);
  std::printf(
      "| file | box | decoded without | decoded with | without ms | with ms | speed-up | "
      "PSNR dB |\n|---|---|---|---|---|---|---|---|\n");
  for (const Pair& pair : pairs) {
    for (const Size box : kBoxes) {
      const Cell c = Measure(pair, box, rounds, true, dir);
      if (!c.ok) return 1;
      std::printf("| %s | %dx%d | %dx%d | %dx%d | %.2f | %.2f | %.1fx | %.2f |\n", pair.label,
                  box.width, box.height, c.plain.width, c.plain.height, c.copy.width, c.copy.height,
                  c.without_ms, c.with_ms, c.without_ms / c.with_ms, c.psnr);
      std::fflush(stdout);
    }
  }

  // The margin sweep: a filtered item exactly `margin` times the box is the smallest the rule
  // reads at that margin, so its score is the worst the margin allows.
  std::printf(
      "\nMargin sweep (HEIC): each file's only item is the photo filtered to the margin times the "
      "box; PSNR against the primary image reduced (30 dB wanted).\n\n"
      "| margin | box | item | decoded with | with ms | PSNR dB |\n|---|---|---|---|---|---|\n");
  constexpr Size kSweepBoxes[] = {{120, 90}, {160, 120}, {200, 150}};
  for (const double margin : {2.0, 2.5, 3.0}) {
    for (const Size box : kSweepBoxes) {
      const Size size = {static_cast<int>(margin * box.width + 0.5),
                         static_cast<int>(margin * box.height + 0.5)};
      const std::string path = dir + "/sweep-" + std::to_string(size.width) + "x" +
                               std::to_string(size.height) + ".heic";
      if (!fs::exists(path) &&
          !WriteHeif(pixels, {FilteredThumbnail(source, size, dir)}, false, path)) {
        std::fprintf(stderr, "reduced_copies: libheif failed to write %s\n", path.c_str());
        return 1;
      }
      const Cell c = Measure(Pair{"", dir + "/plain.heic", path}, box, rounds, false, dir);
      if (!c.ok) return 1;
      std::printf("| %.1f | %dx%d | %dx%d | %dx%d | %.2f | %.2f |\n", margin, box.width, box.height,
                  size.width, size.height, c.copy.width, c.copy.height, c.with_ms, c.psnr);
      std::fflush(stdout);
    }
  }
  vips_shutdown();
  return 0;
}
