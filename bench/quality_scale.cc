// The one quality scale and the encoders' settings, measured on real photos: the thumbnails
// rasterkit makes of them, encoded by rasterkit's JPEG, WebP and AVIF encoders and scored by SSIM
// against the one-step Lanczos reference.
//
//   quality_scale [scale] [settings] [png] (all three when none is named)
//
// Photos: kPhotos below under the photo folder (PARVIX_BENCH_IMAGES, else mate-backgrounds), each
// fitted into every box of kBoxes by the service's FitToBounds; the thumbnail's pixels are
// rasterkit's own (a lossless PNG saved through the nine functions, read back).
//   scale     the median SSIM over every thumbnail of JPEG at each quality of kJpegGrid, of WebP
//             at each quality of kWebpGrid and of AVIF at each quantizer of kAvifGrid (WebP's
//             method and AVIF's speed and chroma as quality_scale.cc's settings give them), then
//             for each JPEG quality the WebP quality and the AVIF quantizer of the same median
//             SSIM (interpolated), printed as the rows of quality_scale.cc's table.
//   settings  WebP methods 0..6 and AVIF speeds 4..10 at 4:2:0 and 4:4:4, at the settings the
//             scale gives for qualities 75 and 80: bytes at the SSIM of the slowest setting (WebP
//             method 6, AVIF speed 4 at 4:2:0), relative to it, and processor time per
//             thumbnail, per box; then the fastest setting within kBytesAllowed of the slowest.
//   png       the PNG's image data written by each row filter heuristic (png_filter.h) with
//             each compressor (libdeflate levels 1..6; zlib levels 1..6 with its default and
//             filtered strategies, and its run-length and Huffman-only ones), on kPhotos and the
//             HTTP sweep's photos (kSweepPhotos, and the WebP made from the first): bytes against
//             sharp's default answer (libvips' thumbnail of the photo in the box, no filter, zlib
//             level 6), summed per box and in the worst thumbnail, bytes against the saver's,
//             and processor time per thumbnail, per box; the saver's own row, the candidate the
//             saver writes (its image data equal on every thumbnail), and the fastest candidate
//             at most 0.95 times sharp's default answer on every thumbnail (png_save.cc's
//             constants).
//   curves [PHOTO...]  every thumbnail's bytes and SSIM (against the reference and against the
//             thumbnail's own pixels, as the look's search sees it) along each encoder's
//             settings, as comma-separated rows: JPEG at 30..95, WebP over the grid with libwebp's
//             defaults and with noise shaping and the filter changed, AVIF over the grid at the
//             scale's speed and at the fastest. PHOTO: names under the photo folder or paths;
//             CURVE_FORMATS narrows the rows. Not one of the default parts.
// Times are the process's processor time of one encode (the encoders run on the calling thread),
// so that other work on a shared machine does not count; medians over the photos.
#include <libdeflate.h>
#include <vips/vips.h>
#include <zlib.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <string>
#include <vector>

#include "bench_util.h"
#include "core/sinks.h"
#include "formats/avif_save.h"
#include "formats/png_filter.h"
#include "formats/quality_scale.h"
#include "formats/saver.h"
#include "formats/webp_save.h"
#include "image_quality.h"

