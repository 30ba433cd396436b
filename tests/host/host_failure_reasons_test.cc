// Why a thumbnail failed, as an operator reads it: each failure through a live host with
// libparvix.so names its reason in the access log (text and JSON) and in /metrics, with its
// status and page unchanged.
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>
#include <png.h>
#include <nlohmann/json.hpp>

#include "host_process.h"
#include "support/raster_images.h"

namespace host_test {
namespace {

// A pixel of noise, the same for the same place.
rktest::Rgba Noise(int x, int y, int, int) {
  uint32_t h = static_cast<uint32_t>(x) * 73856093u ^ static_cast<uint32_t>(y) * 19349663u;
  h ^= h >> 13;
  h *= 0x5bd1e995u;
  h ^= h >> 15;
  return {static_cast<uint8_t>(h), static_cast<uint8_t>(h >> 8), static_cast<uint8_t>(h >> 16),
          255};
}

struct ReasonCase {
  const char* what;
  std::string query;  // the parameter text
  long status;
  const char* reason;
};

// The access log's lines for `uri`, once each of them is written (they come after the answer).
std::string LogLineOf(HostProcess& host, const std::string& uri) {
  auto until = std::chrono::steady_clock::now() + std::chrono::seconds(2);
  while (true) {
    std::string log = host.Log();
    size_t at = log.find(uri);
    if (at != std::string::npos) {
      size_t start = log.rfind('\n', at);
      start = start == std::string::npos ? 0 : start + 1;
      return log.substr(start, log.find('\n', at) - start);
    }
    if (std::chrono::steady_clock::now() > until) return "";
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
}

TEST(HostFailureReasons, EachFailureNamesItsReasonInTheLogAndTheMetrics) {
  ScratchDir images("parvix-reasons");
  ASSERT_FALSE(images.path().empty());
  const std::string dir = images.path();
  rktest::Bytes jpeg = rktest::MakeJpeg(640, 480, rktest::JpegKind::kColour);
  ASSERT_TRUE(rktest::WriteBytes(dir + "/photo.jpg", jpeg));
  jpeg.resize(jpeg.size() / 3);
  ASSERT_TRUE(rktest::WriteBytes(dir + "/truncated.jpg", jpeg));
  ASSERT_TRUE(rktest::WriteBytes(dir + "/words.jpg", rktest::Bytes(100, 'w')));
  ASSERT_TRUE(
      rktest::WriteBytes(dir + "/wide.png", rktest::MakePng(70000, 2, PNG_COLOR_TYPE_RGB, 8)));
  ASSERT_TRUE(
      rktest::WriteBytes(dir + "/large.png", rktest::MakePng(3000, 2000, PNG_COLOR_TYPE_RGB, 8)));
  // Noise: its AV1 encode at full size and quality 100 takes about a second, within the
  // memory budget below.
  ASSERT_TRUE(rktest::WriteBytes(
      dir + "/noise.jpg", rktest::MakeJpeg(1000, 1000, rktest::JpegKind::kColour, 0, 95, Noise)));
  ASSERT_TRUE(rktest::WriteBytes(dir + "/interlaced.png",
                                 rktest::MakePng(2200, 2200, PNG_COLOR_TYPE_RGBA, 8, false, true)));
  const ReasonCase cases[] = {
      {"a file that is not there", "120:90;JPG:75;" + dir + "/missing.jpg;", 404, "not_found"},
      {"a file that is not an image", "120:90;JPG:75;" + dir + "/words.jpg;", 404, "not_an_image"},
      {"a truncated JPEG", "120:90;JPG:75;" + dir + "/truncated.jpg;", 500, "corrupt"},
      {"over the pixel limit", "120:90;JPG:75;" + dir + "/large.png;", 404, "over_pixel_limit"},
      {"over the memory budget", "120:90;PNG:75;" + dir + "/interlaced.png;", 500,
       "over_memory_budget"},
      {"a side JPEG cannot hold", "70000:2;JPG:75;" + dir + "/wide.png;", 500, "encoder_refused"},
      // Stopped by the work bound: in a worker process the host kills the encode at the bound;
      // in the host's own threads the imaging library says so once libaom returns.
      {"an AV1 encode past the work bound", "1000:1000;AVIF:100;" + dir + "/noise.jpg;", 500,
       nullptr},
  };
  // The limits the imaging library reads reach the workers through the host's environment.
  setenv("RASTERKIT_MAX_PIXELS", "5000000", 1);
  setenv("RASTERKIT_MAX_IMAGE_BYTES", "16000000", 1);
  for (const char* format : {"text", "json"}) {
    SCOPED_TRACE(format);
    HostProcess host(
        {"--images", dir, "--threads", "1", "--log-format", format, "--max-work-time", "0.3"});
    ASSERT_TRUE(host.started()) << host.Log();
    const char* const stopped = host.start_line().find("isolation process") != std::string::npos
                                    ? "worker_deadline"
                                    : "work_bound";
    Client client;
    EXPECT_EQ(client.Fetch(host.Url("/parvix?120:90;JPG:75;" + dir + "/photo.jpg;")).status, 200);
    for (const ReasonCase& c : cases) {
      SCOPED_TRACE(c.what);
      const char* reason = c.reason != nullptr ? c.reason : stopped;
      Reply reply = client.Fetch(host.Url("/parvix?" + c.query));
      EXPECT_EQ(reply.status, c.status);
      EXPECT_EQ(reply.Header("content-type"), "text/html");
      std::string line = LogLineOf(host, c.query);
      if (std::string(format) == "text") {
        EXPECT_NE(line.find(std::string(" reason=") + reason), std::string::npos) << line;
      } else {
        nlohmann::json entry = nlohmann::json::parse(line, nullptr, false);
        ASSERT_FALSE(entry.is_discarded()) << line;
        EXPECT_EQ(entry.value("reason", ""), reason) << line;
      }
    }
    std::string error;
    auto metrics = ParseMetrics(client.Fetch(host.Url("/metrics")).body, &error);
    ASSERT_TRUE(error.empty()) << error;
    for (const ReasonCase& c : cases) {
      SCOPED_TRACE(c.what);
      std::string sample = std::string("parvix_host_extension_failures_total{reason=\"") +
                           (c.reason != nullptr ? c.reason : stopped) + "\"}";
      EXPECT_EQ(metrics[sample], 1) << sample;
    }
    // The thumbnail that was made names no reason.
    std::string made = LogLineOf(host, dir + "/photo.jpg;");
    EXPECT_EQ(made.find(" reason="), std::string::npos) << made;
    EXPECT_EQ(made.find("\"reason\""), std::string::npos) << made;
  }
  unsetenv("RASTERKIT_MAX_PIXELS");
  unsetenv("RASTERKIT_MAX_IMAGE_BYTES");
}

}  // namespace
}  // namespace host_test
