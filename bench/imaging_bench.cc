// The imaging benchmark: rasterkit's thumbnails side by side with libjpeg-turbo's scaled decode
// (the floor) and libvips' vips_thumbnail, over the mate-backgrounds wallpapers; then a TIFF, a
// BMP and a HEIC made from one of them, and the share of colour management in a thumbnail.
// Arguments: `sweep [TEXT]` runs the size sweep alone (the photos whose label holds TEXT);
// `resample` the resample stage of the sweep's cells alone, at each instruction-set level, with a
// hash of the output that every level shares.
#include <benchmark/benchmark.h>
#include <jpeglib.h>
#include <lcms2.h>
#include <sys/wait.h>
#include <unistd.h>
#include <vips/vips.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "convert/colour.h"
#include "convert/palette.h"
#include "core/file_io.h"
#include "formats/codec.h"
#include "formats/jpeg_save.h"
#include "image_quality.h"
#include "rasterkit.h"
#include "resample/resample.h"
#include "resample/scale_policy.h"

namespace fs = std::filesystem;
using bench::Load;
using bench::Psnr;
using bench::Rgb8;
using bench::ToRgb;

namespace {

// The default box and JPEG quality are used by the per-image table, the format rows and the memory
// peaks; the sweep passes its own boxes and quality 80.
constexpr int kBoxWidth = 120, kBoxHeight = 90, kQuality = 75;

struct Size {
  int width, height;
};

// The thumbnail service's fit into a box: the width ratio held as a 32-bit float, quotients
// truncated.
Size Fit(int width, int height, Size box = {kBoxWidth, kBoxHeight}) {
  // Only the width ratio is rounded to float, so it can come out just above the true ratio. For
  // 2560 x 1600 into 120 x 90 it is 21.3333340 rather than 21.3333333, so 2560 / scale truncates
  // to 119 and 1600 / scale to 74.
  const float width_ratio = width > box.width ? static_cast<float>(double(width) / box.width) : 1;
  const double height_ratio = height > box.height ? double(height) / box.height : 1;
  // The larger ratio is the one that makes both sides fit. An image already inside the box has
  // both ratios 1 and keeps its size, so it is never enlarged.
  const double scale = std::max<double>(width_ratio, height_ratio);
  return Size{static_cast<int>(width / scale), static_cast<int>(height / scale)};
}

std::string TempDir() {
  // The directory is made on the first call and reused for the rest of the process. A child
  // started through exec is a new process and makes its own.
  static std::string dir = [] {
    std::string t = (fs::temp_directory_path() / "parvix-bench-XXXXXX").string();
    return std::string(mkdtemp(t.data()));
  }();
  return dir;
}

// The thumbnail maker's calls for one image: JPEG (24 bits, quality) or GIF (8 bits).
bool Thumbnail(const std::string& path, const std::string& out, bool gif,
               Size box = {kBoxWidth, kBoxHeight}, int quality = kQuality) {
  ImageHandle image = InitImageObject(path.c_str(), nullptr, -1, -1);
  if (image == nullptr) return false;
  if (!gif) {
    // The conversion to 24 bits is requested only when the image has another depth, and quality is
    // set before Stretch and Save.
    if (GetNumBits(image) != 24) ChangeImageFormat(image, 24);
    SetQuality(image, quality);
  } else if (GetNumBits(image) != 8) {
    ChangeImageFormat(image, 8);
  }
  const Size size = Fit(GetWidth(image), GetHeight(image), box);
  Stretch(image, size.width, size.height);
  // Only a return of 1 counts as saved. The image object is deleted on either outcome.
  const bool saved = Save(image, out.c_str(), -1) == 1;
  DeleteImageObject(image);
  return saved;
}

// The floor: libjpeg-turbo decoding the whole file at the DCT scale rasterkit picks.
void ScaledDecode(const std::string& path, int eighths, std::vector<uint8_t>* row) {
  FILE* file = std::fopen(path.c_str(), "rb");
  if (file == nullptr) std::abort();
  jpeg_decompress_struct cinfo;
  jpeg_error_mgr jerr;
  // libjpeg's standard error manager exits the process on a fatal error, so this floor has no
  // error return.
  cinfo.err = jpeg_std_error(&jerr);
  jpeg_create_decompress(&cinfo);
  jpeg_stdio_src(&cinfo, file);
  jpeg_read_header(&cinfo, TRUE);
  // Decodes at eighths/8 of full size: with eighths 1, a 2560 x 1600 file comes out at 320 x 200.
  cinfo.scale_num = eighths;
  cinfo.scale_denom = 8;
  cinfo.out_color_space = JCS_RGB;
  jpeg_start_decompress(&cinfo);
  // A single row buffer is reused for every scanline, so the cost is the decode without keeping
  // the image. The caller's buffer survives between runs, so it is not reallocated each time.
  row->resize(static_cast<size_t>(cinfo.output_width) * cinfo.output_components);
  JSAMPROW rows[1] = {row->data()};
  while (cinfo.output_scanline < cinfo.output_height) jpeg_read_scanlines(&cinfo, rows, 1);
  jpeg_finish_decompress(&cinfo);
  jpeg_destroy_decompress(&cinfo);
  std::fclose(file);
}

size_t VipsThumbnail(const std::string& path, bool gif, const std::string* save_as,
                     Size box = {kBoxWidth, kBoxHeight}, int quality = kQuality) {
  VipsImage* thumb = nullptr;
  // The thumbnail is fitted into width x height keeping its aspect ratio; a failure aborts the
  // benchmark.
  if (vips_thumbnail(path.c_str(), &thumb, box.width, "height", box.height, nullptr) != 0) {
    std::abort();
  }
  void* buf = nullptr;
  size_t len = 0;
  // Metadata stripped, as rasterkit writes none: the sizes compare the image data.
  const int rc =
      gif ? vips_gifsave_buffer(thumb, &buf, &len, "strip", TRUE, nullptr)
          : vips_jpegsave_buffer(thumb, &buf, &len, "Q", quality, "strip", TRUE, nullptr);
  if (rc != 0) std::abort();
  if (save_as != nullptr) {
    // The temporary stream writes the buffer and closes at the end of the statement.
    std::ofstream(*save_as, std::ios::binary).write(static_cast<const char*>(buf), len);
  }
  g_free(buf);
  g_object_unref(thumb);
  // Returns the encoded size in bytes, which is what the callers compare.
  return len;
}

// Peak resident memory of a fresh process making one JPEG thumbnail, above its base.
long PeakMemoryKiB(const char* self, const std::string& path, Size box = {kBoxWidth, kBoxHeight},
                   int quality = kQuality) {
  // The child writes its figure to this file, and the parent reads it back after waitpid.
  const std::string result = TempDir() + "/memory.txt";
  const std::string width = std::to_string(box.width), height = std::to_string(box.height),
                    q = std::to_string(quality);
  // execl re-runs this binary as a fresh process image, so the peak covers one thumbnail and not
  // this process's other work. execl does not search PATH, so `self` must be a path to the binary.
  const pid_t pid = fork();
  if (pid == 0) {
    execl(self, self, "--memory-child", path.c_str(), result.c_str(), width.c_str(), height.c_str(),
          q.c_str(), nullptr);
    // _exit skips the parent's atexit handlers and destructors copied by fork. When the file
    // cannot be read, kib stays -1, and the verdicts count that as missed.
    _exit(127);
  }
  int status = 0;
  waitpid(pid, &status, 0);
  long kib = -1;
  std::ifstream(result) >> kib;
  return kib;
}

long StatusKiB(const char* field) {
  std::ifstream status("/proc/self/status");
  std::string line;
  while (std::getline(status, line)) {
    // rfind(field, 0) == 0 is a prefix test. atol skips the spaces and stops at " kB", so "VmHWM:
    // 5120 kB" gives 5120.
    if (line.rfind(field, 0) == 0) return std::atol(line.c_str() + std::strlen(field));
  }
  return -1;
}

int MemoryChild(const std::string& path, const std::string& result, Size box, int quality) {
  const std::string out = TempDir() + "/memory.jpg";
  // Resets the peak to the current size (the base, rasterkit already loaded).
  std::ofstream("/proc/self/clear_refs") << "5";
  const long base = StatusKiB("VmHWM:");
  Thumbnail(path, out, false, box, quality);
  const long peak = StatusKiB("VmHWM:");
  // The difference is in KiB, the unit /proc/self/status reports.
  std::ofstream(result) << peak - base;
  return 0;
}

// The map is filled by MedianCollector during RunSpecifiedBenchmarks and read after it. operator[]
// on a name that never ran yields 0.
std::map<std::string, double> medians;  // Benchmark name -> median real time, ms.
// Benchmark name -> median CPU time, ms: of the process (every thread) where so registered.
std::map<std::string, double> cpu_medians;

class MedianCollector : public benchmark::ConsoleReporter {
 public:
  // Registration asks for aggregates only, so each group carries a "median" entry; its adjusted
  // times are in the registered unit, milliseconds.
  void ReportRuns(const std::vector<Run>& runs) override {
    for (const Run& run : runs) {
      if (run.aggregate_name == "median") {
        medians[run.run_name.function_name] = run.GetAdjustedRealTime();
        cpu_medians[run.run_name.function_name] = run.GetAdjustedCPUTime();
      }
    }
    // The runs are still passed on to the console output unchanged.
    ConsoleReporter::ReportRuns(runs);
  }
};

// `repetitions` of at least `min_seconds` each, after as long a warm-up; their median is the
// figure.
// With `process_cpu`, the CPU time counts every thread of the process (libheif's decoder and
// vips' workers run on their own).
void Register(const std::string& name, std::function<void()> body, int repetitions = 5,
              double min_seconds = 0.02, bool process_cpu = false) {
  // The lambda holds its own copy of `body` and calls it once per benchmark iteration.
  benchmark::internal::Benchmark* b =
      benchmark::RegisterBenchmark(name.c_str(), [body](benchmark::State& state) {
        for (auto _ : state) body();
      });
  // Without this, the CPU time counts only the benchmarking thread.
  if (process_cpu) b->MeasureProcessCPUTime();
  // The warm-up lasts as long as the minimum time per repetition. Only the aggregates, the median
  // among them, reach the reporter.
  b->Unit(benchmark::kMillisecond)
      ->MinWarmUpTime(min_seconds)
      ->MinTime(min_seconds)
      ->Repetitions(repetitions)
      ->ReportAggregatesOnly(true);
}

double Median(std::vector<double> v) {
  // `v` is a sorted copy. Empty gives 0, an odd count gives the middle value, and an even count
  // gives the mean of the two middle ones: {1, 3, 4, 10} gives 3.5.
  if (v.empty()) return 0;
  std::sort(v.begin(), v.end());
  return v.size() % 2 ? v[v.size() / 2] : (v[v.size() / 2 - 1] + v[v.size() / 2]) / 2;
}

const char* Verdict(bool met) { return met ? "met" : "MISSED"; }

// kScalar, and any value outside the listed cases, falls through to "plain".
const char* LevelName(rasterkit::SimdLevel level) {
  switch (level) {
    case rasterkit::SimdLevel::kAvxVnni:
      return "AVX-VNNI";
    case rasterkit::SimdLevel::kAvx2:
      return "AVX2";
    case rasterkit::SimdLevel::kSse2:
      return "SSE2";
    case rasterkit::SimdLevel::kScalar:
      break;
  }
  return "plain";
}

// The size sweep: a photo of each kind into boxes from 120 to 1600 pixels, JPEG quality 80, each
// cell timed as a whole against vips_thumbnail and stage by stage (decode at the scale rasterkit
// chooses, which is the floor; resample, with the vector and the plain loops; encode), with its
// peak memory; then a 9000 x 9000 JPEG into 4000 x 4000 and at full size.

constexpr int kSweepQuality = 80;
// All four boxes are 4:3, from 120 to 1600 pixels wide.
constexpr Size kSweepBoxes[] = {{120, 90}, {400, 300}, {800, 600}, {1600, 1200}};
// The memory a thumbnail may take: 4 bytes per output pixel and 32 MiB.
constexpr double kPeakBytesPerPixel = 4, kPeakSlackMiB = 32;

struct SweepPhoto {
  std::string label, path;
};

// Finds `name` under `root`; empty when it is not there.
std::string FindPhoto(const std::string& root, const std::string& name) {
  // Returns the first match in the iterator's order, which the filesystem leaves unspecified. A
  // missing root makes the iterator throw.
  for (const auto& entry : fs::recursive_directory_iterator(root)) {
    if (entry.is_regular_file() && entry.path().filename() == name) return entry.path().string();
  }
  return "";
}

// A 2560x1600 baseline JPEG, a progressive copy of a 3840x2160 one, a 1920x1280 PNG and a WebP
// made from a 2560x1600 photo (written into `dir`).
std::vector<SweepPhoto> SweepPhotos(const std::string& root, const std::string& dir) {
  std::vector<SweepPhoto> photos;
  // Each photo is added only when it is found, and for made files only when making them succeeded,
  // so the list can have fewer than four entries or none.
  const std::string garden = FindPhoto(root, "Garden.jpg");
  if (!garden.empty()) photos.push_back({"Garden.jpg 2560x1600 baseline", garden});
  const std::string elephants = FindPhoto(root, "Elephants_3840x2160.jpg");
  const std::string progressive = dir + "/elephants-progressive.jpg";
  // jpegtran rewrites the file as progressive without decoding it and keeps all markers;
  // std::system returns 0 on success.
  if (!elephants.empty() && std::system(("jpegtran -progressive -copy all -outfile '" +
                                         progressive + "' '" + elephants + "'")
                                            .c_str()) == 0) {
    photos.push_back({"Elephants 3840x2160 progressive", progressive});
  }
  const std::string cold = FindPhoto(root, "Ubuntu-Mate-Cold-no-logo.png");
  if (!cold.empty()) photos.push_back({"Ubuntu-Mate-Cold 1920x1280 PNG", cold});
  const std::string ladybird = FindPhoto(root, "LadyBird.jpg");
  const std::string webp = dir + "/ladybird.webp";
  if (!ladybird.empty()) {
    VipsImage* in = vips_image_new_from_file(ladybird.c_str(), nullptr);
    // The WebP is encoded at Q80 from the decoded JPEG.
    if (in != nullptr && vips_webpsave(in, webp.c_str(), "Q", 80, nullptr) == 0) {
      photos.push_back({"LadyBird 2560x1600 WebP (Q80)", webp});
    }
    if (in != nullptr) g_object_unref(in);
  }
  return photos;
}

// Takes decoded rows and drops them: the decode alone.
class DiscardSink final : public rasterkit::PixelSink {
 public:
  // Records the size and channel count and returns true so the decoder carries on; Rows accepts
  // and drops every row.
  bool Begin(int w, int h, int c) noexcept override {
    width = w;
    height = h;
    channels = c;
    return true;
  }
  bool Rows(const uint8_t*, size_t, int) noexcept override { return true; }
  int width = 0, height = 0, channels = 0;
};

// Decodes `path` as the pipeline does for a thumbnail of `out` (stored orientation) into `sink`.
bool DecodeFor(const std::string& path, Size out, rasterkit::PixelSink* sink,
               rasterkit::DecodeBuffers* buffers, rasterkit::DecodeScale* chosen = nullptr) {
  // Default limits cap both the file size read here and the header check.
  const rasterkit::Limits limits;
  std::unique_ptr<rasterkit::Source> source;
  rasterkit::ImageInfo info;
  if (!rasterkit::OpenFileSource(path.c_str(), limits.max_file_bytes, &source).ok() ||
      !rasterkit::ReadHeader(*source, limits, &info).ok()) {
    return false;
  }
  rasterkit::DecodeTarget target;
  target.width = out.width;
  target.height = out.height;
  target.limits = limits;
  target.scale =
      rasterkit::ChooseDecodeScale(info.shrink, info.width, info.height, out.width, out.height);
  // The chosen scale is optional output, used by callers that later need the decoded extent.
  if (chosen != nullptr) *chosen = target.scale;
  return info.codec->decode(*source, info, target, buffers, sink).ok();
}

// The CPU time of the whole process so far, ms.
double ProcessCpuMilliseconds() {
  timespec now{};
  // CLOCK_PROCESS_CPUTIME_ID sums the CPU time of every thread of the process.
  clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &now);
  return now.tv_sec * 1e3 + now.tv_nsec / 1e6;
}

