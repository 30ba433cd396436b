// Ending the connections that overrun their phase's bound.
#include "net/deadlines.h"

#include <sys/socket.h>

namespace parvix_host {

const char* EndingName(Ending ending) {
  static constexpr const char* kNames[kEndings] = {
      "header_timeout", "body_timeout",   "send_timeout",   "closed_early",
      "evicted",        "idle_reclaimed", "send_reclaimed",
  };
  return kNames[static_cast<size_t>(ending)];
}

Deadlines::Deadlines(PhaseLimits limits, std::function<void(Ending)> ended)
    : limits_(limits), ended_(std::move(ended)), thread_([this] { Run(); }) {}

Deadlines::~Deadlines() {
  {
    std::lock_guard<std::mutex> lock(mutex_);
    stopping_ = true;
  }
  changed_.notify_all();
  thread_.join();
}

void Deadlines::Watch(int fd, Clock::time_point accepted) {
  std::lock_guard<std::mutex> lock(mutex_);
  Watched& w = watched_[fd];
  w = Watched{ConnectionPhase::kHead, accepted, accepted + limits_.header};
  if (w.deadline < next_wake_) changed_.notify_all();
}

void Deadlines::Enter(int fd, ConnectionPhase phase, size_t answer_bytes) {
  std::lock_guard<std::mutex> lock(mutex_);
  auto it = watched_.find(fd);
  if (it == watched_.end() || it->second.ended) return;
  Watched& w = it->second;
  w.phase = phase;
  answer_bytes_ -= w.answer_bytes;
  w.answer_bytes = phase == ConnectionPhase::kSend ? answer_bytes : 0;
  answer_bytes_ += w.answer_bytes;
  if (limits_.answer_bytes != 0 && answer_bytes_ > limits_.answer_bytes) ReclaimSenders(fd);
  w.since = Clock::now();
  switch (phase) {
    case ConnectionPhase::kHead:
      w.deadline = w.since + limits_.header;
      break;
    case ConnectionPhase::kBody:
      w.deadline = w.since + limits_.body;
      break;
    case ConnectionPhase::kBusy:
      w.deadline = Clock::time_point::max();
      break;
    case ConnectionPhase::kSend:
      w.deadline = w.since + limits_.send;
      break;
    case ConnectionPhase::kIdle:
      // The next request may take the idle time to start and the header bound to arrive whole;
      // libmicrohttpd's own idle timeout closes a connection that sends nothing first.
      w.deadline = w.since + limits_.idle + limits_.header;
      break;
  }
  if (w.deadline < next_wake_) changed_.notify_all();
}

const char* Deadlines::EndedBy(int fd) {
  std::lock_guard<std::mutex> lock(mutex_);
  auto it = watched_.find(fd);
  return it != watched_.end() && it->second.ended ? EndingName(it->second.why) : nullptr;
}

void Deadlines::Forget(int fd) {
  std::lock_guard<std::mutex> lock(mutex_);
  auto it = watched_.find(fd);
  if (it == watched_.end()) return;
  answer_bytes_ -= it->second.answer_bytes;
  watched_.erase(it);
}

size_t Deadlines::answer_bytes() {
  std::lock_guard<std::mutex> lock(mutex_);
  return answer_bytes_;
}

void Deadlines::ReclaimSenders(int keep) {
  while (answer_bytes_ > limits_.answer_bytes) {
    std::pair<const int, Watched>* longest = nullptr;
    for (auto& entry : watched_) {
      const Watched& w = entry.second;
      if (entry.first != keep && w.phase == ConnectionPhase::kSend && !w.ended &&
          w.answer_bytes > 0 && (longest == nullptr || w.since < longest->second.since)) {
        longest = &entry;
      }
    }
    if (longest == nullptr) return;  // the newest answer alone is over: it is sent all the same
    End(longest->first, &longest->second, Ending::kSendReclaimed);
  }
}

bool Deadlines::ReclaimIdle() {
  std::lock_guard<std::mutex> lock(mutex_);
  std::pair<const int, Watched>* oldest = nullptr;
  for (auto& entry : watched_) {
    const Watched& w = entry.second;
    if (w.phase == ConnectionPhase::kIdle && !w.ended &&
        (oldest == nullptr || w.since < oldest->second.since)) {
      oldest = &entry;
    }
  }
  if (oldest == nullptr) return false;
  End(oldest->first, &oldest->second, Ending::kIdleReclaimed);
  return true;
}

void Deadlines::End(int fd, Watched* watched, Ending why) {
  // Counted free at once: the server frees the answer as soon as it sees the connection end.
  answer_bytes_ -= watched->answer_bytes;
  watched->answer_bytes = 0;
  watched->ended = true;
  watched->why = why;
  watched->deadline = Clock::time_point::max();
  // The server's loop sees the connection end at its next look and closes it there; the close
  // then resets it, so that an answer the client does not take is not sent on by the kernel.
  linger reset{1, 0};
  setsockopt(fd, SOL_SOCKET, SO_LINGER, &reset, sizeof reset);
  shutdown(fd, SHUT_RDWR);
  ended_(why);
}

void Deadlines::Run() {
  std::unique_lock<std::mutex> lock(mutex_);
  while (!stopping_) {
    Clock::time_point now = Clock::now();
    next_wake_ = Clock::time_point::max();
    for (auto& [fd, w] : watched_) {
      if (w.deadline <= now) {
        static constexpr Ending kOverrun[] = {Ending::kHeaderTimeout, Ending::kBodyTimeout,
                                              Ending::kHeaderTimeout, Ending::kSendTimeout,
                                              Ending::kHeaderTimeout};
        End(fd, &w, kOverrun[static_cast<size_t>(w.phase)]);
      } else if (w.deadline < next_wake_) {
        next_wake_ = w.deadline;
      }
    }
    if (next_wake_ == Clock::time_point::max()) {
      changed_.wait(lock);
    } else {
      changed_.wait_until(lock, next_wake_);
    }
  }
}

}  // namespace parvix_host
