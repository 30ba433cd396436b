// The host's accept loop: it takes each new connection, looks at (without reading) the first
// request line, answers a line that cannot be HTTP with 400 and closes at once, and hands every
// other connection, bytes unread, to the HTTP server. It holds both connection limits: while the
// open connections reach the total, new ones wait in the kernel's backlog; a connection from a
// client address that already holds its share is closed at once. A place stays taken from accept
// until the connection closes here or the server reports it closed.
#pragma once

#include <sys/socket.h>

#include <atomic>
#include <chrono>
#include <functional>
#include <map>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>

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

class FrontDoor {
 public:
  struct Hooks {
    // Takes a connection whose first request line is plausible; owns `fd` from then on. Returns
    // false when it refused (and closed) the connection.
    std::function<bool(int fd, const sockaddr* address, socklen_t length)> hand_over;
    // Told of a connection answered 400 here: the client's address and the bytes of the answer.
    std::function<void(const std::string& client, size_t bytes)> refused;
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
  // A handed-over connection from `client` (the address it was handed over with) has closed:
  // its places are free. Thread-safe.
  void Closed(const sockaddr* client);

 private:
  struct Waiting {
    std::chrono::steady_clock::time_point deadline;
    sockaddr_storage address;
    socklen_t length;
  };

  void Run();
  void Accept();
  void Look(int fd);
  void Drop(int fd);
  void SetListening(bool on);
  // Takes a place of `client`'s share; false when the share is full.
  bool TakeClientPlace(const sockaddr* client);
  void FreeClientPlace(const sockaddr* client);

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
  std::map<int, Waiting> waiting_;  // accept thread only
  std::mutex clients_mutex_;
  std::map<std::string, unsigned> open_per_client_;  // by address bytes, without the port
  std::thread thread_;
};

}  // namespace parvix_host
