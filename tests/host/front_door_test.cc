// The accept loop on its own, with hooks standing in for the HTTP server.
#include "net/front_door.h"

#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <condition_variable>
#include <cstring>
#include <deque>
#include <mutex>
#include <string>
#include <thread>

#include <gtest/gtest.h>

namespace parvix_host {
namespace {

using std::chrono::milliseconds;
using std::chrono::seconds;

int ListenOnLoopback(uint16_t* port) {
  int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t length = sizeof address;
  if (fd < 0 || bind(fd, reinterpret_cast<sockaddr*>(&address), length) != 0 ||
      listen(fd, 16) != 0 || getsockname(fd, reinterpret_cast<sockaddr*>(&address), &length) != 0) {
    return -1;
  }
  *port = ntohs(address.sin_port);
  return fd;
}

// A client connection that has sent one whole request.
int SendRequest(uint16_t port) {
  int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  address.sin_port = htons(port);
  if (connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) return -1;
  static constexpr char kRequest[] = "GET /t HTTP/1.1\r\nHost: x\r\n\r\n";
  if (write(fd, kRequest, sizeof kRequest - 1) != static_cast<ssize_t>(sizeof kRequest - 1)) {
    return -1;
  }
  return fd;
}

// Stands in for the server: keeps what it is handed as idle connections, and when asked to
// reclaim one closes the oldest and reports it closed at once, before the hook returns (as the
// server's own thread may).
class FakeServer {
 public:
  bool HandOver(int fd, const sockaddr* address, socklen_t length) {
    std::lock_guard<std::mutex> lock(mutex_);
    sockaddr_storage copy{};
    std::memcpy(&copy, address, length);
    idle_.push_back({fd, copy});
    ++handed_;
    changed_.notify_all();
    return true;
  }
  bool ReclaimIdle() {
    Connection oldest;
    {
      std::lock_guard<std::mutex> lock(mutex_);
      if (idle_.empty()) return false;
      oldest = idle_.front();
      idle_.pop_front();
    }
    close(oldest.fd);
    door->Closed(reinterpret_cast<const sockaddr*>(&oldest.address), oldest.fd);
    return true;
  }
  bool HandedWithin(int count, milliseconds limit) {
    std::unique_lock<std::mutex> lock(mutex_);
    return changed_.wait_for(lock, limit, [&] { return handed_ >= count; });
  }
  ~FakeServer() {
    for (const Connection& c : idle_) close(c.fd);
  }

  FrontDoor* door = nullptr;

 private:
  struct Connection {
    int fd;
    sockaddr_storage address;
  };
  std::mutex mutex_;
  std::condition_variable changed_;
  std::deque<Connection> idle_;
  int handed_ = 0;
};

// Each connection that waits for the one place gets it from the idle one before it, also when
// the server reports the reclaimed connection closed before the reclaim hook has returned.
TEST(FrontDoor, EachWaitingConnectionReclaimsAnIdleOneEvenWhenItClosesAtOnce) {
  uint16_t port = 0;
  int listen_fd = ListenOnLoopback(&port);
  ASSERT_GE(listen_fd, 0);
  FakeServer server;
  FrontDoor::Hooks hooks;
  hooks.hand_over = [&](int fd, const sockaddr* address, socklen_t length, auto) {
    return server.HandOver(fd, address, length);
  };
  hooks.answer_here = [](auto, auto, auto, auto, auto) { return std::string(); };
  hooks.answered = [](const FrontDoor::Answered&) {};
  hooks.ended = [](Ending) {};
  hooks.descriptor_limit = [] {};
  hooks.reclaim_idle = [&] { return server.ReclaimIdle(); };
  {
    FrontDoor door(listen_fd, 1, 8, 64, {seconds(5), seconds(5), seconds(5)}, hooks);
    server.door = &door;
    std::string error;
    ASSERT_TRUE(door.Start(&error)) << error;
    std::vector<int> clients;
    for (int i = 1; i <= 4; ++i) {
      SCOPED_TRACE(i);
      clients.push_back(SendRequest(port));
      ASSERT_GE(clients.back(), 0);
      EXPECT_TRUE(server.HandedWithin(i, milliseconds(3000)));
    }
    door.Stop();
    for (int fd : clients) close(fd);
  }
  close(listen_fd);
}

}  // namespace
}  // namespace parvix_host
