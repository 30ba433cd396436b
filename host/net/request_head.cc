// Reading a connection's first bytes as the front door does, before any of them is taken off the
// socket: the request line's judgement, where the head and the request end, and the line's parts.
#include "net/request_head.h"

#include <strings.h>

#include <cstring>
#include <string_view>

#include "net/http_util.h"

namespace parvix_host {
namespace {

// Finds the first line of `bytes` after any empty lines (HTTP allows them before a request):
// *start is where it begins, *line the line without its CR LF. False when its end has not come.
bool FirstLine(std::string_view bytes, size_t* start, std::string_view* line) {
  while (*start < bytes.size() && (bytes[*start] == '\r' || bytes[*start] == '\n')) ++*start;
  size_t end = bytes.find('\n', *start);
  if (end == std::string_view::npos) return false;
  *line = bytes.substr(*start, end - *start);
  if (!line->empty() && line->back() == '\r') line->remove_suffix(1);
  return true;
}

}  // namespace

// Where the head at the start of `bytes` ends (after its empty line); npos while it has not.
size_t HeadEnd(std::string_view bytes) {
  size_t start = 0;
  std::string_view line;
  if (!FirstLine(bytes, &start, &line)) return std::string_view::npos;
  for (size_t at = bytes.find('\n', start) + 1;;) {
    size_t end = bytes.find('\n', at);
    if (end == std::string_view::npos) return end;
    if (end == at || (end == at + 1 && bytes[at] == '\r')) return end + 1;
    at = end + 1;
  }
}

// True when the whole head `head` has a field named `name`.
bool HasField(std::string_view head, std::string_view name) {
  for (size_t at = head.find('\n'); at != std::string_view::npos; at = head.find('\n', at + 1)) {
    std::string_view rest = head.substr(at + 1);
    if (rest.size() > name.size() && rest[name.size()] == ':' &&
        strncasecmp(rest.data(), name.data(), name.size()) == 0) {
      return true;
    }
  }
  return false;
}

RequestLineVerdict JudgeRequestLine(std::string_view bytes, bool full) {
  size_t start = 0;
  std::string_view line;
  if (!FirstLine(bytes, &start, &line)) {
    // Bytes that already rule out a method need not wait for the line's end.
    for (size_t i = start; i < bytes.size() && bytes[i] != ' '; ++i) {
      if (!IsTokenChar(static_cast<unsigned char>(bytes[i]))) return RequestLineVerdict::kBad;
    }
    return full ? RequestLineVerdict::kPlausible : RequestLineVerdict::kIncomplete;
  }
  size_t method_end = line.find(' ');
  if (method_end == 0 || method_end == std::string_view::npos) return RequestLineVerdict::kBad;
  for (size_t i = 0; i < method_end; ++i) {
    if (!IsTokenChar(static_cast<unsigned char>(line[i]))) return RequestLineVerdict::kBad;
  }
  size_t target_end = line.find(' ', method_end + 1);
  if (target_end == std::string_view::npos || target_end == method_end + 1) {
    return RequestLineVerdict::kBad;
  }
  for (size_t i = method_end + 1; i < target_end; ++i) {
    auto c = static_cast<unsigned char>(line[i]);
    if (c <= ' ' || c == 127) return RequestLineVerdict::kBad;
  }
  std::string_view version = line.substr(target_end + 1);
  bool http = version.size() == 8 && version.substr(0, 5) == "HTTP/" && version[5] >= '0' &&
              version[5] <= '9' && version[6] == '.' && version[7] >= '0' && version[7] <= '9';
  return http ? RequestLineVerdict::kPlausible : RequestLineVerdict::kBad;
}

size_t RequestEnd(std::string_view bytes) {
  size_t start = 0;
  std::string_view line;
  if (!FirstLine(bytes, &start, &line)) return std::string_view::npos;
  // Header lines up to the empty one; a bare LF ends a line too, as the server reads it.
  size_t at = bytes.find('\n', start) + 1;
  std::string_view length;
  bool own_body_reader = false;
  unsigned lengths = 0;
  while (true) {
    size_t end = bytes.find('\n', at);
    if (end == std::string_view::npos) return std::string_view::npos;
    std::string_view field = bytes.substr(at, end - at);
    if (!field.empty() && field.back() == '\r') field.remove_suffix(1);
    at = end + 1;
    if (field.empty()) break;
    size_t colon = field.find(':');
    std::string_view name = field.substr(0, colon);
    auto is = [name](const char* wanted) {
      return name.size() == std::strlen(wanted) &&
             strncasecmp(name.data(), wanted, name.size()) == 0;
    };
    if (is("Content-Length")) {
      length = colon == std::string_view::npos ? "" : field.substr(colon + 1);
      ++lengths;
    } else if (is("Transfer-Encoding") || is("Expect")) {
      own_body_reader = true;
    }
  }
  while (!length.empty() && (length.front() == ' ' || length.front() == '\t')) {
    length.remove_prefix(1);
  }
  while (!length.empty() && (length.back() == ' ' || length.back() == '\t')) {
    length.remove_suffix(1);
  }
  if (own_body_reader || lengths != 1 || length.empty() || length.size() > 6 ||
      length.find_first_not_of("0123456789") != std::string_view::npos) {
    return at;  // no body to wait for here; the server judges what the head says
  }
  return at + std::stoul(std::string(length));
}

std::pair<std::string_view, std::string_view> RequestLineParts(std::string_view bytes) {
  size_t start = 0;
  std::string_view line;
  if (!FirstLine(bytes, &start, &line)) return {};
  size_t method_end = line.find(' ');
  if (method_end == std::string_view::npos) return {};
  size_t target_end = line.find(' ', method_end + 1);
  if (target_end == std::string_view::npos) return {};
  return {line.substr(0, method_end), line.substr(method_end + 1, target_end - method_end - 1)};
}

}  // namespace parvix_host