namespace {

using bench::Rgb8;
using bench::Size;
using rasterkit::AvifChroma;
using rasterkit::AvifSettings;
using rasterkit::ByteSink;
using rasterkit::Pixmap;
using rasterkit::Status;
using rasterkit::WebpSettings;

// Photos of different kinds, so that no one kind of picture sets the scale.
constexpr const char* kPhotos[] = {
    "Aqua.jpg",                      // smooth water and sky
    "Blinds.jpg",                    // hard edges, stripes of light
    "Dune.jpg",                      // fine sand texture
    "LadyBird.jpg",                  // macro, sharp subject on a blurred ground
    "Storm.jpg",                     // clouds, soft gradients and dark tones
    "Wood.jpg",                      // wood grain, dense detail
    "Elephants.jpg",                 // an illustration: flat colours and edges
    "Ubuntu-Mate-Cold-no-logo.png",  // a graphic: smooth gradients, lossless source
};
// The HTTP sweep's photos (bench/lib.sh, make_photos) are measured for PNG beside kPhotos.
constexpr const char* kSweepPhotos[] = {"Garden.jpg", "Elephants_3840x2160.jpg"};
constexpr const char* kSweepWebp = "Garden.webp";  // Made from kSweepPhotos[0].
constexpr Size kBoxes[] = {{120, 90}, {400, 300}, {800, 600}, {1600, 1200}};
constexpr int kBoxCount = sizeof(kBoxes) / sizeof(kBoxes[0]);

// The settings grids of the scale. quality_scale.cc's table runs from JPEG quality 1 to 100.
std::vector<double> Grid(double first, double last, double step) {
  std::vector<double> grid;
  for (double value = first; value <= last + 1e-9; value += step) grid.push_back(value);
  return grid;
}
const std::vector<double> kJpegGrid = [] {
  std::vector<double> grid = Grid(5, 100, 5);
  grid.insert(grid.begin(), 1);
  return grid;
}();
const std::vector<double> kWebpGrid = Grid(0, 100, 5);
const std::vector<double> kAvifGrid = Grid(0, 63, 3);

constexpr int kSettingsQualities[] = {75, 80};
constexpr double kBytesAllowed = 1.05;  // The most bytes a faster setting may cost.
constexpr int kSlowestWebpMethod = 6;
constexpr int kSlowestAvifSpeed = 4;
constexpr int kFastestAvifSpeed = 10;

// One photo fitted into one box: rasterkit's thumbnail and the reference at its size.
struct Thumbnail {
  std::string photo;
  int box = 0;       // Index into kBoxes.
  std::string path;  // The photo's file.
  Rgb8 pixels;
  Rgb8 reference;
  Pixmap View() {
    return Pixmap{pixels.width, pixels.height, 3, static_cast<size_t>(pixels.width) * 3,
                  pixels.data.data()};
  }
};

using Encoder = std::function<Status(const Pixmap&, ByteSink*)>;

// One encode of one thumbnail.
struct Trial {
  double bytes = 0;
  double ssim = 0;
  double cpu_ms = 0;
  double wall_ms = 0;
};

// The file in `bytes` decoded by libvips as by bench::Load; aborts where it cannot be.
Rgb8 Decode(const ByteSink& bytes) {
  VipsImage* in = vips_image_new_from_buffer(bytes.data(), bytes.size(), "", nullptr);
  if (in == nullptr) {
    std::fprintf(stderr, "quality_scale: cannot decode an encoded thumbnail: %s\n",
                 vips_error_buffer());
    std::abort();
  }
  Rgb8 out = bench::ToRgb(in);
  g_object_unref(in);
  return out;
}

// Encodes `thumbnail` with `encode` (aborting where it fails: the measurement would be wrong),
// timed, and scores the decoded result against the reference.
Trial Try(Thumbnail& thumbnail, const Encoder& encode, bool score = true) {
  ByteSink sink;
  const Pixmap view = thumbnail.View();
  const double cpu_start = bench::ProcessCpuMilliseconds();
  const auto wall_start = std::chrono::steady_clock::now();
  const Status status = encode(view, &sink);
  Trial trial;
  trial.wall_ms = bench::Milliseconds(std::chrono::steady_clock::now() - wall_start);
  trial.cpu_ms = bench::ProcessCpuMilliseconds() - cpu_start;
  if (!status.ok()) {
    std::fprintf(stderr, "quality_scale: %s at %dx%d: %s: %s\n", thumbnail.photo.c_str(),
                 view.width, view.height, rasterkit::ReasonName(status.reason()), status.detail());
    std::abort();
  }
  trial.bytes = static_cast<double>(sink.size());
  if (score) trial.ssim = bench::Ssim(Decode(sink), thumbnail.reference);
  return trial;
}

// The thumbnails of the photos `names` (under the photo folder, or paths) at every box.
std::vector<Thumbnail> MakeThumbnails(const std::vector<std::string>& names) {
  const bench::TempDir dir("parvix-quality-scale");
  const std::string root = bench::PhotoRoot();
  std::vector<Thumbnail> thumbnails;
  for (const std::string& name : names) {
    const std::string path =
        name.find('/') == std::string::npos ? bench::FindPhoto(root, name) : name;
    if (path.empty()) {
      std::fprintf(stderr, "quality_scale: %s is not under %s; left out\n", name.c_str(),
                   root.c_str());
      continue;
    }
    for (int box = 0; box < kBoxCount; ++box) {
      const std::string out = dir.path() + "/thumbnail.png";
      if (bench::Thumbnail(path, out, kBoxes[box], 0, 0) != bench::Made::kMade) {
        std::fprintf(stderr, "quality_scale: rasterkit made no thumbnail of %s\n", path.c_str());
        std::abort();
      }
      Thumbnail thumbnail{name, box, path, bench::Load(out), {}};
      thumbnail.reference = bench::Reference(path, thumbnail.pixels.width, thumbnail.pixels.height);
      thumbnails.push_back(std::move(thumbnail));
    }
    std::fprintf(stderr, "quality_scale: thumbnails of %s made\n", name.c_str());
  }
  return thumbnails;
}

// ---- The scale ----

// The median SSIM over every thumbnail at each setting of `grid`.
std::vector<double> MedianSsim(std::vector<Thumbnail>& thumbnails, const std::vector<double>& grid,
                               const std::function<Encoder(double)>& encoder_at, const char* name) {
  std::vector<double> medians;
  for (double setting : grid) {
    std::vector<double> scores;
    const Encoder encode = encoder_at(setting);
    for (Thumbnail& thumbnail : thumbnails) scores.push_back(Try(thumbnail, encode).ssim);
    medians.push_back(bench::Median(scores));
    std::fprintf(stderr, "quality_scale: %s %g: median SSIM %.5f\n", name, setting, medians.back());
  }
  return medians;
}

// The setting of `grid` (ordered from the worst quality to the best) at which `ssim` reaches
// `target`, interpolated linearly; the curve is first made non-decreasing (a setting is worth at
// least what a worse one gave), so that the first, cheapest setting that reaches it is taken.
// The grid's best end where the target is above the curve, its worst where below.
double SettingAt(double target, const std::vector<double>& grid, std::vector<double> ssim) {
  for (size_t i = 1; i < ssim.size(); ++i) ssim[i] = std::max(ssim[i], ssim[i - 1]);
  if (target <= ssim.front()) return grid.front();
  for (size_t i = 1; i < ssim.size(); ++i) {
    if (target <= ssim[i]) {
      const double t = (target - ssim[i - 1]) / (ssim[i] - ssim[i - 1]);
      return grid[i - 1] + t * (grid[i] - grid[i - 1]);
    }
  }
  return grid.back();
}

void MeasureScale(std::vector<Thumbnail>& thumbnails) {
  const WebpSettings webp = rasterkit::WebpSettingsFor(75);
  const AvifSettings avif = rasterkit::AvifSettingsFor(75);
  std::printf("## Quality scale\n\nWebP method %d; AVIF speed %d, %s; %zu thumbnails\n\n",
              webp.method, avif.speed, avif.chroma == AvifChroma::k444 ? "4:4:4" : "4:2:0",
              thumbnails.size());
  const std::vector<double> jpeg = MedianSsim(
      thumbnails, kJpegGrid,
      [](double q) -> Encoder {
        return [q](const Pixmap& image, ByteSink* out) {
          return rasterkit::EncodeJpeg(image, static_cast<int>(q), out);
        };
      },
      "JPEG");
  const std::vector<double> webp_ssim = MedianSsim(
      thumbnails, kWebpGrid,
      [webp](double q) -> Encoder {
        return [q, webp](const Pixmap& image, ByteSink* out) {
          return rasterkit::EncodeWebp(image, WebpSettings{static_cast<float>(q), webp.method},
                                       out);
        };
      },
      "WebP");
  // AVIF's grid runs from the worst quantizer to the best, as SettingAt wants.
  std::vector<double> avif_grid(kAvifGrid.rbegin(), kAvifGrid.rend());
  const std::vector<double> avif_ssim = MedianSsim(
      thumbnails, avif_grid,
      [avif](double q) -> Encoder {
        return [q, avif](const Pixmap& image, ByteSink* out) {
          return rasterkit::EncodeAvif(
              image, AvifSettings{static_cast<int>(q), avif.speed, avif.chroma}, out);
        };
      },
      "AVIF");

  std::printf("| JPEG quality | SSIM | | WebP quality | SSIM | | AVIF quantizer | SSIM |\n");
  std::printf("|---|---|---|---|---|---|---|---|\n");
  const size_t rows = std::max({kJpegGrid.size(), kWebpGrid.size(), avif_grid.size()});
  for (size_t i = 0; i < rows; ++i) {
    auto cell = [i](const std::vector<double>& grid, const std::vector<double>& ssim) {
      char text[48] = "| | ";
      if (i < grid.size()) std::snprintf(text, sizeof text, "| %g | %.5f ", grid[i], ssim[i]);
      return std::string(text);
    };
    std::printf("%s| %s| %s|\n", cell(kJpegGrid, jpeg).c_str(), cell(kWebpGrid, webp_ssim).c_str(),
                cell(avif_grid, avif_ssim).c_str());
  }
  std::printf("\nquality_scale.cc's rows: {JPEG quality, WebP quality, AVIF quantizer}\n\n");
  for (size_t i = 0; i < kJpegGrid.size(); ++i) {
    const double webp_quality = SettingAt(jpeg[i], kWebpGrid, webp_ssim);
    const double quantizer = SettingAt(jpeg[i], avif_grid, avif_ssim);
    std::printf("    {%d, %.1ff, %d},\n", static_cast<int>(kJpegGrid[i]), webp_quality,
                static_cast<int>(std::lround(quantizer)));
  }
  std::printf("\n");
  std::fflush(stdout);
}

// ---- The settings ----

// One candidate setting of one format: how to encode at the scale's setting for a quality, and at
// the next better setting (for the bytes at a slightly higher SSIM).
struct Candidate {
  std::string name;
  // The encoder at the scale's setting for `quality` moved by `step` steps (better where
  // positive, worse where negative; held within the setting's range).
  std::function<Encoder(int quality, int step)> encoder;
  // Per box: bytes summed over photos at the slowest setting's SSIM, and every encode's times.
  double bytes[2][kBoxCount] = {};
  std::vector<double> cpu_ms[kBoxCount];
  double cpu_max[kBoxCount] = {};
  double wall_max[kBoxCount] = {};
};

// The most steps a candidate's setting is moved from the scale's to reach the target SSIM.
constexpr int kMostSteps = 24;

// The bytes `candidate` takes on `thumbnail` at SSIM `target`: its own settings stepped from the
// scale's for `quality` (`first`, already encoded) towards the target until they pass it, the
// bytes interpolated (in log bytes, linearly in SSIM) between the last two. Where the setting's
// range ends before the target, the bytes at its end.
double BytesAtSsim(Thumbnail& thumbnail, const Candidate& candidate, int quality,
                   const Trial& first, double target) {
  const int direction = first.ssim < target ? 1 : -1;
  Trial last = first;
  for (int step = direction; std::abs(step) <= kMostSteps; step += direction) {
    const Trial next = Try(thumbnail, candidate.encoder(quality, step));
    if (next.bytes == last.bytes && next.ssim == last.ssim) break;  // the range's end
    if ((next.ssim - target) * direction >= 0) {
      if (next.ssim == last.ssim) return next.bytes;
      const double t = (target - last.ssim) / (next.ssim - last.ssim);
      return std::exp(std::log(last.bytes) + t * (std::log(next.bytes) - std::log(last.bytes)));
    }
    last = next;
  }
  return last.bytes;
}

// Measures every candidate against candidates[0], the slowest: for each thumbnail and quality the
// slowest setting's SSIM at the scale's setting is the target, and each candidate's bytes are
// taken at that SSIM (BytesAtSsim); its times are those of its encode at the scale's setting.
void MeasureCandidates(std::vector<Thumbnail>& thumbnails, std::vector<Candidate>& candidates) {
  for (int qi = 0; qi < 2; ++qi) {
    const int quality = kSettingsQualities[qi];
    for (Thumbnail& thumbnail : thumbnails) {
      const Trial slowest = Try(thumbnail, candidates[0].encoder(quality, 0));
      for (size_t c = 0; c < candidates.size(); ++c) {
        Candidate& candidate = candidates[c];
        const Trial trial = c == 0 ? slowest : Try(thumbnail, candidate.encoder(quality, 0));
        const double bytes = c == 0 || trial.ssim == slowest.ssim
                                 ? trial.bytes
                                 : BytesAtSsim(thumbnail, candidate, quality, trial, slowest.ssim);
        candidate.bytes[qi][thumbnail.box] += bytes;
        candidate.cpu_ms[thumbnail.box].push_back(trial.cpu_ms);
        candidate.cpu_max[thumbnail.box] = std::max(candidate.cpu_max[thumbnail.box], trial.cpu_ms);
        candidate.wall_max[thumbnail.box] =
            std::max(candidate.wall_max[thumbnail.box], trial.wall_ms);
      }
    }
    std::fprintf(stderr, "quality_scale: %s candidates at quality %d measured\n",
                 candidates[0].name.c_str(), quality);
  }
}

// Prints the candidates' table and returns the index of the fastest within kBytesAllowed.
size_t ChooseCandidate(const char* format, const std::vector<Candidate>& candidates) {
  std::printf("### %s (bytes at equal SSIM against %s, at qualities %d / %d; median ms)\n\n",
              format, candidates[0].name.c_str(), kSettingsQualities[0], kSettingsQualities[1]);
  std::printf("| setting |");
  for (const Size& box : kBoxes) std::printf(" bytes %dx%d |", box.width, box.height);
  for (const Size& box : kBoxes) std::printf(" ms %dx%d |", box.width, box.height);
  std::printf("\n|---|");
  for (int i = 0; i < 2 * kBoxCount; ++i) std::printf("---|");
  std::printf("\n");
  size_t chosen = 0;
  double chosen_ms = 0;
  for (size_t c = 0; c < candidates.size(); ++c) {
    const Candidate& candidate = candidates[c];
    bool within = true;
    double total_ms = 0;
    std::printf("| %s |", candidate.name.c_str());
    for (int box = 0; box < kBoxCount; ++box) {
      double ratio[2];
      for (int qi = 0; qi < 2; ++qi) {
        ratio[qi] = candidate.bytes[qi][box] / candidates[0].bytes[qi][box];
        within = within && ratio[qi] <= kBytesAllowed;
      }
      std::printf(" %+.1f %% / %+.1f %% |", 100 * (ratio[0] - 1), 100 * (ratio[1] - 1));
    }
    for (int box = 0; box < kBoxCount; ++box) {
      const double ms = bench::Median(candidate.cpu_ms[box]);
      total_ms += ms;
      std::printf(" %.1f |", ms);
    }
    std::printf("\n");
    if (within && (c == 0 || total_ms < chosen_ms)) {
      chosen = c;
      chosen_ms = total_ms;
    }
  }
  const Candidate& best = candidates[chosen];
  std::printf(
      "\n%s: chosen %s (the fastest within %+.0f %% bytes at every box); its longest "
      "encode at %dx%d: %.0f ms processor time, %.0f ms wall time\n\n",
      format, best.name.c_str(), 100 * (kBytesAllowed - 1), kBoxes[kBoxCount - 1].width,
      kBoxes[kBoxCount - 1].height, best.cpu_max[kBoxCount - 1], best.wall_max[kBoxCount - 1]);
  std::fflush(stdout);
  return chosen;
}

void MeasureSettings(std::vector<Thumbnail>& thumbnails) {
  std::printf("## Encoder settings\n\n");
  for (int quality : kSettingsQualities) {
    const WebpSettings webp = rasterkit::WebpSettingsFor(quality);
    const AvifSettings avif = rasterkit::AvifSettingsFor(quality);
    std::printf("quality %d: WebP quality %.1f, AVIF quantizer %d\n", quality, webp.quality,
                avif.quantizer);
  }
  std::printf("\n");

  std::vector<Candidate> webp(kSlowestWebpMethod + 1);
  for (int method = kSlowestWebpMethod; method >= 0; --method) {
    Candidate& candidate = webp[kSlowestWebpMethod - method];
    candidate.name = "method " + std::to_string(method);
    candidate.encoder = [method](int quality, int step) {
      WebpSettings settings = rasterkit::WebpSettingsFor(quality);
      settings.method = method;
      settings.quality = std::clamp(settings.quality + 2.0f * step, 0.0f, 100.0f);
      return Encoder([settings](const Pixmap& image, ByteSink* out) {
        return rasterkit::EncodeWebp(image, settings, out);
      });
    };
  }
  MeasureCandidates(thumbnails, webp);
  ChooseCandidate("WebP", webp);

  std::vector<Candidate> avif(2 * (kFastestAvifSpeed - kSlowestAvifSpeed + 1));
  size_t next = 0;
  for (AvifChroma chroma : {AvifChroma::k420, AvifChroma::k444}) {
    for (int speed = kSlowestAvifSpeed; speed <= kFastestAvifSpeed; ++speed) {
      Candidate& candidate = avif[next++];
      candidate.name =
          "speed " + std::to_string(speed) + (chroma == AvifChroma::k444 ? " 4:4:4" : " 4:2:0");
      candidate.encoder = [speed, chroma](int quality, int step) {
        AvifSettings settings = rasterkit::AvifSettingsFor(quality);
        settings.speed = speed;
        settings.chroma = chroma;
        settings.quantizer = std::clamp(settings.quantizer - step, 0, 63);
        return Encoder([settings](const Pixmap& image, ByteSink* out) {
          return rasterkit::EncodeAvif(image, settings, out);
        });
      };
    }
  }
  MeasureCandidates(thumbnails, avif);
  ChooseCandidate("AVIF", avif);
}

// ---- PNG ----

// One way to write a PNG's image data: a row filter heuristic, then a zlib stream.
struct PngCandidate {
  std::string name;
  rasterkit::PngFilterChoice filter;
  std::function<bool(const uint8_t* in, size_t size, std::vector<uint8_t>* out)> compress;
};

bool ZlibCompress(int level, int strategy, const uint8_t* in, size_t size,
                  std::vector<uint8_t>* out) {
  z_stream z = {};
  if (deflateInit2(&z, level, Z_DEFLATED, 15, 8, strategy) != Z_OK) return false;
  out->resize(deflateBound(&z, size));
  z.next_in = const_cast<uint8_t*>(in);
  z.avail_in = static_cast<uInt>(size);
  z.next_out = out->data();
  z.avail_out = static_cast<uInt>(out->size());
  const bool done = deflate(&z, Z_FINISH) == Z_STREAM_END;
  out->resize(z.total_out);
  deflateEnd(&z);
  return done;
}

bool LibdeflateCompress(int level, const uint8_t* in, size_t size, std::vector<uint8_t>* out) {
  libdeflate_compressor* compressor = libdeflate_alloc_compressor(level);
  if (compressor == nullptr) return false;
  out->resize(libdeflate_zlib_compress_bound(compressor, size));
  const size_t written = libdeflate_zlib_compress(compressor, in, size, out->data(), out->size());
  libdeflate_free_compressor(compressor);
  out->resize(written);
  return written != 0;
}

std::vector<PngCandidate> PngCandidates() {
  using rasterkit::PngFilterChoice;
  const std::pair<const char*, PngFilterChoice> filters[] = {
      {"none", PngFilterChoice::kNone},
      {"sub", PngFilterChoice::kSub},
      {"up", PngFilterChoice::kUp},
      {"average", PngFilterChoice::kAverage},
      {"paeth", PngFilterChoice::kPaeth},
      {"min-sum", PngFilterChoice::kMinSum},
      {"min-sum sampled", PngFilterChoice::kMinSumSampled},
  };
  const std::pair<const char*, int> strategies[] = {{"default", Z_DEFAULT_STRATEGY},
                                                    {"filtered", Z_FILTERED},
                                                    {"rle", Z_RLE},
                                                    {"huffman", Z_HUFFMAN_ONLY}};
  std::vector<PngCandidate> candidates;
  for (const auto& [filter_name, filter] : filters) {
    for (int level = 1; level <= 6; ++level) {
      candidates.push_back({std::string(filter_name) + ", libdeflate " + std::to_string(level),
                            filter,
                            [level](const uint8_t* in, size_t size, std::vector<uint8_t>* out) {
                              return LibdeflateCompress(level, in, size, out);
                            }});
    }
    for (const auto& [strategy_name, z_strategy] : strategies) {
      const int strategy = z_strategy;  // A lambda may not capture a structured binding.
      for (int level = 1; level <= 6; ++level) {
        // Z_RLE and Z_HUFFMAN_ONLY do the same at every level.
        if ((strategy == Z_RLE || strategy == Z_HUFFMAN_ONLY) && level > 1) break;
        candidates.push_back(
            {std::string(filter_name) + ", zlib " + std::to_string(level) + " " + strategy_name,
             filter, [level, strategy](const uint8_t* in, size_t size, std::vector<uint8_t>* out) {
               return ZlibCompress(level, strategy, in, size, out);
             }});
      }
    }
  }
  return candidates;
}

// The most bytes a PNG may take against sharp's default answer in any thumbnail: 5 % is left
// for the difference between libvips' thumbnail, which SharpDefaultBytes measures, and sharp's
// own resize.
constexpr double kPngBytesAllowed = 0.95;

// A PNG's frame: signature, header, one image data chunk and the end.
constexpr double kPngFrameBytes = 8 + 25 + 12 + 12;

// The concatenated data of the PNG's image data chunks; aborts on a file that is not a PNG.
std::vector<uint8_t> ImageData(const ByteSink& png) {
  std::vector<uint8_t> data;
  size_t at = 8;
  while (at + 12 <= png.size()) {
    const uint8_t* p = png.data() + at;
    const size_t length = static_cast<size_t>(p[0]) << 24 | p[1] << 16 | p[2] << 8 | p[3];
    if (at + 12 + length > png.size()) break;
    if (std::memcmp(p + 4, "IDAT", 4) == 0) data.insert(data.end(), p + 8, p + 8 + length);
    at += 12 + length;
  }
  if (at != png.size()) {
    std::fprintf(stderr, "quality_scale: the saver wrote no whole PNG\n");
    std::abort();
  }
  return data;
}

// The PNG sharp answers by default for `thumbnail`'s photo and box, in bytes: libvips'
// thumbnail (sharp's resize: shrink on load, then Lanczos), no filter, zlib's level 6. Its
// pixels differ from rasterkit's (a smoother resize gives fewer bytes), which is what a server
// answering beside sharp is measured against.
double SharpDefaultBytes(const Thumbnail& thumbnail) {
  VipsImage* out = nullptr;
  if (vips_thumbnail(thumbnail.path.c_str(), &out, kBoxes[thumbnail.box].width, "height",
                     kBoxes[thumbnail.box].height, nullptr) != 0) {
    std::fprintf(stderr, "quality_scale: libvips made no thumbnail of %s\n",
                 thumbnail.path.c_str());
    std::abort();
  }
  Rgb8 pixels = bench::ToRgb(out);
  g_object_unref(out);
  const rasterkit::PngRows rows = {pixels.data.data(), static_cast<size_t>(pixels.width) * 3,
                                   static_cast<size_t>(pixels.width) * 3, pixels.height, 3};
  std::vector<uint8_t> filtered(rasterkit::FilteredPngBytes(rows)), compressed;
  if (!rasterkit::FilterPngRows(rows, rasterkit::PngFilterChoice::kNone, filtered.data()).ok() ||
      !ZlibCompress(6, Z_DEFAULT_STRATEGY, filtered.data(), filtered.size(), &compressed)) {
    std::abort();
  }
  return static_cast<double>(compressed.size()) + kPngFrameBytes;
}

// Every candidate of PngCandidates and the saver itself on every thumbnail: bytes against
// sharp's default answer (SharpDefaultBytes) in sum and in the worst thumbnail, bytes against
// the saver's, and processor time of filtering and compressing (the saver: its whole encode),
// per box; then the fastest candidate at most kPngBytesAllowed times sharp's default answer on
// every thumbnail.
void MeasurePng(std::vector<Thumbnail>& thumbnails) {
  std::vector<PngCandidate> candidates = PngCandidates();
  struct Row {
    std::string name;
    double bytes[kBoxCount] = {};
    double worst[kBoxCount] = {};  // Largest bytes / sharp's default over the box's thumbnails.
    std::vector<double> cpu_ms[kBoxCount];
    bool is_saver = false;  // The saver writes this candidate's image data on every thumbnail.
  };
  std::vector<Row> rows(candidates.size() + 1);
  Row& saver = rows.back();
  saver.name = "the saver (rasterkit::EncodePng)";
  for (size_t c = 0; c < candidates.size(); ++c) {
    rows[c].name = candidates[c].name;
    rows[c].is_saver = true;
  }
  double sharp_bytes[kBoxCount] = {};
  std::vector<uint8_t> filtered, compressed;
  for (Thumbnail& thumbnail : thumbnails) {
    const Pixmap view = thumbnail.View();
    const rasterkit::PngRows png_rows = {view.data, view.stride,
                                         static_cast<size_t>(view.width) * 3, view.height, 3};
    std::vector<double> bytes(rows.size());
    ByteSink saved;
    double start = bench::ProcessCpuMilliseconds();
    if (!rasterkit::EncodePng(view, 8, &saved).ok()) std::abort();
    saver.cpu_ms[thumbnail.box].push_back(bench::ProcessCpuMilliseconds() - start);
    bytes.back() = static_cast<double>(saved.size());
    const std::vector<uint8_t> saver_data = ImageData(saved);
    const double sharp = SharpDefaultBytes(thumbnail);
    sharp_bytes[thumbnail.box] += sharp;
    for (size_t c = 0; c < candidates.size(); ++c) {
      start = bench::ProcessCpuMilliseconds();
      filtered.resize(rasterkit::FilteredPngBytes(png_rows));
      if (!rasterkit::FilterPngRows(png_rows, candidates[c].filter, filtered.data()).ok() ||
          !candidates[c].compress(filtered.data(), filtered.size(), &compressed)) {
        std::fprintf(stderr, "quality_scale: %s failed\n", candidates[c].name.c_str());
        std::abort();
      }
      rows[c].cpu_ms[thumbnail.box].push_back(bench::ProcessCpuMilliseconds() - start);
      bytes[c] = static_cast<double>(compressed.size()) + kPngFrameBytes;
      rows[c].is_saver = rows[c].is_saver && compressed == saver_data;
    }
    for (size_t r = 0; r < rows.size(); ++r) {
      rows[r].bytes[thumbnail.box] += bytes[r];
      rows[r].worst[thumbnail.box] = std::max(rows[r].worst[thumbnail.box], bytes[r] / sharp);
    }
  }
  std::printf(
      "## PNG (%zu thumbnails: bytes summed per box against sharp's default answer, libvips' "
      "thumbnail with no filter and zlib 6, and in the worst thumbnail; against the saver's; "
      "median ms of filtering and compressing)\n\n"
      "| filter, compressor |",
      thumbnails.size());
  for (const Size& box : kBoxes) std::printf(" bytes %dx%d |", box.width, box.height);
  for (const Size& box : kBoxes) std::printf(" vs saver %dx%d |", box.width, box.height);
  for (const Size& box : kBoxes) std::printf(" ms %dx%d |", box.width, box.height);
  std::printf("\n|---|");
  for (int i = 0; i < 3 * kBoxCount; ++i) std::printf("---|");
  std::printf("\n");
  size_t chosen = rows.size();
  double chosen_ms = 0;
  for (size_t r = 0; r < rows.size(); ++r) {
    const Row& row = rows[r];
    std::printf("| %s%s |", row.name.c_str(), row.is_saver ? " (the saver's)" : "");
    bool within = true;
    double total_ms = 0;
    for (int box = 0; box < kBoxCount; ++box) {
      std::printf(" %.3f (worst %.3f) |", row.bytes[box] / sharp_bytes[box], row.worst[box]);
      within = within && row.worst[box] <= kPngBytesAllowed;
    }
    for (int box = 0; box < kBoxCount; ++box) {
      std::printf(" %+.1f %% |", 100 * (row.bytes[box] / saver.bytes[box] - 1));
    }
    for (int box = 0; box < kBoxCount; ++box) {
      const double ms = bench::Median(row.cpu_ms[box]);
      total_ms += ms;
      std::printf(" %.2f |", ms);
    }
    std::printf("\n");
    if (r < candidates.size() && within && (chosen == rows.size() || total_ms < chosen_ms)) {
      chosen = r;
      chosen_ms = total_ms;
    }
  }
  if (chosen < rows.size()) {
    std::printf(
        "\nPNG: the fastest at most %.2f times sharp's default answer on every thumbnail: %s\n\n",
        kPngBytesAllowed, rows[chosen].name.c_str());
  }
  std::fflush(stdout);
}

// ---- The curves ----

// Every thumbnail's SSIM and bytes along each encoder's settings, as comma-separated rows
// (photo, width, height, format, setting, bytes, SSIM against the reference, SSIM against the
// thumbnail's own pixels, processor ms): what the per-image look match is fitted on.
void MeasureCurves(std::vector<Thumbnail>& thumbnails) {
  std::printf("photo,width,height,format,setting,bytes,ssim_ref,ssim_own,cpu_ms\n");
  const WebpSettings webp = rasterkit::WebpSettingsFor(75);
  const AvifSettings avif = rasterkit::AvifSettingsFor(75);
  // CURVE_FORMATS (a comma-separated list of the names below) narrows the rows to those formats.
  const char* only = std::getenv("CURVE_FORMATS");
  const std::string formats = only != nullptr ? std::string(",") + only + "," : "";
  for (Thumbnail& thumbnail : thumbnails) {
    auto row = [&thumbnail, &formats](const char* format, double setting, const Encoder& encode) {
      if (!formats.empty() && formats.find(std::string(",") + format + ",") == std::string::npos) {
        return;
      }
      ByteSink sink;
      const double cpu_start = bench::ProcessCpuMilliseconds();
      if (!encode(thumbnail.View(), &sink).ok()) std::abort();
      const double cpu_ms = bench::ProcessCpuMilliseconds() - cpu_start;
      const Rgb8 decoded = Decode(sink);
      std::printf("%s,%d,%d,%s,%g,%zu,%.5f,%.5f,%.2f\n", thumbnail.photo.c_str(),
                  thumbnail.pixels.width, thumbnail.pixels.height, format, setting, sink.size(),
                  bench::Ssim(decoded, thumbnail.reference), bench::Ssim(decoded, thumbnail.pixels),
                  cpu_ms);
    };
    for (int q : {30, 50, 65, 80, 90, 95}) {
      row("jpeg", q,
          [q](const Pixmap& image, ByteSink* out) { return rasterkit::EncodeJpeg(image, q, out); });
    }
    // libwebp's own tools at their defaults, and each changed: noise shaping off or halved,
    // the filter's strength found per image, or lowered.
    struct WebpVariant {
      const char* name;
      int sns;
      int filter;
      bool autofilter;
    };
    constexpr WebpVariant kVariants[] = {
        {"webp", 50, 60, false},   {"webp-sns0", 0, 60, false},   {"webp-sns25", 25, 60, false},
        {"webp-af", 50, 60, true}, {"webp-sns0-af", 0, 60, true}, {"webp-f30", 50, 30, false}};
    for (const WebpVariant& variant : kVariants) {
      for (double q : kWebpGrid) {
        row(variant.name, q, [q, webp, variant](const Pixmap& image, ByteSink* out) {
          WebpSettings settings{static_cast<float>(q), webp.method};
          settings.sns_strength = variant.sns;
          settings.filter_strength = variant.filter;
          settings.autofilter = variant.autofilter;
          return rasterkit::EncodeWebp(image, settings, out);
        });
      }
    }
    for (double q : kAvifGrid) {
      for (int speed : {avif.speed, kFastestAvifSpeed}) {
        row(speed == avif.speed ? "avif" : "avif-fast", q,
            [q, speed, avif](const Pixmap& image, ByteSink* out) {
              return rasterkit::EncodeAvif(
                  image, AvifSettings{static_cast<int>(q), speed, avif.chroma}, out);
            });
      }
    }
    std::fflush(stdout);
    std::fprintf(stderr, "quality_scale: curves of %s at %dx%d\n", thumbnail.photo.c_str(),
                 thumbnail.pixels.width, thumbnail.pixels.height);
  }
}

}  // namespace

