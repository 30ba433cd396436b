// One HTTP request as the host carries it, from its request line to the end of its answer.
#pragma once

#include <atomic>
#include <chrono>
#include <cstddef>
#include <string>

#include "isapi/extension.h"
#include "policy/url_guard.h"

namespace parvix_host {

struct MountedExtension;
struct PhaseContext;

// Where a request stands. The event loop owns the transaction except while a worker or the
// pool's timer holds it (kQueued to kReplying); the phase's release and acquire carry the reply
// between the threads.
enum class RequestPhase {
  kArrived,    // the request line is in; the headers are next
  kHostPage,   // routed to one of the host's own pages, answered (or, for the page at /, queued
               // for a worker) once the request is read
  kReceiving,  // routed to an extension; its body is arriving
  kQueued,     // waiting for a worker, connection suspended
  kRunning,    // a worker is calling the extension
  kReplying,   // the answer is ready (the extension's, or a refusal): the loop sends it
  kDone,       // the answer is queued on the connection
};

// What became of the request's body.
enum class BodyState {
  kHeld,      // every byte is held for the extension
  kUnheld,    // declared over kMaxBodyBytes: passed on without its bytes, left unread
  kTooLarge,  // a chunked body grew over kMaxBodyBytes: refused with 413
};

// How a request that reached the queue ended there.
enum class QueueOutcome {
  kReply,       // a worker ran the extension: send its reply
  kHostPage,    // a worker built the page at /: send it (or its 404) as the host's own
  kRefused,     // the deadline passed in the queue: 503
  kClientGone,  // the client had left when a worker came to it: close, answer nothing
};

using Clock = std::chrono::steady_clock;

// `d` in milliseconds, as the access log and Server-Timing give durations.
inline double Milliseconds(Clock::duration d) {
  return std::chrono::duration<double, std::milli>(d).count();
}

struct Transaction {
  const PhaseContext* context = nullptr;
  bool metrics_only = false;  // came through the metrics listener
  std::string raw_uri;        // as received: path and query, undecoded
  Clock::time_point start = Clock::now();
  std::string method = "-";
  std::string client = "-";
  bool client_loopback = false;
  size_t route = 0;  // metrics route: a mount's index, or the host's own pages after them
  const MountedExtension* mount = nullptr;
  ExtensionRequest request;
  BodyState body = BodyState::kHeld;
  bool varies_by_accept = false;  // every answer says "Vary: Accept" (the site decides)
  GuardVerdict forbidden = GuardVerdict::kPass;  // not kPass: answered 403 at the body's end
  std::atomic<RequestPhase> phase{RequestPhase::kArrived};
  // Written by the worker or the timer before the phase becomes kReplying.
  ExtensionReply reply;
  QueueOutcome outcome = QueueOutcome::kReply;
  Clock::duration queue_wait{-1};
  Clock::duration worker_time{-1};
  bool work_stopped = false;  // the work bound (--max-work-time) stopped the extension's work
  const char* worker_fate = nullptr;  // how the call's worker process died, or null
  std::string reason;  // why the extension's answer is a failure, as it said: a word, or empty
  // Set by the loop when the answer is queued.
  unsigned status = 0;
  size_t bytes = 0;
};

}  // namespace parvix_host
