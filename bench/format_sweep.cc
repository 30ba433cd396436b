// The output formats measured in process through the nine functions, as the thumbnail service
// drives them (scripts/bench formats runs it): what a WebP and an AVIF weigh at JPEG's look, and
// what each format costs beside JPEG.
//
//   format_sweep equal-ssim BOXES PHOTO...
//     For each photo and box ("120x90,400x300"): the JPEG thumbnail at quality 80, its bytes and
//     its SSIM to the one-step reference at its size; the WebP and the AVIF at the lowest request
//     quality (the one JPEG scale, 1 to 100) whose SSIM is at least that, their bytes and the
//     ratios to the JPEG's, with the ratios' medians.
//   format_sweep cost BOXES ROUNDS PHOTO...
//     For each photo and box: the median wall time of a thumbnail as JPEG, WebP and AVIF at
//     quality 80, PNG and GIF, over ROUNDS rounds in which the formats take turns (after one
//     untimed round), and each against the JPEG's, with the ratios' medians.
//
// Both print a markdown table on stdout and their progress on stderr.
#include <vips/vips.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <map>
#include <string>
#include <utility>
#include <vector>

#include "bench_util.h"
#include "image_quality.h"

namespace {

using bench::Made;
using bench::Size;

constexpr int kQuality = 80;  // the HTTP sweep's JPEG quality, against which the others are set

// An output format as the service makes it: the file ending that picks the saver, the depth the
// service converts to first (0 keeps it), and whether the request's quality applies.
struct Format {
  const char* name;
  const char* ending;
  int bits;
  bool quality;
};
constexpr Format kJpeg{"JPEG", ".jpg", 24, true};
constexpr Format kWebp{"WebP", ".webp", 0, true};
constexpr Format kAvif{"AVIF", ".avif", 0, true};
constexpr Format kPng{"PNG", ".png", 0, false};
constexpr Format kGif{"GIF", ".gif", 8, false};

std::string BaseName(const std::string& path) {
  return std::filesystem::path(path).filename().string();
}

// "120x90,400x300" as boxes; empty when the text is not such a list.
std::vector<Size> ReadBoxes(const std::string& text) {
  std::vector<Size> boxes;
  size_t start = 0;
  while (start <= text.size()) {
    const size_t comma = text.find(',', start);
    const std::string item = text.substr(start, comma == std::string::npos ? comma : comma - start);
    Size box{};
    char tail = 0;
    if (std::sscanf(item.c_str(), "%dx%d%c", &box.width, &box.height, &tail) != 2 ||
        box.width < 1 || box.height < 1) {
      return {};
    }
    boxes.push_back(box);
    if (comma == std::string::npos) break;
    start = comma + 1;
  }
  return boxes;
}

std::string BoxText(Size box) {
  return std::to_string(box.width) + "x" + std::to_string(box.height);
}

// One thumbnail of `photo` in `box` as `format` at `quality`, written at `out`; aborts when the
// library does not make it, as a sweep with a hole in it compares nothing.
void MakeThumbnail(const std::string& photo, const std::string& out, Size box, const Format& format,
                   int quality) {
  const Made made = bench::Thumbnail(photo, out, box, format.bits, format.quality ? quality : 0);
  if (made != Made::kMade) {
    std::fprintf(stderr, "format_sweep: no %s thumbnail of %s in %s (%d)\n", format.name,
                 photo.c_str(), BoxText(box).c_str(), static_cast<int>(made));
    std::exit(1);
  }
}

// A thumbnail's bytes and its SSIM to the reference.
struct Score {
  uintmax_t bytes = 0;
  double ssim = 0;
};

// Scores thumbnails of one photo in one box against the photo's reference at their size.
class Scorer {
 public:
  Scorer(const std::string& photo, Size box, const std::string& dir)
      : photo_(photo), box_(box), dir_(dir) {}

  Score At(const Format& format, int quality) {
    const std::string out = dir_ + "/score" + format.ending;
    MakeThumbnail(photo_, out, box_, format, quality);
    const bench::Rgb8 thumbnail = bench::Load(out);
    if (reference_.width != thumbnail.width || reference_.height != thumbnail.height) {
      reference_ = bench::Reference(photo_, thumbnail.width, thumbnail.height);
    }
    return Score{std::filesystem::file_size(out), bench::Ssim(thumbnail, reference_)};
  }
  Size size() const { return Size{reference_.width, reference_.height}; }

