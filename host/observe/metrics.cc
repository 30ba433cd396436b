// Prometheus text exposition of the host's metrics.
#include "observe/metrics.h"

#include <cctype>
#include <cstdio>

#include "workers/worker_processes.h"

#include "options.h"

namespace parvix_host {
namespace {

// Each counter stands alone and is only read when rendered, so relaxed order is enough. A single
// scrape may mix values taken at slightly different moments.
constexpr auto kRelaxed = std::memory_order_relaxed;

std::string Number(double value) {
  char text[32];
  // %.9g keeps at most nine significant digits, so a bound like 0.1 prints as "0.1" and not as its
  // long binary expansion.
  std::snprintf(text, sizeof text, "%.9g", value);
  return text;
}

// A label value with \, " and newlines escaped, as the text format asks.
std::string LabelValue(const std::string& text) {
  std::string out;
  for (char c : text) {
    if (c == '\\' || c == '"') {
      out += '\\';
      out += c;
    } else if (c == '\n') {
      out += "\\n";
    } else {
      out += c;
    }
  }
  return out;
}

// Each metric family gets its HELP and TYPE lines before its samples, as the text format requires.
void Header(const char* name, const char* type, const char* help, std::string* out) {
  *out += std::string("# HELP ") + name + " " + help + "\n# TYPE " + name + " " + type + "\n";
}

}  // namespace

void Histogram::Observe(double seconds) {
  size_t i = 0;
  while (i < kBounds.size() && seconds > kBounds[i]) ++i;
  counts_[i].fetch_add(1, kRelaxed);
  // The sum is kept as whole nanoseconds in an integer atomic. Fractions of a nanosecond are
  // dropped, and negative or zero durations add nothing.
  sum_ns_.fetch_add(static_cast<uint64_t>(seconds > 0 ? seconds * 1e9 : 0), kRelaxed);
}

void Histogram::Render(const std::string& name, const std::string& labels, std::string* out) const {
  // The comma is added only when labels exist, so "le" joins them correctly. With no labels, _sum
  // and _count carry no braces at all.
  std::string prefix = labels.empty() ? "" : labels + ",";
  uint64_t cumulative = 0;
  for (size_t i = 0; i < kBounds.size(); ++i) {
    // Per-slot counts are summed into cumulative buckets, as Prometheus expects. +Inf and _count
    // both show the grand total. Each slot is loaded separately, so during concurrent Observe
    // calls _sum and the buckets may disagree slightly.
    cumulative += counts_[i].load(kRelaxed);
    *out += name + "_bucket{" + prefix + "le=\"" + Number(kBounds[i]) + "\"} " +
            std::to_string(cumulative) + "\n";
  }
  cumulative += counts_[kBounds.size()].load(kRelaxed);
  std::string braces = labels.empty() ? "" : "{" + labels + "}";
  *out += name + "_bucket{" + prefix + "le=\"+Inf\"} " + std::to_string(cumulative) + "\n";
  *out += name + "_sum" + braces + " " + Number(sum_ns_.load(kRelaxed) / 1e9) + "\n";
  *out += name + "_count" + braces + " " + std::to_string(cumulative) + "\n";
}

Metrics::Metrics(std::vector<std::string> routes, const Site& site)
    : site_(site), routes_(routes.size()) {
  // CountRequest indexes routes_ by each label's position in routes, so its route argument must be
  // below routes.size().
  for (size_t i = 0; i < routes.size(); ++i) routes_[i].label = std::move(routes[i]);
}

void Metrics::CountRequest(size_t route, unsigned status, double seconds, uint64_t bytes_sent) {
  Route& r = routes_[route];
  // Status 0, and every status at or above kStatuses, counts in slot 0. Render shows that slot as
  // status="0".
  r.by_status[status < kStatuses ? status : 0].fetch_add(1, kRelaxed);
  r.duration.Observe(seconds);
  bytes_sent_.fetch_add(bytes_sent, kRelaxed);
}

void Metrics::CountRefusal(Refusal why) {
  (why == Refusal::kQueueFull ? refused_full_ : refused_deadline_).fetch_add(1, kRelaxed);
}

std::string Metrics::Render(const PoolGauges& pool) const {
  std::string out;
  Header("parvix_host_build_info", "gauge", "The build's version.", &out);
  out += std::string("parvix_host_build_info{version=\"") + HostVersion() + "\"} 1\n";

  Header("parvix_host_requests_total", "counter",
         "Requests answered, by mount (or (host) for the host's own pages) and status.", &out);
  for (const Route& r : routes_) {
    for (unsigned status = 0; status < kStatuses; ++status) {
      uint64_t n = r.by_status[status].load(kRelaxed);
      // Zero counts are skipped, so only statuses that actually occurred appear for each mount.
      if (n == 0) continue;
      out += "parvix_host_requests_total{mount=\"" + LabelValue(r.label) + "\",status=\"" +
             std::to_string(status) + "\"} " + std::to_string(n) + "\n";
    }
  }
  Header("parvix_host_request_duration_seconds", "histogram",
         "Time from the request line to the end of the answer, by mount.", &out);
  for (const Route& r : routes_) {
    r.duration.Render("parvix_host_request_duration_seconds",
                      "mount=\"" + LabelValue(r.label) + "\"", &out);
  }
  Header("parvix_host_queue_wait_seconds", "histogram",
         "Time extension requests waited for a worker (also those refused at their deadline).",
         &out);
  queue_wait_.Render("parvix_host_queue_wait_seconds", "", &out);

  Header("parvix_host_queue_depth", "gauge", "Requests waiting for a worker now.", &out);
  out += "parvix_host_queue_depth " + std::to_string(pool.queued) + "\n";
  Header("parvix_host_queue_limit", "gauge", "Requests that may wait for a worker at most.", &out);
  out += "parvix_host_queue_limit " + std::to_string(pool.queue_limit) + "\n";
  Header("parvix_host_workers", "gauge", "Worker threads that run extension calls.", &out);
  out += "parvix_host_workers " + std::to_string(pool.workers) + "\n";
  Header("parvix_host_workers_busy", "gauge", "Workers running an extension call now.", &out);
  out += "parvix_host_workers_busy " + std::to_string(pool.busy) + "\n";

  // A negative processes count leaves out both worker-process families.
  if (pool.processes >= 0) {
    Header("parvix_host_worker_processes", "gauge",
           "Worker processes started and ready to take a call.", &out);
    out += "parvix_host_worker_processes " + std::to_string(pool.processes) + "\n";
    Header("parvix_host_worker_failures_total", "counter",
           "Extension calls whose worker process crashed, met its memory limit, or passed the "
           "work bound and was killed; each cost that call alone (500).",
           &out);
    // Fate 0 is never printed, since the loop starts at 1. Every other fate is printed, even when
    // its count is 0.
    for (size_t fate = 1; fate < worker_fates_.size(); ++fate) {
      out += std::string("parvix_host_worker_failures_total{reason=\"") +
             WorkerFateName(static_cast<WorkerFate>(fate)) + "\"} " +
             std::to_string(worker_fates_[fate].load(kRelaxed)) + "\n";
    }
  }
  Header("parvix_host_extension_failures_total", "counter",
         "Extension answers that failed (status 400 and up), by the reason the extension gave.",
         &out);
  {
    // Only the failure list needs the mutex; every other value here is an atomic load.
    std::lock_guard<std::mutex> lock(failures_mutex_);
    for (const auto& [reason, count] : failures_) {
      out += "parvix_host_extension_failures_total{reason=\"" + reason + "\"} " +
             std::to_string(count) + "\n";
    }
  }
  Header("parvix_host_refused_total", "counter",
         "Requests answered 503: the queue was full, or the request waited past its deadline.",
         &out);
  // Both refusal reasons are always printed, even at 0, unlike requests_total.
  out += "parvix_host_refused_total{reason=\"queue_full\"} " +
         std::to_string(refused_full_.load(kRelaxed)) + "\n";
  out += "parvix_host_refused_total{reason=\"deadline\"} " +
         std::to_string(refused_deadline_.load(kRelaxed)) + "\n";
  Header("parvix_host_forbidden_total", "counter",
         "Requests answered 403 before the queue: a method other than GET or HEAD, a signature "
         "missing, malformed or matching no key, or a box not allowed.",
         &out);
  // Verdict 0 is skipped, as fate 0 is above. Each remaining verdict gets a line named by
  // GuardVerdictName for this site.
  for (size_t i = 1; i < kGuardVerdicts; ++i) {
    out += std::string("parvix_host_forbidden_total{reason=\"") +
           GuardVerdictName(static_cast<GuardVerdict>(i), site_) + "\"} " +
           std::to_string(forbidden_[i].load(kRelaxed)) + "\n";
  }
  Header("parvix_host_work_bound_total", "counter",
         "Extension calls whose work the work bound (--max-work-time) stopped.", &out);
  out += "parvix_host_work_bound_total " + std::to_string(work_stopped_.load(kRelaxed)) + "\n";
  Header("parvix_host_connections_ended_total", "counter",
         "Connections the host ended itself: a head, body or answer past its deadline, a client "
         "gone before its head was whole, the oldest unfinished head making room, or an idle "
         "connection closed for one waiting for a place.",
         &out);
  // All kEndings reasons are printed, starting from index 0.
  for (size_t i = 0; i < kEndings; ++i) {
    out += std::string("parvix_host_connections_ended_total{reason=\"") +
           EndingName(static_cast<Ending>(i)) + "\"} " +
           std::to_string(endings_[i].load(kRelaxed)) + "\n";
  }
  Header("parvix_host_descriptor_limit_total", "counter",
         "Times accepting stopped at the process's descriptor limit.", &out);
  out += "parvix_host_descriptor_limit_total " + std::to_string(descriptor_limit_.load(kRelaxed)) +
         "\n";
  Header("parvix_host_sent_bytes_total", "counter", "Answer body bytes sent.", &out);
  out += "parvix_host_sent_bytes_total " + std::to_string(bytes_sent_.load(kRelaxed)) + "\n";
  return out;
}

// This function maps what the extension said to a small set of label shapes. An empty value
// becomes "work_bound" when the work bound stopped the call, else "unnamed". Over 32 bytes, or any
// byte other than a lowercase letter, digit or '_', becomes "other". For example, "bad_size" stays
// as it is, and "Bad-Size" becomes "other".
std::string FailureReasonWord(const std::string& log_parameter, bool work_stopped) {
  if (log_parameter.empty()) return work_stopped ? "work_bound" : "unnamed";
  if (log_parameter.size() > 32) return "other";
  for (unsigned char c : log_parameter) {
    if (!(std::islower(c) || std::isdigit(c) || c == '_')) return "other";
  }
  return log_parameter;
}

void Metrics::CountExtensionFailure(const std::string& reason) {
  std::lock_guard<std::mutex> lock(failures_mutex_);
  // A reason already listed is counted in place, so each reason has one row.
  for (auto& [known, count] : failures_) {
    if (known == reason) {
      ++count;
      return;
    }
  }
  // The last place is kept for "other".
  if (failures_.size() + 1 < kFailureReasons || reason == "other") {
    failures_.emplace_back(reason, 1);
    return;
  }
  // Once the named rows are full, any new reason counts under "other", which is appended if
  // absent. The list therefore never exceeds kFailureReasons rows. With kFailureReasons of 4, "a",
  // "b" and "c" take three rows, and "d" adds "other" as the fourth.
  for (auto& [known, count] : failures_) {
    if (known == "other") {
      ++count;
      return;
    }
  }
  failures_.emplace_back("other", 1);
}

}  // namespace parvix_host
