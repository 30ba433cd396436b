// The host's status table and the pages made from it.
#include "pages.h"

namespace parvix_host {
namespace {

constexpr HostStatus kHostStatuses[] = {
    {304, "Not Modified"},        {400, "Bad Request"},       {403, "Forbidden"},
    {404, "Not Found"},           {413, "Payload Too Large"}, {500, "Internal Server Error"},
    {503, "Service Unavailable"},
};

}  // namespace

const HostStatus* FindHostStatus(unsigned status) {
  for (const HostStatus& row : kHostStatuses) {
    if (row.status == status) return &row;
  }
  return nullptr;
}

std::string HostErrorPage(const HostStatus& row) {
  return "<html><head><title>" + std::to_string(row.status) + " " + row.reason +
         "</title></head><body><h1>" + row.reason + "</h1></body></html>\n";
}

std::string RawErrorAnswer(unsigned status, const char* server_name) {
  const HostStatus* row = FindHostStatus(status);
  if (row == nullptr) row = FindHostStatus(500);
  std::string page = HostErrorPage(*row);
  return "HTTP/1.1 " + std::to_string(row->status) + " " + row->reason +
         "\r\nConnection: close\r\nContent-Type: text/html\r\nCache-Control: no-store\r\n"
         "Server: " +
         server_name + "\r\nContent-Length: " + std::to_string(page.size()) + "\r\n\r\n" + page;
}

}  // namespace parvix_host
