// Deadlines by phase for the connections handed to the HTTP server: a request's head, its body
// and its answer must each be done within a bound, however often the client sends a byte; and
// the answers being sent hold at most a bound of bytes together.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <functional>
#include <map>
#include <mutex>
#include <thread>

namespace parvix_host {

// Why the host ended a connection itself. The names are the `reason` label of
// parvix_host_connections_ended_total and the access log's `ended` field.
enum class Ending {
  kHeaderTimeout,  // the request head was not whole within --header-timeout
  kBodyTimeout,    // the body was not whole within --body-timeout
  kSendTimeout,    // the client did not take the answer within --send-timeout
  kClosedEarly,    // the client closed before its request head was whole
  kEvicted,        // the oldest unfinished head, closed to let a new connection in
  kIdleReclaimed,  // idle between requests, closed for a connection waiting for a place
  kSendReclaimed,  // sending the longest while the answers held passed --max-answer-bytes
};
inline constexpr size_t kEndings = 7;
const char* EndingName(Ending ending);

// Where a handed-over connection stands, as far as its deadline goes.
enum class ConnectionPhase {
  kHead,  // its request head is arriving
  kBody,  // its request body is arriving
  kBusy,  // queued or running: the queue's timeout and the work bound apply
  kSend,  // its answer is being sent
  kIdle,  // between requests: the next head must be whole within the idle and header bounds
};

using Clock = std::chrono::steady_clock;

struct PhaseLimits {
  Clock::duration header;
  Clock::duration body;
  Clock::duration send;
  Clock::duration idle;
  size_t answer_bytes = 0;  // the most bytes all answers being sent hold together; 0: no bound
};

// Watches the connections by their socket, on a thread of its own that wakes only at the
// earliest deadline. A connection past its deadline is shut down (not closed: its owner, the
// HTTP server, sees it end and closes it), and `ended` is told why. Thread-safe.
class Deadlines {
 public:
  Deadlines(PhaseLimits limits, std::function<void(Ending)> ended);
  ~Deadlines();
  Deadlines(const Deadlines&) = delete;
  Deadlines& operator=(const Deadlines&) = delete;

  // A connection handed over at `accepted` with its head not yet read: its head is due by
  // `accepted` plus the header bound.
  void Watch(int fd, Clock::time_point accepted);
  // `fd` enters `phase` now (its deadline starts over); no-op for a socket not watched. Entering
  // kSend, its answer holds `answer_bytes` until it enters another phase or is forgotten; when
  // all answers then hold more than the bound, the other connections that have been sending
  // longest are ended until they hold no more than it.
  void Enter(int fd, ConnectionPhase phase, size_t answer_bytes = 0);
  // The bytes the answers being sent hold together.
  size_t answer_bytes();
  // Why the host ended `fd`, or nullptr when it did not.
  const char* EndedBy(int fd);
  // `fd` is about to be closed: it is watched no more. Must be called before the descriptor is
  // closed, so that no deadline reaches a later socket of the same number.
  void Forget(int fd);
  // Shuts down the connection that has been idle between requests the longest; false when none
  // is idle.
  bool ReclaimIdle();

 private:
  struct Watched {
    ConnectionPhase phase;
    Clock::time_point since;
    Clock::time_point deadline;  // max() for none
    bool ended = false;
    Ending why = Ending::kHeaderTimeout;
    size_t answer_bytes = 0;  // held by its answer while it sends
  };
  void Run();
  // Shuts `fd` down for `why`; the caller holds mutex_.
  void End(int fd, Watched* watched, Ending why);
  // Ends the connections other than `keep` that have been sending longest until the answers
  // hold no more than the bound; the caller holds mutex_.
  void ReclaimSenders(int keep);

  const PhaseLimits limits_;
  std::function<void(Ending)> ended_;
  std::mutex mutex_;
  std::condition_variable changed_;
  std::map<int, Watched> watched_;
  size_t answer_bytes_ = 0;  // the sum of watched_'s answer_bytes
  Clock::time_point next_wake_ = Clock::time_point::max();
  bool stopping_ = false;
  std::thread thread_;
};

}  // namespace parvix_host
