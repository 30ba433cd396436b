// Starting and stopping the host's HTTP side: the prebuilt answers, the workers, the front door
// and libmicrohttpd's loops.
#include "server.h"

#include <microhttpd.h>
#include <sys/resource.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdarg>
#include <cstdio>

#include "net/http_util.h"
#include "net/pages.h"
#include "phases/request_phases.h"

namespace parvix_host {

namespace {

using Clock = std::chrono::steady_clock;

// External logger for both daemons: libmicrohttpd's format and arguments go straight to vfprintf
// after the prefix.
void LogMhdError(void* /*cls*/, const char* format, va_list args) {
  std::fputs("parvix-host: libmicrohttpd: ", stderr);
  std::vfprintf(stderr, format, args);
}

}  // namespace

HttpServer::HttpServer(const Options& options, std::vector<MountedExtension> mounts,
                       std::string images_dir, const Site& site, WorkerProcesses* workers)
    : options_(options),
      mounts_(std::move(mounts)),
      images_dir_(std::move(images_dir)),
      site_(site),
      max_work_(std::chrono::duration_cast<Clock::duration>(
          std::chrono::duration<double>(options.max_work_seconds))),
      workers_(workers) {
  // One metrics route per mount in mount order, then "(host)" last, so index mounts_.size() is the
  // host's own route, the one the front door's answers are counted under.
  std::vector<std::string> routes;
  for (const MountedExtension& mount : mounts_) routes.push_back(mount.path);
  routes.push_back("(host)");
  metrics_ = std::make_unique<Metrics>(std::move(routes), site_);
}

HttpServer::~HttpServer() {
  // Shutdown stops both daemons first, so no connection can still be sending a prebuilt response
  // when it is destroyed below.
  Shutdown(0);
  for (PrebuiltAnswer& answer : host_answers_) {
    for (MHD_Response* response : answer.responses) {
      if (response != nullptr) MHD_destroy_response(response);
    }
  }
}

bool HttpServer::BuildHostAnswers() {
  // Retry-After in whole seconds: the queue timeout rounded up, at least 1; 2.5 gives 3, 0.2 gives
  // 1.
  std::string retry_after =
      std::to_string(std::max(1L, static_cast<long>(std::ceil(options_.queue_timeout_seconds))));
  for (unsigned status : {400u, 403u, 404u, 413u, 500u, 501u, 503u, 505u}) {
    // FindHostStatus must know every code in this list, since its result is dereferenced without a
    // check.
    const HostStatus* row = FindHostStatus(status);
    host_answers_.push_back({status, HostErrorPage(*row), {}});
  }
  for (PrebuiltAnswer& answer : host_answers_) {
    // Four responses per status: bit 0 keeps the connection alive (no "Connection: close"), bit 1
    // adds "Vary: Accept"; variant 2 is Vary with close, variant 3 is Vary kept alive.
    for (int variant = 0; variant < 4; ++variant) {
      bool keep_alive = (variant & 1) != 0;
      // MHD_RESPMEM_PERSISTENT points at the page's own buffer without copying, so the pages must
      // not move; every push_back into host_answers_ is finished before this loop.
      MHD_Response* response = MHD_create_response_from_buffer(
          answer.page.size(), answer.page.data(), MHD_RESPMEM_PERSISTENT);
      // Responses made before a failure stay in the array and are destroyed by the destructor.
      if (response == nullptr) return false;
      answer.responses[variant] = response;
      if ((variant & 2) != 0) MHD_add_response_header(response, MHD_HTTP_HEADER_VARY, "Accept");
      MHD_add_response_header(response, MHD_HTTP_HEADER_CONTENT_TYPE, "text/html");
      MHD_add_response_header(response, MHD_HTTP_HEADER_CACHE_CONTROL, "no-store");
      MHD_add_response_header(response, MHD_HTTP_HEADER_SERVER, kServerName);
      if (answer.status == 503) {
        MHD_add_response_header(response, MHD_HTTP_HEADER_RETRY_AFTER, retry_after.c_str());
      }
      if (!keep_alive) MHD_add_response_header(response, MHD_HTTP_HEADER_CONNECTION, "close");
    }
  }
  return true;
}

const PrebuiltAnswer& HttpServer::HostAnswer(unsigned status) const {
  for (const PrebuiltAnswer& answer : host_answers_) {
    // A linear search over eight entries; a status with no prebuilt answer falls back to the 500
    // answer.
    if (answer.status == status) return answer;
  }
  return HostAnswer(500);
}

bool HttpServer::Start(int listen_fd, int metrics_fd, std::string* error) {
  if (!BuildHostAnswers()) {
    *error = "cannot build the host's answers";
    return false;
  }
  if (!options_.url_keys_file.empty()) {
    std::vector<UrlKey> keys;
    // A key file that cannot be loaded stops startup, unlike ReloadUrlKeys, which keeps the keys
    // in use.
    if (!LoadUrlKeys(options_.url_keys_file, &keys, error)) {
      *error = "--url-keys " + *error;
      return false;
    }
    url_keys_ = std::make_unique<UrlKeyRing>(options_.url_signature_bytes);
    url_keys_->Set(std::move(keys));
    guard_.keys = url_keys_.get();
  }
  guard_.site = &site_;
  auto queue_timeout = std::chrono::duration_cast<Clock::duration>(
      std::chrono::duration<double>(options_.queue_timeout_seconds));
  pool_ = std::make_unique<WorkerPool>(options_.threads, options_.max_queue, queue_timeout,
                                       static_cast<int>(options_.worker_nice));
  // Connections come from the front door, which has looked at their first request line and
  // holds both connection limits. libmicrohttpd counts a closed connection until the end of its
  // loop's round, a little after telling us, so its own limit leaves room for one round's
  // closed connections beside the open ones: it never refuses a connection handed to it.
  //
  // The loop polls rather than using epoll: libmicrohttpd's epoll loop reads its events in
  // batches and, while a batch comes back full, waits again with the timeout it computed before
  // the first, so a burst of added connections that fills two batches can leave every request
  // unread until the idle timeout.
  unsigned mhd_connection_limit = 2 * options_.max_connections + 16;
  // Room for any head the front door lets through, beside the server's own records of it: the
  // door, not the server, refuses a head too long, with the host's page.
  constexpr size_t kServerMemory = 2 * kLookAhead;
  // With no listening socket, connections reach this daemon only through MHD_add_connection in
  // hand_over; the URI callback opens each request's phases, NOTIFY_COMPLETED closes them, and
  // connection events go to context_.
  daemon_ = MHD_start_daemon(
      MHD_USE_POLL_INTERNAL_THREAD | MHD_ALLOW_SUSPEND_RESUME | MHD_USE_ITC |
          MHD_USE_NO_LISTEN_SOCKET | MHD_USE_ERROR_LOG,
      0, nullptr, nullptr, &RequestPhases::Handle, &main_door_, MHD_OPTION_EXTERNAL_LOGGER,
      &LogMhdError, nullptr, MHD_OPTION_CONNECTION_LIMIT, mhd_connection_limit,
      MHD_OPTION_CONNECTION_MEMORY_LIMIT, kServerMemory, MHD_OPTION_CONNECTION_TIMEOUT,
      static_cast<unsigned>(options_.timeout_seconds), MHD_OPTION_URI_LOG_CALLBACK,
      &RequestPhases::Begin, &main_door_, MHD_OPTION_NOTIFY_COMPLETED, &RequestPhases::Complete,
      &main_door_, MHD_OPTION_NOTIFY_CONNECTION, &RequestPhases::ConnectionEvent, &context_,
      MHD_OPTION_END);
  if (daemon_ == nullptr) {
    *error = "libmicrohttpd would not start";
    // The pool is dropped so a failed start keeps no worker pool around.
    pool_.reset();
    return false;
  }
  auto seconds = [](double s) {
    // Fractional seconds become clock ticks, so 0.5 is half a second, not zero.
    return std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(s));
  };
  PhaseLimits limits{seconds(options_.header_timeout_seconds),
                     seconds(options_.body_timeout_seconds), seconds(options_.send_timeout_seconds),
                     std::chrono::seconds(options_.timeout_seconds), options_.max_answer_bytes};
  deadlines_ =
      std::make_unique<Deadlines>(limits, [this](Ending why) { metrics_->CountEnding(why); });
  FrontDoor::Hooks hooks;
  hooks.hand_over = [this](int fd, const sockaddr* address, socklen_t length,
                           Clock::time_point accepted) {
    // Watched first: the server's loop may read the request before MHD_add_connection returns.
    deadlines_->Watch(fd, accepted);
    if (MHD_add_connection(daemon_, fd, address, length) == MHD_YES) return true;
    deadlines_->Forget(fd);
    return false;
  };
  hooks.ended = [this](Ending why) { metrics_->CountEnding(why); };
  hooks.descriptor_limit = [this] { metrics_->CountDescriptorLimit(); };
  hooks.reclaim_idle = [this] { return deadlines_->ReclaimIdle(); };
  hooks.answer_here = [this](std::string_view method, std::string_view target,
                             const sockaddr* client, unsigned* status, size_t* body_bytes) {
    bool head = method == "HEAD";
    // Only GET and HEAD of /healthz, /readyz and /metrics are answered in the front door, with the
    // query cut off; an empty string means no answer here.
    if (method != "GET" && !head) return std::string();
    std::optional<HostPage> page =
        Probe(target.substr(0, target.find('?')), false, IsLoopback(client));
    if (!page) return std::string();
    *status = page->status;
    *body_bytes = head ? 0 : page->body.size();
    return RawAnswer(page->status, page->content_type, page->body, !head);
  };
  hooks.answered = [this](const FrontDoor::Answered& answered) {
    AccessRecord record;
    record.when = std::chrono::system_clock::now();
    record.client = AddressText(answered.client);
    record.method = std::string(answered.method);
    record.uri = std::string(answered.target);
    record.status = answered.status;
    record.bytes = answered.bytes;
    // Answers made in the front door count under "(host)", the last route.
    Account(mounts_.size(), record);
  };
  // Connections may take the descriptors the process has but for a reserve for its own files:
  // the libraries, the log, and the files each worker's call opens.
  rlimit descriptors{};
  // If getrlimit fails, rlim_cur stays zero and the floor of 8 applies.
  getrlimit(RLIMIT_NOFILE, &descriptors);
  size_t reserve = 32 + 4 * static_cast<size_t>(options_.threads);
  // With 8 threads the reserve is 64; a soft limit of 1024 leaves 960 for connections; a limit not
  // above reserve + 8 leaves just 8.
  size_t max_held = descriptors.rlim_cur > reserve + 8 ? descriptors.rlim_cur - reserve : 8;
  front_door_ = std::make_unique<FrontDoor>(
      listen_fd, options_.max_connections, options_.max_per_client, max_held,
      FrontDoor::Bounds{limits.header, limits.body, limits.idle}, std::move(hooks));
  // If the front door fails to start, the daemon already runs and is stopped by Shutdown or the
  // destructor.
  if (!front_door_->Start(error)) return false;
  if (metrics_fd >= 0) {
    // The metrics daemon listens on its own socket with its own thread and at most 16 connections;
    // its Door is marked metrics-only, which is what Probe's `metrics_only` flag reflects.
    metrics_daemon_ = MHD_start_daemon(
        MHD_USE_AUTO_INTERNAL_THREAD | MHD_USE_ITC | MHD_USE_ERROR_LOG, 0, nullptr, nullptr,
        &RequestPhases::Handle, &metrics_door_, MHD_OPTION_EXTERNAL_LOGGER, &LogMhdError, nullptr,
        MHD_OPTION_LISTEN_SOCKET, metrics_fd, MHD_OPTION_CONNECTION_LIMIT, 16u,
        MHD_OPTION_CONNECTION_TIMEOUT, static_cast<unsigned>(options_.timeout_seconds),
        MHD_OPTION_URI_LOG_CALLBACK, &RequestPhases::Begin, &metrics_door_,
        MHD_OPTION_NOTIFY_COMPLETED, &RequestPhases::Complete, &metrics_door_, MHD_OPTION_END);
    if (metrics_daemon_ == nullptr) {
      *error = "libmicrohttpd would not start on the metrics address";
      return false;
    }
  }
  return true;
}