template <typename F>
double Milliseconds(F&& body) {
  // The steady clock cannot jump with changes to the wall clock.
  const auto start = std::chrono::steady_clock::now();
  body();
  return std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start)
      .count();
}

struct SweepCell {
  std::string photo;
  // `box` is the requested box, `out` the fitted thumbnail size, and `decoded` the size the
  // decoder produced at its chosen scale.
  Size box{}, out{}, decoded{};
  double decode = 0, resample = 0, resample_plain = 0, encode = 0, ours = 0, vips = 0;
  // The process's CPU time during the decode, the encode and ours: on a loaded machine the
  // steadier figures.
  double decode_cpu = 0, encode_cpu = 0, ours_cpu = 0;
  double db = 0;  // Our thumbnail against the one-step reference at its size.
  // Stays -1 until measured, and also when the memory child wrote no figure.
  long peak_kib = -1;
  // The floor: what no thumbnailer avoids, the decode at the chosen scale and the encode.
  double floor() const { return decode + encode; }
  double floor_cpu() const { return decode_cpu + encode_cpu; }
  // An 800 x 600 output gives 4 × 480000 / 1048576 = 1.83 MiB, plus 32, for 33.83 MiB.
  double budget_mib() const {
    return kPeakBytesPerPixel * out.width * out.height / (1 << 20) + kPeakSlackMiB;
  }
};

