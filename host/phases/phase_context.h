// What the request phases see of the server: the server hands them this context, built from
// what it owns, and nothing else of itself.
#pragma once

#include <array>
#include <memory>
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
#include "phases/worker_pool.h"
#include "policy/url_guard.h"
#include "site/site.h"
#include "workers/worker_processes.h"

struct MHD_Response;

namespace parvix_host {

struct MountedExtension {
  std::string path;  // URL path, "/parvix"
  const ExtensionLibrary* library;
  uint32_t index;  // its place among the mounts, as the worker processes number their libraries
};

// One of the host's own answers.
struct HostPage {
  unsigned status;
  std::string content_type;
  std::string body;
};

// A host error answer, built once.
struct PrebuiltAnswer {
  unsigned status;
  std::string page;
  // [closing, kept alive, closing with "Vary: Accept", kept alive with it]
  std::array<MHD_Response*, 4> responses{};
};

// What the server does for the phases. Every call is thread-safe.
class PhaseServer {
 public:
  // Answers closed at the end: while draining or stopping.
  virtual bool Closing() const = 0;
  // The prebuilt answer for a host error status of the table (500 for any other status).
  virtual const PrebuiltAnswer& HostAnswer(unsigned status) const = 0;
  // The probes' answers: /healthz (alive), /readyz (taking work) and /metrics (on the metrics
  // listener when there is one, else to loopback clients of the main one); nullopt for any
  // other path.
  virtual std::optional<HostPage> Probe(std::string_view path, bool metrics_only,
                                        bool loopback) const = 0;
  // Counts a finished request of metrics route `route` and writes its access log line.
  virtual void Account(size_t route, const AccessRecord& record) const = 0;
  // A request has begun, or ended; the server's shutdown waits for the ones begun to end.
  virtual void RequestBegun() = 0;
  virtual void RequestEnded() = 0;

 protected:
  ~PhaseServer() = default;
};

// Everything the phases use, owned by the server, which outlives every request. The pool, the
// deadlines and the front door exist while the server runs (null before it starts; the pool and
// the deadlines go as it stops).
struct PhaseContext {
  const Options& options;
  const std::vector<MountedExtension>& mounts;
  const std::string& images_dir;
  const Site& site;
  const GuardSettings& guard;
  const Clock::duration& max_work;  // the bound on one call's work; zero for none
  PhaseServer& server;
  const std::unique_ptr<Metrics>& metrics;
  const std::unique_ptr<WorkerPool>& pool;
  const std::unique_ptr<Deadlines>& deadlines;  // the handed-over connections' phases
  const std::unique_ptr<FrontDoor>& front_door;
  // The worker processes that make the extension's calls; null when they run in the host.
  WorkerProcesses* const workers;
};

// Which of the server's two listeners a request came through: libmicrohttpd's callbacks get it.
struct Door {
  PhaseContext* context;
  bool metrics_only;
};

}  // namespace parvix_host
