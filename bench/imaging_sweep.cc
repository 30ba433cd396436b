// The imaging benchmark's size sweep: a photo of each kind into boxes from 120 to 1600 pixels,
// JPEG quality 80, each cell timed as a whole against vips_thumbnail and stage by stage (decode at
// the scale rasterkit chooses, which is the floor; resample, with the vector and the plain loops;
// encode), with its peak memory; then a 9000 x 9000 JPEG into 4000 x 4000 and at full size.
#include <vips/vips.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <memory>

#include "core/file_io.h"
#include "formats/codec.h"
#include "formats/jpeg_save.h"
#include "imaging_bench.h"
#include "resample/scale_policy.h"

namespace bench::imaging {

// Each photo is added only if it is found or its derived file could be made. The labels are what
// RunSizeSweep matches against `only`.
std::vector<SweepPhoto> SweepPhotos(const std::string& root, const std::string& dir) {
  std::vector<SweepPhoto> photos;
  const std::string garden = FindPhoto(root, "Garden.jpg");
  if (!garden.empty()) photos.push_back({"Garden.jpg 2560x1600 baseline", garden});
  const std::string elephants = FindPhoto(root, "Elephants_3840x2160.jpg");
  const std::string progressive = dir + "/elephants-progressive.jpg";
  // The progressive copy is made in the work directory. If jpegtran fails, the photo is dropped
  // from the sweep.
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
    // The WebP is written by vips at quality 80. The input is released whether or not the save
    // worked.
    if (in != nullptr && vips_webpsave(in, webp.c_str(), "Q", 80, nullptr) == 0) {
      photos.push_back({"LadyBird 2560x1600 WebP (Q80)", webp});
    }
    if (in != nullptr) g_object_unref(in);
  }
  return photos;
}

// DecodeFor opens the file, reads its header and decodes into `sink` at the scale chosen for
// `out`. It returns false if any step fails. `chosen` may be null when the caller does not need
// the scale.
bool DecodeFor(const std::string& path, Size out, rasterkit::PixelSink* sink,
               rasterkit::DecodeBuffers* buffers, rasterkit::DecodeScale* chosen) {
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
  // The shrink kind comes from the header, so each codec gets a scale from the steps it can
  // actually decode at.
  target.scale =
      rasterkit::ChooseDecodeScale(info.shrink, info.width, info.height, out.width, out.height);
  if (chosen != nullptr) *chosen = target.scale;
  return info.codec->decode(*source, info, target, buffers, sink).ok();
}

