// parvix-worker: makes the extension's calls for parvix-host in a process of its own. Started by
// the host with one end of a socket pair as descriptor 3; loads the extension libraries, gives
// up what the sandbox takes (worker_sandbox.h, Landlock), says it is ready, then serves one
// request block at a time until the host closes the pair.
#include <poll.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/resource.h>
#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <new>
#include <string>
#include <vector>

#include "isapi/extension.h"
#include "isapi/work_bound.h"
#include "sandbox.h"
#include "workers/worker_channel.h"
#include "workers/worker_sandbox.h"

namespace parvix_host {
namespace {

constexpr int kChannel = 3;
// Descriptors a worker may hold: the standard three, the channel, and what the extension opens
// for one request (the image, its temporary files) with room to spare.
constexpr unsigned kDescriptorLimit = 64;
// The longest request frame: the body the host holds, and room for the fields and headers.
constexpr uint64_t kMaxRequestPayload = uint64_t{kMaxBodyBytes} + (1 << 20);

struct WorkerOptions {
  std::vector<std::string> libraries;
  std::string images_dir;
  std::string temp_dir;
  uint64_t memory_bytes = 0;
  int niceness = 0;
  long parent = 0;
};

bool ParseOptions(int argc, char** argv, WorkerOptions* options) {
  for (int i = 1; i + 1 < argc; i += 2) {
    std::string flag = argv[i];
    std::string value = argv[i + 1];
    if (flag == "--library") {
      options->libraries.push_back(value);
    } else if (flag == "--images") {
      options->images_dir = value;
    } else if (flag == "--temp") {
      options->temp_dir = value;
    } else if (flag == "--memory") {
      options->memory_bytes = std::strtoull(value.c_str(), nullptr, 10);
    } else if (flag == "--nice") {
      options->niceness = std::atoi(value.c_str());
    } else if (flag == "--parent") {
      options->parent = std::atol(value.c_str());
    } else {
      return false;
    }
  }
  return argc % 2 == 1 && !options->libraries.empty() && !options->temp_dir.empty() &&
         options->memory_bytes > 0;
}

// Set when an allocation of the call's was refused, so that the host can count the request
// against the memory limit rather than as the extension's own failure.
std::atomic<bool> allocation_refused{false};

void OnAllocationRefused() {
  allocation_refused.store(true, std::memory_order_relaxed);
  throw std::bad_alloc();
}

[[noreturn]] void Fail(const std::string& message) {
  std::fprintf(stderr, "parvix-worker: %s\n", message.c_str());
  _exit(2);
}

// The leaving worker skips exit handlers: a sanitizer's leak check would need ptrace, which the
// filter refuses, and nothing a worker holds needs saving.
[[noreturn]] void Leave() { _exit(0); }

int Serve(const std::vector<std::unique_ptr<ExtensionLibrary>>& libraries) {
  while (true) {
    FrameKind kind;
    std::string payload;
    auto result = ReadFrame(kChannel, kMaxRequestPayload, &kind, &payload,
                            std::chrono::steady_clock::time_point::max());
    if (result != ReadResult::kFrame) Leave();
    if (kind == FrameKind::kGone) continue;  // about a call already answered
    if (kind != FrameKind::kRequest) Leave();
    ExtensionRequest request;
    CallTerms terms;
    if (!DecodeRequest(payload, &request, &terms) || terms.mount >= libraries.size()) Leave();
    payload.clear();
    payload.shrink_to_fit();

    allocation_refused.store(false, std::memory_order_relaxed);
    CallReport report;
    ExtensionReply reply;
    {
      WorkBound bound(terms.max_work);
      // The host writes to the channel during a call only to say the client has gone.
      bool gone = false;
      auto client_gone = [&gone] {
        if (!gone) {
          pollfd p{kChannel, POLLIN, 0};
          gone = poll(&p, 1, 0) > 0;
        }
        return gone;
      };
      reply = libraries[terms.mount]->Call(request, terms.max_reply_bytes, client_gone);
      report.work_stopped = bound.fired();
    }
    report.out_of_memory = allocation_refused.load(std::memory_order_relaxed);
    std::string frame;
    AppendFrame(FrameKind::kReply, EncodeReply(reply, report), &frame);
    if (!WriteAll(kChannel, frame) || !SendBodyFrame(kChannel, reply.body)) Leave();
  }
}

int Run(int argc, char** argv) {
  WorkerOptions options;
  if (!ParseOptions(argc, argv, &options)) {
    Fail(
        "started by hand? usage: parvix-worker --library PATH... --temp DIR --memory BYTES "
        "[--images DIR] [--nice N] [--parent PID] (descriptor 3: the host's socket)");
  }
  // The worker goes with its host, however the host ends.
  prctl(PR_SET_PDEATHSIG, SIGKILL);
  if (options.parent != 0 && getppid() != options.parent) _exit(0);
  prctl(PR_SET_NAME, "parvix-worker");
  if (options.niceness > 0) setpriority(PRIO_PROCESS, 0, options.niceness);
  signal(SIGPIPE, SIG_IGN);

  std::vector<std::unique_ptr<ExtensionLibrary>> libraries;
  for (const std::string& path : options.libraries) {
    auto library = std::make_unique<ExtensionLibrary>();
    std::string error;
    if (!library->Load(path, &error)) Fail(error);
    libraries.push_back(std::move(library));
  }

  std::string status;
  std::string limits;
  if (!LimitResources(options.memory_bytes, kDescriptorLimit, &limits)) Fail(limits);
  if (!DropPrivileges(&status)) Fail(status);
  // Without an images folder the extension may read any image the host's user can, as the
  // host itself may; it still writes only in the temporary folder.
  std::vector<std::string> read_dirs = {options.images_dir.empty() ? "/" : options.images_dir};
  std::string landlock;
  bool confined = ConfineReads(read_dirs, {}, {options.temp_dir}, &landlock);
  if (!InstallSyscallFilter(&status)) Fail(status);
  std::set_new_handler(&OnAllocationRefused);

  std::string ready = limits + "; landlock " + (confined ? landlock : "inactive: " + landlock);
  std::string frame;
  AppendFrame(FrameKind::kReady, ready, &frame);
  if (!WriteAll(kChannel, frame)) Leave();
  return Serve(libraries);
}

}  // namespace
}  // namespace parvix_host

int main(int argc, char** argv) { return parvix_host::Run(argc, argv); }
