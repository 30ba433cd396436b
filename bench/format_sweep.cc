// The output formats measured in process through the nine functions, as the thumbnail service
// drives them (scripts/bench formats runs it): what a WebP and an AVIF weigh at JPEG's look, how
// they look and weigh at the same request quality, what each format costs beside JPEG, and what
// each costs against an older build of the imaging library.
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
//   format_sweep look BOXES QUALITIES PHOTO...
//     For each photo, box and request quality ("50,80,90"): the JPEG (converted to 24 bits first,
//     as the service does), the WebP and the AVIF as a request at that number gives them, each
//     one's bytes and SSIM to the one-step reference, WebP's and AVIF's SSIM gap to the JPEG's and
//     their bytes over the JPEG's; then the same number's goals (every gap within +-0.005, the
//     median and the largest bytes ratio) each marked met or missed with its worst cell, and each
//     photo's medians.
//   format_sweep cost-against BOXES ROUNDS QUALITIES BEFORE_LIBRARY PHOTO...
//     For each photo, box and quality: the median processor time of a thumbnail as JPEG, WebP,
//     AVIF, PNG and GIF made by the imaging library at BEFORE_LIBRARY (an older build's
//     librasterkit.so) and by this build's, the two taking turns thumbnail by thumbnail over ROUNDS
//     rounds (after one untimed round), with the ratio now/before; then per format the median
//     times and the median and worst ratio over the sweep, of processor and of wall time.
//
// Each prints markdown tables on stdout and its progress on stderr.
#include <dlfcn.h>
#include <vips/vips.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <map>
#include <memory>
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

// "50,80,90" as request qualities (1 to 100); empty when the text is not such a list.
std::vector<int> ReadQualities(const std::string& text) {
  std::vector<int> qualities;
  size_t start = 0;
  while (start <= text.size()) {
    const size_t comma = text.find(',', start);
    const std::string item = text.substr(start, comma == std::string::npos ? comma : comma - start);
    int quality = 0;
    char tail = 0;
    if (std::sscanf(item.c_str(), "%d%c", &quality, &tail) != 1 || quality < 1 || quality > 100) {
      return {};
    }
    qualities.push_back(quality);
    if (comma == std::string::npos) break;
    start = comma + 1;
  }
  return qualities;
}

// The figure of largest `key` offered so far and the cell it came from ("none" before the first).
struct Worst {
  double key = 0, value = 0;
  std::string cell = "none";
  void Offer(double candidate_key, double candidate, const std::string& where) {
    if (cell == "none" || candidate_key > key) {
      key = candidate_key;
      value = candidate;
      cell = where;
    }
  }
  void Offer(double candidate, const std::string& where) { Offer(candidate, candidate, where); }
};

// One format's figures over the look sweep: every cell's SSIM gap to the JPEG's and bytes over the
// JPEG's, and per photo the same.
struct LookFigures {
  std::vector<double> gaps, ratios;
  Worst worst_gap;    // by |gap|
  Worst worst_ratio;  // by bytes over the JPEG's
  int gaps_within = 0;
  std::map<std::string, std::vector<double>> photo_gaps, photo_ratios;
};

constexpr double kGapTolerance = 0.005;  // the SSIM gap a request's one number allows

const char* Met(bool met) { return met ? "met" : "**missed**"; }

