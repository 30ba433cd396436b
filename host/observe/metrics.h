// The host's counters, gauges and histograms, written out in the Prometheus text format. Every
// update is a relaxed atomic add, so recording costs the request path next to nothing.
#pragma once

#include <array>
#include <atomic>
#include <cstdint>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include "net/deadlines.h"
#include "policy/url_guard.h"

namespace parvix_host {

// The word an extension's failure is logged and counted by: what it appended to its log entry,
// kept when it is a word of lower-case letters, digits and '_' (32 at most), else "other";
// "unnamed" when it gave none ("work_bound" when the work bound stopped it).
std::string FailureReasonWord(const std::string& log_parameter, bool work_stopped);

// A latency histogram with fixed buckets, in seconds.
class Histogram {
 public:
  static constexpr std::array<double, 14> kBounds = {0.001, 0.0025, 0.005, 0.01, 0.025, 0.05, 0.1,
                                                     0.25,  0.5,    1,     2.5,  5,     10,   30};
  void Observe(double seconds);
  // Appends the _bucket, _sum and _count lines of `name` with `labels` ("" or `a="b"`).
  void Render(const std::string& name, const std::string& labels, std::string* out) const;

 private:
  std::array<std::atomic<uint64_t>, kBounds.size() + 1> counts_{};  // the last: over every bound
  std::atomic<uint64_t> sum_ns_{0};
};

// Why a request was answered 503 without reaching a worker.
enum class Refusal { kQueueFull, kDeadline };

// What the worker pool reports at the moment of a scrape.
struct PoolGauges {
  size_t queued = 0;
  size_t queue_limit = 0;
  unsigned busy = 0;
  unsigned workers = 0;
  // Worker processes ready now; -1 when the calls run in the host's own process.
  int processes = -1;
};

class Metrics {
 public:
  // `routes` label the requests: the mount paths, then one for the host's own pages.
  // `site` names its own refusals (Site::RefusalName) and outlives the metrics.
  Metrics(std::vector<std::string> routes, const Site& site);

  // One finished request on route `route` (an index into the routes given).
  void CountRequest(size_t route, unsigned status, double seconds, uint64_t bytes_sent);
  void ObserveQueueWait(double seconds) { queue_wait_.Observe(seconds); }
  void CountRefusal(Refusal why);
  // An extension call the work bound (--max-work-time) stopped.
  void CountWorkStopped() { work_stopped_.fetch_add(1, std::memory_order_relaxed); }
  // A call whose worker process died or was killed, by how (WorkerFate: never kServed).
  void CountWorkerFate(size_t fate) {
    if (fate < worker_fates_.size()) worker_fates_[fate].fetch_add(1, std::memory_order_relaxed);
  }
  // An extension answer that failed (status 400 and up), by the reason it gave (a word of
  // FailureReasonWord's). The first kFailureReasons words each have a count of their own; the
  // rest are counted as "other", so that no extension can grow the exposition without end.
  void CountExtensionFailure(const std::string& reason);

  // One request answered 403 by the guard (signature or box) before the queue.
  void CountForbidden(GuardVerdict why) {
    forbidden_[static_cast<size_t>(why)].fetch_add(1, std::memory_order_relaxed);
  }

  // A connection the host ended itself, by why.
  void CountEnding(Ending why) {
    endings_[static_cast<size_t>(why)].fetch_add(1, std::memory_order_relaxed);
  }
  // Accepting stopped once at the descriptor limit.
  void CountDescriptorLimit() { descriptor_limit_.fetch_add(1, std::memory_order_relaxed); }

  // The whole exposition, ending in a newline.
  std::string Render(const PoolGauges& pool) const;

 private:
  static constexpr unsigned kStatuses = 600;  // status codes 0 to 599
  const Site& site_;
  struct Route {
    std::string label;
    std::array<std::atomic<uint64_t>, kStatuses> by_status{};
    Histogram duration;
  };
  std::vector<Route> routes_;
  Histogram queue_wait_;
  std::atomic<uint64_t> refused_full_{0};
  std::atomic<uint64_t> refused_deadline_{0};
  std::atomic<uint64_t> bytes_sent_{0};
  std::atomic<uint64_t> work_stopped_{0};
  std::array<std::atomic<uint64_t>, 4> worker_fates_{};  // by WorkerFate
  static constexpr size_t kFailureReasons = 32;
  mutable std::mutex failures_mutex_;
  std::vector<std::pair<std::string, uint64_t>> failures_;  // in order of first failure
  std::array<std::atomic<uint64_t>, kGuardVerdicts> forbidden_{};
  std::array<std::atomic<uint64_t>, kEndings> endings_{};
  std::atomic<uint64_t> descriptor_limit_{0};
};

}  // namespace parvix_host
