// The extension's calls in parvix-worker processes: one worker per pool thread, each a fresh
// program (exec'd, so it holds nothing of the host's memory: no keys, no listener), handed one
// request at a time over a socket pair. A worker that dies, or that passes its call's work bound
// and is killed for it, costs that call alone: the call gets the host's 500 page and a new
// worker takes the place.
#pragma once

#include <sys/types.h>

#include <array>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "isapi/extension.h"
#include "workers/worker_channel.h"

namespace parvix_host {

// How a call through a worker ended.
enum class WorkerFate {
  kServed,    // the worker answered
  kCrash,     // it died of a signal or left (a fault in a decoder, abort, exit)
  kMemory,    // it died at its memory limit (killed by the kernel), or an allocation was refused
  kDeadline,  // it passed the call's work bound and its grace, and the host killed it
};
inline constexpr size_t kWorkerFates = 4;
// "served", "crash", "memory", "deadline".
const char* WorkerFateName(WorkerFate fate);

struct WorkerSettings {
  std::string program;                 // the parvix-worker executable
  std::vector<std::string> libraries;  // the mounted extension libraries, by mount index
  std::string images_dir;              // read-only for the workers; "" for no confinement
  std::string temp_dir;                // read-write for the workers
  uint64_t memory_bytes = 0;           // each worker's data limit
  uint64_t max_reply_bytes = 0;        // the longest answer a call may make
  unsigned count = 1;                  // workers
  int niceness = 0;                    // the workers' niceness
  // How long past its work bound a call may run before its worker is killed.
  std::chrono::steady_clock::duration grace = std::chrono::milliseconds(100);
};

class WorkerProcesses {
 public:
  using Clock = std::chrono::steady_clock;

  explicit WorkerProcesses(WorkerSettings settings);
  // Kills every worker and waits for them.
  ~WorkerProcesses();
  WorkerProcesses(const WorkerProcesses&) = delete;
  WorkerProcesses& operator=(const WorkerProcesses&) = delete;

  // Starts every worker and waits until each says it is ready. Returns false with *error set
  // (the first worker's own words where it said any) when one cannot start. On success
  // *sandbox says what the first worker's sandbox holds.
  bool Start(std::string* error, std::string* sandbox);

  struct Outcome {
    ExtensionReply reply;
    WorkerFate fate = WorkerFate::kServed;
    bool work_stopped = false;  // the work bound stopped the extension's work (in the worker)
  };

  // Makes the call of `mount` for `request` in a free worker, waiting for one to be free or to
  // be started. `max_work` is the call's work bound (zero: none): past it and the grace, the
  // worker is killed. `client_fd`, when not -1, is watched: its hang-up is passed on to the
  // extension as the client's going. Any fate but kServed gives HostFailureReply(). Thread-safe.
  Outcome Call(uint32_t mount, const ExtensionRequest& request, size_t max_reply_bytes,
               Clock::duration max_work, int client_fd);

  // Workers started and ready now.
  unsigned alive() const { return alive_.load(std::memory_order_relaxed); }
  // The process ids of the workers ready now (for tests and the operator).
  std::vector<pid_t> pids() const;

 private:
  struct Worker {
    pid_t pid = -1;
    int fd = -1;
    bool busy = false;
    bool ready = false;
    uint64_t oom_kills = 0;  // the kernel's count of out-of-memory kills when it started
  };

  // Starts the worker of slot `w` and waits for its ready frame; false with *error set.
  bool Spawn(Worker* w, std::string* error, std::string* sandbox);
  // Ends the worker of slot `w` (killing it if it still runs) and says how it ended.
  WorkerFate Reap(Worker* w, bool killed);
  // Takes a free worker that is still there, waiting for one as long as none is free: a worker
  // found gone while idle is reaped and handed to the respawner. Null once the set is stopping.
  Worker* Acquire();
  // Reaps the workers that ended while idle, for the respawner to replace. Holds mutex_.
  void ReapIdleLocked();
  void RunRespawner();
  // The respawner's wake-up between looks at the idle workers.
  static constexpr std::chrono::milliseconds kIdleLook{100};

  const WorkerSettings settings_;
  mutable std::mutex mutex_;
  std::condition_variable changed_;  // a worker became free, or a slot needs a new one
  std::vector<Worker> workers_;
  std::atomic<unsigned> alive_{0};
  bool stopping_ = false;
  std::thread respawner_;
};

}  // namespace parvix_host
