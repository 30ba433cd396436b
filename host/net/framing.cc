// The framing judge.
#include "net/framing.h"

#include <strings.h>

#include <string>

#include "net/http_util.h"

namespace parvix_host {
namespace {

// Compares case-insensitively, checking the length first so that strncasecmp reads exactly the
// view's bytes and never past its end; "Hosts" fails against "Host" on length alone.
bool NameIs(std::string_view name, const char* wanted) {
  return name.size() == std::char_traits<char>::length(wanted) &&
         strncasecmp(name.data(), wanted, name.size()) == 0;
}

// Strips only spaces and tabs from both ends; a value of blanks alone becomes empty.
std::string_view Trim(std::string_view text) {
  while (!text.empty() && (text.front() == ' ' || text.front() == '\t')) text.remove_prefix(1);
  while (!text.empty() && (text.back() == ' ' || text.back() == '\t')) text.remove_suffix(1);
  return text;
}

// An empty text is not a number, so an empty Content-Length is malformed; signs and other
// characters are refused.
bool AllDigits(std::string_view text) {
  if (text.empty()) return false;
  for (char c : text) {
    if (c < '0' || c > '9') return false;
  }
  return true;
}

}  // namespace

// Zero means the head may proceed with no error answer; a value outside the enum falls through to
// 400.
unsigned FramingStatus(FramingVerdict verdict) {
  switch (verdict) {
    case FramingVerdict::kWellFormed:
      return 0;
    case FramingVerdict::kMalformed:
      return 400;
    case FramingVerdict::kUnknownCoding:
      return 501;
    case FramingVerdict::kVersionNotSupported:
      return 505;
  }
  return 400;
}

// Refuses an unknown version first, then checks each field while gathering what the verdict needs,
// and judges the combination only after all fields are seen.
FramingVerdict JudgeFraming(std::string_view version, const std::vector<HeaderField>& headers) {
  if (version != "HTTP/1.1" && version != "HTTP/1.0") return FramingVerdict::kVersionNotSupported;
  std::string_view length;  // the one Content-Length value, once seen
  bool has_length = false;
  bool has_coding = false;
  bool chunked_last = false;
  bool chunked_seen = false;
  bool unknown_coding = false;
  bool malformed = false;
  unsigned hosts = 0;
  for (const HeaderField& field : headers) {
    if (!IsToken(field.name)) return FramingVerdict::kMalformed;
    for (char c : field.value) {
      auto byte = static_cast<unsigned char>(c);
      if ((byte < ' ' && byte != '\t') || byte == 127) return FramingVerdict::kMalformed;
    }
    if (NameIs(field.name, "Host")) {
      ++hosts;
    } else if (NameIs(field.name, "Content-Length")) {
      std::string_view value = Trim(field.value);
      // Repeated Content-Length fields must match as text, so "5" and "05" together are malformed.
      if (!AllDigits(value) || (has_length && value != length)) return FramingVerdict::kMalformed;
      length = value;
      has_length = true;
    } else if (NameIs(field.name, "Transfer-Encoding")) {
      // A list of codings, possibly over several fields; chunked must come last, once.
      std::string_view rest = field.value;
      while (true) {
        size_t comma = rest.find(',');
        std::string_view coding = Trim(rest.substr(0, comma));
        has_coding = true;
        // An empty list element, or any coding after chunked ("chunked, gzip"), makes the head
        // malformed.
        if (coding.empty() || chunked_last) malformed = true;
        if (NameIs(coding, "chunked")) {
          if (chunked_seen) malformed = true;
          chunked_seen = chunked_last = true;
        } else if (!coding.empty()) {
          unknown_coding = true;
        }
        if (comma == std::string_view::npos) break;
        rest.remove_prefix(comma + 1);
      }
    }
  }
  // Transfer codings are refused beside a Content-Length, and in HTTP/1.0.
  if (has_coding && (has_length || version != "HTTP/1.1")) return FramingVerdict::kMalformed;
  if (malformed || (has_coding && !chunked_last && !unknown_coding)) {
    return FramingVerdict::kMalformed;
  }
  // Reached only when the framing is otherwise sound: "gzip, chunked" gives 501, not 400.
  if (unknown_coding) return FramingVerdict::kUnknownCoding;
  // HTTP/1.1 needs exactly one Host field; HTTP/1.0 allows none or one.
  if (version == "HTTP/1.1" ? hosts != 1 : hosts > 1) return FramingVerdict::kMalformed;
  return FramingVerdict::kWellFormed;
}

FramingVerdict JudgeRawHead(std::string_view head) {
  // A NUL ends a C string early and a bare CR ends a line for some readers and not others.
  for (size_t i = 0; i < head.size(); ++i) {
    if (head[i] == '\0') return FramingVerdict::kMalformed;
    if (head[i] == '\r' && (i + 1 == head.size() || head[i + 1] != '\n')) {
      return FramingVerdict::kMalformed;
    }
  }
  // Empty lines before the request line are skipped.
  size_t at = head.find_first_not_of("\r\n");
  if (at == std::string_view::npos) return FramingVerdict::kMalformed;
  // Yields the next line without its CR and moves past it; false when no LF is left, so a head
  // without its closing empty line is malformed.
  auto next_line = [&head, &at](std::string_view* line) {
    size_t end = head.find('\n', at);
    if (end == std::string_view::npos) return false;
    *line = head.substr(at, end - at);
    if (!line->empty() && line->back() == '\r') line->remove_suffix(1);
    at = end + 1;
    return true;
  };
  std::string_view request_line;
  if (!next_line(&request_line)) return FramingVerdict::kMalformed;
  // With no space, rfind gives npos and npos + 1 wraps to 0, so the whole line is taken as the
  // version and fails its check.
  std::string_view version = request_line.substr(request_line.rfind(' ') + 1);
  std::vector<HeaderField> fields;
  std::string_view line;
  while (true) {
    if (!next_line(&line)) return FramingVerdict::kMalformed;  // the head has no end
    if (line.empty()) break;
    // A line starting with a space or tab continues the previous field (obsolete folding), which
    // is refused.
    if (line.front() == ' ' || line.front() == '\t') return FramingVerdict::kMalformed;
    size_t colon = line.find(':');
    if (colon == std::string_view::npos) return FramingVerdict::kMalformed;
    fields.push_back({line.substr(0, colon), Trim(line.substr(colon + 1))});
  }
  return JudgeFraming(version, fields);
}

}  // namespace parvix_host
