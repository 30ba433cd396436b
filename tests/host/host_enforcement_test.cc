// The limits the kernel enforces on the extension's worker processes, with libparvix.so on
// images made to defeat counting: an AV1 encode the work bound cannot reach ends within the bound
// and its grace, and two full-size encodes of a large image stay within the memory the packaged
// unit gives the host and its workers together.
#include <png.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <fstream>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "host_process.h"

namespace host_test {
namespace {

using Clock = std::chrono::steady_clock;

// Writes a width x height PNG of `channels` (3 or 4) whose colour (and alpha) is noise of
// `colour_bits` (and `alpha_bits`) low bits over a mid grey: what compresses and encodes worst.
bool WriteNoisePng(const std::string& path, int width, int height, int channels, int colour_bits,
                   int alpha_bits) {
  std::unique_ptr<FILE, int (*)(FILE*)> file(std::fopen(path.c_str(), "wb"), &std::fclose);
  if (file == nullptr) return false;
  png_structp png = png_create_write_struct(PNG_LIBPNG_VER_STRING, nullptr, nullptr, nullptr);
  png_infop info = png_create_info_struct(png);
  if (setjmp(png_jmpbuf(png))) {
    png_destroy_write_struct(&png, &info);
    return false;
  }
  png_init_io(png, file.get());
  png_set_compression_level(png, 1);
  png_set_IHDR(png, info, width, height, 8,
               channels == 4 ? PNG_COLOR_TYPE_RGB_ALPHA : PNG_COLOR_TYPE_RGB, PNG_INTERLACE_NONE,
               PNG_COMPRESSION_TYPE_DEFAULT, PNG_FILTER_TYPE_DEFAULT);
  png_write_info(png, info);
  std::vector<png_byte> row(static_cast<size_t>(width) * channels);
  uint32_t state = 2463534242u;
  auto next = [&state] {
    state ^= state << 13;
    state ^= state >> 17;
    state ^= state << 5;
    return state;
  };
  for (int y = 0; y < height; ++y) {
    for (int x = 0; x < width; ++x) {
      png_byte* p = &row[static_cast<size_t>(x) * channels];
      uint32_t r = next();
      for (int c = 0; c < 3; ++c) {
        p[c] = static_cast<png_byte>(128 + ((r >> (8 * c)) & ((1u << colour_bits) - 1)));
      }
      if (channels == 4) p[3] = static_cast<png_byte>(255 - ((r >> 24) & ((1u << alpha_bits) - 1)));
    }
    png_write_row(png, row.data());
  }
  png_write_end(png, nullptr);
  png_destroy_write_struct(&png, &info);
  return true;
}

// The resident memory of `pid` and of its children, in bytes.
uint64_t TreeResidentBytes(pid_t pid) {
  auto resident = [](const std::string& proc) -> uint64_t {
    std::ifstream status(proc + "/status");
    std::string line;
    while (std::getline(status, line)) {
      if (line.rfind("VmRSS:", 0) == 0) return std::stoull(line.substr(6)) * 1024;
    }
    return 0;
  };
  uint64_t total = resident("/proc/" + std::to_string(pid));
  for (pid_t child : ChildProcesses(pid)) total += resident("/proc/" + std::to_string(child));
  return total;
}

// An AV1 encode of noise at full size runs for many seconds inside libaom, where the work bound
// cannot stop it: the host kills its worker at the bound plus the grace, and answers 500.
TEST(HostEnforcement, AnEncodeTheWorkBoundCannotReachEndsAtTheBoundAndItsGrace) {
  ScratchDir images("parvix-enforcement");
  ASSERT_FALSE(images.path().empty());
  const std::string image = images.path() + "/noise.png";
  ASSERT_TRUE(WriteNoisePng(image, 3000, 3000, 3, 8, 0));
  HostProcess host({"--images", images.path(), "--isolation", "process", "--threads", "1",
                    "--max-work-time", "1"});
  ASSERT_TRUE(host.started()) << host.Log();
  Client client;
  auto started = Clock::now();
  Reply reply = client.Fetch(host.Url("/parvix?3000:3000;AVIF:100;" + image + ";"));
  auto took = Clock::now() - started;
  EXPECT_EQ(reply.status, 500);
  EXPECT_EQ(reply.Header("cache-control"), "no-store");
  EXPECT_LT(took, std::chrono::milliseconds(1300))
      << std::chrono::duration<double>(took).count() << " s";
  // The access log line is written once the answer is sent, perhaps after the client has it.
  auto until = Clock::now() + std::chrono::seconds(2);
  while (host.Log().find(" 500 ") == std::string::npos && Clock::now() < until) {
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  EXPECT_NE(host.Log().find("work-bound"), std::string::npos) << host.Log();
}

// Two full-size WebP encodes at once of a 46-megapixel PNG with noisy alpha: the libraries'
// own allocations (libwebp's) meet each worker's data limit, so the host and its workers
// together stay within the 1 GiB the packaged unit gives them, whatever each request's answer.
TEST(HostEnforcement, TwoHeavyRequestsStayWithinTheUnitsMemory) {
  ScratchDir images("parvix-enforcement");
  ASSERT_FALSE(images.path().empty());
  const std::string image = images.path() + "/alpha.png";
  ASSERT_TRUE(WriteNoisePng(image, 6800, 6800, 4, 0, 2));
  HostProcess host({"--images", images.path(), "--isolation", "process", "--threads", "2",
                    "--max-work-time", "30"});
  ASSERT_TRUE(host.started()) << host.Log();
  if (host.start_line().find("no data limit") != std::string::npos) {
    GTEST_SKIP() << "no data limit under a sanitizer: " << host.start_line();
  }
  std::atomic<int> done{0};
  std::vector<long> statuses(2);
  std::vector<std::thread> requests;
  for (int i = 0; i < 2; ++i) {
    requests.emplace_back([&, i] {
      Client client;
      Request request;
      request.timeout_ms = 60000;
      statuses[i] =
          client.Fetch(host.Url("/parvix?6800:6800;WEBP:80;" + image + ";"), request).status;
      done.fetch_add(1);
    });
  }
  uint64_t peak = 0;
  while (done.load() < 2) {
    peak = std::max(peak, TreeResidentBytes(host.pid()));
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  for (std::thread& t : requests) t.join();
  for (long status : statuses) EXPECT_TRUE(status == 200 || status == 500) << status;
  EXPECT_LT(peak, uint64_t{1} << 30) << (peak >> 20) << " MiB";
  std::printf("peak resident memory of the host and its workers: %llu MiB; answers %ld, %ld\n",
              static_cast<unsigned long long>(peak >> 20), statuses[0], statuses[1]);
}

}  // namespace
}  // namespace host_test
