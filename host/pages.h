// The statuses the host answers by itself, each with its reason phrase and its small page: one
// table, so that every refusal and error of the host reads the same.
#pragma once

#include <string>

namespace parvix_host {

// The Server header of every answer.
inline constexpr char kServerName[] = "parvix-host/1.0";

struct HostStatus {
  unsigned status;     // 400
  const char* reason;  // "Bad Request"
};

// The row for `status`; nullptr when the host never answers it by itself.
const HostStatus* FindHostStatus(unsigned status);

// The HTML page of a host error answer: "<html>...<title>404 Not Found</title>...".
std::string HostErrorPage(const HostStatus& row);

// The complete HTTP/1.1 answer the host writes itself on a raw socket before any request is
// parsed (the 400 for a request line that cannot be HTTP): status line, headers that close the
// connection and forbid caching, and the page.
std::string RawErrorAnswer(unsigned status, const char* server_name);

}  // namespace parvix_host
