// The host's status table and the pages made from it.
#include "pages.h"

#include <strings.h>

#include <algorithm>
#include <cctype>
#include <cstring>
#include <filesystem>
#include <vector>

namespace parvix_host {
namespace {

// The only statuses the host writes by itself. RawAnswer falls back to the 500 row, so that row
// must stay in the table.
constexpr HostStatus kHostStatuses[] = {
    {200, "OK"},
    {304, "Not Modified"},
    {400, "Bad Request"},
    {403, "Forbidden"},
    {404, "Not Found"},
    {413, "Payload Too Large"},
    {500, "Internal Server Error"},
    {503, "Service Unavailable"},
};

}  // namespace

// A linear scan of the eight rows. The returned pointer points into the static table and never
// dangles.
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

std::string RawAnswer(unsigned status, const std::string& content_type, const std::string& body,
                      bool with_body) {
  const HostStatus* row = FindHostStatus(status);
  // An unknown status, such as 418, is answered as 500. FindHostStatus(500) always finds its row.
  if (row == nullptr) row = FindHostStatus(500);
  // Content-Length is the body's size even when `with_body` is false. A HEAD answer therefore
  // advertises the size without sending the body.
  return "HTTP/1.1 " + std::to_string(row->status) + " " + row->reason +
         "\r\nConnection: close\r\nContent-Type: " + content_type +
         "\r\nCache-Control: no-store\r\nServer: " + kServerName +
         "\r\nContent-Length: " + std::to_string(body.size()) + "\r\n\r\n" +
         (with_body ? body : std::string());
}

std::string RawErrorAnswer(unsigned status) {
  const HostStatus* row = FindHostStatus(status);
  if (row == nullptr) row = FindHostStatus(500);
  return RawAnswer(row->status, "text/html", HostErrorPage(*row), true);
}

std::string HtmlEscape(const std::string& text) {
  std::string out;
  for (char c : text) {
    switch (c) {
      case '&':
        out += "&amp;";
        break;
      case '<':
        out += "&lt;";
        break;
      case '>':
        out += "&gt;";
        break;
      case '"':
        out += "&quot;";
        break;
      case '\'':
        out += "&#39;";
        break;
      default:
        out += c;
    }
  }
  return out;
}

std::string UrlEncode(const std::string& text) {
  static const char kHex[] = "0123456789ABCDEF";
  std::string out;
  // Bytes are read as unsigned char, so UTF-8 bytes above 0x7F are encoded whole: "é" gives
  // "%C3%A9", and a space gives "%20".
  for (unsigned char c : text) {
    if (std::isalnum(c) || c == '-' || c == '_' || c == '.' || c == '~' || c == '/') {
      out += static_cast<char>(c);
    } else {
      out += '%';
      out += kHex[c >> 4];
      out += kHex[c & 15];
    }
  }
  return out;
}

bool IsImageName(const std::string& name) {
  static const char* const kEndings[] = {".jpg", ".jpeg", ".png", ".gif", ".webp"};
  for (const char* ending : kEndings) {
    size_t n = std::strlen(ending);
    // `>` rather than `>=` means a bare ".jpg" is not an image. The comparison ignores case, so
    // "A.JPG" passes.
    if (name.size() > n && strcasecmp(name.c_str() + name.size() - n, ending) == 0) return true;
  }
  return false;
}

std::string IndexPage(const std::string& images_dir, const std::string& mount_path,
                      const std::function<std::string(const std::string& query)>& url_of) {
  std::string page =
      "<!DOCTYPE html>\n<html><head><meta charset=\"utf-8\"><title>parvix</title>\n"
      "<style>body{font-family:sans-serif}img{margin:4px;border:1px solid #ccc}</style>"
      "</head><body>\n<h1>parvix thumbnails</h1>\n";
  if (images_dir.empty() || mount_path.empty()) {
    page += "<p>No images folder: start parvix-host with --images DIR.</p>\n";
  } else {
    std::vector<std::string> names;
    std::error_code ec;
    // The error_code overload means an unreadable folder yields no entries instead of throwing.
    // The page then shows the folder name with no images.
    for (const auto& entry : std::filesystem::directory_iterator(images_dir, ec)) {
      std::string name = entry.path().filename().string();
      if (entry.is_regular_file(ec) && IsImageName(name)) names.push_back(name);
    }
    std::sort(names.begin(), names.end());
    page += "<p>" + HtmlEscape(images_dir) + "</p>\n";
    for (const std::string& name : names) {
      // The path is joined with "/" before encoding, and UrlEncode keeps '/', so the request text
      // holds a readable path. `url_of` decides the final URL, signed or plain.
      std::string src = url_of("120:90;JPG:75;" + UrlEncode(images_dir + "/" + name) + ";");
      // The URL is escaped too, since a query can hold '&' and names can hold quotes.
      page += "<img src=\"" + HtmlEscape(src) + "\" alt=\"" + HtmlEscape(name) + "\" title=\"" +
              HtmlEscape(name) + "\">\n";
    }
  }
  page += "</body></html>\n";
  return page;
}

}  // namespace parvix_host