int Look(const std::vector<Size>& boxes, const std::vector<int>& qualities,
         const std::vector<std::string>& photos) {
  const bench::TempDir dir("parvix-format-look");
  const std::vector<const Format*> formats = {&kWebp, &kAvif};
  std::map<const Format*, LookFigures> figures;
  std::printf(
      "| photo | box | size | q | JPEG bytes | JPEG SSIM | WebP bytes | WebP SSIM | WebP gap | "
      "WebP/JPEG | AVIF bytes | AVIF SSIM | AVIF gap | AVIF/JPEG |\n"
      "|---|---|---|--:|--:|--:|--:|--:|--:|--:|--:|--:|--:|--:|\n");
  for (const std::string& photo : photos) {
    const std::string name = BaseName(photo);
    for (const Size box : boxes) {
      std::fprintf(stderr, "   look: %s -> %s\n", name.c_str(), BoxText(box).c_str());
      Scorer scorer(photo, box, dir.path());  // one reference for every quality of the box
      for (const int quality : qualities) {
        const Score jpeg = scorer.At(kJpeg, quality);
        const std::string cell = name + " " + BoxText(box) + " q" + std::to_string(quality);
        std::printf("| %s | %s | %dx%d | %d | %ju | %.4f", name.c_str(), BoxText(box).c_str(),
                    scorer.size().width, scorer.size().height, quality, jpeg.bytes, jpeg.ssim);
        for (const Format* format : formats) {
          const Score score = scorer.At(*format, quality);
          const double gap = score.ssim - jpeg.ssim;
          const double ratio = double(score.bytes) / double(jpeg.bytes);
          LookFigures& f = figures[format];
          f.gaps.push_back(gap);
          f.ratios.push_back(ratio);
          f.worst_gap.Offer(std::fabs(gap), gap, cell);
          f.worst_ratio.Offer(ratio, cell);
          if (std::fabs(gap) <= kGapTolerance) ++f.gaps_within;
          f.photo_gaps[name].push_back(gap);
          f.photo_ratios[name].push_back(ratio);
          std::printf(" | %ju | %.4f | %+.4f | %.2f", score.bytes, score.ssim, gap, ratio);
        }
        std::printf(" |\n");
        std::fflush(stdout);
      }
    }
  }

  // The goals of one number for every format: the look within the tolerance in every cell, and
  // fewer bytes than JPEG's by a format's own margin, in the median and in every cell.
  struct Goals {
    double median_ratio, largest_ratio;
  };
  const std::map<const Format*, Goals> goals = {{&kWebp, {0.75, 1.10}}, {&kAvif, {0.58, 0.95}}};
  std::printf("\n| format | goal | measured | verdict | worst cell |\n|---|---|---|---|---|\n");
  for (const Format* format : formats) {
    const LookFigures& f = figures[format];
    const Goals& goal = goals.at(format);
    const auto [lowest_gap, highest_gap] = std::minmax_element(f.gaps.begin(), f.gaps.end());
    std::printf(
        "| %s | SSIM gap within +-%.3f in every cell | %d of %zu within; %+.4f to %+.4f, "
        "median %+.4f | %s | %s (gap %+.4f) |\n",
        format->name, kGapTolerance, f.gaps_within, f.gaps.size(), *lowest_gap, *highest_gap,
        bench::Median(f.gaps), Met(f.gaps_within == int(f.gaps.size())), f.worst_gap.cell.c_str(),
        f.worst_gap.value);
    const double median = bench::Median(f.ratios);
    std::printf("| %s | bytes/JPEG <= %.2f in the median | %.2f | %s | |\n", format->name,
                goal.median_ratio, median, Met(median <= goal.median_ratio));
    std::printf("| %s | bytes/JPEG <= %.2f in every cell | largest %.2f | %s | %s |\n",
                format->name, goal.largest_ratio, f.worst_ratio.value,
                Met(f.worst_ratio.value <= goal.largest_ratio), f.worst_ratio.cell.c_str());
  }

  std::printf(
      "\n| photo | WebP gap, median | WebP/JPEG, median | AVIF gap, median | AVIF/JPEG, median |\n"
      "|---|--:|--:|--:|--:|\n");
  for (const std::string& photo : photos) {
    const std::string name = BaseName(photo);
    std::printf("| %s", name.c_str());
    for (const Format* format : formats) {
      LookFigures& f = figures[format];
      std::printf(" | %+.4f | %.2f", bench::Median(f.photo_gaps[name]),
                  bench::Median(f.photo_ratios[name]));
    }
    std::printf(" |\n");
  }
  return 0;
}

// One build of the imaging library, opened by its path and called through its exported functions,
// so that two builds (an older commit's and this tree's) are timed in one process, taking turns.
// Opening this build's own file gives the copy the program is linked with; another file is a
// copy of its own, its symbols bound to itself first (RTLD_DEEPBIND) so that its calls between
// its own functions stay inside it.
class Library {
 public:
  // Aborts when the file cannot be opened or lacks one of the functions: the comparison has
  // nothing to time then.
  explicit Library(const std::string& path)
      : path_(path), handle_(dlopen(path.c_str(), RTLD_NOW | RTLD_LOCAL | RTLD_DEEPBIND)) {
    if (handle_ == nullptr) Fail(dlerror());
    Find(&init_, "InitImageObject");
    Find(&width_, "GetWidth");
    Find(&height_, "GetHeight");
    Find(&bits_, "GetNumBits");
    Find(&change_format_, "ChangeImageFormat");
    Find(&set_quality_, "SetQuality");
    Find(&stretch_, "Stretch");
    Find(&save_, "Save");
    Find(&delete_, "DeleteImageObject");
  }
  Library(const Library&) = delete;
  Library& operator=(const Library&) = delete;
  ~Library() { dlclose(handle_); }