 private:
  std::string photo_;
  Size box_;
  std::string dir_;
  bench::Rgb8 reference_;
};

// The lowest quality of `format` whose SSIM is at least `target`, found by halving on the
// quality (SSIM grows with it), and its score; quality 0 where even 100 falls short.
std::pair<int, Score> LowestReaching(Scorer& scorer, const Format& format, double target) {
  std::map<int, Score> tried;
  auto score = [&](int quality) {
    auto found = tried.find(quality);
    if (found == tried.end()) found = tried.emplace(quality, scorer.At(format, quality)).first;
    return found->second;
  };
  if (score(100).ssim < target) return {0, score(100)};
  int low = 1, high = 100;  // high reaches the target; below low nothing is known to
  while (low < high) {
    const int middle = (low + high) / 2;
    if (score(middle).ssim >= target) {
      high = middle;
    } else {
      low = middle + 1;
    }
  }
  return {high, score(high)};
}

std::string Ratio(double a, double b) {
  char text[32];
  std::snprintf(text, sizeof text, "%.2f", a / b);
  return text;
}

int EqualSsim(const std::vector<Size>& boxes, const std::vector<std::string>& photos) {
  const bench::TempDir dir("parvix-format-sweep");
  std::vector<double> webp_ratios, avif_ratios;
  std::printf(
      "| photo | box | size | JPEG q80 bytes | JPEG SSIM | WebP q | WebP bytes | WebP SSIM | "
      "WebP/JPEG | AVIF q | AVIF bytes | AVIF SSIM | AVIF/JPEG |\n"
      "|---|---|---|--:|--:|--:|--:|--:|--:|--:|--:|--:|--:|\n");
  for (const std::string& photo : photos) {
    for (const Size box : boxes) {
      std::fprintf(stderr, "   equal SSIM: %s -> %s\n", BaseName(photo).c_str(),
                   BoxText(box).c_str());
      Scorer scorer(photo, box, dir.path());
      const Score jpeg = scorer.At(kJpeg, kQuality);
      std::printf("| %s | %s | %dx%d | %ju | %.4f", BaseName(photo).c_str(), BoxText(box).c_str(),
                  scorer.size().width, scorer.size().height, jpeg.bytes, jpeg.ssim);
      for (const Format* format : {&kWebp, &kAvif}) {
        const auto [quality, score] = LowestReaching(scorer, *format, jpeg.ssim);
        if (quality == 0) {
          std::printf(" | none | %ju | %.4f | n/a", score.bytes, score.ssim);
          continue;
        }
        const double ratio = double(score.bytes) / double(jpeg.bytes);
        (format == &kWebp ? webp_ratios : avif_ratios).push_back(ratio);
        std::printf(" | %d | %ju | %.4f | %s", quality, score.bytes, score.ssim,
                    Ratio(double(score.bytes), double(jpeg.bytes)).c_str());
      }
      std::printf(" |\n");
      std::fflush(stdout);
    }
  }
  std::printf("| **median** | | | | | | | | **%.2f** | | | | **%.2f** |\n",
              bench::Median(webp_ratios), bench::Median(avif_ratios));
  return 0;
}

int Cost(const std::vector<Size>& boxes, int rounds, const std::vector<std::string>& photos) {
  const bench::TempDir dir("parvix-format-cost");
  const std::vector<const Format*> formats = {&kJpeg, &kWebp, &kAvif, &kPng, &kGif};
  std::map<const Format*, std::vector<double>> ratios;
  std::printf("| photo | box |");
  for (const Format* format : formats) std::printf(" %s ms |", format->name);
  for (size_t i = 1; i < formats.size(); ++i) std::printf(" %s/JPEG |", formats[i]->name);
  std::printf("\n|---|---|");
  for (size_t i = 0; i < 2 * formats.size() - 1; ++i) std::printf("--:|");
  std::printf("\n");
  for (const std::string& photo : photos) {
    for (const Size box : boxes) {
      std::fprintf(stderr, "   cost: %s -> %s\n", BaseName(photo).c_str(), BoxText(box).c_str());
      std::map<const Format*, std::vector<double>> times;
      for (int round = 0; round <= rounds; ++round) {
        for (const Format* format : formats) {
          const std::string out = dir.path() + "/cost" + format->ending;
          const double ms =
              bench::TimeMs([&] { MakeThumbnail(photo, out, box, *format, kQuality); });
          if (round > 0) times[format].push_back(ms);  // round 0 warms the caches
        }
      }
      const double jpeg = bench::Median(times[&kJpeg]);
      std::printf("| %s | %s |", BaseName(photo).c_str(), BoxText(box).c_str());
      for (const Format* format : formats) std::printf(" %.1f |", bench::Median(times[format]));
      for (size_t i = 1; i < formats.size(); ++i) {
        const double ms = bench::Median(times[formats[i]]);
        ratios[formats[i]].push_back(ms / jpeg);
        std::printf(" %s |", Ratio(ms, jpeg).c_str());
      }
      std::printf("\n");
      std::fflush(stdout);
    }
  }
  std::printf("| **median** | |");
  for (size_t i = 0; i < formats.size(); ++i) std::printf(" |");
  for (size_t i = 1; i < formats.size(); ++i) {
    std::printf(" **%.2f** |", bench::Median(ratios[formats[i]]));
  }
  std::printf("\n");
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  if (VIPS_INIT(argv[0]) != 0) return 1;
  // Each quality tried is written over the same file: libvips' cache would hand back the first.
  vips_cache_set_max(0);
  const std::string command = argc > 1 ? argv[1] : "";
  const std::vector<Size> boxes = ReadBoxes(argc > 2 ? argv[2] : "");
  if (command == "equal-ssim" && argc >= 4 && !boxes.empty()) {
    return EqualSsim(boxes, std::vector<std::string>(argv + 3, argv + argc));
  }
  const int rounds = argc > 3 ? std::atoi(argv[3]) : 0;
  if (command == "cost" && argc >= 5 && !boxes.empty() && rounds >= 1) {
    return Cost(boxes, rounds, std::vector<std::string>(argv + 4, argv + argc));
  }
  std::fprintf(stderr,
               "usage: format_sweep equal-ssim BOXES PHOTO...\n"
               "       format_sweep cost BOXES ROUNDS PHOTO...\n"
               "BOXES: WIDTHxHEIGHT[,WIDTHxHEIGHT...]\n");
  return 2;
}
