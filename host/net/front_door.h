// The host's accept loop: it takes each new connection, looks at (without reading) its first
// request, refuses at once a request line that cannot be HTTP and a head whose raw bytes frame it
// ambiguously or that does not fit the look-ahead, and hands every other connection, bytes
// unread, to the HTTP server once its head is whole (and a small declared body with it). A
// connection whose body the server must read itself (chunked, behind Expect, or past the
// look-ahead) takes one of the places kept for such bodies: at most half of all places, and half
// of a client's share, so that slow bodies never stall whole requests. It holds both connection
// limits: at most
// `max_open` connections are handed over at once, at most `max_per_client` of them from one
// client address. A place stays taken until the server reports the connection closed. A client
// may also have `max_per_client` connections waiting here; one more is closed at once.
//
// While every place is taken the loop goes on accepting, so that the probes (whatever the
// `answer_here` hook answers: /healthz, /readyz, /metrics) get their answer from here at once,
// and the other requests wait, in arrival order, for a place. Only past `max_open` * kParkFactor
// waiting connections, or as many connections held as the descriptors allow, does the oldest
// connection whose request is not whole yet make room for a new one (when there is none, new ones
// wait in the kernel's backlog). At the descriptor limit the loop does the same, or, with no
// unfinished head to close, stops accepting until a descriptor frees, or for kDescriptorPause at
// most.
#pragma once

#include <sys/socket.h>

#include <atomic>
#include <chrono>
#include <deque>
#include <functional>
#include <map>
#include <mutex>
#include <set>
#include <string>
#include <string_view>
#include <thread>
#include <utility>

#include "net/deadlines.h"
#include "net/request_head.h"

namespace parvix_host {

class FrontDoor {
 public:
  // How many connections, per place, may wait here for a place.
  static constexpr unsigned kParkFactor = 4;
  // The longest the loop stops accepting at the descriptor limit, when no descriptor frees.
  static constexpr std::chrono::milliseconds kDescriptorPause{250};

  // What the loop says of a request it answered itself.
  struct Answered {
    const sockaddr* client;
    std::string_view method;  // "-" for a line that cannot be HTTP
    std::string_view target;  // "" for a line that cannot be HTTP
    unsigned status;
    size_t bytes;  // body bytes sent
  };

  struct Hooks {
    // Takes a connection, accepted at `accepted`, whose first request is plausible; owns `fd`
    // from then on. Returns false when it refused (and closed) the connection.
    std::function<bool(int fd, const sockaddr* address, socklen_t length,
                       std::chrono::steady_clock::time_point accepted)>
        hand_over;
    // The whole HTTP answer to a request the loop serves itself while no place is free, with
    // *status and *body_bytes set; empty when the request must wait for a place.
    std::function<std::string(std::string_view method, std::string_view target,
                              const sockaddr* client, unsigned* status, size_t* body_bytes)>
        answer_here;
    // Told of each request answered here: the 400s and the answers of `answer_here`.
    std::function<void(const Answered& answered)> answered;
    // Told of each connection the loop ends itself (deadlines, a client gone, an eviction).
    std::function<void(Ending why)> ended;
    // Told each time accepting stops at the descriptor limit.
    std::function<void()> descriptor_limit;
    // Asked, while connections wait for a place, to end a handed-over connection that idles
    // between requests; false when there is none.
    std::function<bool()> reclaim_idle;
  };

  // How long a connection may take here: its head, then the declared body that follows it, and
  // at most `idle` without a byte, whichever ends first.
  struct Bounds {
    std::chrono::steady_clock::duration header;
    std::chrono::steady_clock::duration body;
    std::chrono::steady_clock::duration idle;
  };

  // `listen_fd` (not owned) is a listening socket. At most `max_open` connections are open at
  // once (waiting here or handed over), at most `max_per_client` of them from one client
  // address; one whose head (then body) does not arrive whole within `bounds` is closed. At most
  // `max_held` connections are held at once, waiting here or handed over: what the process's
  // descriptors allow beside its own files.
  FrontDoor(int listen_fd, unsigned max_open, unsigned max_per_client, size_t max_held,
            Bounds bounds, Hooks hooks);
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
  // A handed-over connection `fd` from `client` (the address it was handed over with) is about
  // to close: its places (a body place too) are free. Thread-safe.
  void Closed(const sockaddr* client, int fd);
  // The body that handed-over connection `fd` from `client` came with has been read: the place
  // kept for such bodies that it held is free (none held: no-op). Thread-safe.
  void BodyRead(int fd, const sockaddr* client);
  // Handed-over connections whose body the server is reading.
  unsigned body_open();

