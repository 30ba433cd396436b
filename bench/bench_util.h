// What the benchmarks share: the photos, a temporary folder, timing and medians, and thumbnails
// made through the nine functions as the thumbnail service makes them.
#pragma once

#include <chrono>
#include <initializer_list>
#include <string>
#include <vector>

#include "rasterkit.h"

namespace bench {

struct Size {
  int width = 0, height = 0;
};

// The median of `values`: the middle one, or the mean of the two middle ones; 0 when empty.
double Median(std::vector<double> values);

// A steady-clock duration in milliseconds.
double Milliseconds(std::chrono::steady_clock::duration duration);

// The wall time `body` takes, in milliseconds.
template <typename F>
double TimeMs(F&& body) {
  const auto start = std::chrono::steady_clock::now();
  body();
  return Milliseconds(std::chrono::steady_clock::now() - start);
}

// The CPU time of the whole process so far (every thread), in milliseconds.
double ProcessCpuMilliseconds();

// A fresh folder under the system's temporary one, named PREFIX-XXXXXX; it and everything in it
// is removed when the object goes. Aborts when no folder can be made: a benchmark has nowhere to
// write then.
class TempDir {
 public:
  explicit TempDir(const std::string& prefix);
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;
  ~TempDir();
  const std::string& path() const { return path_; }

 private:
  std::string path_;
};

// The folder of photos the benchmarks read: PARVIX_BENCH_IMAGES, else the mate-backgrounds
// wallpapers.
std::string PhotoRoot();

// The regular files under `root` (searched through its subfolders, symbolic links left out: the
// imaging library does not follow them) whose extension, lower-cased, is one of `extensions`
// (".jpg"), sorted by path.
std::vector<std::string> PhotosUnder(const std::string& root,
                                     std::initializer_list<const char*> extensions);

// The file named `name` under `root` (searched through its subfolders); empty when none is.
std::string FindPhoto(const std::string& root, const std::string& name);

// The size the thumbnail service gives an image of `image` in `box`: its FitToBounds.
Size Fit(Size image, Size box);

// Owns one image of the nine functions; get() is null when the file could not be opened.
class Image {
 public:
  explicit Image(const std::string& path);
  Image(const Image&) = delete;
  Image& operator=(const Image&) = delete;
  ~Image();
  ImageHandle get() const { return image_; }
  Size size() const;

 private:
  ImageHandle image_;
};

// How making a thumbnail ended. As in the service, an image the stretch refused is not saved (it
// would go out at the size it was loaded).
enum class Made { kMade, kUnreadable, kUnstretched, kUnsaved };

// The file at `path` made into a thumbnail as the service makes it: converted to `bits` (24 with
// `quality`, as for a JPEG; 8, as for a GIF; 0 keeps the stored depth with `quality`, as for a
// WebP, AVIF or PNG), fitted into `box` by FitToBounds and saved at `out` (the format by its
// extension).
Made Thumbnail(const std::string& path, const std::string& out, Size box, int bits, int quality);

// The same at the stored size: converted and saved, not stretched.
Made StoredImage(const std::string& path, const std::string& out, int bits, int quality);

// The file at `path` at 24 bits (with `quality`) stretched to exactly `size`, not fitted (a
// picture of a given size rather than a thumbnail), saved at `out`.
Made Resized(const std::string& path, const std::string& out, Size size, int quality);

}  // namespace bench
