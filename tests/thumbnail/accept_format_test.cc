// The Accept reader's table of headers (accept_cases.h), test by test.
#include "accept_format.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "accept_cases.h"

namespace {

using accept_cases::AcceptCase;

// Verdicts are compared as names, so a failure prints a word rather than an enum value. A value
// outside the three gives "?".
const char* Name(AcceptVerdict nVerdict) {
  switch (nVerdict) {
    case AcceptVerdict::kUnlisted:
      return "unlisted";
    case AcceptVerdict::kAdmitted:
      return "admitted";
    case AcceptVerdict::kRefused:
      return "refused";
  }
  return "?";
}

// Each header is read once and both verdicts are checked. The EXPECT checks go on after a failure,
// so every row is tried, and each message names the row and its header to find it among the
// others.
void ExpectCases(const std::vector<AcceptCase>& cases) {
  for (const AcceptCase& c : cases) {
    ACCEPTED_IMAGES got = ReadAcceptHeader(c.header);
    EXPECT_EQ(Name(got.Of("AVIF")), std::string(Name(c.avif))) << c.what << ": " << c.header;
    EXPECT_EQ(Name(got.Of("WEBP")), std::string(Name(c.webp))) << c.what << ": " << c.header;
  }
}

TEST(AcceptFormatTest, ReadsRealBrowsersHeaders) {
  ExpectCases(accept_cases::RealBrowsersHeaders());
}

TEST(AcceptFormatTest, WildcardsAdmitNeitherAndAMoreSpecificTypeIsNotRefusedByThem) {
  ExpectCases(accept_cases::WildcardHeaders());
}

// Well-formed, malformed and first-weight cases run under one test, so a failure names this test
// and the row's label tells which group.
TEST(AcceptFormatTest, ReadsWeightsAsTheirGrammarSays) {
  ExpectCases(accept_cases::WellFormedWeightHeaders());
  ExpectCases(accept_cases::MalformedWeightHeaders());
  ExpectCases(accept_cases::FirstWeightHeaders());
}

TEST(AcceptFormatTest, ATypeRefusedOnceIsRefusedInEitherOrder) {
  ExpectCases(accept_cases::RefusedOnceHeaders());
}

TEST(AcceptFormatTest, ToleratesWhiteSpaceCaseAndEmptyRanges) {
  ExpectCases(accept_cases::WhiteSpaceCaseAndEmptyRangeHeaders());
}

TEST(AcceptFormatTest, QuotedStringsHideTheirSeparatorsAndAnUnclosedOneSpoilsTheRest) {
  ExpectCases(accept_cases::QuotedStringHeaders());
}

TEST(AcceptFormatTest, ControlBytesSpoilOnlyTheirOwnRange) {
  ExpectCases(accept_cases::ControlByteHeaders());
}

// The rows include headers over a megabyte long, and a failing row prints its whole header in the
// message.
TEST(AcceptFormatTest, AHugeHeaderIsReadWhole) { ExpectCases(accept_cases::HugeHeaders()); }

}  // namespace