// One cell: every measure once a round, round after round (so that the machine's other load
// falls on all of them alike), after a warm-up; the medians are the figures.
SweepCell MeasureCell(const char* self, const SweepPhoto& photo, Size box, int rounds) {
  SweepCell cell;
  cell.photo = photo.label;
  cell.box = box;
  const std::string out_file = TempDir() + "/sweep.jpg";
  {
    // The output size comes from the same open and Fit that Thumbnail uses, so the stages are
    // timed at the size the whole thumbnail makes.
    ImageHandle image = InitImageObject(photo.path.c_str(), nullptr, -1, -1);
    if (image == nullptr) std::abort();
    cell.out = Fit(GetWidth(image), GetHeight(image), box);
    DeleteImageObject(image);
  }
  // The decoded image, kept for the resample stage; the resampled one, for the encode stage.
  rasterkit::DecodeBuffers buffers;
  rasterkit::PixelBuffer collected_buffer;
  rasterkit::PixmapSink collector(rasterkit::Limits{}, &buffers, &collected_buffer);
  rasterkit::DecodeScale scale;
  // complete() false means the sink got fewer rows than Begin announced, and the stage timings
  // would then be meaningless.
  if (!DecodeFor(photo.path, cell.out, &collector, &buffers, &scale) || !collector.complete()) {
    std::abort();
  }
  const rasterkit::Pixmap& decoded = collector.pixels();
  cell.decoded = Size{decoded.width, decoded.height};
  const rasterkit::Extent extent = rasterkit::DecodedExtent(scale, decoded.width, decoded.height);
  rasterkit::ResampleBuffers resample_buffers;
  rasterkit::PixelBuffer rgb_buffer;
  rasterkit::Pixmap resized, rgb;
  // The same lambda serves the first resample and both timed resample measures, reusing
  // `resample_buffers` and `resized` each time.
  auto resample = [&](rasterkit::SimdLevel level) {
    if (!rasterkit::Resize(decoded, extent, cell.out.width, cell.out.height, &resample_buffers,
                           &resized, level)) {
      std::abort();
    }
  };
  // One resample runs before the measures so that `rgb`, which the encode stage needs, can be made
  // from its result.
  resample(rasterkit::BestSimdLevel());
  // At most three channels are kept: a four-channel result loses its fourth, and a one-channel
  // result stays one channel.
  if (!rgb.Allocate(&rgb_buffer, resized.width, resized.height, std::min(resized.channels, 3))) {
    std::abort();
  }
  // The copy goes pixel by pixel because the channel counts may differ; Row(y) follows each
  // pixmap's own stride.
  for (int y = 0; y < resized.height; ++y) {
    for (int x = 0; x < resized.width; ++x) {
      for (int c = 0; c < rgb.channels; ++c)
        rgb.Row(y)[x * rgb.channels + c] = resized.Row(y)[x * resized.channels + c];
    }
  }
  // The timed decodes use their own buffers, not the ones the kept image was decoded with.
  rasterkit::DecodeBuffers decode_buffers;
  // The order sets the indices read below: 0 decode, 1 vector resample, 2 plain resample, 3
  // encode, 4 the whole thumbnail to a file, 5 vips.
  const std::vector<std::function<void()>> measures = {
      [&] {
        DiscardSink sink;
        if (!DecodeFor(photo.path, cell.out, &sink, &decode_buffers)) std::abort();
      },
      [&] { resample(rasterkit::BestSimdLevel()); },
      [&] { resample(rasterkit::SimdLevel::kScalar); },
      [&] {
        rasterkit::ByteSink sink;
        if (!rasterkit::EncodeJpeg(rgb, kSweepQuality, &sink)) std::abort();
      },
      [&] {
        if (!Thumbnail(photo.path, out_file, false, box, kSweepQuality)) std::abort();
      },
      [&] { VipsThumbnail(photo.path, false, nullptr, box, kSweepQuality); },
  };
  // Decoded at the output's size already: the pipeline does not resample.
  const bool resampled =
      cell.decoded.width != cell.out.width || cell.decoded.height != cell.out.height;
  // When no resample is needed, measures 1 and 2 are neither run nor timed, and their times record
  // 0.
  auto skipped = [&](size_t i) { return !resampled && (i == 1 || i == 2); };
  std::vector<std::vector<double>> times(measures.size()), cpu_times(measures.size());
  // The warm-up runs each measure once, untimed.
  for (size_t i = 0; i < measures.size(); ++i) {
    if (!skipped(i)) measures[i]();
  }
  // Each round runs every measure once, so a burst of other load falls on all of them alike rather
  // than on one.
  for (int round = 0; round < rounds; ++round) {
    for (size_t i = 0; i < measures.size(); ++i) {
      const double cpu_start = ProcessCpuMilliseconds();
      times[i].push_back(skipped(i) ? 0.0 : Milliseconds(measures[i]));
      // CPU time is recorded even for skipped measures, where it is close to zero.
      cpu_times[i].push_back(ProcessCpuMilliseconds() - cpu_start);
    }
  }
  cell.decode_cpu = Median(cpu_times[0]);
  cell.encode_cpu = Median(cpu_times[3]);
  cell.ours_cpu = Median(cpu_times[4]);
  // `out_file` is the file measure 4 wrote in the last round, compared with the one-step reference
  // at the same size.
  cell.db =
      Psnr(bench::Load(out_file), bench::Reference(photo.path, cell.out.width, cell.out.height));
  cell.decode = Median(times[0]);
  cell.resample = Median(times[1]);
  cell.resample_plain = Median(times[2]);
  cell.encode = Median(times[3]);
  cell.ours = Median(times[4]);
  cell.vips = Median(times[5]);
  // The peak is measured in a separate process, after all timings.
  cell.peak_kib = PeakMemoryKiB(self, photo.path, box, kSweepQuality);
  return cell;
}

// A 9000 x 9000 baseline JPEG made from the largest photo, stretched (written into `dir`).
std::string MakeHugeJpeg(const std::string& root, const std::string& dir) {
  // When this photo is missing, the sweep skips the huge rows.
  const std::string source = FindPhoto(root, "Elephants_5640x3172.jpg");
  if (source.empty()) return "";
  const std::string path = dir + "/huge-9000.jpg";
  VipsImage* in = vips_image_new_from_file(source.c_str(), nullptr);
  VipsImage* big = nullptr;
  if (in == nullptr) return "";
  // Separate scales stretch the image to exactly 9000 x 9000; for 5640 x 3172 they are 1.596 and
  // 2.837.
  const double h = 9000.0 / vips_image_get_width(in), v = 9000.0 / vips_image_get_height(in);
  const bool ok = vips_resize(in, &big, h, "vscale", v, nullptr) == 0 &&
                  vips_jpegsave(big, path.c_str(), "Q", 85, nullptr) == 0;
  if (big != nullptr) g_object_unref(big);
  g_object_unref(in);
  return ok ? path : "";
}

