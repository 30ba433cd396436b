// What the imaging benchmark's parts share: our thumbnail and vips', the peak memory of a fresh
// process, and the registered benchmarks with their medians.
#include <benchmark/benchmark.h>
#include <sys/wait.h>
#include <unistd.h>
#include <vips/vips.h>

#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>

#include "imaging_bench.h"

namespace fs = std::filesystem;

namespace bench::imaging {

// The `gif` flag picks the bit depth passed on, 8 for GIF and 24 for JPEG, and any outcome other
// than `Made::kMade` counts as failure.
bool Thumbnail(const std::string& path, const std::string& out, bool gif, Size box, int quality) {
  return bench::Thumbnail(path, out, box, gif ? 8 : 24, quality) == Made::kMade;
}

// The encoded buffer's length is the result: `save_as` is written from the buffer before it is
// freed, and both the buffer and the thumbnail image are released before returning.
size_t VipsThumbnail(const std::string& path, bool gif, const std::string* save_as, Size box,
                     int quality) {
  VipsImage* thumb = nullptr;
  // Aborting, rather than returning, keeps a benchmark body from timing a failed call.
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
    std::ofstream(*save_as, std::ios::binary).write(static_cast<const char*>(buf), len);
  }
  g_free(buf);
  g_object_unref(thumb);
  return len;
}

// The child writes its figure into `dir`/memory.txt and the parent reads it only after `waitpid`,
// so the file is complete; `kib` stays -1 when the file cannot be read or holds no number.
long PeakMemoryKiB(const char* self, const std::string& dir, const std::string& path, Size box,
                   int quality) {
  const std::string result = dir + "/memory.txt";
  const std::string width = std::to_string(box.width), height = std::to_string(box.height),
                    q = std::to_string(quality);
  // A fresh exec'd process starts without the parent's allocations, so its peak reflects one
  // thumbnail alone.
  const pid_t pid = fork();
  if (pid == 0) {
    execl(self, self, "--memory-child", path.c_str(), result.c_str(), width.c_str(), height.c_str(),
          q.c_str(), nullptr);
    // `_exit` keeps a child whose exec failed from running the parent's exit handlers or flushing
    // its buffers.
    _exit(127);
  }
  int status = 0;
  waitpid(pid, &status, 0);
  long kib = -1;
  std::ifstream(result) >> kib;
  return kib;
}

namespace {

// The `rfind(field, 0) == 0` test is a prefix match; `atol` skips the spaces after the field name
// and stops at the "kB" suffix; -1 when no line matches.
long StatusKiB(const char* field) {
  std::ifstream status("/proc/self/status");
  std::string line;
  while (std::getline(status, line)) {
    if (line.rfind(field, 0) == 0) return std::atol(line.c_str() + std::strlen(field));
  }
  return -1;
}

}  // namespace

// Here `argv[0]` is PATH, not the program. Thumbnail's result is not checked, so a figure is
// written even when no thumbnail was made.
int MemoryChild(char** argv) {
  const std::string path = argv[0], result = argv[1];
  const Size box{std::atoi(argv[2]), std::atoi(argv[3])};
  const std::string out = (fs::path(result).parent_path() / "memory.jpg").string();
  // Resets the peak to the current size (the base, rasterkit already loaded).
  std::ofstream("/proc/self/clear_refs") << "5";
  const long base = StatusKiB("VmHWM:");
  Thumbnail(path, out, false, box, std::atoi(argv[4]));
  const long peak = StatusKiB("VmHWM:");
  // Both VmHWM readings are in kB, so the difference is KiB above the base.
  std::ofstream(result) << peak - base;
  return 0;
}

namespace {

std::map<std::string, double> medians;  // Benchmark name -> median real time, ms.
// Benchmark name -> median CPU time, ms: of the process (every thread) where so registered.
std::map<std::string, double> cpu_medians;

// Keeps only the "median" aggregate of each benchmark, keyed by function name, then forwards every
// run to the console reporter so the printed output is unchanged.
class MedianCollector : public benchmark::ConsoleReporter {
 public:
  void ReportRuns(const std::vector<Run>& runs) override {
    for (const Run& run : runs) {
      if (run.aggregate_name == "median") {
        // Adjusted times are in the unit Register sets, milliseconds.
        medians[run.run_name.function_name] = run.GetAdjustedRealTime();
        cpu_medians[run.run_name.function_name] = run.GetAdjustedCPUTime();
      }
    }
    ConsoleReporter::ReportRuns(runs);
  }
};

double Find(const std::map<std::string, double>& figures, const std::string& name) {
  const auto found = figures.find(name);
  return found == figures.end() ? 0 : found->second;
}

}  // namespace

// `body` is captured by value, so it lives as long as the registered benchmark; each iteration
// calls it once.
void Register(const std::string& name, std::function<void()> body, int repetitions,
              double min_seconds, bool process_cpu) {
  benchmark::internal::Benchmark* b =
      benchmark::RegisterBenchmark(name.c_str(), [body](benchmark::State& state) {
        for (auto _ : state) body();
      });
  if (process_cpu) b->MeasureProcessCPUTime();
  // Warm-up lasts as long as each repetition; aggregates only means the reporter sees mean, median
  // and deviation rather than each repetition.
  b->Unit(benchmark::kMillisecond)
      ->MinWarmUpTime(min_seconds)
      ->MinTime(min_seconds)
      ->Repetitions(repetitions)
      ->ReportAggregatesOnly(true);
}

// Initialize removes google-benchmark's own flags from `argc`/`argv`; the medians outlive the
// local reporter because they go into the file-level maps.
void RunRegistered(int* argc, char** argv) {
  benchmark::Initialize(argc, argv);
  MedianCollector reporter;
  benchmark::RunSpecifiedBenchmarks(&reporter);
}

// Meaningful only after RunRegistered; before it every name gives 0.
double MedianMs(const std::string& name) { return Find(medians, name); }

double MedianCpuMs(const std::string& name) { return Find(cpu_medians, name); }

const char* Verdict(bool met) { return met ? "met" : "MISSED"; }

}  // namespace bench::imaging