// Only sets the flag; Closing() and /readyz read it from other threads.
void HttpServer::BeginDrain() { draining_ = true; }

void HttpServer::StopAccepting() {
  if (front_door_) front_door_->Stop();
}

std::string HttpServer::NotReadyBecause() const {
  if (draining_ || stopping_) return "draining";
  // With a limit of 2 s and an oldest wait of 3.46 s, the reason reads "the oldest queued request
  // has waited 3.5s".
  double waited = std::chrono::duration<double>(pool_->oldest_wait()).count();
  if (waited > options_.ready_max_wait_seconds) {
    char text[64];
    std::snprintf(text, sizeof text, "the oldest queued request has waited %.1fs", waited);
    return text;
  }
  return "";
}

std::optional<HostPage> HttpServer::Probe(std::string_view path, bool metrics_only,
                                          bool loopback) const {
  if (path == "/healthz") return HostPage{200, "text/plain", "ok\n"};
  if (path == "/readyz") {
    std::string why = NotReadyBecause();
    if (why.empty()) return HostPage{200, "text/plain", "ready\n"};
    return HostPage{503, "text/plain", "not ready: " + why + "\n"};
  }
  if (path == "/metrics") {
    bool own_address = !options_.metrics_address.empty();
    // With a metrics address of its own, the main listener answers /metrics with 404; without one,
    // only loopback clients may read it and others get 403.
    unsigned refusal = own_address && !metrics_only ? 404 : !own_address && !loopback ? 403 : 0;
    if (refusal != 0)
      return HostPage{refusal, "text/html", HostErrorPage(*FindHostStatus(refusal))};
    // version=0.0.4 is the Prometheus text exposition format.
    return HostPage{200, "text/plain; version=0.0.4; charset=utf-8", MetricsPage()};
  }
  return std::nullopt;
}

