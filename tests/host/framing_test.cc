// The framing judge over the heads of the framing cases.
#include "framing.h"

#include <string>
#include <string_view>
#include <vector>

#include <gtest/gtest.h>

#include "framing_cases.h"

namespace parvix_host {
namespace {

// The version and the header fields of the raw request `request`.
std::string_view ReadHead(std::string_view request, std::vector<HeaderField>* fields) {
  size_t line_end = request.find("\r\n");
  std::string_view line = request.substr(0, line_end);
  std::string_view version = line.substr(line.rfind(' ') + 1);
  for (size_t at = line_end + 2;;) {
    size_t end = request.find("\r\n", at);
    if (end == at) break;
    std::string_view field = request.substr(at, end - at);
    size_t colon = field.find(':');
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
    FramingVerdict expected = c.status == 200   ? FramingVerdict::kWellFormed
                              : c.status == 501 ? FramingVerdict::kUnknownCoding
                                                : FramingVerdict::kMalformed;
    EXPECT_EQ(JudgeFraming(version, fields), expected);
  }
}

TEST(Framing, NamesAreCaseInsensitiveAndCodingsSpanFields) {
  std::vector<HeaderField> split = {
      {"host", "x"}, {"TRANSFER-ENCODING", "gzip"}, {"transfer-encoding", "chunked"}};
  EXPECT_EQ(JudgeFraming("HTTP/1.1", split), FramingVerdict::kUnknownCoding);
  std::vector<HeaderField> lengths = {
      {"HOST", "x"}, {"content-length", "4"}, {"CONTENT-LENGTH", " 5 "}};
  EXPECT_EQ(JudgeFraming("HTTP/1.1", lengths), FramingVerdict::kMalformed);
}

}  // namespace
}  // namespace parvix_host
