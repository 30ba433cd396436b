// Small pieces of HTTP and socket text that several parts of the host share.
#pragma once

#include <sys/socket.h>

#include <string>
#include <string_view>

namespace parvix_host {

// True for a character HTTP allows in a token (a method, a header name): letters, digits and
// !#$%&'*+-.^_`|~.
bool IsTokenChar(unsigned char c);
// True when `text` is a non-empty token.
bool IsToken(std::string_view text);

// The numeric text of an IPv4 or IPv6 address ("127.0.0.1", "::1"); "-" for other families.
std::string AddressText(const sockaddr* address);
// The client part of an address, as the front door counts a client's connections: the IP
// address's bytes without the port; empty for other families, which share one count.
std::string ClientKey(const sockaddr* address);
// True for 127.0.0.0/8, ::1 and IPv4-mapped 127.0.0.0/8.
bool IsLoopback(const sockaddr* address);
// IsLoopback of the numeric address `text` ("127.0.0.1", "::1", surrounding blanks allowed);
// false for text that is not an address.
bool IsLoopbackText(std::string_view text);

// The value of the Server-Timing field of an extension's answer: how long it waited for a worker
// and how long the extension's call took, in milliseconds, "queue;dur=0.042, work;dur=37.500".
std::string ServerTiming(double queue_ms, double work_ms);

// True when the peer of connected socket `fd` has closed or reset its end (false for fd < 0).
// Does not wait.
bool PeerHungUp(int fd);

}  // namespace parvix_host
