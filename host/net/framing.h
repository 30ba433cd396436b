// Judging how a request frames itself: its version, its body's length, its transfer codings, its
// Host and the bytes of its head. A request that two readers could frame differently is refused.
#pragma once

#include <string_view>
#include <vector>

namespace parvix_host {

enum class FramingVerdict {
  kWellFormed,
  kMalformed,      // 400: conflicting or malformed Content-Length, Content-Length beside
                   // Transfer-Encoding, chunked not last or twice, HTTP/1.1 without one Host, a
                   // control character in a header value
  kUnknownCoding,  // 501: a transfer coding other than chunked
  kVersionNotSupported,  // 505: an HTTP version other than 1.0 and 1.1
};

// The status the host answers a refused request with: 400, 501 or 505; 0 for kWellFormed.
unsigned FramingStatus(FramingVerdict verdict);

struct HeaderField {
  std::string_view name;
  std::string_view value;
};

// Judges a request of HTTP version `version` ("HTTP/1.1") with the header fields `headers`, in
// the order received (repeated names repeated), as a parser has read them; a name that is not a
// token is malformed. Pure.
FramingVerdict JudgeFraming(std::string_view version, const std::vector<HeaderField>& headers);

// Judges the raw bytes of a whole request head, `head`: the request line (after any empty lines)
// up to and including the empty line that ends the head (CR LF or a bare LF ends a line). Beyond
// JudgeFraming, malformed: a NUL or a bare CR anywhere, a header line without a colon, a name that
// is not a token (whitespace before the colon), a folded line (one that starts with a space or a
// tab). These are what a parser reading C strings, or forgiving the old folding, would read
// differently from the next. Pure.
FramingVerdict JudgeRawHead(std::string_view head);

}  // namespace parvix_host
