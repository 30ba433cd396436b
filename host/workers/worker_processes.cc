// Starting, calling, killing and replacing parvix-worker processes.
#include "workers/worker_processes.h"

#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>

extern char** environ;

namespace parvix_host {
namespace {

// How long a worker may take to load its libraries and set its sandbox.
constexpr auto kStartTimeout = std::chrono::seconds(10);
// How long a worker that closed its channel may take to be gone before it is killed.
constexpr auto kExitWait = std::chrono::milliseconds(100);
// Waits between attempts to start a worker when they keep failing.
constexpr auto kFirstBackoff = std::chrono::milliseconds(100);
constexpr auto kLongestBackoff = std::chrono::seconds(5);
// The longest ready frame (the sandbox's description) and reply frame (the status, the header
// lines, the flags; the body follows in a frame of its own, bounded by the reply limit).
constexpr uint64_t kReadyPayload = 1 << 16;
constexpr uint64_t kReplyPayload = 1 << 20;

// The kernel's count of processes its out-of-memory killer ended (a cgroup's memory.max
// included); 0 where /proc/vmstat cannot be read.
uint64_t OomKills() {
  FILE* vmstat = std::fopen("/proc/vmstat", "re");
  if (vmstat == nullptr) return 0;
  char name[64];
  unsigned long long value = 0, found = 0;
  while (std::fscanf(vmstat, "%63s %llu", name, &value) == 2) {
    if (std::strcmp(name, "oom_kill") == 0) found = value;
  }
  std::fclose(vmstat);
  return found;
}

// True while the idle worker on `fd` is there: it writes nothing between calls, so a readable
// or hung-up channel means it has ended (or broken the protocol).
bool IdleWorkerThere(int fd) {
  pollfd p{fd, POLLIN | POLLRDHUP, 0};
  return poll(&p, 1, 0) == 0;
}

void SendGone(void* fd) {
  std::string frame;
  AppendFrame(FrameKind::kGone, "", &frame);
  WriteAll(*static_cast<int*>(fd), frame);
}

}  // namespace

const char* WorkerFateName(WorkerFate fate) {
  static const char* const kNames[kWorkerFates] = {"served", "crash", "memory", "deadline"};
  return kNames[static_cast<size_t>(fate)];
}

WorkerProcesses::WorkerProcesses(WorkerSettings settings)
    : settings_(std::move(settings)), workers_(settings_.count) {}

WorkerProcesses::~WorkerProcesses() {
  {
    std::lock_guard<std::mutex> lock(mutex_);
    stopping_ = true;
  }
  changed_.notify_all();
  if (respawner_.joinable()) respawner_.join();
  for (Worker& w : workers_) {
    if (w.pid > 0) Reap(&w, true);
  }
}

bool WorkerProcesses::Start(std::string* error, std::string* sandbox) {
  for (size_t i = 0; i < workers_.size(); ++i) {
    if (!Spawn(&workers_[i], error, i == 0 ? sandbox : nullptr)) return false;
  }
  respawner_ = std::thread([this] { RunRespawner(); });
  return true;
}

bool WorkerProcesses::Spawn(Worker* w, std::string* error, std::string* sandbox) {
  int pair[2];
  if (socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, pair) != 0) {
    *error = std::string("socketpair: ") + std::strerror(errno);
    return false;
  }
  std::vector<std::string> args = {settings_.program};
  for (const std::string& library : settings_.libraries) {
    args.insert(args.end(), {"--library", library});
  }
  args.insert(args.end(),
              {"--temp", settings_.temp_dir, "--memory", std::to_string(settings_.memory_bytes),
               "--nice", std::to_string(settings_.niceness), "--parent", std::to_string(getpid())});
  if (!settings_.images_dir.empty()) args.insert(args.end(), {"--images", settings_.images_dir});
  std::vector<char*> argv;
  for (std::string& arg : args) argv.push_back(arg.data());
  argv.push_back(nullptr);

  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_adddup2(&actions, pair[1], 3);
  posix_spawn_file_actions_addclosefrom_np(&actions, 4);
  posix_spawnattr_t attr;
  posix_spawnattr_init(&attr);
  sigset_t none, defaults;
  sigemptyset(&none);
  sigemptyset(&defaults);
  for (int s : {SIGINT, SIGTERM, SIGHUP, SIGPIPE}) sigaddset(&defaults, s);
  posix_spawnattr_setsigmask(&attr, &none);
  posix_spawnattr_setsigdefault(&attr, &defaults);
  // A group of its own: a terminal's Ctrl-C reaches the host, which finishes what it holds.
  posix_spawnattr_setpgroup(&attr, 0);
  posix_spawnattr_setflags(&attr,
                           POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF | POSIX_SPAWN_SETPGROUP);
  pid_t pid = -1;
  int rc = posix_spawn(&pid, settings_.program.c_str(), &actions, &attr, argv.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  posix_spawnattr_destroy(&attr);
  close(pair[1]);
  if (rc != 0) {
    close(pair[0]);
    *error = "cannot start " + settings_.program + ": " + std::strerror(rc);
    return false;
  }
  w->pid = pid;
  w->fd = pair[0];
  w->oom_kills = OomKills();
  FrameKind kind;
  std::string payload;
  auto result = ReadFrame(w->fd, kReadyPayload, &kind, &payload, Clock::now() + kStartTimeout);
  if (result != ReadResult::kFrame || kind != FrameKind::kReady) {
    Reap(w, true);
    *error = "parvix-worker did not start (" + settings_.program + "; see its message above)";
    return false;
  }
  if (sandbox != nullptr) *sandbox = payload;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    w->ready = true;
  }
  alive_.fetch_add(1, std::memory_order_relaxed);
  changed_.notify_all();
  return true;
}

