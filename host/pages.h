// The pages the host writes itself: its statuses, each with its reason phrase and small page (one
// table, so that every refusal and error of the host reads the same), and the index page of the
// images folder.
#pragma once

#include <functional>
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

// A complete HTTP/1.1 answer the host writes itself on a raw socket, outside the HTTP server:
// status line (a status of the table, else 500), headers that close the connection and forbid
// caching, and `body` unless `with_body` is false (a HEAD: Content-Length still gives its size).
std::string RawAnswer(unsigned status, const std::string& content_type, const std::string& body,
                      bool with_body);

// RawAnswer for a host error status of the table, with its page: the 400 for a request line that
// cannot be HTTP.
std::string RawErrorAnswer(unsigned status);

// `text` with &, <, >, " and ' as character references, for HTML text and attribute values.
std::string HtmlEscape(const std::string& text);

// `text` with every byte but letters, digits, -_.~ and / percent-encoded, for a URL's query.
std::string UrlEncode(const std::string& text);

// True when `name` ends in a suffix the index page shows (.jpg, .jpeg, .png, .gif, .webp; any
// case).
bool IsImageName(const std::string& name);

// The page at /: a thumbnail of each image of `images_dir` (absolute; empty when the host has no
// images folder) through the extension mounted at `mount_path` (empty when nothing is mounted).
// `url_of` turns a thumbnail's query text into its URL (signed, when the host signs URLs).
std::string IndexPage(const std::string& images_dir, const std::string& mount_path,
                      const std::function<std::string(const std::string& query)>& url_of);

}  // namespace parvix_host