// The most a cell may take, in floors.
constexpr double kFloorTarget = 1.25;

void PrintSweepRow(const SweepCell& c) {
  // Ours at 12 ms over a floor of 10 ms gives 1.2, which meets the 1.25 target.
  const double floor_ratio = c.ours / c.floor();
  const double peak_mib = c.peak_kib / 1024.0;
  // Sixteen bytes holds any "WxH" up to two five-digit sides.
  char box[16], out[16], decoded[16];
  std::snprintf(box, sizeof box, "%dx%d", c.box.width, c.box.height);
  std::snprintf(out, sizeof out, "%dx%d", c.out.width, c.out.height);
  std::snprintf(decoded, sizeof decoded, "%dx%d", c.decoded.width, c.decoded.height);
  // The sum leaves out the plain resample, which the thumbnail does not run; outsd is ours minus
  // this sum.
  const double sum = c.decode + c.resample + c.encode;
  std::printf(
      "%-32s %9s %9s %9s | %7.2f %6.2f %6.2f %6.2f %6.2f %7.2f | %7.2f %6.2f %7.2f | %5.2f %-6s "
      "| %7.2f %7.2f %5.2f | %6.2f %5.2f | %6.1f %6.1f %s\n",
      c.photo.c_str(), box, out, decoded, c.decode, c.resample, c.resample_plain, c.encode, sum,
      c.floor(), c.ours, c.ours - sum, c.vips, floor_ratio, Verdict(floor_ratio <= kFloorTarget),
      c.floor_cpu(), c.ours_cpu, c.ours_cpu / c.floor_cpu(), c.db, c.ours / c.vips, peak_mib,
      c.budget_mib(), Verdict(c.peak_kib >= 0 && peak_mib <= c.budget_mib()));
}

// Every cell, or those of the photos whose label holds `only` (the huge JPEG's: "huge").
void RunSizeSweep(const char* self, const std::string& root, const std::string& only = "") {
  const std::string dir = TempDir();
  std::printf(
      "\nSize sweep, in process, JPEG q%d (medians of interleaved rounds; ms). decode: the "
      "decoder alone at the scale chosen (decoded size shown); resample: vector loops (%s) and "
      "plain; encode: the JPEG encoder on the thumbnail; sum = the three stages; floor = decode + "
      "encode, what no thumbnailer avoids; ours = the whole thumbnail through the nine functions, "
      "file written (one thread); outsd = ours - sum; xflr = ours / floor (target <= %.2f); then "
      "the same in the process's CPU time: flr cpu, ours cpu, xcpu; dB = our thumbnail against "
      "the one-step Lanczos-3 reference at its size; peak = a fresh process's peak above its "
      "base, MiB, against 4 B per output pixel + 32 MiB.\n\n",
      kSweepQuality, LevelName(rasterkit::BestSimdLevel()), kFloorTarget);
  std::printf(
      "%-32s %9s %9s %9s | %7s %6s %6s %6s %6s %7s | %7s %6s %7s | %5s %-6s | %7s %7s %5s | %6s "
      "%5s | %6s %6s\n",
      "photo", "box", "out", "decoded", "decode", "resamp", "plain", "encode", "sum", "floor",
      "ours", "outsd", "vips", "xflr", "", "flr cpu", "ourscpu", "xcpu", "dB", "xvips", "peak",
      "budget");
  for (const SweepPhoto& photo : SweepPhotos(root, dir)) {
    // An empty `only` matches every label, because find("") returns 0.
    if (photo.label.find(only) == std::string::npos) continue;
    for (const Size box : kSweepBoxes) PrintSweepRow(MeasureCell(self, photo, box, 9));
  }
  // The huge rows run when `only` is empty or part of "huge 9000x9000", such as "huge" or "9000".
  if (std::string("huge 9000x9000").find(only) == std::string::npos) return;
  const std::string huge = MakeHugeJpeg(root, dir);
  if (huge.empty()) return;
  std::printf("\n9000x9000 baseline JPEG (q85), one process each for the peaks:\n");
  // Only 3 rounds, since each cell costs far more at this size.
  for (const Size box : {Size{4000, 4000}, Size{9000, 9000}}) {
    PrintSweepRow(MeasureCell(self, SweepPhoto{"huge 9000x9000", huge}, box, 3));
  }
}

// The resample stage alone, at every instruction-set level, over the size sweep's cells and a
// 1920x1080 frame into 1600x900 (a small ratio): medians of interleaved rounds, ms.
void RunResampleStage(const std::string& root) {
  const std::string dir = TempDir();
  constexpr rasterkit::SimdLevel kLevels[] = {
      rasterkit::SimdLevel::kAvxVnni, rasterkit::SimdLevel::kAvx2, rasterkit::SimdLevel::kSse2,
      rasterkit::SimdLevel::kScalar};
  std::printf(
      "\nResample stage (medians of 15 interleaved rounds, ms): the decoded image (at the scale "
      "the pipeline chooses) to the output size; fnv = a hash of the output, the same at every "
      "level (else \"DIFFERS\"); a level the CPU lacks runs as the best it has.\n\n");
  std::printf("%-32s %9s %9s %9s | %7s %7s %7s %7s | %8s\n", "photo", "box", "decoded", "out",
              "vnni", "avx2", "sse2", "scalar", "fnv");
  auto measure = [&](const std::string& label, const rasterkit::Pixmap& decoded,
                     rasterkit::Extent extent, Size box, Size out) {
    rasterkit::ResampleBuffers buffers;
    rasterkit::Pixmap resized;
    std::vector<std::vector<double>> times(std::size(kLevels));
    uint32_t hashes[std::size(kLevels)] = {};
    // Round -1 is the warm-up: its times are dropped and its output is hashed per level; rounds 0
    // to 14 are the 15 timed ones.
    for (int round = -1; round < 15; ++round) {
      for (size_t i = 0; i < std::size(kLevels); ++i) {
        const double ms = Milliseconds([&] {
          if (!rasterkit::Resize(decoded, extent, out.width, out.height, &buffers, &resized,
                                 kLevels[i])) {
            std::abort();
          }
        });
        if (round >= 0) {
          times[i].push_back(ms);
          continue;
        }
        // FNV-1a runs over width × channels bytes of each row, so any row padding past the pixels
        // is left out of the hash.
        uint32_t hash = 2166136261u;  // FNV-1a
        for (int y = 0; y < resized.height; ++y) {
          const uint8_t* row = resized.Row(y);
          for (size_t j = 0; j < static_cast<size_t>(resized.width) * resized.channels; ++j) {
            hash = (hash ^ row[j]) * 16777619u;
          }
        }
        hashes[i] = hash;
      }
    }
    // The hash is printed only when every level's matches the first; otherwise the column reads
    // DIFFERS.
    const bool same = std::all_of(std::begin(hashes), std::end(hashes),
                                  [&](uint32_t h) { return h == hashes[0]; });
    char box_text[16], in_text[16], out_text[16];
    std::snprintf(box_text, sizeof box_text, "%dx%d", box.width, box.height);
    std::snprintf(in_text, sizeof in_text, "%dx%d", decoded.width, decoded.height);
    std::snprintf(out_text, sizeof out_text, "%dx%d", out.width, out.height);
    char hash_text[16];
    std::snprintf(hash_text, sizeof hash_text, "%08x", hashes[0]);
    std::printf("%-32s %9s %9s %9s | %7.3f %7.3f %7.3f %7.3f | %8s\n", label.c_str(), box_text,
                in_text, out_text, Median(times[0]), Median(times[1]), Median(times[2]),
                Median(times[3]), same ? hash_text : "DIFFERS");
  };
  for (const SweepPhoto& photo : SweepPhotos(root, dir)) {
    for (const Size box : kSweepBoxes) {
      ImageHandle image = InitImageObject(photo.path.c_str(), nullptr, -1, -1);
      if (image == nullptr) std::abort();
      const Size out = Fit(GetWidth(image), GetHeight(image), box);
      DeleteImageObject(image);
      rasterkit::DecodeBuffers buffers;
      rasterkit::PixelBuffer collected_buffer;
      rasterkit::PixmapSink collector(rasterkit::Limits{}, &buffers, &collected_buffer);
      rasterkit::DecodeScale scale;
      if (!DecodeFor(photo.path, out, &collector, &buffers, &scale) || !collector.complete()) {
        std::abort();
      }
      const rasterkit::Pixmap& decoded = collector.pixels();
      // Cells decoded at their output size are skipped, as in the sweep.
      if (decoded.width == out.width && decoded.height == out.height) continue;
      measure(photo.label, decoded, rasterkit::DecodedExtent(scale, decoded.width, decoded.height),
              box, out);
    }
  }
  // A full-HD frame made from the first photo, into 1600x900.
  const std::vector<SweepPhoto> photos = SweepPhotos(root, dir);
  // With no sweep photo there is no frame to make.
  if (photos.empty()) return;
  rasterkit::DecodeBuffers buffers;
  rasterkit::PixelBuffer collected_buffer, frame_buffer;
  rasterkit::PixmapSink collector(rasterkit::Limits{}, &buffers, &collected_buffer);
  // The 65536 x 65536 target is larger than every sweep photo.
  if (!DecodeFor(photos[0].path, Size{1 << 16, 1 << 16}, &collector, &buffers) ||
      !collector.complete()) {
    std::abort();
  }
  rasterkit::ResampleBuffers frame_buffers;
  rasterkit::Pixmap frame;
  // The frame is resized to exactly 1920 x 1080 whatever the photo's aspect ratio.
  if (!rasterkit::Resize(collector.pixels(), 1920, 1080, &frame_buffers, &frame)) std::abort();
  // The extent is the whole frame, since the frame is the decoded image here.
  measure("1920x1080 frame", frame, rasterkit::Extent{1920, 1080}, Size{1600, 900},
          Size{1600, 900});
}

