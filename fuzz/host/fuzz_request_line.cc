// Fuzzes the accept loop's judgement of a connection's first bytes (JudgeRequestLine) and the
// method and target it then reads from them (RequestLineParts), on any bytes a client may send.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "net/front_door.h"
#include "net/http_util.h"

namespace {

using parvix_host::JudgeRequestLine;
using parvix_host::RequestLineParts;
using parvix_host::RequestLineVerdict;

void Check(bool ok) {
  if (!ok) std::abort();
}

// The first line after any empty lines, without its CR LF; false when its end has not come.
bool WholeFirstLine(std::string_view bytes, std::string_view* line) {
  size_t start = bytes.find_first_not_of("\r\n");
  if (start == std::string_view::npos) return false;
  size_t end = bytes.find('\n', start);
  if (end == std::string_view::npos) return false;
  *line = bytes.substr(start, end - start);
  if (!line->empty() && line->back() == '\r') line->remove_suffix(1);
  return true;
}

bool IsHttpVersion(std::string_view text) {
  auto digit = [](char c) { return c >= '0' && c <= '9'; };
  return text.size() == 8 && text.substr(0, 5) == "HTTP/" && digit(text[5]) && text[6] == '.' &&
         digit(text[7]);
}

bool TargetBytesAllowed(std::string_view target) {
  for (char c : target) {
    auto u = static_cast<unsigned char>(c);
    if (u <= ' ' || u == 127) return false;
  }
  return true;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view bytes(reinterpret_cast<const char*>(data), size);
  const RequestLineVerdict verdict = JudgeRequestLine(bytes, false);
  std::string_view line;
  const bool whole = WholeFirstLine(bytes, &line);

  // Only a line without its end may wait for more; a buffer that is full never waits.
  Check((verdict == RequestLineVerdict::kIncomplete) ==
        (!whole && verdict != RequestLineVerdict::kBad));
  const RequestLineVerdict full = JudgeRequestLine(bytes, true);
  Check(full != RequestLineVerdict::kIncomplete);
  Check(whole ? full == verdict
              : full == (verdict == RequestLineVerdict::kBad ? RequestLineVerdict::kBad
                                                             : RequestLineVerdict::kPlausible));

  // Empty lines before a request line change nothing.
  Check(JudgeRequestLine("\r\n\n" + std::string(bytes), false) == verdict);

  // A line judged whole keeps its verdict whatever follows it.
  if (whole) {
    Check(JudgeRequestLine(std::string(bytes) + "\r\nGET / HTTP/1.1\r\n", false) == verdict);
  }

  // Refusing early is sound: a prefix judged bad only when the whole is bad, so a slow client's
  // first bytes never make a request line refused that would have been plausible. Every cut in
  // the first bytes, where methods end, and some 32 cuts further on.
  for (size_t cut = 0; cut < size; cut += cut < 96 ? 1 : 1 + size / 32) {
    if (JudgeRequestLine(bytes.substr(0, cut), false) == RequestLineVerdict::kBad) {
      Check(verdict == RequestLineVerdict::kBad);
    }
  }

  auto [method, target] = RequestLineParts(bytes);
  if (verdict == RequestLineVerdict::kPlausible) {
    // A plausible whole line is exactly METHOD SP TARGET SP HTTP/d.d, with a token for a method,
    // and RequestLineParts gives its method and target themselves.
    Check(whole);
    Check(parvix_host::IsToken(method));
    Check(!target.empty() && TargetBytesAllowed(target));
    Check(line.size() == method.size() + target.size() + 10);
    Check(line.substr(0, method.size()) == method && line[method.size()] == ' ');
    Check(line.substr(method.size() + 1, target.size()) == target);
    Check(line[method.size() + 1 + target.size()] == ' ');
    Check(IsHttpVersion(line.substr(method.size() + target.size() + 2)));
    // The parts point into the bytes given, as the access log keeps them until the answer.
    Check(method.data() >= bytes.data() && target.data() + target.size() <= bytes.data() + size);
  } else if (whole && IsHttpVersion(line.substr(line.size() < 8 ? 0 : line.size() - 8)) &&
             method.size() + target.size() + 10 == line.size() && parvix_host::IsToken(method) &&
             !target.empty() && TargetBytesAllowed(target)) {
    // Conversely, a whole line of that very shape is never refused.
    Check(false);
  }
  if (!whole) Check(method.empty() && target.empty());
  return 0;
}
