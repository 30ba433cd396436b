// The imaging benchmark: rasterkit's thumbnails side by side with libjpeg-turbo's scaled decode
// (the floor) and libvips' vips_thumbnail, over the mate-backgrounds wallpapers (or
// PARVIX_BENCH_IMAGES); then a TIFF, a BMP and a HEIC made from one of them, the share of colour
// management in a thumbnail, and the size sweep. Arguments: `sweep [TEXT]` runs the size sweep
// alone (the photos whose label holds TEXT); `resample` the resample stage of the sweep's cells
// alone, at each instruction-set level, with a hash of the output that every level shares; any
// other arguments are google-benchmark's.
#include <vips/vips.h>

#include <algorithm>
#include <string>

#include "imaging_bench.h"

using bench::imaging::FormatFiles;
using bench::imaging::PhotoBench;

int main(int argc, char** argv) {
  if (argc == 7 && std::string(argv[1]) == "--memory-child") {
    return bench::imaging::MemoryChild(argv + 2);
  }
  if (VIPS_INIT(argv[0]) != 0) return 1;
  // vips' operation cache would answer repeated thumbnails from memory; one thread per
  // thumbnail, as the service runs each request on one thread.
  vips_cache_set_max(0);
  vips_concurrency_set(1);
  const std::string images_root = bench::PhotoRoot();
  const bench::TempDir temp("parvix-bench");
  const std::string& dir = temp.path();
  auto is = [](const char* word) {
    return [word](const char* arg) { return std::string(arg) == word; };
  };
  if (std::any_of(argv + 1, argv + argc, is("resample"))) {
    bench::imaging::RunResampleStage(images_root, dir);
    return 0;
  }
  // `sweep [TEXT]`: the size sweep alone, or its photos whose label holds TEXT.
  const auto sweep = std::find_if(argv + 1, argv + argc, is("sweep"));
  if (sweep != argv + argc) {
    bench::imaging::RunSizeSweep(argv[0], images_root, dir,
                                 sweep + 1 != argv + argc && sweep[1][0] != '-' ? sweep[1] : "");
    return 0;
  }

  // The photo table's and the format rows' benchmarks run together, then each reports.
  const PhotoBench photos(images_root, dir);
  const FormatFiles format_files = bench::imaging::RegisterFormatRows(photos.jpegs(), dir);
  bench::imaging::RunRegistered(&argc, argv);
  photos.Report(argv[0]);
  bench::imaging::ReportFormatRows(format_files);
  bench::imaging::RunSizeSweep(argv[0], images_root, dir);
  return 0;
}