int main(int argc, char** argv) {
  if (VIPS_INIT(argv[0]) != 0) return 1;
  vips_concurrency_set(1);  // One core: the machine is shared.
  vips_cache_set_max(0);
  const std::vector<std::string> parts(argv + 1, argv + argc);
  auto wanted = [&parts](const char* part) {
    return parts.empty() || std::find(parts.begin(), parts.end(), part) != parts.end();
  };
  for (const std::string& part : parts) {
    if (!parts.empty() && parts[0] == "curves") break;
    if (part != "scale" && part != "settings" && part != "png" && part != "curves") {
      std::fprintf(stderr, "usage: quality_scale [scale] [settings] [png] | curves [PHOTO...]\n");
      return 2;
    }
  }
  // The curves are measured on the photos named after them, else on the scale's.
  std::vector<std::string> names(std::begin(kPhotos), std::end(kPhotos));
  if (!parts.empty() && parts[0] == "curves" && parts.size() > 1) {
    names.assign(parts.begin() + 1, parts.end());
  }
  std::vector<Thumbnail> thumbnails = MakeThumbnails(names);
  if (thumbnails.empty()) {
    std::fprintf(stderr, "quality_scale: no photos\n");
    return 1;
  }
  if (!parts.empty() && parts[0] == "curves") {
    MeasureCurves(thumbnails);
    vips_shutdown();
    return 0;
  }
  if (wanted("scale")) MeasureScale(thumbnails);
  if (wanted("settings")) MeasureSettings(thumbnails);
  if (wanted("png")) {
    // The sweep's WebP, made as bench/lib.sh makes it: its first photo at libvips' quality 80.
    const bench::TempDir dir("parvix-quality-scale-webp");
    const std::string webp = dir.path() + "/" + kSweepWebp;
    VipsImage* jpeg = vips_image_new_from_file(
        bench::FindPhoto(bench::PhotoRoot(), kSweepPhotos[0]).c_str(), nullptr);
    if (jpeg == nullptr ||
        vips_webpsave(jpeg, webp.c_str(), "Q", 80, "strip", TRUE, nullptr) != 0) {
      std::fprintf(stderr, "quality_scale: cannot make %s\n", webp.c_str());
      return 1;
    }
    g_object_unref(jpeg);
    std::vector<std::string> sweep_names(std::begin(kSweepPhotos), std::end(kSweepPhotos));
    sweep_names.push_back(webp);
    std::vector<Thumbnail> sweep = MakeThumbnails(sweep_names);
    for (Thumbnail& thumbnail : sweep) thumbnails.push_back(std::move(thumbnail));
    MeasurePng(thumbnails);
  }
  vips_shutdown();
  return 0;
}
