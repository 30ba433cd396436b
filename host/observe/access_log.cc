// Access log lines.
#include "observe/access_log.h"

#include <ctime>
#include <nlohmann/json.hpp>

namespace parvix_host {
namespace {

// Both formats cut method and URI to this many bytes.
constexpr size_t kFieldLimit = 200;

std::string TextField(const std::string& text) {
  std::string out = text.substr(0, kFieldLimit);
  for (char& c : out) {
    // The unsigned cast leaves bytes 128 and up, such as UTF-8, unchanged. Control bytes become
    // '?', so a CR or LF in a URI cannot split one record across two lines.
    if (static_cast<unsigned char>(c) < ' ' || c == 127) c = '?';
  }
  return out;
}

nlohmann::ordered_json Milliseconds(double ms) {
  // A negative value means "not measured" (the -1 fields) and becomes JSON null. Any other value
  // is rounded to three decimals: 37.5004 gives 37500.4 + 0.5, truncated to 37500, then 37.5.
  if (ms < 0) return nullptr;
  return static_cast<double>(static_cast<long long>(ms * 1000 + 0.5)) / 1000;  // to the microsecond
}

}  // namespace

std::string FormatAccessLine(const AccessRecord& r, LogFormat format) {
  // The time is written in UTC to the second. The formatted text is 20 characters, which fits in
  // 32.
  std::time_t seconds = std::chrono::system_clock::to_time_t(r.when);
  std::tm utc{};
  gmtime_r(&seconds, &utc);
  char when[32];
  std::strftime(when, sizeof when, "%Y-%m-%dT%H:%M:%SZ", &utc);
  // In text, total_ms is truncated to whole milliseconds by the cast, so 37.9 prints as "37ms".
  // Only method and URI go through TextField.
  if (format == LogFormat::kText) {
    std::string status = r.status == 0 ? "-" : std::to_string(r.status);
    return std::string(when) + " " + r.client + " " + TextField(r.method) + " " + TextField(r.uri) +
           " " + status + " " + std::to_string(r.bytes) + " " +
           std::to_string(static_cast<long long>(r.total_ms)) + "ms" +
           (r.refused != nullptr ? std::string(" refused=") + r.refused : "") +
           (r.ended != nullptr ? std::string(" ended=") + r.ended : "") +
           (r.work_stopped ? " work-bound" : "") +
           (r.worker != nullptr ? std::string(" worker=") + r.worker : "") +
           (r.reason.empty() ? "" : " reason=" + r.reason) + "\n";
  }
  // ordered_json keeps the keys in the order written here. A status of 0 becomes null rather than
  // 0. Control bytes are left to JSON string escaping instead of being turned into '?'.
  nlohmann::ordered_json line = {
      {"time", when},
      {"client", r.client},
      {"method", r.method.substr(0, kFieldLimit)},
      {"uri", r.uri.substr(0, kFieldLimit)},
      {"status",
       r.status == 0 ? nlohmann::ordered_json(nullptr) : nlohmann::ordered_json(r.status)},
      {"bytes", r.bytes},
      {"ms", Milliseconds(r.total_ms)},
      {"queue_ms", Milliseconds(r.queue_ms)},
      {"worker_ms", Milliseconds(r.worker_ms)},
  };
  // Optional keys are added only when set, after the fixed ones, so they always come last and in
  // this order.
  if (r.refused != nullptr) line["refused"] = r.refused;
  if (r.ended != nullptr) line["ended"] = r.ended;
  if (r.work_stopped) line["work_bound"] = true;
  if (r.worker != nullptr) line["worker"] = r.worker;
  if (!r.reason.empty()) line["reason"] = r.reason;
  // Bytes that are not UTF-8 become U+FFFD rather than an exception.
  return line.dump(-1, ' ', false, nlohmann::ordered_json::error_handler_t::replace) + "\n";
}

}  // namespace parvix_host