std::string HttpServer::ReloadUrlKeys() {
  // The ring exists only when Start loaded a key file.
  if (!url_keys_) return "no --url-keys to reload";
  std::vector<UrlKey> keys;
  std::string error;
  if (!LoadUrlKeys(options_.url_keys_file, &keys, &error)) {
    return "URL keys not reloaded, still using " + url_keys_->Ids() + ": " + error;
  }
  url_keys_->Set(std::move(keys));
  return "URL keys reloaded: " + url_keys_->Ids();
}

void HttpServer::Shutdown(unsigned grace_seconds) {
  // Returns at once when Start never made the daemon or Shutdown already ran, so the destructor's
  // call after an explicit Shutdown does nothing.
  if (daemon_ == nullptr) return;
  // stopping_ makes Closing() true and /readyz answer "draining" before anything is torn down.
  stopping_ = true;
  StopAccepting();
  if (metrics_daemon_ != nullptr) MHD_quiesce_daemon(metrics_daemon_);
  {
    // Waits up to `grace_seconds` for live_ to reach zero; RequestEnded wakes it on each
    // completion, and the predicate guards against spurious wakeups.
    std::unique_lock<std::mutex> lock(live_mutex_);
    live_changed_.wait_for(lock, std::chrono::seconds(grace_seconds),
                           [this] { return live_ == 0; });
  }
  // Calls still running (or waiting) finish and resume their connections before the loop stops.
  pool_.reset();
  {
    // After the pool is gone, up to one more second for the requests it resumed to complete.
    std::unique_lock<std::mutex> lock(live_mutex_);
    live_changed_.wait_for(lock, std::chrono::seconds(1), [this] { return live_ == 0; });
  }
  // The metrics daemon stops first, then the main one; deadlines_ goes last because the main
  // daemon's phases use it until their loop stops.
  if (metrics_daemon_ != nullptr) MHD_stop_daemon(metrics_daemon_);
  metrics_daemon_ = nullptr;
  MHD_stop_daemon(daemon_);
  daemon_ = nullptr;
  deadlines_.reset();
}

