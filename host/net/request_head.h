// What the front door reads of a connection's first bytes, before the HTTP server takes them:
// whether its request line can be HTTP, where its head and its request end, and the line's parts.
#pragma once

#include <cstddef>
#include <string_view>
#include <utility>

namespace parvix_host {

// What the first bytes of a connection say of its request line.
enum class RequestLineVerdict {
  kIncomplete,  // no line end yet: wait for more bytes
  kPlausible,   // METHOD SP TARGET SP HTTP/d.d, or too long to judge here
  kBad,         // cannot be a request line: a method that is not a token, no target, NUL or
                // control bytes, no HTTP version
};

// Judges the request line at the start of `bytes` (leading empty lines skipped, as HTTP
// allows). `full` says the bytes fill the look-ahead buffer, so no line end may ever come.
RequestLineVerdict JudgeRequestLine(std::string_view bytes, bool full);

// How many bytes the front door looks at before a request is handed over: the head, and a body
// that comes with it, must fit, as they fit libmicrohttpd's buffer behind it.
inline constexpr size_t kLookAhead = 32768;

// How many bytes make up the whole request at the start of `bytes` as the front door waits for
// it: its head, and the body a single Content-Length declares (none with Transfer-Encoding or
// Expect, whose body the server reads itself). std::string_view::npos while the head has not
// ended. Only for a request line JudgeRequestLine found plausible.
size_t RequestEnd(std::string_view bytes);

// The method and target of the request line at the start of `bytes` (leading empty lines
// skipped); empty when there is no whole line. Only for a line JudgeRequestLine found plausible.
std::pair<std::string_view, std::string_view> RequestLineParts(std::string_view bytes);

// Where the head at the start of `bytes` ends (after its empty line); npos while it has not.
size_t HeadEnd(std::string_view bytes);

// True when the whole head `head` has a field named `name` (in any case).
bool HasField(std::string_view head, std::string_view name);

}  // namespace parvix_host