WorkerFate WorkerProcesses::Reap(Worker* w, bool killed) {
  const uint64_t w_oom_kills = w->oom_kills;
  int status = 0;
  pid_t done = 0;
  if (!killed) {
    // It closed its end: it is leaving, or has left.
    auto until = Clock::now() + kExitWait;
    while ((done = waitpid(w->pid, &status, WNOHANG)) == 0 && Clock::now() < until) {
      usleep(1000);
    }
  }
  if (done == 0 || killed) {
    kill(w->pid, SIGKILL);
    while (waitpid(w->pid, &status, 0) < 0 && errno == EINTR) {
    }
  }
  if (w->fd >= 0) close(w->fd);
  w->fd = -1;
  w->pid = -1;
  if (killed) return WorkerFate::kDeadline;
  // A SIGKILL the host did not send is the memory limit's where the kernel's out-of-memory
  // killer (a cgroup's memory.max among its causes) has ended a process since the worker began
  // (read once per worker, not per call: the count costs tens of microseconds to read);
  // any other death, a kill from outside among them, is a crash.
  if (WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL && OomKills() > w_oom_kills) {
    return WorkerFate::kMemory;
  }
  return WorkerFate::kCrash;
}

WorkerProcesses::Outcome WorkerProcesses::Call(uint32_t mount, const ExtensionRequest& request,
                                               size_t max_reply_bytes, Clock::duration max_work,
                                               int client_fd) {
  Worker* w = Acquire();
  if (w == nullptr) return {HostFailureReply(), WorkerFate::kCrash, false};
  CallTerms terms;
  terms.mount = mount;
  terms.max_reply_bytes = max_reply_bytes;
  terms.max_work = std::chrono::duration_cast<std::chrono::nanoseconds>(max_work);
  std::string frame;
  AppendFrame(FrameKind::kRequest, EncodeRequest(request, terms), &frame);

  Outcome outcome;
  auto deadline = max_work > Clock::duration::zero() ? Clock::now() + max_work + settings_.grace
                                                     : Clock::time_point::max();
  ReadResult result = ReadResult::kClosed;
  FrameKind kind = FrameKind::kReply;
  std::string payload;
  if (WriteAll(w->fd, frame)) {
    frame.clear();
    frame.shrink_to_fit();
    int fd = w->fd;
    result = ReadFrame(w->fd, kReplyPayload, &kind, &payload, deadline, client_fd, &SendGone, &fd);
  }
  CallReport report;
  bool answered = result == ReadResult::kFrame && kind == FrameKind::kReply &&
                  DecodeReply(payload, &outcome.reply, &report);
  if (answered) {
    int fd = w->fd;
    result = ReadFrame(w->fd, settings_.max_reply_bytes, &kind, &outcome.reply.body, deadline,
                       client_fd, &SendGone, &fd);
    answered = result == ReadResult::kFrame && kind == FrameKind::kBody;
  }
  bool recycle = false;
  if (answered) {
    outcome.work_stopped = report.work_stopped;
    if (report.out_of_memory) {
      // The extension met the memory limit and gave up; a fresh worker takes the next call.
      outcome.fate = WorkerFate::kMemory;
      outcome.reply = HostFailureReply();
      recycle = true;
    }
  } else {
    // Past the deadline it is killed for it; one that broke the protocol is killed as crashed;
    // one that closed its end has ended, and its status says how.
    bool overdue = result == ReadResult::kTimeout;
    bool broke_protocol = result == ReadResult::kFault || result == ReadResult::kFrame;
    WorkerFate ended = Reap(w, overdue || broke_protocol);
    outcome.fate = overdue ? WorkerFate::kDeadline : broke_protocol ? WorkerFate::kCrash : ended;
    outcome.reply = HostFailureReply();
  }
  if (recycle) Reap(w, true);
  {
    std::lock_guard<std::mutex> lock(mutex_);
    w->busy = false;
    if (w->pid < 0) {
      w->ready = false;
      alive_.fetch_sub(1, std::memory_order_relaxed);
    }
  }
  changed_.notify_all();
  return outcome;
}

