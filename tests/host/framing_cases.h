// Requests whose framing is and is not plain, with the status the host answers each: the framing
// judge's unit test reads their heads, the host's tests send them over HTTP to the test
// extension's echo mount /t.
#pragma once

#include <string_view>

namespace host_test {

struct FramingCase {
  const char* name;
  const char* request;  // the whole request as sent
  long status;          // 200 (well-formed, echoed), 400 or 501
};

inline constexpr FramingCase kFramingCases[] = {
    {"two different Content-Lengths",
     "POST /t?echo HTTP/1.1\r\nHost: x\r\nContent-Length: 3\r\nContent-Length: 5\r\n\r\nabcde",
     400},
    {"Content-Length as a list",
     "POST /t?echo HTTP/1.1\r\nHost: x\r\nContent-Length: 3, 5\r\n\r\nabcde", 400},
    {"Content-Length with a sign",
     "POST /t?echo HTTP/1.1\r\nHost: x\r\nContent-Length: +3\r\n\r\nabc", 400},
    {"Content-Length beside Transfer-Encoding",
     "POST /t?echo HTTP/1.1\r\nHost: x\r\nContent-Length: 3\r\nTransfer-Encoding: chunked\r\n\r\n"
     "3\r\nabc\r\n0\r\n\r\n",
     400},
    {"identity coding",
     "POST /t?echo HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: identity\r\n\r\nabc", 501},
    {"gzip before chunked",
     "POST /t?echo HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: gzip, "
     "chunked\r\n\r\n3\r\nabc\r\n0\r\n\r\n",
     501},
    {"chunked twice",
     "POST /t?echo HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: chunked\r\nTransfer-Encoding: "
     "chunked\r\n\r\n3\r\nabc\r\n0\r\n\r\n",
     400},
    {"chunked not last",
     "POST /t?echo HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: chunked, "
     "gzip\r\n\r\n3\r\nabc\r\n0\r\n\r\n",
     400},
    {"empty coding",
     "POST /t?echo HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: ,chunked\r\n\r\n0\r\n\r\n", 400},
    {"chunked in HTTP/1.0",
     "POST /t?echo HTTP/1.0\r\nTransfer-Encoding: chunked\r\n\r\n3\r\nabc\r\n0\r\n\r\n", 400},
    {"HTTP/1.1 without Host", "GET /t?echo HTTP/1.1\r\n\r\n", 400},
    {"two Hosts", "GET /t?echo HTTP/1.1\r\nHost: x\r\nHost: y\r\n\r\n", 400},
    {"a control byte in a value", "GET /t?echo HTTP/1.1\r\nHost: x\r\nX-A: a\x01z\r\n\r\n", 400},
    {"DEL in a value", "GET /t?echo HTTP/1.1\r\nHost: x\r\nX-A: a\x7fz\r\n\r\n", 400},
    // Well-formed: answered as always.
    {"one Content-Length", "POST /t?echo HTTP/1.1\r\nHost: x\r\nContent-Length: 3\r\n\r\nabc", 200},
    {"the same Content-Length twice",
     "POST /t?echo HTTP/1.1\r\nHost: x\r\nContent-Length: 3\r\nContent-Length: 3\r\n\r\nabc", 200},
    {"chunked",
     "POST /t?echo HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: Chunked\r\n\r\n3\r\nabc\r\n0\r\n\r\n",
     200},
    {"HTTP/1.0 without Host", "GET /t?echo HTTP/1.0\r\n\r\n", 200},
    {"a tab in a value", "GET /t?echo HTTP/1.1\r\nHost: x\r\nX-A: a\tz\r\n\r\n", 200},
};

using namespace std::string_view_literals;

// Heads whose raw bytes a parser that reads C strings, forgives folded lines or trims names
// would frame differently from the next; most hide a second request in what they declare as
// body. Each is refused with `status` (400 or 505) before anything reads it.
struct RawHeadCase {
  const char* name;
  std::string_view request;  // the whole request as sent; may hold NULs
  long status;
};

inline constexpr RawHeadCase kRawHeadCases[] = {
    {"a NUL inside Content-Length",
     "POST /t?echo HTTP/1.1\r\nHost: x\r\nContent-Length: 3\0 99\r\n\r\n"
     "abcGET /t?echo HTTP/1.1\r\nHost: x\r\n\r\n"sv,
     400},
    {"a NUL in a header name", "GET /t?echo HTTP/1.1\r\nHost: x\r\nX\0Y: z\r\n\r\n"sv, 400},
    {"a second Content-Length with a space before its colon",
     "POST /t?echo HTTP/1.1\r\nHost: x\r\nContent-Length: 3\r\nContent-Length : 40\r\n\r\n"
     "abcGET /t?echo HTTP/1.1\r\nHost: x\r\n\r\n"sv,
     400},
    {"Transfer-Encoding with a space before its colon beside Content-Length",
     "POST /t?echo HTTP/1.1\r\nHost: x\r\nContent-Length: 38\r\nTransfer-Encoding : chunked"
     "\r\n\r\n0\r\n\r\nGET /t?echo HTTP/1.1\r\nHost: x\r\n\r\n"sv,
     400},
    {"a folded line beside Content-Length",
     "POST /t?echo HTTP/1.1\r\nHost: x\r\nContent-Length: 3\r\nX-A: a\r\n Transfer-Encoding: "
     "chunked\r\n\r\nabc"sv,
     400},
    {"a folded Content-Length",
     "POST /t?echo HTTP/1.1\r\nHost: x\r\nContent-Length:\r\n\t3\r\n\r\nabc"sv, 400},
    {"a space in a header name", "GET /t?echo HTTP/1.1\r\nHost: x\r\nX A: b\r\n\r\n"sv, 400},
    {"a header line without a colon", "GET /t?echo HTTP/1.1\r\nHost: x\r\nX-A\r\n\r\n"sv, 400},
    {"a bare CR inside a header line",
     "GET /t?echo HTTP/1.1\r\nHost: x\r\nX-A: a\rContent-Length: 5\r\n\r\n"sv, 400},
    {"HTTP/1.2 without Host", "GET /t?echo HTTP/1.2\r\n\r\n"sv, 505},
    {"HTTP/1.9 with Host", "GET /t?echo HTTP/1.9\r\nHost: x\r\n\r\n"sv, 505},
    {"HTTP/2.0", "GET /t?echo HTTP/2.0\r\nHost: x\r\n\r\n"sv, 505},
    {"HTTP/0.9", "GET /t?echo HTTP/0.9\r\n\r\n"sv, 505},
};

}  // namespace host_test
