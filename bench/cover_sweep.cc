// COVER and SMART through the nine functions (scripts/bench cover): the windows they cut, their
// cost beside the fit's at the same output size, and how much of a known subject SMART keeps on
// made scenes against the centred window and another server's windows.
//
//   cover_sweep window PHOTO BOX...
//     one line per box: "BOX CL CT CW CH SL ST SW SH", the centred window and SMART's window
//     (left, top, width, height) of the upright PHOTO, as the thumbnail service cuts them
//   cover_sweep cost BOXES ROUNDS PHOTO...
//     a Markdown table: per photo and box (BOXES "120x120,400x400"), the median ms over ROUNDS
//     rounds (the three taking turns) of the fit into the box of the photo's shape with the cover's
//     area, of COVER and of COVER,SMART, JPEG at quality 80
//   cover_sweep scenes DIR
//     writes the made scenes (PNG) into DIR and prints "FILE BOX_WIDTH BOX_HEIGHT" for each
//   cover_sweep share DIR WINDOWS
//     a Markdown table: per scene, the share of its subject inside the centred window, SMART's
//     window and the window WINDOWS gives for it (lines "FILE LEFT TOP WIDTH HEIGHT"), and a
//     summary
#include <vips/vips.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <map>
#include <random>
#include <sstream>
#include <string>
#include <vector>

#include "bench_util.h"
#include "image_quality.h"
#include "rasterkit.h"
#include "thumbnail_maker.h"