 private:
  struct Waiting {
    std::chrono::steady_clock::time_point accepted;
    std::chrono::steady_clock::time_point deadline;
    std::chrono::steady_clock::time_point phase_deadline;  // the head's, then the body's
    bool head_whole = false;                               // its deadline is then the body's
    sockaddr_storage address;
    socklen_t length;
  };
  // A connection with a plausible request line that waits for a place.
  struct Parked {
    int fd;
    std::chrono::steady_clock::time_point accepted;
    sockaddr_storage address;
    socklen_t length;
    bool body_follows;  // it needs one of the places kept for bodies the server reads
  };

  void Run();
  void Accept();
  // Looks at `fd`'s bytes; `hung_up` says its client has shut its end.
  void Look(int fd, bool hung_up);
  // Closes a connection that waits here (looking or parked), freeing its client's place; tells
  // the `ended` hook why when the loop ends it itself.
  void Drop(int fd, const Ending* why = nullptr);
  // Closes the waiting connection accepted longest ago whose request is not whole.
  void EvictOldest();
  // Hands `fd` to the server, or frees its client's place when the server refuses it.
  void HandOver(int fd, std::chrono::steady_clock::time_point accepted,
                const sockaddr_storage& address, socklen_t length, bool body_follows);
  // Answers the waiting connection `fd` with the host's `status` page and closes it.
  void Refuse(int fd, unsigned status, std::string_view bytes);
  // Asks for idle connections to be ended while connections wait for places none frees.
  void ReclaimForParked();
  // Hands parked connections over, oldest first, while places are free.
  void Unpark();
  bool HasFreePlace() const;
  // True when no more connections may be held: as many wait here as may, or as many are held as
  // the descriptors allow.
  bool Full() const;
  void SetListening(bool on);
  // One client address's connections: waiting here (looking or parked), and handed over.
  struct ClientPlaces {
    unsigned waiting = 0;
    unsigned open = 0;
    unsigned body = 0;  // of `open`, those whose body the server reads
  };
  // Takes a waiting place of `client`'s share; false when it has its share waiting already.
  bool TakeWaitingPlace(const sockaddr* client);
  // Frees the body place `fd` holds; false when it holds none. Thread-safe.
  bool FreeBodyPlace(int fd, const sockaddr* client);
  // Gives back one of `client`'s places of the kind `which`.
  void ReleasePlace(const sockaddr* client, unsigned ClientPlaces::*which);
  // True when a place is free and `client` holds fewer than its share of them; for a connection
  // whose body follows (`body_follows`), also one of the places kept for such bodies.
  bool CanHandOver(const sockaddr* client, bool body_follows);
  // One fewer idle connection asked to end, never below none; any thread.
  void OneLessReclaiming();

  const int listen_fd_;
  const unsigned max_open_;
  const unsigned max_per_client_;
  const unsigned max_body_;             // places for bodies the server reads, in all
  const unsigned max_body_per_client_;  // and for one client
  const size_t max_held_;
  const Bounds bounds_;
  Hooks hooks_;
  int epoll_fd_ = -1;
  int wake_fd_ = -1;  // eventfd: a place freed, or stop
  std::atomic<bool> stopping_{false};
  std::atomic<long> handed_open_{0};
  bool listening_ = false;
  // Accepting stopped at the descriptor limit until then, or until a descriptor frees.
  std::chrono::steady_clock::time_point paused_until_{};
  // Idle connections asked to end for parked ones and not yet closed.
  std::atomic<size_t> reclaiming_{0};
  std::map<int, Waiting> waiting_;  // accept thread only: request line not judged yet
  std::deque<Parked> parked_;       // accept thread only: oldest first
  std::mutex clients_mutex_;
  std::map<std::string, ClientPlaces> per_client_;  // by address bytes, without the port
  std::set<int> body_fds_;                          // handed over with a body to read
  unsigned body_open_ = 0;
  std::thread thread_;
};

}  // namespace parvix_host
