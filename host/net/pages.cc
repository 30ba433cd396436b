// The host's status table and the pages made from it; who may have the page at /.
#include "net/pages.h"

#include <string>
#include <string_view>

namespace parvix_host {

namespace {

// These are the only statuses the host answers by itself. Any status not listed here becomes 500
// in RawAnswer and RawErrorAnswer.
constexpr HostStatus kHostStatuses[] = {
    {200, "OK"},
    {304, "Not Modified"},
    {400, "Bad Request"},
    {403, "Forbidden"},
    {404, "Not Found"},
    {413, "Payload Too Large"},
    {414, "URI Too Long"},
    {431, "Request Header Fields Too Large"},
    {500, "Internal Server Error"},
    {501, "Not Implemented"},
    {503, "Service Unavailable"},
    {505, "HTTP Version Not Supported"},
};

}  // namespace

// The search is linear over the static table, and the returned pointer refers into it. A status
// outside the table, such as 302, gives nullptr.
const HostStatus* FindHostStatus(unsigned status) {
  for (const HostStatus& row : kHostStatuses) {
    if (row.status == status) return &row;
  }
  return nullptr;
}

// The reason phrase appears in both the title and the heading. For 404 the page reads "<title>404
// Not Found</title>…<h1>Not Found</h1>".
std::string HostErrorPage(const HostStatus& row) {
  return "<html><head><title>" + std::to_string(row.status) + " " + row.reason +
         "</title></head><body><h1>" + row.reason + "</h1></body></html>\n";
}

std::string RawAnswer(unsigned status, const std::string& content_type, const std::string& body,
                      bool with_body) {
  const HostStatus* row = FindHostStatus(status);
  // The table holds 500, so row is never null after this fallback.
  if (row == nullptr) row = FindHostStatus(500);
  // Content-Length is the body's size even when with_body is false, so a HEAD answer states the
  // size its GET would send.
  return "HTTP/1.1 " + std::to_string(row->status) + " " + row->reason +
         "\r\nConnection: close\r\nContent-Type: " + content_type +
         "\r\nCache-Control: no-store\r\nServer: " + kServerName +
         "\r\nContent-Length: " + std::to_string(body.size()) + "\r\n\r\n" +
         (with_body ? body : std::string());
}

std::string RawErrorAnswer(unsigned status) {
  const HostStatus* row = FindHostStatus(status);
  if (row == nullptr) row = FindHostStatus(500);
  // row->status is passed instead of status, so an unknown status gets the 500 status line and the
  // 500 page together.
  return RawAnswer(row->status, "text/html", HostErrorPage(*row), true);
}

unsigned IndexPageAccess(bool index_page, bool signing, bool page_with_keys, bool loopback) {
  // The checks for a page that is off come first, so such a page answers 404 even to a loopback
  // client. With signing=true, page_with_keys=true and loopback=false the result is 403; with
  // loopback=true it is 200.
  if (!index_page || (signing && !page_with_keys)) return 404;
  if (signing && !loopback) return 403;
  return 200;
}

size_t PageNumberOf(std::string_view query) {
  if (query.empty()) return 1;
  constexpr std::string_view kKey = "page=";
  // The key must begin the query, so "x=1&page=2" gives 0.
  if (query.substr(0, kKey.size()) != kKey) return 0;
  std::string_view digits = query.substr(kKey.size());
  // Nine digits at most: no overflow, and far more pages than any folder fills.
  if (digits.empty() || digits.size() > 9 || digits[0] == '0') return 0;
  // "page=07" was already refused for its leading zero. "page=12a" gives 0 when it reaches 'a'.
  // "page=12" gives 1*10+2 = 12.
  size_t number = 0;
  for (char c : digits) {
    if (c < '0' || c > '9') return 0;
    number = number * 10 + static_cast<size_t>(c - '0');
  }
  return number;
}

}  // namespace parvix_host
