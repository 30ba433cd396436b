// The main listening socket: binding one, or adopting systemd's.
#include "net/listener.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>

#include "net/http_util.h"

namespace parvix_host {

// The destructor closes only a descriptor still held. Close sets fd_ to -1, so a socket already
// closed there is not closed a second time here.
Listener::~Listener() {
  if (fd_ >= 0) close(fd_);
}

bool Listener::Bind(const std::string& address, int port, std::string* error) {
  sockaddr_storage storage{};
  socklen_t length = 0;
  // v4 and v6 alias the one zeroed storage. Only the family that inet_pton accepts is filled in,
  // and its length tells bind how much to read. For example, "::1" fails as IPv4 and parses as
  // IPv6, so length becomes sizeof(sockaddr_in6).
  auto* v4 = reinterpret_cast<sockaddr_in*>(&storage);
  auto* v6 = reinterpret_cast<sockaddr_in6*>(&storage);
  if (inet_pton(AF_INET, address.c_str(), &v4->sin_addr) == 1) {
    v4->sin_family = AF_INET;
    v4->sin_port = htons(static_cast<uint16_t>(port));
    length = sizeof *v4;
  } else if (inet_pton(AF_INET6, address.c_str(), &v6->sin6_addr) == 1) {
    v6->sin6_family = AF_INET6;
    v6->sin6_port = htons(static_cast<uint16_t>(port));
    length = sizeof *v6;
  } else {
    *error = "bad listen address '" + address + "': expected a numeric IPv4 or IPv6 address";
    return false;
  }
  fd_ = socket(storage.ss_family, SOCK_STREAM | SOCK_CLOEXEC, 0);
  int on = 1;
  // SO_REUSEADDR lets a restart bind the port while old connections still linger in TIME_WAIT.
  // Because || stops at the first call that fails, the errno reported is that call's. The backlog
  // holds 256 pending connections.
  if (fd_ < 0 || setsockopt(fd_, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on) != 0 ||
      bind(fd_, reinterpret_cast<sockaddr*>(&storage), length) != 0 || listen(fd_, 256) != 0) {
    *error = "cannot listen on " + address + ":" + std::to_string(port) + ": " +
             std::strerror(errno) + (errno == EADDRINUSE ? " (the port is in use)" : "");
    return false;
  }
  // With port 0 the kernel picks a free port, and getsockname reads it back. port_ is set only
  // here, so it stays 0 if getsockname fails.
  if (getsockname(fd_, reinterpret_cast<sockaddr*>(&storage), &length) == 0) {
    port_ = ntohs(storage.ss_family == AF_INET ? v4->sin_port : v6->sin6_port);
  }
  return true;
}

bool Listener::AdoptActivated(std::string* error) {
  const char* pid = std::getenv("LISTEN_PID");
  const char* fds = std::getenv("LISTEN_FDS");
  // LISTEN_PID must name this very process, so variables inherited from an activated parent are
  // ignored. A plain false, with *error untouched, means nothing was passed.
  if (pid == nullptr || fds == nullptr || std::atol(pid) != getpid()) return false;
  // Clearing the variables keeps processes started later from taking the socket as their own.
  unsetenv("LISTEN_PID");
  unsetenv("LISTEN_FDS");
  unsetenv("LISTEN_FDNAMES");
  // systemd passes descriptors starting at 3, right after stdin, stdout and stderr.
  constexpr int kFirstPassed = 3;
  int listening = 0;
  socklen_t length = sizeof listening;
  // SO_ACCEPTCONN is nonzero only for a socket in the listening state. For example, LISTEN_FDS=2
  // fails here with "passed 2 descriptors".
  if (std::atoi(fds) != 1 ||
      getsockopt(kFirstPassed, SOL_SOCKET, SO_ACCEPTCONN, &listening, &length) != 0 || !listening) {
    *error = "socket activation passed " + std::string(fds) +
             " descriptors; expected one listening stream socket";
    return false;
  }
  fd_ = kFirstPassed;
  // This gives the adopted socket close-on-exec, matching what Bind gets from SOCK_CLOEXEC.
  fcntl(fd_, F_SETFD, FD_CLOEXEC);
  sockaddr_storage storage{};
  length = sizeof storage;
  // systemd chose the address, so address_ and port_ are read from the socket itself. If
  // getsockname fails, they stay "" and 0.
  if (getsockname(fd_, reinterpret_cast<sockaddr*>(&storage), &length) == 0) {
    address_ = AddressText(reinterpret_cast<sockaddr*>(&storage));
    port_ =
        ntohs(storage.ss_family == AF_INET ? reinterpret_cast<sockaddr_in*>(&storage)->sin_port
                                           : reinterpret_cast<sockaddr_in6*>(&storage)->sin6_port);
  }
  activated_ = true;
  return true;
}

void Listener::Close() {
  if (fd_ >= 0) close(fd_);
  // Setting fd_ to -1 makes a later Close, or the destructor, do nothing.
  fd_ = -1;
}

}  // namespace parvix_host
