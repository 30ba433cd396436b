// What the benchmarks share: the photos, a temporary folder, timing and medians, and thumbnails
// made through the nine functions as the thumbnail service makes them.
#include "bench_util.h"

#include <stdlib.h>
#include <time.h>

#include <algorithm>
#include <cctype>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <system_error>

#include "thumbnail_maker.h"

namespace fs = std::filesystem;

namespace bench {

// Sorts its own copy, so the caller's vector keeps its order: {3, 1, 2} gives 2, and {4, 1, 3, 2}
// sorts to 1, 2, 3, 4 with half 2, giving (2 + 3) / 2 = 2.5.
double Median(std::vector<double> values) {
  if (values.empty()) return 0;
  std::sort(values.begin(), values.end());
  const size_t half = values.size() / 2;
  return values.size() % 2 ? values[half] : (values[half - 1] + values[half]) / 2;
}

double Milliseconds(std::chrono::steady_clock::duration duration) {
  return std::chrono::duration<double, std::milli>(duration).count();
}

double ProcessCpuMilliseconds() {
  timespec now{};
  // CLOCK_PROCESS_CPUTIME_ID sums every thread of the process, so the difference of two readings
  // also counts other threads' work in between.
  clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &now);
  return static_cast<double>(now.tv_sec) * 1e3 + static_cast<double>(now.tv_nsec) / 1e6;
}

TempDir::TempDir(const std::string& prefix) {
  std::string name = (fs::temp_directory_path() / (prefix + "-XXXXXX")).string();
  // mkdtemp rewrites the six trailing X in the string's own buffer, so `name` then holds the
  // folder actually made.
  if (mkdtemp(name.data()) == nullptr) {
    std::perror(("cannot make a folder " + name).c_str());
    std::abort();
  }
  path_ = name;
}

TempDir::~TempDir() {
  // The error_code overload keeps the destructor from throwing; a folder that cannot be removed is
  // left behind silently.
  std::error_code ignored;
  fs::remove_all(path_, ignored);
}

std::string PhotoRoot() {
  const char* root = std::getenv("PARVIX_BENCH_IMAGES");
  return root != nullptr ? root : "/usr/share/backgrounds/mate";
}

std::vector<std::string> PhotosUnder(const std::string& root,
                                     std::initializer_list<const char*> extensions) {
  std::vector<std::string> photos;
  // The iterator throws std::filesystem::filesystem_error when `root` is missing or unreadable.
  for (const auto& entry : fs::recursive_directory_iterator(root)) {
    // is_regular_file follows links, so the separate is_symlink test is what leaves out links to
    // regular files.
    if (!entry.is_regular_file() || entry.is_symlink()) continue;
    std::string ext = entry.path().extension().string();
    // Lower-casing lets ".JPG" match ".jpg"; the find compares string contents, not pointers.
    std::transform(ext.begin(), ext.end(), ext.begin(),
                   [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
    if (std::find(extensions.begin(), extensions.end(), ext) != extensions.end()) {
      photos.push_back(entry.path().string());
    }
  }
  // Directory order is unspecified, so sorting gives the same list, and the same order of work, on
  // every run.
  std::sort(photos.begin(), photos.end());
  return photos;
}

std::string FindPhoto(const std::string& root, const std::string& name) {
  // Returns the first match in directory order; with two files of that name under different
  // subfolders, which one wins is not fixed.
  for (const auto& entry : fs::recursive_directory_iterator(root)) {
    if (entry.is_regular_file() && entry.path().filename() == name) return entry.path().string();
  }
  return "";
}

Size Fit(Size image, Size box) {
  int32_t width = 0, height = 0;
  FitToBounds(image.width, image.height, box.width, box.height, &width, &height);
  return Size{width, height};
}

Image::Image(const std::string& path) : image_(InitImageObject(path.c_str(), nullptr, -1, -1)) {}

Image::~Image() { DeleteImageObject(image_); }

Size Image::size() const { return Size{GetWidth(image_), GetHeight(image_)}; }

namespace {

// Converts `image` to `bits` as the service does: 24 (its JPEG) with the quality, 8 (its GIF)
// without; 0 (its WebP, AVIF and PNG) keeps the depth, transparency included, and sets the quality.
void Convert(const Image& image, int bits, int quality) {
  // A zero depth, or an image already at `bits`, is left unconverted.
  if (bits != 0 && GetNumBits(image.get()) != bits) ChangeImageFormat(image.get(), bits);
  // An 8-bit image gets no quality; every other depth, 0 included, does.
  if (bits != 8) SetQuality(image.get(), quality);
}

Made StretchAndSave(const Image& image, Size size, const std::string& out) {
  // A refused stretch returns before Save, so no file is written at the loaded size.
  if (Stretch(image.get(), size.width, size.height) != 1) return Made::kUnstretched;
  return Save(image.get(), out.c_str(), -1) == 1 ? Made::kMade : Made::kUnsaved;
}

}  // namespace

Made Thumbnail(const std::string& path, const std::string& out, Size box, int bits, int quality) {
  const Image image(path);
  // The handle is released by ~Image on every return, this one included.
  if (image.get() == nullptr) return Made::kUnreadable;
  Convert(image, bits, quality);
  return StretchAndSave(image, Fit(image.size(), box), out);
}

Made StoredImage(const std::string& path, const std::string& out, int bits, int quality) {
  const Image image(path);
  if (image.get() == nullptr) return Made::kUnreadable;
  Convert(image, bits, quality);
  return Save(image.get(), out.c_str(), -1) == 1 ? Made::kMade : Made::kUnsaved;
}

Made Resized(const std::string& path, const std::string& out, Size size, int quality) {
  const Image image(path);
  if (image.get() == nullptr) return Made::kUnreadable;
  // Always 24 bits, whatever the extension of `out`.
  Convert(image, 24, quality);
  return StretchAndSave(image, size, out);
}

}  // namespace bench