namespace {

using bench::Size;

struct Window {
  int left = 0, top = 0, width = 0, height = 0;
};

std::vector<Size> ParseBoxes(const std::string& text) {
  std::vector<Size> boxes;
  std::stringstream in(text);
  std::string item;
  while (std::getline(in, item, ',')) {
    Size box;
    if (std::sscanf(item.c_str(), "%dx%d", &box.width, &box.height) == 2 && box.width > 0 &&
        box.height > 0) {
      boxes.push_back(box);
    }
  }
  return boxes;
}

std::string BaseName(const std::string& path) { return path.substr(path.find_last_of('/') + 1); }

// The centred cover window of an image of `image` in `box`, as the service plans it.
COVER_CUT CentredCut(Size image, Size box) {
  return PlanCover(image.width, image.height, box.width, box.height, FILL_WORDS{});
}

// SMART's window of the file at `path` in `box`; the centred one where FindSubject declines.
Window SmartWindow(const std::string& path, Size box) {
  const bench::Image image(path);
  const COVER_CUT cut = CentredCut(image.size(), box);
  Window w{cut.nLeft, cut.nTop, cut.nWidth, cut.nHeight};
  int32_t left = 0, top = 0;
  if (FindSubject(image.get(), cut.nWidth, cut.nHeight, &left, &top) == 1) {
    w.left = left;
    w.top = top;
  }
  return w;
}

int Windows(const std::string& path, const std::vector<Size>& boxes) {
  const bench::Image image(path);
  if (image.get() == nullptr) return 1;
  for (Size box : boxes) {
    const COVER_CUT c = CentredCut(image.size(), box);
    const Window s = SmartWindow(path, box);
    std::printf("%dx%d %d %d %d %d %d %d %d %d\n", box.width, box.height, c.nLeft, c.nTop, c.nWidth,
                c.nHeight, s.left, s.top, s.width, s.height);
  }
  return 0;
}

// COVER (with SMART where `smart`) of the file at `path` into `box`, saved at `out` as the service
// makes a JPEG at quality 80; false when a step fails.
bool Cover(const std::string& path, const std::string& out, Size box, bool smart) {
  const bench::Image image(path);
  if (image.get() == nullptr) return false;
  if (GetNumBits(image.get()) != 24) ChangeImageFormat(image.get(), 24);
  SetQuality(image.get(), 80);
  COVER_CUT cut = CentredCut(image.size(), box);
  int32_t left = 0, top = 0;
  if (smart && FindSubject(image.get(), cut.nWidth, cut.nHeight, &left, &top) == 1) {
    cut.nLeft = left;
    cut.nTop = top;
  }
  return CropImage(image.get(), cut.nLeft, cut.nTop, cut.nWidth, cut.nHeight) == 1 &&
         Stretch(image.get(), cut.nOutWidth, cut.nOutHeight) == 1 &&
         Save(image.get(), out.c_str(), -1) == 1;
}

int Cost(const std::vector<Size>& boxes, int rounds, const std::vector<std::string>& photos) {
  const bench::TempDir dir("parvix-cover-cost");
  const std::string out = dir.path() + "/cost.jpg";
  std::printf(
      "| photo | box | cover size | fit box | fit size | fit ms | cover ms | cover/fit | "
      "smart ms | smart - cover ms |\n|---|---|---|---|---|--:|--:|--:|--:|--:|\n");
  std::vector<double> ratios, extras;
  for (const std::string& photo : photos) {
    const bench::Image probe(photo);
    if (probe.get() == nullptr) return 1;
    const Size image = probe.size();
    for (Size box : boxes) {
      std::fprintf(stderr, "   cost: %s -> %dx%d\n", BaseName(photo).c_str(), box.width,
                   box.height);
      const COVER_CUT cut = CentredCut(image, box);
      // The fit of the same number of output pixels: a box of the photo's own shape.
      const double area = double(cut.nOutWidth) * cut.nOutHeight;
      const double shape = double(image.width) / image.height;
      const Size fit_box{int(std::lround(std::sqrt(area * shape))),
                         int(std::lround(std::sqrt(area / shape)))};
      const Size fitted = bench::Fit(image, fit_box);
      std::vector<double> fit_ms, cover_ms, smart_ms;
      for (int round = 0; round <= rounds; ++round) {  // round 0 warms the caches
        const double f = bench::TimeMs([&] { bench::Thumbnail(photo, out, fit_box, 24, 80); });
        const double c = bench::TimeMs([&] { Cover(photo, out, box, false); });
        const double s = bench::TimeMs([&] { Cover(photo, out, box, true); });
        if (round == 0) continue;
        fit_ms.push_back(f);
        cover_ms.push_back(c);
        smart_ms.push_back(s);
      }
      const double f = bench::Median(fit_ms), c = bench::Median(cover_ms);
      const double s = bench::Median(smart_ms);
      ratios.push_back(c / f);
      extras.push_back(s - c);
      std::printf("| %s | %dx%d | %dx%d | %dx%d | %dx%d | %.2f | %.2f | %.2f | %.2f | %.2f |\n",
                  BaseName(photo).c_str(), box.width, box.height, cut.nOutWidth, cut.nOutHeight,
                  fit_box.width, fit_box.height, fitted.width, fitted.height, f, c, c / f, s,
                  s - c);
    }
  }
  std::printf(
      "\ncover/fit: median %.2f, largest %.2f (goal at most 1.10); SMART's extra: median "
      "%.2f ms, largest %.2f ms\n",
      bench::Median(ratios), *std::max_element(ratios.begin(), ratios.end()), bench::Median(extras),
      *std::max_element(extras.begin(), extras.end()));
  return 0;
}

// ---- Made scenes ----

// A saturated subject (an ellipse of one hue, shaded and striped) at a known place on a grey
// textured ground, and the box it is cut for.
struct Scene {
  int width, height;
  Size box;
  double cx, cy;  // the subject's centre, in fractions of the width and height
  double radius;  // the subject's radius, in a fraction of the shorter side
  double aspect;  // its horizontal radius over its vertical one
  uint8_t r, g, b;
};

const Scene kScenes[] = {
    // Wide scenes in a square box: the window slides across.
    {1600, 1000, {400, 400}, 0.14, 0.50, 0.08, 1.0, 220, 40, 30},
    {1600, 1000, {400, 400}, 0.20, 0.35, 0.12, 0.8, 30, 90, 220},
    {1600, 1000, {400, 400}, 0.85, 0.60, 0.10, 1.3, 240, 170, 20},
    {1600, 1000, {400, 400}, 0.78, 0.25, 0.06, 1.0, 40, 190, 60},
    {1600, 1000, {400, 400}, 0.25, 0.75, 0.15, 1.0, 200, 30, 160},
    {1600, 1000, {120, 120}, 0.88, 0.45, 0.08, 1.0, 230, 90, 20},
    {2000, 1000, {400, 400}, 0.20, 0.50, 0.14, 1.0, 20, 150, 210},
    {2000, 1000, {400, 400}, 0.70, 0.40, 0.10, 0.7, 210, 200, 20},
    // Tall scenes in a square box: the window slides down.
    {1000, 1600, {400, 400}, 0.50, 0.15, 0.10, 1.0, 220, 40, 30},
    {1000, 1600, {400, 400}, 0.40, 0.82, 0.12, 1.2, 30, 90, 220},
    {1000, 1600, {400, 400}, 0.65, 0.25, 0.07, 1.0, 40, 190, 60},
    {1000, 1600, {120, 120}, 0.50, 0.88, 0.09, 1.0, 240, 170, 20},
    // Scenes in a 16:9 box: the window slides down.
    {1600, 1200, {800, 450}, 0.50, 0.14, 0.08, 1.4, 200, 30, 160},
    {1600, 1200, {800, 450}, 0.30, 0.85, 0.10, 1.0, 230, 90, 20},
    {1200, 1200, {800, 450}, 0.60, 0.20, 0.09, 1.0, 20, 150, 210},
    {1200, 1200, {800, 450}, 0.45, 0.80, 0.12, 1.2, 220, 40, 30},
    {1200, 1200, {800, 450}, 0.35, 0.70, 0.06, 1.0, 40, 190, 60},
    {1500, 1500, {800, 450}, 0.50, 0.25, 0.14, 1.5, 240, 170, 20},
    // Subjects near the centre, where every window keeps them.
    {1600, 1000, {400, 400}, 0.55, 0.50, 0.10, 1.0, 30, 90, 220},
    {1000, 1600, {800, 450}, 0.50, 0.45, 0.10, 1.0, 210, 200, 20},
};

std::string SceneName(size_t i) {
  char name[32];
  std::snprintf(name, sizeof name, "scene%02zu.png", i + 1);
  return name;
}

// Whether pixel (x, y) is the subject's.
bool InSubject(const Scene& s, int x, int y) {
  const double shorter = std::min(s.width, s.height);
  const double ry = s.radius * shorter / std::sqrt(s.aspect), rx = ry * s.aspect;
  const double dx = (x + 0.5 - s.cx * s.width) / rx, dy = (y + 0.5 - s.cy * s.height) / ry;
  return dx * dx + dy * dy <= 1;
}

std::vector<uint8_t> Draw(const Scene& s, unsigned seed) {
  std::mt19937 random(seed);
  std::normal_distribution<double> grain(0, 10);
  std::vector<uint8_t> rgb(size_t(s.width) * s.height * 3);
  const double shorter = std::min(s.width, s.height);
  for (int y = 0; y < s.height; ++y) {
    for (int x = 0; x < s.width; ++x) {
      uint8_t* p = &rgb[(size_t(y) * s.width + x) * 3];
      if (InSubject(s, x, y)) {
        const double dx = (x - s.cx * s.width) / shorter, dy = (y - s.cy * s.height) / shorter;
        const double shade = 1.0 - 1.5 * std::sqrt(dx * dx + dy * dy) +
                             0.12 * std::sin((x + y) * 0.08);  // shaded, with stripes
        p[0] = uint8_t(std::clamp(s.r * shade + grain(random) * 0.5, 0.0, 255.0));
        p[1] = uint8_t(std::clamp(s.g * shade + grain(random) * 0.5, 0.0, 255.0));
        p[2] = uint8_t(std::clamp(s.b * shade + grain(random) * 0.5, 0.0, 255.0));
      } else {
        // Grey ground: broad swells, a fine weave and grain, near-neutral.
        const double v = 120 + 18 * std::sin(x * 0.011 + 0.7 * std::sin(y * 0.007)) +
                         8 * std::sin(x * 0.21) * std::sin(y * 0.19) + grain(random);
        p[0] = uint8_t(std::clamp(v + 3, 0.0, 255.0));
        p[1] = uint8_t(std::clamp(v, 0.0, 255.0));
        p[2] = uint8_t(std::clamp(v - 3, 0.0, 255.0));
      }
    }
  }
  return rgb;
}

int Scenes(const std::string& dir) {
  for (size_t i = 0; i < std::size(kScenes); ++i) {
    const Scene& s = kScenes[i];
    std::vector<uint8_t> rgb = Draw(s, unsigned(i + 1));
    VipsImage* image =
        vips_image_new_from_memory(rgb.data(), rgb.size(), s.width, s.height, 3, VIPS_FORMAT_UCHAR);
    const std::string path = dir + "/" + SceneName(i);
    const bool saved = image != nullptr && vips_pngsave(image, path.c_str(), nullptr) == 0;
    if (image != nullptr) g_object_unref(image);
    if (!saved) {
      std::fprintf(stderr, "cover_sweep: cannot write %s: %s\n", path.c_str(), vips_error_buffer());
      return 1;
    }
    std::printf("%s %d %d\n", path.c_str(), s.box.width, s.box.height);
  }
  return 0;
}

// The share of the scene's subject inside `w`, in percent.
double Kept(const Scene& s, Window w) {
  long inside = 0, all = 0;
  for (int y = 0; y < s.height; ++y) {
    for (int x = 0; x < s.width; ++x) {
      if (!InSubject(s, x, y)) continue;
      ++all;
      if (x >= w.left && x < w.left + w.width && y >= w.top && y < w.top + w.height) ++inside;
    }
  }
  return all == 0 ? 0 : 100.0 * inside / all;
}

int Share(const std::string& dir, const std::string& windows_file) {
  std::map<std::string, Window> peer;
  std::ifstream in(windows_file);
  std::string file;
  Window w;
  while (in >> file >> w.left >> w.top >> w.width >> w.height) peer[BaseName(file)] = w;
  std::printf(
      "| scene | size | box | subject at | centre kept %% | SMART kept %% | peer kept %% "
      "|\n|---|---|---|---|--:|--:|--:|\n");
  int centre_90 = 0, smart_90 = 0, peer_90 = 0, peer_seen = 0, smart_at_least_peer = 0;
  double centre_sum = 0, smart_sum = 0, peer_sum = 0;
  for (size_t i = 0; i < std::size(kScenes); ++i) {
    const Scene& s = kScenes[i];
    const std::string name = SceneName(i);
    const COVER_CUT c = CentredCut({s.width, s.height}, s.box);
    const double centre = Kept(s, {c.nLeft, c.nTop, c.nWidth, c.nHeight});
    const double smart = Kept(s, SmartWindow(dir + "/" + name, s.box));
    std::string peer_text = "n/a";
    if (auto found = peer.find(name); found != peer.end()) {
      const double kept = Kept(s, found->second);
      char text[16];
      std::snprintf(text, sizeof text, "%.1f", kept);
      peer_text = text;
      ++peer_seen;
      peer_sum += kept;
      peer_90 += kept >= 90;
      smart_at_least_peer += smart >= kept - 0.05;
    }
    centre_sum += centre;
    smart_sum += smart;
    centre_90 += centre >= 90;
    smart_90 += smart >= 90;
    std::printf("| %s | %dx%d | %dx%d | %.0f %%, %.0f %% | %.1f | %.1f | %s |\n", name.c_str(),
                s.width, s.height, s.box.width, s.box.height, s.cx * 100, s.cy * 100, centre, smart,
                peer_text.c_str());
  }
  const size_t n = std::size(kScenes);
  std::printf("\n| window | mean kept %% | scenes with >= 90 %% kept |\n|---|--:|--:|\n");
  std::printf("| centre | %.1f | %d of %zu |\n", centre_sum / n, centre_90, n);
  std::printf("| SMART | %.1f | %d of %zu |\n", smart_sum / n, smart_90, n);
  if (peer_seen > 0) {
    std::printf("| peer | %.1f | %d of %d |\n", peer_sum / peer_seen, peer_90, peer_seen);
    std::printf("\nSMART kept at least as much as the peer in %d of %d scenes.\n",
                smart_at_least_peer, peer_seen);
  }
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  if (VIPS_INIT(argv[0]) != 0) return 1;
  const std::string command = argc > 1 ? argv[1] : "";
  if (command == "window" && argc >= 4) {
    std::vector<Size> boxes;
    for (int i = 3; i < argc; ++i) {
      for (Size b : ParseBoxes(argv[i])) boxes.push_back(b);
    }
    return Windows(argv[2], boxes);
  }
  if (command == "cost" && argc >= 5) {
    const std::vector<Size> boxes = ParseBoxes(argv[2]);
    const int rounds = std::atoi(argv[3]);
    if (!boxes.empty() && rounds >= 1) {
      return Cost(boxes, rounds, std::vector<std::string>(argv + 4, argv + argc));
    }
  }
  if (command == "scenes" && argc == 3) return Scenes(argv[2]);
  if (command == "share" && argc == 4) return Share(argv[2], argv[3]);
  std::fprintf(stderr,
               "usage: cover_sweep window PHOTO BOX...\n"
               "       cover_sweep cost BOXES ROUNDS PHOTO...\n"
               "       cover_sweep scenes DIR\n"
               "       cover_sweep share DIR WINDOWS\n");
  return 2;
}
