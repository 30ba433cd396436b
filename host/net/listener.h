// The main listening socket: one of our own, bound to the address and port of the flags, or the
// one systemd passed (socket activation).
#pragma once

#include <string>

namespace parvix_host {

// Owns the listening socket.
class Listener {
 public:
  Listener() = default;
  Listener(const Listener&) = delete;
  Listener& operator=(const Listener&) = delete;
  ~Listener();
  // Binds a socket of our own to `address` (a numeric IPv4 or IPv6 address) and `port` (0: any
  // free one, port() then says which) and listens. False with *error set when it cannot.
  bool Bind(const std::string& address, int port, std::string* error);
  // Takes the listening socket systemd passed (socket activation: LISTEN_PID is this process
  // and LISTEN_FDS is 1, the socket being descriptor 3). Returns false when none was passed, or
  // with *error set when what was passed is not one listening stream socket.
  bool AdoptActivated(std::string* error);
  // Closes the socket: one of our own stops listening at once, so new connections are refused
  // and those still in its backlog are reset; an activated one stays open in systemd, whose
  // backlog holds new connections for the next start.
  void Close();
  int fd() const { return fd_; }
  int port() const { return port_; }
  bool activated() const { return activated_; }
  // The activated socket's address ("" for one of our own).
  const std::string& address() const { return address_; }

 private:
  bool activated_ = false;
  std::string address_;
  int fd_ = -1;
  int port_ = 0;
};

}  // namespace parvix_host
