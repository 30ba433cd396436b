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

#include "isapi/extension.h"
#include "net/deadlines.h"
#include "net/front_door.h"
#include "observe/access_log.h"
#include "observe/metrics.h"
#include "options.h"
#include "phases/phase_context.h"
#include "phases/worker_pool.h"
#include "policy/url_guard.h"
#include "policy/url_keys.h"
#include "site/site.h"

struct MHD_Daemon;

namespace parvix_host {

class HttpServer : private PhaseServer {
 public:
  // `mounts` and the libraries they point to, and `site`, must outlive the server. `images_dir`
  // is an absolute folder or empty.
  // `workers`, when not null, makes the extension's calls (and must outlive the server); when
  // null they run in this process.
  HttpServer(const Options& options, std::vector<MountedExtension> mounts, std::string images_dir,
             const Site& site, WorkerProcesses* workers = nullptr);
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
  // What the phases ask of the server (PhaseServer).
  std::optional<HostPage> Probe(std::string_view path, bool metrics_only,
                                bool loopback) const override;
  bool Closing() const override { return draining_ || stopping_; }
  const PrebuiltAnswer& HostAnswer(unsigned status) const override;
  void Account(size_t route, const AccessRecord& record) const override;
  void RequestBegun() override;
  void RequestEnded() override;

  // Why the host does not take work now ("draining", or the queue's oldest wait); empty when it
  // does.
  std::string NotReadyBecause() const;
  bool BuildHostAnswers();
  std::string MetricsPage() const;

  Options options_;
  std::vector<MountedExtension> mounts_;
  std::string images_dir_;
  const Site& site_;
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
  WorkerProcesses* const workers_;
  // What the phases see of all the above, and the two listeners they come through.
  PhaseContext context_{options_, mounts_,  images_dir_, site_,      guard_,      max_work_,
                        *this,    metrics_, pool_,       deadlines_, front_door_, workers_};
  Door main_door_{&context_, false};
  Door metrics_door_{&context_, true};
};

}  // namespace parvix_host
