// The HTTP side of the host: the front door, libmicrohttpd's event loop behind it (and a second
// one on the metrics address), the worker pool, the host's prebuilt answers and the access log.
// What happens to each request is in request_phases.h.
#pragma once

#include <sys/socket.h>

#include <array>
#include <atomic>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "access_log.h"
#include "deadlines.h"
#include "extension.h"
#include "front_door.h"
#include "metrics.h"
#include "options.h"
#include "site.h"
#include "transaction.h"
#include "url_guard.h"
#include "url_keys.h"
#include "worker_pool.h"

struct MHD_Daemon;
struct MHD_Response;

namespace parvix_host {

struct MountedExtension {
  std::string path;  // URL path, "/parvix"
  const ExtensionLibrary* library;
};

class HttpServer {
 public:
  // `mounts` and the libraries they point to, and `site`, must outlive the server. `images_dir`
  // is an absolute folder or empty.
  HttpServer(const Options& options, std::vector<MountedExtension> mounts, std::string images_dir,
             const Site& site);
  ~HttpServer();
  HttpServer(const HttpServer&) = delete;
  HttpServer& operator=(const HttpServer&) = delete;

  // Starts the workers, the front door on the bound, listening socket `listen_fd` and the event
  // loop; with `metrics_fd` >= 0, also a second loop that serves /metrics on that socket alone.
  // The server does not own the sockets. Returns false with *error set when it cannot start.
  bool Start(int listen_fd, int metrics_fd, std::string* error);

  // Starts draining: /readyz answers 503 from now on and answers close their connections; the
  // host otherwise serves on. Thread-safe.
  void BeginDrain();

  // Stops accepting connections (those not yet handed over are closed); the caller may then
  // close the listening socket. Idempotent.
  void StopAccepting();

  // Reads the --url-keys file again. On success the new keys serve every request from now on;
  // a file that cannot be read or parsed leaves the keys in use as they were. Either way
  // returns the line to log. Safe to call while requests are served.
  std::string ReloadUrlKeys();

  // Stops taking connections, lets the requests in flight finish (waiting `grace_seconds` at
  // most for requests still arriving), then stops.
  void Shutdown(unsigned grace_seconds);

 private:
  friend class RequestPhases;

  // One of the host's own answers.
  struct HostPage {
    unsigned status;
    std::string content_type;
    std::string body;
  };
  // The probes' answers: /healthz (alive), /readyz (taking work) and /metrics (on the metrics
  // listener when there is one, else to loopback clients of the main one); nullopt for any
  // other path. Thread-safe: the front door asks too.
  std::optional<HostPage> Probe(std::string_view path, bool metrics_only, bool loopback) const;
  // Why the host does not take work now ("draining", or the queue's oldest wait); empty when it
  // does.
  std::string NotReadyBecause() const;
  // Answers closed at the end: while draining or stopping.
  bool Closing() const { return draining_ || stopping_; }

  // Which of the server's two listeners a request came through.
  struct Door {
    HttpServer* server;
    bool metrics_only;
  };
  struct PrebuiltAnswer {
    unsigned status;
    std::string page;
    std::array<MHD_Response*, 2> responses{};  // [closing, kept alive]
  };
  // The prebuilt answer for a host error status of the table (500 for any other status).
  const PrebuiltAnswer& HostAnswer(unsigned status) const;
  bool BuildHostAnswers();
  // Counts a finished request of metrics route `route` and writes its access log line.
  void Account(size_t route, const AccessRecord& record) const;
  std::string MetricsPage() const;
  // A request has begun, or ended; Shutdown waits for the ones begun to end.
  void RequestBegun();
  void RequestEnded();

  Options options_;
  std::vector<MountedExtension> mounts_;
  std::string images_dir_;
  const Site& site_;
  Door main_door_{this, false};
  Door metrics_door_{this, true};
  std::unique_ptr<Metrics> metrics_;
  std::unique_ptr<WorkerPool> pool_;
  std::unique_ptr<Deadlines> deadlines_;  // the handed-over connections' phases
  std::unique_ptr<FrontDoor> front_door_;
  MHD_Daemon* daemon_ = nullptr;
  MHD_Daemon* metrics_daemon_ = nullptr;
  std::vector<PrebuiltAnswer> host_answers_;
  Clock::duration max_work_;  // the bound on one call's work; zero for none
  std::atomic<bool> draining_{false};
  std::unique_ptr<UrlKeyRing> url_keys_;
  GuardSettings guard_;
  std::atomic<bool> stopping_{false};
  std::mutex live_mutex_;
  std::condition_variable live_changed_;
  size_t live_ = 0;  // requests begun and not yet completed
};

}  // namespace parvix_host