// ---- The formats beyond the web's four, and colour management ----

// The photo the format rows are made from: the JPEG of the median pixel count.
std::string MedianPhoto(const std::vector<std::string>& jpegs) {
  // Pixel counts are kept as int64 so large sides cannot overflow int. Unreadable files are
  // skipped.
  std::vector<std::pair<int64_t, std::string>> by_size;
  for (const std::string& path : jpegs) {
    VipsImage* header = vips_image_new_from_file(path.c_str(), nullptr);
    if (header == nullptr) continue;
    by_size.emplace_back(int64_t{vips_image_get_width(header)} * vips_image_get_height(header),
                         path);
    g_object_unref(header);
  }
  if (by_size.empty()) return {};
  // Pairs sort by pixel count and then by path. Index size / 2 takes the middle entry, or the
  // upper of the two middle ones: index 2 of 4.
  std::sort(by_size.begin(), by_size.end());
  return by_size[by_size.size() / 2].second;
}

void PutLe(std::vector<uint8_t>* out, uint32_t value, int bytes) {
  // Least significant byte first: 54 over 4 bytes gives 54, 0, 0, 0.
  for (int i = 0; i < bytes; ++i) out->push_back(static_cast<uint8_t>(value >> (8 * i)));
}

// A 24-bit bottom-up BMP of `image` (vips writes none).
bool WriteBmp(const Rgb8& image, const std::string& path) {
  // BMP rows are padded to a multiple of 4 bytes: a width of 121 gives 363 bytes, padded to 364.
  const size_t stride = (static_cast<size_t>(image.width) * 3 + 3) / 4 * 4;
  const uint32_t pixels = static_cast<uint32_t>(stride * image.height);
  std::vector<uint8_t> out = {'B', 'M'};
  // The file size is the 14-byte file header plus the 40-byte info header, 54 in all, plus the
  // pixels. Four reserved zero bytes follow, then the pixel offset, 54.
  PutLe(&out, 54 + pixels, 4);
  PutLe(&out, 0, 4);
  PutLe(&out, 54, 4);
  for (uint32_t v :
       {40u, static_cast<uint32_t>(image.width), static_cast<uint32_t>(image.height)}) {
    PutLe(&out, v, 4);
  }
  // One plane and 24 bits per pixel.
  PutLe(&out, 1, 2);
  PutLe(&out, 24, 2);
  // No compression, the pixel byte count, 2835 pixels per metre on both axes, and zero palette
  // counts.
  for (uint32_t v : {0u, pixels, 2835u, 2835u, 0u, 0u}) PutLe(&out, v, 4);
  // Rows are written last first because of the positive height, and each pixel in B, G, R order.
  for (int y = image.height - 1; y >= 0; --y) {
    const uint8_t* row = &image.data[static_cast<size_t>(y) * image.width * 3];
    for (int x = 0; x < image.width; ++x)
      out.insert(out.end(), {row[x * 3 + 2], row[x * 3 + 1], row[x * 3]});
    // Zero bytes pad each row out to the stride.
    out.resize(out.size() + stride - static_cast<size_t>(image.width) * 3, 0);
  }
  std::ofstream file(path, std::ios::binary);
  file.write(reinterpret_cast<const char*>(out.data()), static_cast<std::streamsize>(out.size()));
  // Reports whether every write succeeded, judged by the stream's state.
  return static_cast<bool>(file);
}

// Display P3 (D65, sRGB's tone curve), made with LittleCMS.
std::vector<uint8_t> DisplayP3Profile() {
  cmsCIExyY d65;
  // The white point is computed from a 6504 K colour temperature.
  cmsWhitePointFromTemp(&d65, 6504);
  const cmsCIExyYTRIPLE primaries = {{0.680, 0.320, 1}, {0.265, 0.690, 1}, {0.150, 0.060, 1}};
  // Parametric type 4 with these five parameters is the sRGB piecewise curve, shared by all three
  // channels.
  const cmsFloat64Number srgb[5] = {2.4, 1 / 1.055, 0.055 / 1.055, 1 / 12.92, 0.04045};
  cmsToneCurve* curve = cmsBuildParametricToneCurve(nullptr, 4, srgb);
  cmsToneCurve* curves[3] = {curve, curve, curve};
  cmsHPROFILE profile = cmsCreateRGBProfile(&d65, &primaries, curves);
  // cmsCreateRGBProfile stores the curves in the profile, so the curve is freed here.
  cmsFreeToneCurve(curve);
  cmsUInt32Number size = 0;
  // The first call, with a null buffer, only reports the size; the second fills a buffer of that
  // size.
  cmsSaveProfileToMem(profile, nullptr, &size);
  std::vector<uint8_t> bytes(size);
  cmsSaveProfileToMem(profile, bytes.data(), &size);
  cmsCloseProfile(profile);
  return bytes;
}

