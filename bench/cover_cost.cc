// What a COVER thumbnail costs beside the fit at the same output size: for each photo and box,
// the median CPU time of InitImageObject, CropImage (the centred window of the box's shape),
// Stretch and Save to .jpg, over that of InitImageObject, Stretch to the same size and Save, in
// process. Arguments: [ROOT] (the photos' folder; PARVIX_BENCH_IMAGES or the mate-backgrounds
// wallpapers by default) [ROUNDS] (15).
#include <dirent.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <string>
#include <vector>

#include "rasterkit.h"

namespace {

struct Box {
  int width, height;
};
constexpr Box kBoxes[] = {{120, 120}, {400, 400}, {800, 450}};

// The JPEGs in `root`, sorted.
std::vector<std::string> Photos(const std::string& root) {
  std::vector<std::string> found;
  if (DIR* dir = opendir(root.c_str())) {
    while (dirent* entry = readdir(dir)) {
      const std::string name = entry->d_name;
      if (name.size() > 4 && name.compare(name.size() - 4, 4, ".jpg") == 0) {
        found.push_back(root + "/" + name);
      }
    }
    closedir(dir);
  }
  std::sort(found.begin(), found.end());
  return found;
}

// The CPU time of the calling thread, ms: a loaded machine's waits do not count.
double ThreadCpuMs() {
  timespec now{};
  clock_gettime(CLOCK_THREAD_CPUTIME_ID, &now);
  return now.tv_sec * 1e3 + now.tv_nsec / 1e6;
}

// One thumbnail into `out`, CPU ms; `cover` cuts the centred window of the box's shape first (as
// the thumbnail maker's COVER does), else the whole image is stretched to the box. -1 on failure.
double Thumbnail(const std::string& path, const std::string& out, Box box, bool cover) {
  const double start = ThreadCpuMs();
  ImageHandle image = InitImageObject(path.c_str(), nullptr, -1, -1);
  if (image == nullptr) return -1;
  bool made = true;
  if (cover) {
    const int64_t w = GetWidth(image), h = GetHeight(image);
    const int64_t wide = w * box.height, tall = h * box.width;
    int64_t cut_w = w, cut_h = h;
    if (wide >= tall) {
      cut_w = (2 * tall + box.height) / (2 * box.height);
    } else {
      cut_h = (2 * wide + box.width) / (2 * box.width);
    }
    made = CropImage(image, static_cast<int32_t>((w - cut_w) / 2),
                     static_cast<int32_t>((h - cut_h) / 2), static_cast<int32_t>(cut_w),
                     static_cast<int32_t>(cut_h)) == 1;
  }
  made = made && Stretch(image, box.width, box.height) == 1 && Save(image, out.c_str(), -1) == 1;
  DeleteImageObject(image);
  return made ? ThreadCpuMs() - start : -1;
}

double Median(std::vector<double> values) {
  std::sort(values.begin(), values.end());
  return values[values.size() / 2];
}

}  // namespace

int main(int argc, char** argv) {
  const char* env = std::getenv("PARVIX_BENCH_IMAGES");
  const std::string root = argc > 1         ? argv[1]
                           : env != nullptr ? env
                                            : "/usr/share/backgrounds/mate/nature";
  const int rounds = argc > 2 ? std::max(1, std::atoi(argv[2])) : 15;
  const std::string out = "/tmp/parvix-cover-cost-" + std::to_string(getpid()) + ".jpg";
  std::printf("%-18s %-8s %9s %9s %7s\n", "photo", "box", "fit cpu", "cover cpu", "ratio");
  int over = 0;
  for (const std::string& path : Photos(root)) {
    for (const Box& box : kBoxes) {
      std::vector<double> fit, cover;
      Thumbnail(path, out, box, false);  // Warm-up: the file in the page cache, buffers made.
      Thumbnail(path, out, box, true);
      for (int i = 0; i < rounds; ++i) {
        // Interleaved, so that a change in the machine's load falls on both alike.
        fit.push_back(Thumbnail(path, out, box, false));
        cover.push_back(Thumbnail(path, out, box, true));
      }
      const double f = Median(fit), c = Median(cover);
      const std::string name = path.substr(path.rfind('/') + 1);
      const std::string size = std::to_string(box.width) + ":" + std::to_string(box.height);
      if (c / f > 1.10) ++over;
      std::printf("%-18s %-8s %9.2f %9.2f %6.2fx\n", name.c_str(), size.c_str(), f, c, c / f);
    }
  }
  std::printf("cells over 1.10x: %d\n", over);
  unlink(out.c_str());
  return 0;
}