WorkerProcesses::Worker* WorkerProcesses::Acquire() {
  std::unique_lock<std::mutex> lock(mutex_);
  while (true) {
    Worker* w = nullptr;
    changed_.wait(lock, [&] {
      if (stopping_) return true;
      for (Worker& candidate : workers_) {
        if (candidate.ready && !candidate.busy) {
          w = &candidate;
          return true;
        }
      }
      return false;
    });
    if (w == nullptr) return nullptr;
    if (IdleWorkerThere(w->fd)) {
      w->busy = true;
      return w;
    }
    ReapIdleLocked();
  }
}

void WorkerProcesses::ReapIdleLocked() {
  bool reaped = false;
  for (Worker& w : workers_) {
    if (!w.ready || w.busy || IdleWorkerThere(w.fd)) continue;
    pid_t pid = w.pid;
    WorkerFate fate = Reap(&w, false);
    std::fprintf(stderr, "parvix-host: parvix-worker %d ended while idle (%s); starting another\n",
                 static_cast<int>(pid), WorkerFateName(fate));
    w.ready = false;
    alive_.fetch_sub(1, std::memory_order_relaxed);
    reaped = true;
  }
  if (reaped) changed_.notify_all();
}

void WorkerProcesses::RunRespawner() {
  Clock::duration backoff = kFirstBackoff;
  std::unique_lock<std::mutex> lock(mutex_);
  while (true) {
    Worker* w = nullptr;
    auto needs_one = [&] {
      for (Worker& candidate : workers_) {
        if (!candidate.ready && !candidate.busy && candidate.pid < 0) {
          w = &candidate;
          return true;
        }
      }
      return false;
    };
    // Between calls nothing else watches a worker: look at the idle ones now and then, so that
    // one that ended is replaced before a request comes to it.
    while (!stopping_ && !needs_one()) {
      changed_.wait_for(lock, kIdleLook);
      if (!stopping_) ReapIdleLocked();
    }
    if (stopping_) return;
    w->busy = true;  // held by the respawner while it starts
    lock.unlock();
    std::string error;
    bool started = Spawn(w, &error, nullptr);
    if (!started) std::fprintf(stderr, "parvix-host: %s\n", error.c_str());
    lock.lock();
    w->busy = false;
    if (started) {
      backoff = kFirstBackoff;
      changed_.notify_all();
      continue;
    }
    // Workers that cannot start are tried again ever more slowly, so that a broken library
    // does not make the host spin.
    changed_.wait_for(lock, backoff, [this] { return stopping_; });
    backoff = std::min<Clock::duration>(backoff * 2, kLongestBackoff);
  }
}

std::vector<pid_t> WorkerProcesses::pids() const {
  std::lock_guard<std::mutex> lock(mutex_);
  std::vector<pid_t> pids;
  for (const Worker& w : workers_) {
    if (w.ready) pids.push_back(w.pid);
  }
  return pids;
}

}  // namespace parvix_host