  // A thumbnail of `photo` in `box` as `format` at `quality` written at `out`, made as
  // bench::Thumbnail makes it with the linked library; aborts when it is not made.
  void Thumbnail(const std::string& photo, const std::string& out, Size box, const Format& format,
                 int quality) const {
    const std::unique_ptr<RasterkitImage, decltype(delete_)> image(
        init_(photo.c_str(), nullptr, -1, -1), delete_);
    bool made = image != nullptr;
    if (made && format.bits != 0 && bits_(image.get()) != format.bits) {
      change_format_(image.get(), format.bits);
    }
    if (made && format.bits != 8) set_quality_(image.get(), format.quality ? quality : 0);
    if (made) {
      const Size size = bench::Fit(Size{width_(image.get()), height_(image.get())}, box);
      made = stretch_(image.get(), size.width, size.height) == 1 &&
             save_(image.get(), out.c_str(), -1) == 1;
    }
    if (!made) {
      std::fprintf(stderr, "format_sweep: %s made no %s thumbnail of %s in %s\n", path_.c_str(),
                   format.name, photo.c_str(), BoxText(box).c_str());
      std::exit(1);
    }
  }

 private:
  [[noreturn]] void Fail(const char* why) const {
    std::fprintf(stderr, "format_sweep: cannot use %s: %s\n", path_.c_str(), why);
    std::exit(1);
  }
  template <typename F>
  void Find(F* function, const char* name) {
    *function = reinterpret_cast<F>(dlsym(handle_, name));
    if (*function == nullptr) Fail(name);
  }

  std::string path_;
  void* handle_;
  ImageHandle (*init_)(const char*, void*, int32_t, int32_t) = nullptr;
  int32_t (*width_)(ImageHandle) = nullptr;
  int32_t (*height_)(ImageHandle) = nullptr;
  int32_t (*bits_)(ImageHandle) = nullptr;
  int32_t (*change_format_)(ImageHandle, int32_t) = nullptr;
  void (*set_quality_)(ImageHandle, int32_t) = nullptr;
  int32_t (*stretch_)(ImageHandle, int32_t, int32_t) = nullptr;
  int32_t (*save_)(ImageHandle, const char*, int32_t) = nullptr;
  void (*delete_)(ImageHandle) = nullptr;
};

// The file of the imaging library this program is linked with.
std::string LinkedLibraryPath() {
  Dl_info info{};
  if (dladdr(reinterpret_cast<void*>(&InitImageObject), &info) == 0 || info.dli_fname == nullptr) {
    std::fprintf(stderr, "format_sweep: cannot find the linked imaging library\n");
    std::exit(1);
  }
  return info.dli_fname;
}

// One thumbnail's cost: wall time and the process's processor time, in milliseconds. The
// encoders run on the caller's thread alone, so on a machine shared with other work the processor
// time is the steadier measure of the library's own work; the wall time is kept beside it.
struct Spent {
  double wall = 0, cpu = 0;
};

