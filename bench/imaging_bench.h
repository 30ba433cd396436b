// The imaging benchmark's parts, each in its own file: the photo table (imaging_photos.cc), the
// formats beyond the web's four and colour management (imaging_formats.cc), the size sweep
// (imaging_sweep.cc) and the resample stage (imaging_resample.cc); what they share is in
// imaging_common.cc, the order they run in in imaging_bench.cc.
#pragma once

#include <cstddef>
#include <functional>
#include <map>
#include <string>
#include <vector>

#include "bench_util.h"
#include "image_quality.h"
#include "resample/resample.h"

namespace bench::imaging {

constexpr int kBoxWidth = 120, kBoxHeight = 90, kQuality = 75;
constexpr Size kBox = {kBoxWidth, kBoxHeight};

// ---- Shared by the parts (imaging_common.cc) ----

// The thumbnail maker's calls for one image: JPEG (24 bits, `quality`) or GIF (8 bits), fitted
// into `box`. True when the thumbnail was written to `out`.
bool Thumbnail(const std::string& path, const std::string& out, bool gif, Size box = kBox,
               int quality = kQuality);

// vips_thumbnail of the file into `box`, saved as JPEG at `quality` or as GIF, metadata stripped,
// into memory (and into `save_as` when it is not null); the size of the file. Aborts when vips
// fails.
size_t VipsThumbnail(const std::string& path, bool gif, const std::string* save_as, Size box = kBox,
                     int quality = kQuality);

// Peak resident memory of a fresh process (`self` run with --memory-child) making one JPEG
// thumbnail, above its base, in KiB; -1 when it gave none. Writes its files into `dir`.
long PeakMemoryKiB(const char* self, const std::string& dir, const std::string& path,
                   Size box = kBox, int quality = kQuality);

// The body of that process: `argv` after --memory-child is PATH RESULT WIDTH HEIGHT QUALITY; the
// peak goes into RESULT, the thumbnail beside it.
int MemoryChild(char** argv);

// Registers a benchmark named `name` running `body`: `repetitions` of at least `min_seconds`
// each, after as long a warm-up; their median is the figure (MedianMs, MedianCpuMs after the
// run). With `process_cpu`, the CPU time counts every thread of the process (libheif's decoder
// and vips' workers run on their own).
void Register(const std::string& name, std::function<void()> body, int repetitions = 5,
              double min_seconds = 0.02, bool process_cpu = false);

// Runs the registered benchmarks (the console reporter prints them) and keeps their medians.
// `argc` and `argv` may hold google-benchmark's flags.
void RunRegistered(int* argc, char** argv);

// The median real and CPU time of the registered benchmark `name`, ms; 0 when it did not run.
double MedianMs(const std::string& name);
double MedianCpuMs(const std::string& name);

const char* Verdict(bool met);

// ---- The photo table (imaging_photos.cc) ----

// Every JPEG and PNG under the photo root, and a progressive copy of each JPEG: our thumbnail
// (JPEG q75 from JPEG, GIF from PNG) against libjpeg-turbo's scaled decode and vips, sizes and
// PSNR, the palette alone; then the targets over each set and the peak memory.
class PhotoBench {
 public:
  // Finds the photos, makes the copies in `dir` and registers the benchmarks.
  PhotoBench(const std::string& root, const std::string& dir);
  // After the run: the table, the targets and the peaks (fresh processes of `self`).
  void Report(const char* self) const;
  const std::vector<std::string>& jpegs() const { return jpegs_; }

  struct Row {
    std::string path, name;
    bool jpeg;
    int width = 0, height = 0, eighths = 8;
  };

 private:
  std::string dir_;
  std::vector<std::string> jpegs_;
  std::vector<Row> rows_;
  std::map<std::string, Rgb8> own24_;  // Our 24-bit thumbnail of each photo (not the copies).
};

// ---- The formats beyond the web's four, and colour management (imaging_formats.cc) ----

// The files of the format rows, made from one photo: TIFF (vips, strips uncompressed and LZW), BMP
// (24 bits), HEIC (vips through libheif, quality 80), and the photo as a JPEG tagged Display P3
// and the same picture untagged.
struct FormatFiles {
  std::string photo;
  std::vector<std::pair<std::string, std::string>> formats;  // Name, file.
  std::string tagged, untagged;
  std::vector<uint8_t> p3;
};

// Makes the files from the JPEG of the median pixel count among `jpegs`, into `dir`, and
// registers their benchmarks.
FormatFiles RegisterFormatRows(const std::vector<std::string>& jpegs, const std::string& dir);

// After the run: the format rows and the colour management figures.
void ReportFormatRows(const FormatFiles& files);

// ---- The size sweep (imaging_sweep.cc), whose cells the resample stage shares ----

constexpr Size kSweepBoxes[] = {{120, 90}, {400, 300}, {800, 600}, {1600, 1200}};

struct SweepPhoto {
  std::string label, path;
};

// A 2560x1600 baseline JPEG, a progressive copy of a 3840x2160 one, a 1920x1280 PNG and a WebP
// made from a 2560x1600 photo (written into `dir`); those found under `root`.
std::vector<SweepPhoto> SweepPhotos(const std::string& root, const std::string& dir);

// Decodes `path` as the pipeline does for a thumbnail of `out` (stored orientation) into `sink`;
// the scale chosen into `chosen` when it is not null. False when it cannot.
bool DecodeFor(const std::string& path, Size out, rasterkit::PixelSink* sink,
               rasterkit::DecodeBuffers* buffers, rasterkit::DecodeScale* chosen = nullptr);

// The size of the file's thumbnail in `box` (FitToBounds of its size); aborts when the file cannot
// be opened.
Size ThumbnailSize(const std::string& path, Size box);

const char* LevelName(rasterkit::SimdLevel level);

// Every cell, or those of the photos whose label holds `only` (the huge JPEG's: "huge"); `self`
// measures the peaks, `dir` takes the files.
void RunSizeSweep(const char* self, const std::string& root, const std::string& dir,
                  const std::string& only = "");

// ---- The resample stage (imaging_resample.cc) ----

// The resample stage alone, at every instruction-set level, over the size sweep's cells and a
// 1920x1080 frame into 1600x900 (a small ratio): medians of interleaved rounds, ms.
void RunResampleStage(const std::string& root, const std::string& dir);

}  // namespace bench::imaging