// `image` converted into `profile` when it is not empty, written as a baseline JPEG at quality
// 90 with the profile embedded.
bool WriteJpeg(const Rgb8& image, const std::vector<uint8_t>& profile, const std::string& path) {
  // The copy receives the transform's output while `image` stays untouched as its input.
  std::vector<uint8_t> pixels = image.data;
  if (!profile.empty()) {
    cmsHPROFILE srgb = cmsCreate_sRGBProfile();
    cmsHPROFILE target = cmsOpenProfileFromMem(profile.data(), profile.size());
    cmsHTRANSFORM t =
        cmsCreateTransform(srgb, TYPE_RGB_8, target, TYPE_RGB_8, INTENT_PERCEPTUAL, 0);
    cmsDoTransform(t, image.data.data(), pixels.data(),
                   static_cast<cmsUInt32Number>(image.width) * image.height);
    cmsDeleteTransform(t);
    cmsCloseProfile(target);
    cmsCloseProfile(srgb);
  }
  FILE* file = std::fopen(path.c_str(), "wb");
  if (file == nullptr) return false;
  jpeg_compress_struct cinfo;
  jpeg_error_mgr err;
  cinfo.err = jpeg_std_error(&err);
  jpeg_create_compress(&cinfo);
  jpeg_stdio_dest(&cinfo, file);
  cinfo.image_width = image.width;
  cinfo.image_height = image.height;
  cinfo.input_components = 3;
  cinfo.in_color_space = JCS_RGB;
  jpeg_set_defaults(&cinfo);
  // TRUE forces baseline-compatible 8-bit quantisation tables.
  jpeg_set_quality(&cinfo, 90, TRUE);
  jpeg_start_compress(&cinfo, TRUE);
  // libjpeg takes the ICC markers only after jpeg_start_compress and before the first scanline.
  if (!profile.empty()) jpeg_write_icc_profile(&cinfo, profile.data(), profile.size());
  while (cinfo.next_scanline < cinfo.image_height) {
    JSAMPROW row = &pixels[static_cast<size_t>(cinfo.next_scanline) * image.width * 3];
    jpeg_write_scanlines(&cinfo, &row, 1);
  }
  jpeg_finish_compress(&cinfo);
  jpeg_destroy_compress(&cinfo);
  // A failed close, for instance a failed final flush, counts as failure.
  return std::fclose(file) == 0;
}

// The files of the format rows, made from one photo: TIFF (vips, strips uncompressed and LZW), BMP
// (24 bits), HEIC (vips through libheif, quality 80), and the photo as a JPEG tagged Display P3
// and the same picture untagged.
struct FormatFiles {
  std::string photo;
  std::vector<std::pair<std::string, std::string>> formats;  // Name, file.
  std::string tagged, untagged;
  std::vector<uint8_t> p3;
};

FormatFiles MakeFormatFiles(const std::vector<std::string>& jpegs, const std::string& dir) {
  FormatFiles files;
  files.photo = MedianPhoto(jpegs);
  // With no readable JPEG, `photo` stays empty and the other fields stay empty. RegisterFormatRows
  // then registers nothing, and ReportFormatRows prints nothing.
  if (files.photo.empty()) return files;
  VipsImage* in = vips_image_new_from_file(files.photo.c_str(), nullptr);
  VipsImage* upright = nullptr;
  if (in == nullptr || vips_autorot(in, &upright, nullptr) != 0) std::abort();
  const std::string tiff = dir + "/photo.tif", heic = dir + "/photo.heic", bmp = dir + "/photo.bmp";
  // Each format is listed only when vips could write it, so a missing encoder drops its row.
  if (vips_tiffsave(upright, tiff.c_str(), "strip", TRUE, nullptr) == 0) {
    files.formats.emplace_back("TIFF", tiff);
  }
  const std::string lzw = dir + "/photo-lzw.tif";
  if (vips_tiffsave(upright, lzw.c_str(), "strip", TRUE, "compression",
                    VIPS_FOREIGN_TIFF_COMPRESSION_LZW, nullptr) == 0) {
    files.formats.emplace_back("TIFF/L", lzw);
  }
  // The same upright pixels feed the BMP and both JPEGs.
  const Rgb8 pixels = ToRgb(upright);
  if (WriteBmp(pixels, bmp)) files.formats.emplace_back("BMP", bmp);
  if (vips_heifsave(upright, heic.c_str(), "Q", 80, "compression",
                    VIPS_FOREIGN_HEIF_COMPRESSION_HEVC, "strip", TRUE, nullptr) == 0) {
    files.formats.emplace_back("HEIC", heic);
  }
  g_object_unref(upright);
  g_object_unref(in);
  files.p3 = DisplayP3Profile();
  files.tagged = dir + "/photo-p3.jpg";
  files.untagged = dir + "/photo-srgb.jpg";
  if (!WriteJpeg(pixels, files.p3, files.tagged) || !WriteJpeg(pixels, {}, files.untagged)) {
    std::abort();
  }
  return files;
}

void RegisterFormatRows(const FormatFiles& files, const std::string& dir) {
  for (const auto& [name, path] : files.formats) {
    Register(
        "fmt_ours:" + name, [=] { Thumbnail(path, dir + "/f.jpg", false); }, 5, 0.02, true);
    Register(
        "fmt_vips:" + name, [=] { VipsThumbnail(path, false, nullptr); }, 5, 0.02, true);
  }
  if (files.tagged.empty()) return;
  // These use the default thread CPU time, since one thread does all this work.
  Register("colour_tagged", [=] { Thumbnail(files.tagged, dir + "/c.jpg", false); });
  Register("colour_untagged", [=] { Thumbnail(files.untagged, dir + "/c.jpg", false); });
  // The conversion alone, on a 120 x 90 image, with the thread's transform made.
  auto info = std::make_shared<rasterkit::ImageInfo>();
  info->icc_profile = files.p3;
  auto pixels = std::make_shared<std::vector<uint8_t>>(120 * 90 * 3, 128);
  Register(
      "colour_convert_120x90",
      [info, pixels] {
        // The pixmap wraps the shared buffer, which is converted in place on each run.
        rasterkit::Pixmap image{120, 90, 3, 120 * 3, pixels->data()};
        rasterkit::ConvertToSrgb(*info, &image);
        benchmark::DoNotOptimize(pixels->data());
      },
      15, 0.05);
}

// The first conversion on a thread: the profile parsed and the transform made (then cached).
double FirstConversionMs(const std::vector<uint8_t>& profile) {
  double ms = 0;
  // A new thread has no cached transform, so this times the profile parse and the transform
  // creation as well.
  std::thread([&] {
    rasterkit::ImageInfo info;
    info.icc_profile = profile;
    std::vector<uint8_t> pixels(120 * 90 * 3, 128);
    rasterkit::Pixmap image{120, 90, 3, 120 * 3, pixels.data()};
    const auto start = std::chrono::steady_clock::now();
    rasterkit::ConvertToSrgb(info, &image);
    ms =
        std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start).count();
  }).join();
  return ms;
}

void ReportFormatRows(const FormatFiles& files) {
  if (files.photo.empty()) return;
  std::printf(
      "\nFormats beyond the web's four, made from %s, into %dx%d as JPEG q%d (vips with one "
      "thread, no cache)\n",
      fs::path(files.photo).filename().c_str(), kBoxWidth, kBoxHeight, kQuality);
  std::printf("  %-6s %9s %9s %9s %8s | %9s %9s %8s\n", "format", "file KB", "ours ms", "vips ms",
              "x vips", "ours cpu", "vips cpu", "x vips");
  for (const auto& [name, path] : files.formats) {
    const double ours = medians["fmt_ours:" + name], vips = medians["fmt_vips:" + name];
    const double ours_cpu = cpu_medians["fmt_ours:" + name];
    const double vips_cpu = cpu_medians["fmt_vips:" + name];
    // The verdict is on the wall-time ratio against 0.7; the CPU ratio is shown beside it.
    std::printf("  %-6s %9.0f %9.2f %9.2f %7.2fx | %9.2f %9.2f %7.2fx  (<= 0.70x)  %s\n",
                name.c_str(), fs::file_size(path) / 1024.0, ours, vips, ours / vips, ours_cpu,
                vips_cpu, ours_cpu / vips_cpu, Verdict(ours / vips <= 0.7));
  }
  std::printf(
      "  (cpu: of every thread of the process; on a busy machine it shows the work better)\n");
  // CPU times (one thread does all this work): on a busy machine they show it better.
  const double tagged = cpu_medians["colour_tagged"], untagged = cpu_medians["colour_untagged"];
  const double convert = cpu_medians["colour_convert_120x90"];
  std::printf(
      "\nColour management: the photo tagged Display P3 and untagged, into %dx%d (CPU time)\n",
      kBoxWidth, kBoxHeight);
  // The difference is given as a percentage of the untagged time.
  std::printf("  thumbnail, tagged %.2f ms, untagged %.2f ms (%+.1f %%)\n", tagged, untagged,
              100 * (tagged - untagged) / untagged);
  std::printf(
      "  conversion of a 120x90 image %.4f ms: %.2f %% of the tagged thumbnail (<= 5 %%)  "
      "%s\n",
      convert, 100 * convert / tagged, Verdict(convert / tagged <= 0.05));
  std::printf("  first conversion on a thread (profile read, transform made) %.3f ms\n",
              FirstConversionMs(files.p3));
}

}  // namespace