namespace {

constexpr int kSweepQuality = 80;
// The memory a thumbnail may take: 4 bytes per output pixel and 32 MiB.
constexpr double kPeakBytesPerPixel = 4, kPeakSlackMiB = 32;

// Takes decoded rows and drops them: the decode alone.
class DiscardSink final : public rasterkit::PixelSink {
 public:
  // Only the dimensions are recorded. Rows are accepted and dropped, so that the decode is timed
  // without any storage cost.
  rasterkit::Status Begin(int w, int h, int c) noexcept override {
    width = w;
    height = h;
    channels = c;
    return rasterkit::Status::Ok();
  }
  rasterkit::Status Rows(const uint8_t*, size_t, int) noexcept override {
    return rasterkit::Status::Ok();
  }
  int width = 0, height = 0, channels = 0;
};

struct SweepCell {
  std::string photo;
  Size box{}, out{}, decoded{};
  double decode = 0, resample = 0, resample_plain = 0, encode = 0, ours = 0, vips = 0;
  // The process's CPU time during the decode, the encode and ours: on a loaded machine the
  // steadier figures.
  double decode_cpu = 0, encode_cpu = 0, ours_cpu = 0;
  double db = 0;  // Our thumbnail against the one-step reference at its size.
  long peak_kib = -1;
  // The floor: what no thumbnailer avoids, the decode at the chosen scale and the encode.
  double floor() const { return decode + encode; }
  double floor_cpu() const { return decode_cpu + encode_cpu; }
  // For example, a 1600x1000 output gives 4 × 1,600,000 / 1,048,576 ≈ 6.1 MiB, plus 32, for a
  // budget of about 38.1 MiB.
  double budget_mib() const {
    return kPeakBytesPerPixel * out.width * out.height / (1 << 20) + kPeakSlackMiB;
  }
};

// One cell: every measure once a round, round after round (so that the machine's other load
// falls on all of them alike), after a warm-up; the medians are the figures.
SweepCell MeasureCell(const char* self, const std::string& dir, const SweepPhoto& photo, Size box,
                      int rounds) {
  SweepCell cell;
  cell.photo = photo.label;
  cell.box = box;
  const std::string out_file = dir + "/sweep.jpg";
  // The output size is read from the source with Fit, the same way the thumbnail path sizes it.
  cell.out = ThumbnailSize(photo.path, box);
  // The decoded image, kept for the resample stage; the resampled one, for the encode stage.
  rasterkit::DecodeBuffers buffers;
  rasterkit::PixelBuffer collected_buffer;
  rasterkit::PixmapSink collector(rasterkit::Limits{}, &buffers, &collected_buffer);
  rasterkit::DecodeScale scale;
  // This first decode keeps its pixels as the fixed input for the resample measures.
  if (!DecodeFor(photo.path, cell.out, &collector, &buffers, &scale) || !collector.complete()) {
    std::abort();
  }
  const rasterkit::Pixmap& decoded = collector.pixels();
  cell.decoded = Size{decoded.width, decoded.height};
  // The extent is taken from the chosen scale as well as the decoded size, and Resize uses it on
  // every resample run.
  const rasterkit::Extent extent = rasterkit::DecodedExtent(scale, decoded.width, decoded.height);
  rasterkit::ResampleBuffers resample_buffers;
  rasterkit::PixelBuffer rgb_buffer;
  rasterkit::Pixmap resized, rgb;
  auto resample = [&](rasterkit::SimdLevel level) {
    if (!rasterkit::Resize(decoded, extent, cell.out.width, cell.out.height, &resample_buffers,
                           &resized, level)) {
      std::abort();
    }
  };
  // A first resample is needed so that `resized` exists for the RGB copy the encode measure uses.
  resample(rasterkit::BestSimdLevel());
  // The copy keeps at most 3 channels per pixel. For example, RGBA keeps its first three bytes,
  // and gray stays one channel.
  if (!rgb.Allocate(&rgb_buffer, resized.width, resized.height, std::min(resized.channels, 3))) {
    std::abort();
  }
  for (int y = 0; y < resized.height; ++y) {
    for (int x = 0; x < resized.width; ++x) {
      for (int c = 0; c < rgb.channels; ++c)
        rgb.Row(y)[x * rgb.channels + c] = resized.Row(y)[x * resized.channels + c];
    }
  }
  rasterkit::DecodeBuffers decode_buffers;
  // The indices below rely on this order: 0 decode, 1 vector resample, 2 plain resample, 3 encode,
  // 4 ours, 5 vips.
  const std::vector<std::function<void()>> measures = {
      [&] {
        DiscardSink sink;
        if (!DecodeFor(photo.path, cell.out, &sink, &decode_buffers)) std::abort();
      },
      [&] { resample(rasterkit::BestSimdLevel()); },
      [&] { resample(rasterkit::SimdLevel::kScalar); },
      [&] {
        rasterkit::ByteSink sink;
        if (!rasterkit::EncodeJpeg(rgb, kSweepQuality, &sink).ok()) std::abort();
      },
      [&] {
        if (!Thumbnail(photo.path, out_file, false, box, kSweepQuality)) std::abort();
      },
      [&] { VipsThumbnail(photo.path, false, nullptr, box, kSweepQuality); },
  };
  // Decoded at the output's size already: the pipeline does not resample.
  const bool resampled =
      cell.decoded.width != cell.out.width || cell.decoded.height != cell.out.height;
  // Without a resample, the two resample measures are not run and are recorded as 0.
  auto skipped = [&](size_t i) { return !resampled && (i == 1 || i == 2); };
  std::vector<std::vector<double>> times(measures.size()), cpu_times(measures.size());
  // Warm-up: each measure runs once before any timing.
  for (size_t i = 0; i < measures.size(); ++i) {
    if (!skipped(i)) measures[i]();
  }
  for (int round = 0; round < rounds; ++round) {
    for (size_t i = 0; i < measures.size(); ++i) {
      // CPU time is taken around the whole TimeMs call, so skipped measures still get a CPU entry.
      const double cpu_start = ProcessCpuMilliseconds();
      times[i].push_back(skipped(i) ? 0.0 : TimeMs(measures[i]));
      cpu_times[i].push_back(ProcessCpuMilliseconds() - cpu_start);
    }
  }
  cell.decode_cpu = Median(cpu_times[0]);
  cell.encode_cpu = Median(cpu_times[3]);
  cell.ours_cpu = Median(cpu_times[4]);
  // PSNR is taken on the file left by the last timed run of our thumbnail.
  cell.db = Psnr(Load(out_file), Reference(photo.path, cell.out.width, cell.out.height));
  cell.decode = Median(times[0]);
  cell.resample = Median(times[1]);
  cell.resample_plain = Median(times[2]);
  cell.encode = Median(times[3]);
  cell.ours = Median(times[4]);
  cell.vips = Median(times[5]);
  // Peak memory is measured in a separate process, so this process's buffers do not count toward
  // it.
  cell.peak_kib = PeakMemoryKiB(self, dir, photo.path, box, kSweepQuality);
  return cell;
}

// A 9000 x 9000 baseline JPEG made from the largest photo, stretched (written into `dir`).
std::string MakeHugeJpeg(const std::string& root, const std::string& dir) {
  const std::string source = FindPhoto(root, "Elephants_5640x3172.jpg");
  if (source.empty()) return "";
  const std::string path = dir + "/huge-9000.jpg";
  VipsImage* in = vips_image_new_from_file(source.c_str(), nullptr);
  VipsImage* big = nullptr;
  if (in == nullptr) return "";
  // Width and height get separate factors, so the photo is stretched to 9000 on both sides. For
  // example, 9000/5640 ≈ 1.60 horizontally and 9000/3172 ≈ 2.84 vertically.
  const double h = 9000.0 / vips_image_get_width(in), v = 9000.0 / vips_image_get_height(in);
  const bool ok = vips_resize(in, &big, h, "vscale", v, nullptr) == 0 &&
                  vips_jpegsave(big, path.c_str(), "Q", 85, nullptr) == 0;
  if (big != nullptr) g_object_unref(big);
  g_object_unref(in);
  // An empty path means any step failed, and the caller then skips the huge cells.
  return ok ? path : "";
}

// The most a cell may take, in floors.
constexpr double kFloorTarget = 1.25;

void PrintSweepRow(const SweepCell& c) {
  // The ratio is the whole thumbnail over decode plus encode. It is checked against kFloorTarget;
  // for example, 25 ms against a 20 ms floor gives 1.25 and just passes.
  const double floor_ratio = c.ours / c.floor();
  const double peak_mib = c.peak_kib / 1024.0;
  char box[16], out[16], decoded[16];
  std::snprintf(box, sizeof box, "%dx%d", c.box.width, c.box.height);
  std::snprintf(out, sizeof out, "%dx%d", c.out.width, c.out.height);
  std::snprintf(decoded, sizeof decoded, "%dx%d", c.decoded.width, c.decoded.height);
  // `sum` is the three stages alone. "ours - sum" in the row is then the time the full pipeline
  // spends outside them.
  const double sum = c.decode + c.resample + c.encode;
  std::printf(
      "%-32s %9s %9s %9s | %7.2f %6.2f %6.2f %6.2f %6.2f %7.2f | %7.2f %6.2f %7.2f | %5.2f %-6s "
      "| %7.2f %7.2f %5.2f | %6.2f %5.2f | %6.1f %6.1f %s\n",
      c.photo.c_str(), box, out, decoded, c.decode, c.resample, c.resample_plain, c.encode, sum,
      c.floor(), c.ours, c.ours - sum, c.vips, floor_ratio, Verdict(floor_ratio <= kFloorTarget),
      c.floor_cpu(), c.ours_cpu, c.ours_cpu / c.floor_cpu(), c.db, c.ours / c.vips, peak_mib,
      c.budget_mib(), Verdict(c.peak_kib >= 0 && peak_mib <= c.budget_mib()));
}

}  // namespace