int CostAgainst(const std::vector<Size>& boxes, int rounds, const std::vector<int>& qualities,
                const std::string& before_path, const std::vector<std::string>& photos) {
  const bench::TempDir dir("parvix-format-cost-against");
  const Library before(before_path);
  const Library now(LinkedLibraryPath());
  const std::vector<const Format*> formats = {&kJpeg, &kWebp, &kAvif, &kPng, &kGif};
  // Per format over the sweep: each cell's median processor ms before and now, and the ratios of
  // those and of the median wall times.
  std::map<const Format*, std::vector<double>> before_ms, now_ms, cpu_ratios, wall_ratios;
  std::map<const Format*, Worst> worst_cpu, worst_wall;
  std::printf("| photo | box | q |");
  for (const Format* format : formats) {
    std::printf(" %s cpu ms before | now | now/before |", format->name);
  }
  std::printf("\n|---|---|--:|");
  for (size_t i = 0; i < 3 * formats.size(); ++i) std::printf("--:|");
  std::printf("\n");
  for (const std::string& photo : photos) {
    for (const Size box : boxes) {
      for (const int quality : qualities) {
        std::fprintf(stderr, "   cost against before: %s -> %s q%d\n", BaseName(photo).c_str(),
                     BoxText(box).c_str(), quality);
        std::map<const Format*, std::vector<double>> cpu_before, cpu_now, wall_before, wall_now;
        for (int round = 0; round <= rounds; ++round) {
          for (const Format* format : formats) {
            const std::string out = dir.path() + "/cost" + format->ending;
            auto time = [&](const Library& library) {
              const double cpu_start = bench::ProcessCpuMilliseconds();
              Spent cost;
              cost.wall =
                  bench::TimeMs([&] { library.Thumbnail(photo, out, box, *format, quality); });
              cost.cpu = bench::ProcessCpuMilliseconds() - cpu_start;
              return cost;
            };
            // Turn about who goes first, so that neither always finds the caches as the other
            // left them.
            const bool before_first = round % 2 == 0;
            const Spent first = time(before_first ? before : now);
            const Spent second = time(before_first ? now : before);
            if (round == 0) continue;  // warms the caches
            const Spent& was = before_first ? first : second;
            const Spent& is = before_first ? second : first;
            cpu_before[format].push_back(was.cpu);
            cpu_now[format].push_back(is.cpu);
            wall_before[format].push_back(was.wall);
            wall_now[format].push_back(is.wall);
          }
        }
        const std::string cell =
            BaseName(photo) + " " + BoxText(box) + " q" + std::to_string(quality);
        std::printf("| %s | %s | %d |", BaseName(photo).c_str(), BoxText(box).c_str(), quality);
        for (const Format* format : formats) {
          const double was = bench::Median(cpu_before[format]);
          const double is = bench::Median(cpu_now[format]);
          const double wall = bench::Median(wall_now[format]) / bench::Median(wall_before[format]);
          before_ms[format].push_back(was);
          now_ms[format].push_back(is);
          cpu_ratios[format].push_back(is / was);
          wall_ratios[format].push_back(wall);
          worst_cpu[format].Offer(is / was, cell);
          worst_wall[format].Offer(wall, cell);
          std::printf(" %.1f | %.1f | %s |", was, is, Ratio(is, was).c_str());
        }
        std::printf("\n");
        std::fflush(stdout);
      }
    }
  }
  std::printf(
      "\n| format | cpu ms before, median | cpu ms now, median | now/before, median | worst | "
      "worst cell | wall now/before, median | worst | worst cell |\n"
      "|---|--:|--:|--:|--:|---|--:|--:|---|\n");
  for (const Format* format : formats) {
    std::printf("| %s | %.1f | %.1f | %.2f | %.2f | %s | %.2f | %.2f | %s |\n", format->name,
                bench::Median(before_ms[format]), bench::Median(now_ms[format]),
                bench::Median(cpu_ratios[format]), worst_cpu[format].value,
                worst_cpu[format].cell.c_str(), bench::Median(wall_ratios[format]),
                worst_wall[format].value, worst_wall[format].cell.c_str());
  }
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
  if (command == "look" && argc >= 5 && !boxes.empty()) {
    const std::vector<int> qualities = ReadQualities(argv[3]);
    if (!qualities.empty()) {
      return Look(boxes, qualities, std::vector<std::string>(argv + 4, argv + argc));
    }
  }
  if (command == "cost-against" && argc >= 7 && !boxes.empty() && rounds >= 1) {
    const std::vector<int> qualities = ReadQualities(argv[4]);
    if (!qualities.empty()) {
      return CostAgainst(boxes, rounds, qualities, argv[5],
                         std::vector<std::string>(argv + 6, argv + argc));
    }
  }
  std::fprintf(stderr,
               "usage: format_sweep equal-ssim BOXES PHOTO...\n"
               "       format_sweep cost BOXES ROUNDS PHOTO...\n"
               "       format_sweep look BOXES QUALITIES PHOTO...\n"
               "       format_sweep cost-against BOXES ROUNDS QUALITIES BEFORE_LIBRARY PHOTO...\n"
               "BOXES: WIDTHxHEIGHT[,WIDTHxHEIGHT...]; QUALITIES: Q[,Q...], 1 to 100\n");
  return 2;
}