int main(int argc, char** argv) {
  // The child path is checked first, so the child skips libvips' start-up and all benchmark
  // registration.
  if (argc == 7 && std::string(argv[1]) == "--memory-child") {
    return MemoryChild(argv[2], argv[3], Size{std::atoi(argv[4]), std::atoi(argv[5])},
                       std::atoi(argv[6]));
  }
  if (VIPS_INIT(argv[0]) != 0) return 1;
  // vips' operation cache would answer repeated thumbnails from memory; one thread per
  // thumbnail, as the service runs each request on one thread.
  vips_cache_set_max(0);
  vips_concurrency_set(1);
  const char* images = std::getenv("PARVIX_BENCH_IMAGES");
  // PARVIX_BENCH_IMAGES, when set, replaces the default image root.
  const std::string images_root = images ? images : "/usr/share/backgrounds/mate";
  // `resample`: the resample stage alone, at each instruction-set level.
  if (std::any_of(argv + 1, argv + argc,
                  [](const char* arg) { return std::string(arg) == "resample"; })) {
    RunResampleStage(images_root);
    fs::remove_all(TempDir());
    return 0;
  }
  // `sweep [TEXT]`: the size sweep alone, or its photos whose label holds TEXT.
  const auto sweep = std::find_if(argv + 1, argv + argc,
                                  [](const char* arg) { return std::string(arg) == "sweep"; });
  if (sweep != argv + argc) {
    RunSizeSweep(argv[0], images_root,
                 sweep + 1 != argv + argc && sweep[1][0] != '-' ? sweep[1] : "");
    fs::remove_all(TempDir());
    return 0;
  }

  std::vector<std::string> jpegs, pngs;
  for (const auto& entry : fs::recursive_directory_iterator(images_root)) {
    // Symlinks are skipped so that a linked file is not counted twice.
    if (!entry.is_regular_file() || entry.is_symlink()) continue;
    std::string ext = entry.path().extension().string();
    // The extension is lowercased, so ".JPG" and ".Jpeg" count too.
    std::transform(ext.begin(), ext.end(), ext.begin(), ::tolower);
    if (ext == ".jpg" || ext == ".jpeg") jpegs.push_back(entry.path().string());
    if (ext == ".png") pngs.push_back(entry.path().string());
  }
  // Sorting gives a stable order for registration and for the table.
  std::sort(jpegs.begin(), jpegs.end());
  std::sort(pngs.begin(), pngs.end());
  const std::string dir = TempDir();

  // Progressive copies of the JPEG set.
  std::vector<std::string> progressive;
  for (const std::string& path : jpegs) {
    const std::string copy = dir + "/progressive-" + fs::path(path).filename().string();
    const std::string command =
        "jpegtran -progressive -copy all -outfile '" + copy + "' '" + path + "'";
    // Copies that jpegtran fails to make are left out.
    if (std::system(command.c_str()) == 0) progressive.push_back(copy);
  }

  struct Row {
    std::string path, name;
    bool jpeg;
    // `eighths` stays 8, full scale, for PNG rows.
    int width = 0, height = 0, eighths = 8;
  };
  std::vector<Row> rows;
  for (const auto* set : {&jpegs, &pngs, &progressive}) {
    for (const std::string& path : *set) {
      // `set != &pngs` makes the progressive copies count as JPEG rows.
      Row row{path, fs::path(path).filename().string(), set != &pngs};
      VipsImage* header = vips_image_new_from_file(path.c_str(), nullptr);
      if (header == nullptr) continue;
      row.width = vips_image_get_width(header);
      row.height = vips_image_get_height(header);
      g_object_unref(header);
      if (row.jpeg) {
        const Size s = Fit(row.width, row.height);
        // This is the scale the floor decodes at, the same one rasterkit picks for the thumbnail.
        row.eighths = rasterkit::ChooseDecodeScale(rasterkit::ShrinkKind::kEighths, row.width,
                                                   row.height, s.width, s.height)
                          .eighths;
      }
      rows.push_back(row);
    }
  }

  for (const Row& row : rows) {
    // The full path is the key, so the progressive copies in the temporary directory never collide
    // with their originals.
    const std::string key = row.path;
    const bool is_progressive = row.path.find("/progressive-") != std::string::npos;
    if (row.jpeg) {
      Register("ours_jpeg:" + key, [=] { Thumbnail(row.path, dir + "/b.jpg", false); });
      Register("vips_jpeg:" + key, [=] { VipsThumbnail(row.path, false, nullptr); });
      // The floor and the GIF runs are registered only for the original JPEGs.
      if (!is_progressive) {
        Register("floor:" + key, [=] {
          // The thread_local buffer keeps its capacity from run to run, so the decode is timed
          // without reallocation.
          static thread_local std::vector<uint8_t> scanline;
          ScaledDecode(row.path, row.eighths, &scanline);
        });
        Register("ours_gif:" + key, [=] { Thumbnail(row.path, dir + "/b.gif", true); });
      }
    } else {
      Register("ours_gif:" + key, [=] { Thumbnail(row.path, dir + "/b.gif", true); });
      Register("vips_gif:" + key, [=] { VipsThumbnail(row.path, true, nullptr); });
    }
  }

  // The palette alone on our own 24-bit thumbnails of the PNG set (and the JPEG set).
  std::map<std::string, Rgb8> own24;
  for (const Row& row : rows) {
    if (row.path.find("/progressive-") != std::string::npos) continue;
    const std::string png = dir + "/own24.png";
    ImageHandle image = InitImageObject(row.path.c_str(), nullptr, -1, -1);
    if (image == nullptr) continue;
    ChangeImageFormat(image, 24);
    const Size size = Fit(GetWidth(image), GetHeight(image));
    Stretch(image, size.width, size.height);
    // Written as PNG and read back through Load, so `own24` holds the 24-bit thumbnail's pixels.
    Save(image, png.c_str(), -1);
    DeleteImageObject(image);
    own24[row.path] = Load(png);
    // std::map never moves its nodes on insertion, so this pointer stays valid while later rows
    // are added.
    const Rgb8* pixels = &own24[row.path];
    // Under a millisecond a run: more of them, so that a burst of other work on the machine
    // does not set the median.
    Register(
        "palette:" + row.path,
        [pixels] {
          // The thread_local result is reused across runs, so its storage is not reallocated each
          // time.
          static thread_local rasterkit::IndexedImage indexed;
          rasterkit::Quantize(pixels->data.data(), pixels->width, pixels->height, 3,
                              static_cast<size_t>(pixels->width) * 3, &indexed);
          benchmark::DoNotOptimize(indexed.indices.data());
        },
        15, 0.05);
  }

  const FormatFiles format_files = MakeFormatFiles(jpegs, dir);
  RegisterFormatRows(format_files, dir);

  // Initialize runs after every registration and consumes the benchmark flags in argv.
  benchmark::Initialize(&argc, argv);
  MedianCollector reporter;
  // The reporter fills `medians` and `cpu_medians`, which everything below reads.
  benchmark::RunSpecifiedBenchmarks(&reporter);

  // Sizes and quality, outside the timing.
  std::printf(
      "\nPer image: JPEG sources as JPEG q%d, PNG sources as GIF (ours and vips); P = "
      "progressive copy; floor = libjpeg-turbo scaled decode at our DCT scale; PSNR "
      "against the Lanczos-3 reference; gif dB = our GIF against our 24-bit thumbnail.\n",
      kQuality);
  std::printf("\n%-44s %9s %3s | %8s %8s %8s %6s %6s | %6s %6s %6s %6s | %6s %6s | %5s %5s %5s\n",
              "image", "size", "dct", "ours ms", "floor", "vips", "x flr", "x vips", "ourKB",
              "vipKB", "ourdB", "vipdB", "pal ms", "gif dB", "gifms", "vgif", "xvgif");
  std::vector<double> jpeg_floor, jpeg_vips, prog_vips, gif_vips, palette_ms, gif_db;
  bool quality_ok = true, size_ok = true;
  std::vector<std::string> size_excluded;
  double worst_quality_margin = 1e9, worst_size_ratio = 0, worst_matched_size_ratio = 0;
  for (const Row& row : rows) {
    const std::string& k = row.path;
    const bool is_progressive = k.find("/progressive-") != std::string::npos;
    // JPEG sources compare JPEG thumbnails, PNG sources GIF thumbnails.
    const char* ext = row.jpeg ? "jpg" : "gif";
    const std::string ours_file = dir + "/q." + ext, vips_file = dir + "/v." + ext;
    // The thumbnails are made again here, outside the timing, for their files.
    Thumbnail(k, ours_file, !row.jpeg);
    VipsThumbnail(k, !row.jpeg, &vips_file);
    const Rgb8 ours = Load(ours_file), theirs = Load(vips_file);
    // Each thumbnail is compared with a reference at its own size, since ours and vips' may differ
    // by a pixel.
    const double our_db = Psnr(ours, bench::Reference(k, ours.width, ours.height));
    const double vips_db = Psnr(theirs, bench::Reference(k, theirs.width, theirs.height));
    const double our_kb = fs::file_size(ours_file) / 1024.0;
    const double vips_kb = fs::file_size(vips_file) / 1024.0;
    double gif_psnr = -1;
    // own24 holds only the original rows, so the progressive copies keep -1.
    if (own24.count(k)) {
      Thumbnail(k, dir + "/q.gif", true);
      gif_psnr = Psnr(Load(dir + "/q.gif"), own24[k]);
    }
    const double ours_ms = medians[(row.jpeg ? "ours_jpeg:" : "ours_gif:") + k],
                 floor_ms = medians["floor:" + k];
    const double vips_ms = medians[(row.jpeg ? "vips_jpeg:" : "vips_gif:") + k];
    const double pal = medians["palette:" + k];
    const double our_gif = medians["ours_gif:" + k], vips_gif = medians["vips_gif:" + k];
    if (row.jpeg && !is_progressive) {
      jpeg_floor.push_back(ours_ms / floor_ms);
      jpeg_vips.push_back(ours_ms / vips_ms);
    }
    if (is_progressive) prog_vips.push_back(ours_ms / vips_ms);
    if (!row.jpeg) {
      gif_vips.push_back(our_gif / vips_gif);
    }
    if (!is_progressive) {
      palette_ms.push_back(pal);
      gif_db.push_back(gif_psnr);
    }
    worst_quality_margin = std::min(worst_quality_margin, our_db - vips_db);
    // Our PSNR may be at most 0.3 dB below vips' on every image.
    quality_ok = quality_ok && our_db >= vips_db - 0.3;
    worst_size_ratio = std::max(worst_size_ratio, our_kb / vips_kb);
    // A smaller file says nothing where it shows a far worse picture: sizes are compared where
    // vips' thumbnail is within 3 dB of ours.
    if (vips_db >= our_db - 3) {
      worst_matched_size_ratio = std::max(worst_matched_size_ratio, our_kb / vips_kb);
      // Where the pictures are comparable, our file may be at most 5 % larger.
      size_ok = size_ok && our_kb <= vips_kb * 1.05;
    } else {
      char line[160];
      std::snprintf(line, sizeof line, "%s (ours %.1f KB at %.2f dB, vips %.1f KB at %.2f dB)",
                    row.name.c_str(), our_kb, our_db, vips_kb, vips_db);
      size_excluded.push_back(line);
    }
    char size[32];
    std::snprintf(size, sizeof size, "%dx%d", row.width, row.height);
    std::printf(
        "%-44s %9s %3s | %8.2f %8.2f %8.2f %6.2f %6.2f | %6.1f %6.1f %6.2f %6.2f | %6.3f %6.2f | "
        "%5.1f %5.1f %5.2f\n",
        (is_progressive ? "P " + row.name.substr(12) : row.name).substr(0, 44).c_str(), size,
        row.jpeg ? (std::to_string(row.eighths) + "/8").c_str() : "-", ours_ms, floor_ms, vips_ms,
        floor_ms > 0 ? ours_ms / floor_ms : 0, ours_ms / vips_ms, our_kb, vips_kb, our_db, vips_db,
        pal, gif_psnr, our_gif, vips_gif, vips_gif > 0 ? our_gif / vips_gif : 0);
  }

  // The largest JPEG (5640x3172) and the largest PNG into 120 x 90, each in a fresh process.
  auto largest_of = [&](bool jpeg) {
    std::string largest;
    int64_t largest_pixels = 0;
    for (const Row& row : rows) {
      if (row.jpeg == jpeg && row.path.find("/progressive-") == std::string::npos &&
          int64_t{row.width} * row.height > largest_pixels) {
        largest_pixels = int64_t{row.width} * row.height;
        largest = row.path;
      }
    }
    return largest;
  };
  const std::string largest = largest_of(true), largest_png = largest_of(false);
  // -1 when no such file exists, which fails the memory verdict.
  const long memory_kib = largest.empty() ? -1 : PeakMemoryKiB(argv[0], largest);
  const long png_memory_kib = largest_png.empty() ? -1 : PeakMemoryKiB(argv[0], largest_png);

  const double m_floor = Median(jpeg_floor), m_vips = Median(jpeg_vips);
  const double m_prog = Median(prog_vips), m_gif = Median(gif_vips);
  // Empty sets give 0, so the palette target reads as met and the GIF quality target as missed.
  const double max_palette =
      palette_ms.empty() ? 0 : *std::max_element(palette_ms.begin(), palette_ms.end());
  const double min_gif_db = gif_db.empty() ? 0 : *std::min_element(gif_db.begin(), gif_db.end());
  std::printf(
      "\nTargets (medians over each set; PSNR reference: the full image over white, one "
      "Lanczos-3 step to each thumbnail's own size; vips with one thread, no cache)\n");
  std::printf("  JPEG->JPEG vs floor      %.2fx  (<= 1.15x)  %s\n", m_floor,
              Verdict(m_floor <= 1.15));
  std::printf("  JPEG->JPEG vs vips       %.2fx  (<= 0.70x)  %s\n", m_vips, Verdict(m_vips <= 0.7));
  std::printf("  progressive vs vips      %.2fx  (<= 0.25x)  %s\n", m_prog,
              Verdict(m_prog <= 0.25));
  std::printf("  PNG->GIF vs vips GIF     %.2fx  (<= 0.70x)  %s\n", m_gif, Verdict(m_gif <= 0.7));
  std::printf("  palette, slowest image   %.3f ms (<= 1 ms; median %.3f)  %s\n", max_palette,
              Median(palette_ms), Verdict(max_palette <= 1.0));
  std::printf("  GIF vs own 24-bit, worst %.2f dB (>= 34 dB)  %s\n", min_gif_db,
              Verdict(min_gif_db >= 34));
  std::printf("  PSNR vs vips, worst      %+.2f dB (>= -0.3 dB, every image)  %s\n",
              worst_quality_margin, Verdict(quality_ok));
  std::printf("  size vs vips, largest    %.2fx  (<= 1.05x where vips is within 3 dB)  %s\n",
              worst_matched_size_ratio, Verdict(size_ok));
  std::printf("  size vs vips, largest of all %.2fx; not compared, vips far worse:\n",
              worst_size_ratio);
  for (const std::string& line : size_excluded) std::printf("    %s\n", line.c_str());
  std::printf("  peak memory, %s: %.1f MiB above base (< 24 MiB)  %s\n",
              fs::path(largest).filename().c_str(), memory_kib / 1024.0,
              Verdict(memory_kib >= 0 && memory_kib < 24 * 1024));
  std::printf("  peak memory, %s: %.1f MiB above base (no target; rows box-averaged as decoded)\n",
              fs::path(largest_png).filename().c_str(), png_memory_kib / 1024.0);
  ReportFormatRows(format_files);
  // The size sweep runs last, after the report, in the same process.
  RunSizeSweep(argv[0], images_root);
  // Removes the temporary directory and every file made in it.
  fs::remove_all(dir);
  return 0;
}
