// The framing judge over the heads of the framing cases.
#include "net/framing.h"

#include <string>
#include <string_view>
#include <vector>

#include <gtest/gtest.h>

#include "framing_cases.h"

namespace parvix_host {
namespace {

// The version and the header fields of the raw request `request`.
std::string_view ReadHead(std::string_view request, std::vector<HeaderField>* fields) {
  // The request line runs to the first CRLF, and the version is whatever follows its last space,
  // so "POST /t?echo HTTP/1.1" yields "HTTP/1.1". The head is taken to be well-formed with a final
  // CRLFCRLF, as every case in the framing table has.
  size_t line_end = request.find("\r\n");
  std::string_view line = request.substr(0, line_end);
  std::string_view version = line.substr(line.rfind(' ') + 1);
  for (size_t at = line_end + 2;;) {
    size_t end = request.find("\r\n", at);
    // The head ends at the empty line. This is the CRLF that is found exactly where the next line
    // would begin.
    if (end == at) break;
    std::string_view field = request.substr(at, end - at);
    size_t colon = field.find(':');
    // The name runs up to the first colon. The value starts after it with leading spaces dropped
    // and trailing ones kept, so "Content-Length: 3, 5" gives the value "3, 5" for the judge to
    // refuse.
    std::string_view value = field.substr(colon + 1);
    while (!value.empty() && value.front() == ' ') value.remove_prefix(1);
    fields->push_back({field.substr(0, colon), value});
    at = end + 2;
  }
  return version;
}

TEST(Framing, PlainRequestsPassAndAmbiguousOnesAreRefused) {
  for (const host_test::FramingCase& c : host_test::kFramingCases) {
    SCOPED_TRACE(c.name);
    std::vector<HeaderField> fields;
    std::string_view version = ReadHead(c.request, &fields);
    // Each table status maps to a verdict: 200 is well-formed, 501 is an unknown coding, and any
    // other status (the table's 400s) is malformed.
    FramingVerdict expected = c.status == 200   ? FramingVerdict::kWellFormed
                              : c.status == 501 ? FramingVerdict::kUnknownCoding
                                                : FramingVerdict::kMalformed;
    EXPECT_EQ(JudgeFraming(version, fields), expected);
  }
}

TEST(Framing, NamesAreCaseInsensitiveAndCodingsSpanFields) {
  std::vector<HeaderField> split = {
      {"host", "x"}, {"TRANSFER-ENCODING", "gzip"}, {"transfer-encoding", "chunked"}};
  // Transfer-Encoding fields whose names differ in case count as one list, gzip then chunked. This
  // is judged like "gzip, chunked" in one field: an unknown coding.
  EXPECT_EQ(JudgeFraming("HTTP/1.1", split), FramingVerdict::kUnknownCoding);
  std::vector<HeaderField> lengths = {
      {"HOST", "x"}, {"content-length", "4"}, {"CONTENT-LENGTH", " 5 "}};
  // The lengths 4 and " 5 " still differ once the spaces are set aside, so this is malformed
  // rather than a repeat of one length.
  EXPECT_EQ(JudgeFraming("HTTP/1.1", lengths), FramingVerdict::kMalformed);
}

// The raw judge reads every table's head, as sent, to the same verdict as the host's answer.
TEST(Framing, RawHeadsAreJudgedAsTheirBytesSayNotAsACStringParserReadsThem) {
  auto check = [](const char* name, std::string_view request, long status) {
    SCOPED_TRACE(name);
    // Only the head up to and including its blank line reaches the raw judge. The +4 keeps that
    // blank line, without which the judge answers malformed, as the last test shows.
    size_t head_end = request.find("\r\n\r\n");
    ASSERT_NE(head_end, std::string_view::npos);
    EXPECT_EQ(FramingStatus(JudgeRawHead(request.substr(0, head_end + 4))),
              status == 200 ? 0u : static_cast<unsigned>(status));
  };
  for (const host_test::FramingCase& c : host_test::kFramingCases)
    check(c.name, c.request, c.status);
  for (const host_test::RawHeadCase& c : host_test::kRawHeadCases) {
    check(c.name, c.request, c.status);
  }
}

TEST(Framing, RawHeadsMayEndLinesWithABareLfAndStartAfterEmptyLines) {
  EXPECT_EQ(JudgeRawHead("\r\nGET / HTTP/1.1\nHost: x\n\n"), FramingVerdict::kWellFormed);
  // A head that stops without its terminating empty line is malformed.
  EXPECT_EQ(JudgeRawHead("GET / HTTP/1.1\r\nHost: x\r\n"), FramingVerdict::kMalformed);
}

}  // namespace
}  // namespace parvix_host