Size ThumbnailSize(const std::string& path, Size box) {
  const Image image(path);
  // An unreadable image aborts, since no cell can be measured without its size.
  if (image.get() == nullptr) std::abort();
  return Fit(image.size(), box);
}

const char* LevelName(rasterkit::SimdLevel level) {
  switch (level) {
    case rasterkit::SimdLevel::kAvxVnni:
      return "AVX-VNNI";
    case rasterkit::SimdLevel::kAvx2:
      return "AVX2";
    case rasterkit::SimdLevel::kSse2:
      return "SSE2";
    case rasterkit::SimdLevel::kScalar:
      // The scalar level, and any value not named above, print as "plain".
      break;
  }
  return "plain";
}

void RunSizeSweep(const char* self, const std::string& root, const std::string& dir,
                  const std::string& only) {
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
    // An empty `only` matches every label, because find of an empty string returns 0.
    if (photo.label.find(only) == std::string::npos) continue;
    // Each ordinary cell takes 9 rounds.
    for (const Size box : kSweepBoxes) PrintSweepRow(MeasureCell(self, dir, photo, box, 9));
  }
  // The huge cells run only when `only` is a substring of their label. For example, "huge" runs
  // them and "Garden" does not. They take 3 rounds each because the image is so large.
  if (std::string("huge 9000x9000").find(only) == std::string::npos) return;
  const std::string huge = MakeHugeJpeg(root, dir);
  if (huge.empty()) return;
  std::printf("\n9000x9000 baseline JPEG (q85), one process each for the peaks:\n");
  for (const Size box : {Size{4000, 4000}, Size{9000, 9000}}) {
    PrintSweepRow(MeasureCell(self, dir, SweepPhoto{"huge 9000x9000", huge}, box, 3));
  }
}

}  // namespace bench::imaging
