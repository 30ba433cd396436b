// Accepting connections, refusing request lines that cannot be HTTP and heads framed
// ambiguously, and holding connections until their request is whole: the accept loop. What it
// reads of the first bytes is request_head.cc's, the places it counts front_door_places.cc's.
#include "net/front_door.h"

#include <fcntl.h>
#include <netinet/in.h>
#include <strings.h>
#include <sys/epoll.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <vector>

#include "net/framing.h"
#include "net/http_util.h"
#include "net/pages.h"
#include "net/request_head.h"

namespace parvix_host {
namespace {

using Clock = std::chrono::steady_clock;

// Writes `answer` on `fd` and closes it; whether any of it was sent. What the client sent is
// read first, so that closing with unread bytes does not reset the connection before the client
// has the answer.
bool AnswerAndClose(int fd, const std::string& answer) {
  char buffer[4096];
  while (recv(fd, buffer, sizeof buffer, MSG_DONTWAIT) > 0) {
  }
  ssize_t sent = send(fd, answer.data(), answer.size(), MSG_NOSIGNAL);
  shutdown(fd, SHUT_WR);
  close(fd);
  return sent > 0;
}

}  // namespace

FrontDoor::FrontDoor(int listen_fd, unsigned max_open, unsigned max_per_client, size_t max_held,
                     Bounds bounds, Hooks hooks)
    : listen_fd_(listen_fd),
      max_open_(max_open),
      max_per_client_(max_per_client),
      max_body_(std::max(1u, max_open / 2)),
      max_body_per_client_(std::max(1u, max_per_client / 2)),
      max_held_(max_held),
      bounds_(bounds),
      hooks_(std::move(hooks)) {}

FrontDoor::~FrontDoor() {
  Stop();
  if (epoll_fd_ >= 0) close(epoll_fd_);
  if (wake_fd_ >= 0) close(wake_fd_);
}

bool FrontDoor::Start(std::string* error) {
  epoll_fd_ = epoll_create1(EPOLL_CLOEXEC);
  wake_fd_ = eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
  epoll_event wake{};
  wake.events = EPOLLIN;
  wake.data.fd = wake_fd_;
  if (epoll_fd_ < 0 || wake_fd_ < 0 || epoll_ctl(epoll_fd_, EPOLL_CTL_ADD, wake_fd_, &wake) != 0) {
    *error = std::string("cannot set up the accept loop: ") + std::strerror(errno);
    return false;
  }
  // The loop accepts until the backlog is empty, so accept must not block.
  int flags = fcntl(listen_fd_, F_GETFL);
  if (flags < 0 || fcntl(listen_fd_, F_SETFL, flags | O_NONBLOCK) != 0) {
    *error = std::string("cannot make the listening socket non-blocking: ") + std::strerror(errno);
    return false;
  }
  SetListening(true);
  thread_ = std::thread([this] { Run(); });
  return true;
}

void FrontDoor::Stop() {
  if (stopping_.exchange(true)) return;
  if (wake_fd_ >= 0) {
    uint64_t one = 1;
    [[maybe_unused]] ssize_t n = write(wake_fd_, &one, sizeof one);
  }
  if (thread_.joinable()) thread_.join();
  for (const auto& [fd, waiting] : waiting_) {
    close(fd);
    ReleasePlace(reinterpret_cast<const sockaddr*>(&waiting.address), &ClientPlaces::waiting);
  }
  waiting_.clear();
  for (const Parked& parked : parked_) {
    close(parked.fd);
    ReleasePlace(reinterpret_cast<const sockaddr*>(&parked.address), &ClientPlaces::waiting);
  }
  parked_.clear();
}

void FrontDoor::SetListening(bool on) {
  if (on == listening_) return;
  epoll_event event{};
  event.events = EPOLLIN;
  event.data.fd = listen_fd_;
  epoll_ctl(epoll_fd_, on ? EPOLL_CTL_ADD : EPOLL_CTL_DEL, listen_fd_, &event);
  listening_ = on;
}

void FrontDoor::Run() {
  epoll_event events[64];
  while (!stopping_.load()) {
    // Waits until the earliest connection's deadline, or the end of a pause, at most.
    auto now = Clock::now();
    Clock::time_point until = paused_until_ > now ? paused_until_ : Clock::time_point::max();
    for (const auto& [fd, waiting] : waiting_) until = std::min(until, waiting.deadline);
    int timeout_ms = -1;
    if (until != Clock::time_point::max()) {
      auto left = std::chrono::duration_cast<std::chrono::milliseconds>(until - now);
      timeout_ms = left.count() < 0 ? 0 : static_cast<int>(left.count()) + 1;
    }
    int n = epoll_wait(epoll_fd_, events, 64, timeout_ms);
    if (n < 0 && errno != EINTR) break;
    for (int i = 0; i < n; ++i) {
      int fd = events[i].data.fd;
      if (fd == wake_fd_) {
        uint64_t count;
        [[maybe_unused]] ssize_t r = read(wake_fd_, &count, sizeof count);
        paused_until_ = {};  // a connection closed: a descriptor is free
      } else if (fd == listen_fd_) {
        Accept();
      } else if (waiting_.count(fd) != 0) {
        Look(fd, (events[i].events & (EPOLLRDHUP | EPOLLHUP | EPOLLERR)) != 0);
      } else {
        Drop(fd);  // a parked connection whose client left
      }
    }
    Unpark();
    ReclaimForParked();
    now = Clock::now();
    std::vector<std::pair<int, Ending>> late;
    for (const auto& [fd, waiting] : waiting_) {
      if (waiting.deadline <= now) {
        // Past the idle bound before the phase's, it ended as the phase would have.
        late.emplace_back(fd, waiting.head_whole ? Ending::kBodyTimeout : Ending::kHeaderTimeout);
      }
    }
    for (const auto& [fd, why] : late) Drop(fd, &why);
    // Full of whole requests: the rest wait in the kernel's backlog.
    SetListening(!(waiting_.empty() && Full()) && paused_until_ <= now);
  }
}

void FrontDoor::Unpark() {
  // Oldest first; one whose client holds its share of places already lets the next go by.
  for (auto it = parked_.begin(); it != parked_.end() && HasFreePlace();) {
    if (CanHandOver(reinterpret_cast<const sockaddr*>(&it->address), it->body_follows)) {
      Parked parked = *it;
      it = parked_.erase(it);
      epoll_ctl(epoll_fd_, EPOLL_CTL_DEL, parked.fd, nullptr);
      HandOver(parked.fd, parked.accepted, parked.address, parked.length, parked.body_follows);
    } else {
      ++it;
    }
  }
}

void FrontDoor::ReclaimForParked() {
  if (parked_.empty() || HasFreePlace() || !hooks_.reclaim_idle) return;
  // One idle connection for each parked one that a place would let in (not one waiting for a
  // body place), counting those already asked to end. Counted before it is asked: the server
  // may close it, and count it closed, before the hook returns.
  size_t wanting = 0;
  {
    std::lock_guard<std::mutex> lock(clients_mutex_);
    for (const Parked& parked : parked_) {
      if (!parked.body_follows || body_open_ < max_body_) ++wanting;
    }
  }
  while (reclaiming_.load() < wanting) {
    ++reclaiming_;
    if (!hooks_.reclaim_idle()) {
      OneLessReclaiming();
      break;
    }
  }
}

void FrontDoor::HandOver(int fd, Clock::time_point accepted, const sockaddr_storage& address,
                         socklen_t length, bool body_follows) {
  const auto* client = reinterpret_cast<const sockaddr*>(&address);
  // Counted first: the server may report the connection closed before hand_over returns.
  {
    std::lock_guard<std::mutex> lock(clients_mutex_);
    ClientPlaces& places = per_client_[ClientKey(client)];
    --places.waiting;
    ++places.open;
    if (body_follows) {
      ++places.body;
      ++body_open_;
      body_fds_.insert(fd);
    }
  }
  handed_open_.fetch_add(1, std::memory_order_relaxed);
  if (!hooks_.hand_over(fd, client, length, accepted)) {
    handed_open_.fetch_sub(1, std::memory_order_relaxed);
    FreeBodyPlace(fd, client);
    ReleasePlace(client, &ClientPlaces::open);
  }
}

bool FrontDoor::Full() const {
  size_t here = waiting_.size() + parked_.size();
  size_t held = here + static_cast<size_t>(std::max(0L, handed_open_.load()));
  return here >= static_cast<size_t>(max_open_) * kParkFactor || held >= max_held_;
}

void FrontDoor::Accept() {
  // Full, a new connection takes the place of the oldest unfinished head; with none, it waits.
  while (!waiting_.empty() || !Full()) {
    bool full = Full();
    Waiting waiting{};
    waiting.length = sizeof waiting.address;
    int fd = accept4(listen_fd_, reinterpret_cast<sockaddr*>(&waiting.address), &waiting.length,
                     SOCK_CLOEXEC | SOCK_NONBLOCK);
    if (fd < 0) {
      if (errno == EMFILE || errno == ENFILE || errno == ENOBUFS || errno == ENOMEM) {
        if (hooks_.descriptor_limit) hooks_.descriptor_limit();
        if (!waiting_.empty()) {
          EvictOldest();  // its descriptor serves the connection that waits, next round
          return;
        }
        // The pending connection stays in the backlog, so the listener stays readable: stop
        // looking at it until a descriptor frees, rather than waking for it at once, again.
        paused_until_ = Clock::now() + kDescriptorPause;
        SetListening(false);
      }
      return;  // EAGAIN: no more for now; other errors: the next round retries
    }
    if (!TakeWaitingPlace(reinterpret_cast<const sockaddr*>(&waiting.address))) {
      close(fd);  // this client has its share waiting already
      continue;
    }
    if (full) EvictOldest();
    waiting.accepted = Clock::now();
    waiting.phase_deadline = waiting.accepted + bounds_.header;
    waiting.deadline = std::min(waiting.phase_deadline, waiting.accepted + bounds_.idle);
    // Edge-triggered: bytes looked at once wake the loop again only when more arrive.
    epoll_event event{};
    event.events = EPOLLIN | EPOLLRDHUP | EPOLLET;
    event.data.fd = fd;
    if (epoll_ctl(epoll_fd_, EPOLL_CTL_ADD, fd, &event) != 0) {
      close(fd);
      ReleasePlace(reinterpret_cast<const sockaddr*>(&waiting.address), &ClientPlaces::waiting);
      continue;
    }
    waiting_[fd] = waiting;
    // Full, one at a time: the loop looks at the connections it holds between two, so that one
    // whose head has come is handed over before it becomes the oldest.
    if (full) return;
  }
}

void FrontDoor::EvictOldest() {
  auto oldest = std::min_element(
      waiting_.begin(), waiting_.end(),
      [](const auto& a, const auto& b) { return a.second.accepted < b.second.accepted; });
  if (oldest == waiting_.end()) return;
  const Ending why = Ending::kEvicted;
  Drop(oldest->first, &why);
}

void FrontDoor::Drop(int fd, const Ending* why) {
  epoll_ctl(epoll_fd_, EPOLL_CTL_DEL, fd, nullptr);
  close(fd);
  paused_until_ = {};  // a descriptor is free
  if (why != nullptr && hooks_.ended) hooks_.ended(*why);
  if (auto it = waiting_.find(fd); it != waiting_.end()) {
    ReleasePlace(reinterpret_cast<const sockaddr*>(&it->second.address), &ClientPlaces::waiting);
    waiting_.erase(it);
    return;
  }
  auto parked =
      std::find_if(parked_.begin(), parked_.end(), [fd](const Parked& p) { return p.fd == fd; });
  if (parked == parked_.end()) return;
  ReleasePlace(reinterpret_cast<const sockaddr*>(&parked->address), &ClientPlaces::waiting);
  parked_.erase(parked);
}

void FrontDoor::Look(int fd, bool hung_up) {
  auto it = waiting_.find(fd);
  if (it == waiting_.end()) return;
  const Ending gone = Ending::kClosedEarly;
  char buffer[kLookAhead];
  ssize_t n = recv(fd, buffer, sizeof buffer, MSG_PEEK);
  if (n == 0 || (n < 0 && errno != EAGAIN && errno != EINTR)) {
    Drop(fd, &gone);  // gone before a request
    return;
  }
  if (n < 0) {
    if (hung_up) Drop(fd, &gone);
    return;
  }
  std::string_view bytes(buffer, static_cast<size_t>(n));
  bool full = n == sizeof buffer;
  auto now = Clock::now();
  RequestLineVerdict verdict = JudgeRequestLine(bytes, full);
  if (verdict == RequestLineVerdict::kBad) return Refuse(fd, 400, {});
  if (verdict == RequestLineVerdict::kIncomplete) {
    // A client that shut its end can send no more: its request never becomes whole.
    if (hung_up) return Drop(fd, &gone);
    it->second.deadline = std::min(it->second.phase_deadline, now + bounds_.idle);
    return;
  }
  size_t head_end = HeadEnd(bytes);
  if (head_end == std::string_view::npos) {
    // The server could not hold a longer head; the door refuses it before the server does.
    if (full) return Refuse(fd, bytes.find('\n') == std::string_view::npos ? 414 : 431, bytes);
    if (hung_up) return Drop(fd, &gone);
    it->second.deadline = std::min(it->second.phase_deadline, now + bounds_.idle);
    return;
  }
  // Judged on the bytes as sent, before any parser has read them as C strings.
  std::string_view head = bytes.substr(0, head_end);
  if (unsigned refusal = FramingStatus(JudgeRawHead(head))) return Refuse(fd, refusal, bytes);
  size_t end = RequestEnd(bytes);
  bool body_follows =
      end > kLookAhead || HasField(head, "Transfer-Encoding") || HasField(head, "Expect");
  if (!body_follows && bytes.size() < end) {
    // The small body is not whole yet.
    if (hung_up) return Drop(fd, &gone);
    if (!it->second.head_whole) {
      it->second.head_whole = true;
      it->second.phase_deadline = now + bounds_.body;
    }
    it->second.deadline = std::min(it->second.phase_deadline, now + bounds_.idle);
    return;
  }
  Waiting waiting = it->second;
  const auto* client = reinterpret_cast<const sockaddr*>(&waiting.address);
  waiting_.erase(it);
  if (CanHandOver(client, body_follows)) {
    epoll_ctl(epoll_fd_, EPOLL_CTL_DEL, fd, nullptr);
    HandOver(fd, waiting.accepted, waiting.address, waiting.length, body_follows);
    return;
  }
  // No place: a probe is answered here, anything else waits its turn.
  auto [method, target] = RequestLineParts(bytes);
  unsigned status = 0;
  size_t body_bytes = 0;
  std::string answer =
      hooks_.answer_here ? hooks_.answer_here(method, target, client, &status, &body_bytes) : "";
  if (answer.empty()) {
    // Watched only for the client leaving: its request stays unread until it has a place.
    epoll_event event{};
    event.events = EPOLLRDHUP;
    event.data.fd = fd;
    epoll_ctl(epoll_fd_, EPOLL_CTL_MOD, fd, &event);
    parked_.push_back({fd, waiting.accepted, waiting.address, waiting.length, body_follows});
    return;
  }
  epoll_ctl(epoll_fd_, EPOLL_CTL_DEL, fd, nullptr);
  AnswerAndClose(fd, answer);
  ReleasePlace(client, &ClientPlaces::waiting);
  if (hooks_.answered) hooks_.answered({client, method, target, status, body_bytes});
}

void FrontDoor::Refuse(int fd, unsigned status, std::string_view bytes) {
  auto it = waiting_.find(fd);
  if (it == waiting_.end()) return;
  epoll_ctl(epoll_fd_, EPOLL_CTL_DEL, fd, nullptr);
  Waiting waiting = it->second;
  waiting_.erase(it);
  auto [method_view, target_view] = RequestLineParts(bytes);
  std::string method = method_view.empty() ? "-" : std::string(method_view);
  std::string target(target_view);
  std::string answer = RawErrorAnswer(status);
  bool sent = AnswerAndClose(fd, answer);
  const auto* client = reinterpret_cast<const sockaddr*>(&waiting.address);
  ReleasePlace(client, &ClientPlaces::waiting);
  if (hooks_.answered) hooks_.answered({client, method, target, status, sent ? answer.size() : 0});
}

}  // namespace parvix_host
