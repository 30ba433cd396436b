// Judging how a request frames itself: its body's length, its transfer codings, its Host and
// the bytes of its header values. A request that two readers could frame differently is refused.
#pragma once

#include <string_view>
#include <vector>

namespace parvix_host {

enum class FramingVerdict {
  kWellFormed,
  kMalformed,     // 400: conflicting or malformed Content-Length, Content-Length beside
                  // Transfer-Encoding, chunked not last or twice, HTTP/1.1 without one Host, a
                  // control character in a header value
  kUnknownCoding  // 501: a transfer coding other than chunked
};

struct HeaderField {
  std::string_view name;
  std::string_view value;
};

// Judges a request of HTTP version `version` ("HTTP/1.1") with the header fields `headers`, in
// the order received (repeated names repeated). Pure.
FramingVerdict JudgeFraming(std::string_view version, const std::vector<HeaderField>& headers);

}  // namespace parvix_host
