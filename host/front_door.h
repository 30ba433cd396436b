// The host's accept loop: it takes each new connection, looks at (without reading) the first
// request line, answers a line that cannot be HTTP with 400 and closes at once, and hands every
// other connection, bytes unread, to the HTTP server. It holds both connection limits: at most
// `max_open` connections are handed over at once, at most `max_per_client` of them from one
// client address. A place stays taken until the server reports the connection closed. A client
// may also have `max_per_client` connections waiting here; one more is closed at once.
//
// While every place is taken the loop goes on accepting, so that the probes (whatever the
// `answer_here` hook answers: /healthz, /readyz, /metrics) get their answer from here at once,
// and the other requests wait, in arrival order, for a place. Only past `max_open` * kParkFactor
// waiting connections do new ones wait in the kernel's backlog.
#pragma once

#include <sys/socket.h>

#include <atomic>
#include <chrono>
#include <deque>
#include <functional>
#include <map>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>
#include <utility>

namespace parvix_host {

// What the first bytes of a connection say of its request line.
enum class RequestLineVerdict {
  kIncomplete,  // no line end yet: wait for more bytes
  kPlausible,   // METHOD SP TARGET SP HTTP/d.d, or too long to judge here
  kBad,         // cannot be a request line: a method that is not a token, no target, NUL or
                // control bytes, no HTTP version
};

// Judges the request line at the start of `bytes` (leading empty lines skipped, as HTTP
// allows). `full` says the bytes fill the look-ahead buffer, so no line end may ever come.
RequestLineVerdict JudgeRequestLine(std::string_view bytes, bool full);

// The method and target of the request line at the start of `bytes` (leading empty lines
// skipped); empty when there is no whole line. Only for a line JudgeRequestLine found plausible.
std::pair<std::string_view, std::string_view> RequestLineParts(std::string_view bytes);

class FrontDoor {
 public:
  // How many connections, per place, may wait here for a place.
  static constexpr unsigned kParkFactor = 4;

  // What the loop says of a request it answered itself.
  struct Answered {
    const sockaddr* client;
    std::string_view method;  // "-" for a line that cannot be HTTP
    std::string_view target;  // "" for a line that cannot be HTTP
    unsigned status;
    size_t bytes;  // body bytes sent
  };

  struct Hooks {
    // Takes a connection whose first request line is plausible; owns `fd` from then on. Returns
    // false when it refused (and closed) the connection.
    std::function<bool(int fd, const sockaddr* address, socklen_t length)> hand_over;
    // The whole HTTP answer to a request the loop serves itself while no place is free, with
    // *status and *body_bytes set; empty when the request must wait for a place.
    std::function<std::string(std::string_view method, std::string_view target,
                              const sockaddr* client, unsigned* status, size_t* body_bytes)>
        answer_here;
    // Told of each request answered here: the 400s and the answers of `answer_here`.
    std::function<void(const Answered& answered)> answered;
  };

  // `listen_fd` (not owned) is a listening socket. At most `max_open` connections are open at
  // once (waiting here or handed over), at most `max_per_client` of them from one client
  // address; one that sends no complete request line within `wait_seconds` is closed.
  FrontDoor(int listen_fd, unsigned max_open, unsigned max_per_client, unsigned wait_seconds,
            Hooks hooks);
  // Stops, closing the connections not handed over.
  ~FrontDoor();
  FrontDoor(const FrontDoor&) = delete;
  FrontDoor& operator=(const FrontDoor&) = delete;

  // Starts the accept thread; false with *error set when it cannot.
  bool Start(std::string* error);
  // Stops accepting and closes the connections not yet handed over; idempotent.
  void Stop();
  // Connections handed over and not yet closed.
  long handed_open() const { return handed_open_.load(std::memory_order_relaxed); }
  // A handed-over connection from `client` (the address it was handed over with) has closed:
  // its places are free. Thread-safe.
  void Closed(const sockaddr* client);

 private:
  struct Waiting {
    std::chrono::steady_clock::time_point deadline;
    sockaddr_storage address;
    socklen_t length;
  };
  // A connection with a plausible request line that waits for a place.
  struct Parked {
    int fd;
    sockaddr_storage address;
    socklen_t length;
  };

  void Run();
  void Accept();
  void Look(int fd);
  // Closes a connection that waits here (looking or parked), freeing its client's place.
  void Drop(int fd);
  // Hands `fd` to the server, or frees its client's place when the server refuses it.
  void HandOver(int fd, const sockaddr_storage& address, socklen_t length);
  // Hands parked connections over, oldest first, while places are free.
  void Unpark();
  bool HasFreePlace() const;
  void SetListening(bool on);
  // One client address's connections: waiting here (looking or parked), and handed over.
  struct ClientPlaces {
    unsigned waiting = 0;
    unsigned open = 0;
  };
  // Takes a waiting place of `client`'s share; false when it has its share waiting already.
  bool TakeWaitingPlace(const sockaddr* client);
  // Gives back one of `client`'s places of the kind `which`.
  void ReleasePlace(const sockaddr* client, unsigned ClientPlaces::*which);
  // True when a place is free and `client` holds fewer than its share of them.
  bool CanHandOver(const sockaddr* client);

  const int listen_fd_;
  const unsigned max_open_;
  const unsigned max_per_client_;
  const unsigned wait_seconds_;
  Hooks hooks_;
  int epoll_fd_ = -1;
  int wake_fd_ = -1;  // eventfd: a place freed, or stop
  std::atomic<bool> stopping_{false};
  std::atomic<long> handed_open_{0};
  bool listening_ = false;
  std::map<int, Waiting> waiting_;  // accept thread only: request line not judged yet
  std::deque<Parked> parked_;       // accept thread only: oldest first
  std::mutex clients_mutex_;
  std::map<std::string, ClientPlaces> per_client_;  // by address bytes, without the port
  std::thread thread_;
};

}  // namespace parvix_host