void HttpServer::Account(size_t route, const AccessRecord& record) const {
  // Integer division: a request of 2500 ms is counted as 2 seconds.
  metrics_->CountRequest(route, record.status, record.total_ms / 1000, record.bytes);
  // Quiet mode skips only the log line; the request is still counted in the metrics.
  if (options_.quiet) return;
  std::string line = FormatAccessLine(record, options_.log_format);
  std::fwrite(line.data(), 1, line.size(), stderr);
}

void HttpServer::RequestBegun() {
  std::lock_guard<std::mutex> lock(live_mutex_);
  ++live_;
}

void HttpServer::RequestEnded() {
  {
    std::lock_guard<std::mutex> lock(live_mutex_);
    // live_ is changed under the mutex Shutdown waits with, and notified after unlocking so the
    // woken waiter can take the lock at once.
    --live_;
  }
  live_changed_.notify_all();
}

std::string HttpServer::MetricsPage() const {
  PoolGauges gauges;
  gauges.queued = pool_->queued();
  gauges.queue_limit = pool_->queue_limit();
  gauges.busy = pool_->busy();
  gauges.workers = pool_->workers();
  // The process count is reported only when a WorkerProcesses is given.
  if (workers_ != nullptr) gauges.processes = static_cast<int>(workers_->alive());
  return metrics_->Render(gauges);
}

}  // namespace parvix_host
