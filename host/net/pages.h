// The pages the host writes itself: its statuses, each with its reason phrase and small page (one
// table, so that every refusal and error of the host reads the same), and who may have the page
// at / and which of its pages a request asks for (the page itself is the site's).
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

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

// A complete HTTP/1.1 answer the host writes itself on a raw socket, outside the HTTP server:
// status line (a status of the table, else 500), headers that close the connection and forbid
// caching, and `body` unless `with_body` is false (a HEAD: Content-Length still gives its size).
std::string RawAnswer(unsigned status, const std::string& content_type, const std::string& body,
                      bool with_body);

// RawAnswer for a host error status of the table, with its page: the 400 for a request line that
// cannot be HTTP.
std::string RawErrorAnswer(unsigned status);

// Whether a client may have the page at /: 200 when it may, 404 when the page is off (not
// `index_page`, or `signing` URLs without `page_with_keys`), 403 when it is on but the client is
// not on a loopback address (`loopback`) while URLs are signed: such a page hands out valid
// signatures of every image it shows in every box it offers.
unsigned IndexPageAccess(bool index_page, bool signing, bool page_with_keys, bool loopback);

// The page of the page at / that a request's query text asks for: 1 for none, N for "page=N" (N
// plain decimal digits from 1, no leading zero); 0, which no page answers, for anything else.
size_t PageNumberOf(std::string_view query);

}  // namespace parvix_host
