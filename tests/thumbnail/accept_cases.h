// The Accept reader's table of headers and its verdicts on each: read by the reader's own test and
// by the tests that hold the nginx include's map of Accept against the reader.
#pragma once

#include <string>
#include <vector>

#include "accept_format.h"

namespace accept_cases {

inline constexpr AcceptVerdict kNo = AcceptVerdict::kUnlisted;
inline constexpr AcceptVerdict kYes = AcceptVerdict::kAdmitted;
inline constexpr AcceptVerdict kRefused = AcceptVerdict::kRefused;

// One header and what the reader must say of AVIF and WebP in it.
struct AcceptCase {
  const char* what;
  std::string header;
  AcceptVerdict avif;
  AcceptVerdict webp;
};

// Real browsers' and curl's headers for images and pages.
inline const std::vector<AcceptCase>& RealBrowsersHeaders() {
  static const std::vector<AcceptCase> kCases = {
      {"Chrome 120+ image", "image/avif,image/webp,image/apng,image/svg+xml,image/*,*/*;q=0.8",
       kYes, kYes},
      {"Chrome page navigation",
       "text/html,application/xhtml+xml,application/xml;q=0.9,image/avif,image/webp,image/apng,"
       "*/*;q=0.8,application/signed-exchange;v=b3;q=0.7",
       kYes, kYes},
      {"Firefox 128 image", "image/avif,image/webp,image/png,image/svg+xml,image/*;q=0.8,*/*;q=0.5",
       kYes, kYes},
      {"Safari 17 image",
       "image/webp,image/avif,image/jxl,image/heic,image/heic-sequence,video/*;q=0.8,image/png,"
       "image/svg+xml,image/*;q=0.8,*/*;q=0.5",
       kYes, kYes},
      {"Edge 18, no AVIF", "image/webp,image/apng,image/svg+xml,image/*,*/*;q=0.8", kNo, kYes},
      {"Edge of old, neither", "image/png, image/svg+xml, image/*; q=0.8, */*; q=0.5", kNo, kNo},
      {"curl", "*/*", kNo, kNo},
  };
  return kCases;
}

// Wildcards admit neither, and do not refuse a type named beside them.
inline const std::vector<AcceptCase>& WildcardHeaders() {
  static const std::vector<AcceptCase> kCases = {
      {"image wildcard", "image/*", kNo, kNo},
      {"all, weighed", "*/*;q=1", kNo, kNo},
      {"image wildcard refused, type named", "image/*;q=0, image/avif", kYes, kNo},
      {"all refused", "*/*;q=0, image/webp;q=0.5", kNo, kYes},
      {"a wildcard subtype of avif's name", "image/avif*", kNo, kNo},
      {"other types", "image/avifs, image/avif+xml, application/webp, image/web", kNo, kNo},
  };
  return kCases;
}

// Well-formed weights: 0 refuses in each of its spellings; anything above admits.
inline const std::vector<AcceptCase>& WellFormedWeightHeaders() {
  static const std::vector<AcceptCase> kCases = {
      {"q=0", "image/avif;q=0", kRefused, kNo},
      {"q=0.", "image/avif;q=0.", kRefused, kNo},
      {"q=0.0", "image/avif;q=0.0", kRefused, kNo},
      {"q=0.000", "image/avif;q=0.000", kRefused, kNo},
      {"q=0.001", "image/avif;q=0.001", kYes, kNo},
      {"q=0.5", "image/webp;q=0.5", kNo, kYes},
      {"q=1", "image/webp;q=1", kNo, kYes},
      {"q=1.000", "image/webp;q=1.000", kNo, kYes},
      {"name in capitals", "image/avif;Q=0", kRefused, kNo},
  };
  return kCases;
}

// Malformed weights: the range counts for nothing, neither admitting nor refusing.
inline const std::vector<AcceptCase>& MalformedWeightHeaders() {
  static const std::vector<AcceptCase> kCases = {
      {"q=abc", "image/avif;q=abc", kNo, kNo},
      {"q=abc beside a good range", "image/avif, image/avif;q=abc", kYes, kNo},
      {"refusal with a malformed weight is not read", "image/webp, image/webp;q=0.0000", kNo, kYes},
      {"four decimals", "image/avif;q=0.0001", kNo, kNo},
      {"over one", "image/avif;q=1.001", kNo, kNo},
      {"two", "image/avif;q=2", kNo, kNo},
      {"negative", "image/avif;q=-0", kNo, kNo},
      {"no leading digit", "image/avif;q=.5", kNo, kNo},
      {"empty", "image/avif;q=", kNo, kNo},
      {"quoted", "image/avif;q=\"0\"", kNo, kNo},
      {"spaces around =", "image/avif;q = 0", kNo, kNo},
  };
  return kCases;
}

// The first weight counts; parameters before it are the type's and are skipped.
inline const std::vector<AcceptCase>& FirstWeightHeaders() {
  static const std::vector<AcceptCase> kCases = {
      {"second q", "image/avif;q=0.5;q=0", kYes, kNo},
      {"parameter before", "image/avif;codecs=av01;q=0", kRefused, kNo},
      {"parameter after", "image/webp;q=0;ext=1", kNo, kRefused},
      {"empty parameters", "image/avif;;q=0; ;", kRefused, kNo},
  };
  return kCases;
}

// A type refused by one range is refused whatever the others say, in either order.
inline const std::vector<AcceptCase>& RefusedOnceHeaders() {
  static const std::vector<AcceptCase> kCases = {
      {"refusal last", "image/avif, image/avif;q=0", kRefused, kNo},
      {"refusal first", "image/avif;q=0, image/avif;q=1", kRefused, kNo},
      {"in another case", "IMAGE/AVIF;q=0.9, image/Avif;q=0", kRefused, kNo},
      {"the other type untouched", "image/webp;q=0, image/avif", kYes, kRefused},
  };
  return kCases;
}

inline const std::vector<AcceptCase>& WhiteSpaceCaseAndEmptyRangeHeaders() {
  static const std::vector<AcceptCase> kCases = {
      {"capitals", "IMAGE/AVIF", kYes, kNo},
      {"space before ;", "image/avif ;q=0.5", kYes, kNo},
      {"space before ; refusing", "image/avif ; q=0", kRefused, kNo},
      {"tabs", "\timage/avif\t;\tq=0\t,\timage/webp\t", kRefused, kYes},
      {"empty", "", kNo, kNo},
      {"only commas", ",,, ,\t,", kNo, kNo},
      {"empty ranges around", ", ,image/webp,, ,", kNo, kYes},
      {"space inside the type", "image / avif, image/ webp", kNo, kNo},
  };
  return kCases;
}

// Quoted strings hide their commas and semicolons; an unclosed one runs to the header's end.
inline const std::vector<AcceptCase>& QuotedStringHeaders() {
  static const std::vector<AcceptCase> kCases = {
      {"comma and q=0 quoted", "image/webp;x=\"a,b;q=0\", image/avif", kYes, kYes},
      {"escaped quote", "image/webp;x=\"a\\\"b,q=0\";q=0.5, image/avif", kYes, kYes},
      {"unterminated, runs to the end", "image/webp;x=\"abc, image/avif", kNo, kNo},
      {"unterminated after a good range", "image/avif, image/webp;x=\"abc, image/webp;q=0", kYes,
       kNo},
      {"escape at the end", "image/webp;x=\"abc\\", kNo, kNo},
      {"token then quote", "image/webp;x=a\"b\"", kNo, kNo},
      {"quoted type", "\"image/avif\"", kNo, kNo},
  };
  return kCases;
}

// A control byte spoils the range it stands in, and no other.
inline const std::vector<AcceptCase>& ControlByteHeaders() {
  static const std::vector<AcceptCase> kCases = {
      {"in the type", std::string("image/avif\x01"), kNo, kNo},
      {"before a good range", std::string("\x01,image/webp"), kNo, kYes},
      {"in a parameter", std::string("image/avif;x=\x7f;q=0, image/webp"), kNo, kYes},
      {"in a quoted string", std::string("image/avif;x=\"\x1b\";q=0"), kNo, kNo},
      {"a NUL", std::string("image/webp\0,image/avif", 22), kYes, kNo},
      {"line end", "image/avif\r\n, image/webp", kNo, kYes},
  };
  return kCases;
}

// Headers far longer than any server lets through, read whole.
inline const std::vector<AcceptCase>& HugeHeaders() {
  static const std::vector<AcceptCase> kCases = [] {
    std::string many;
    for (int i = 0; i < 100000; ++i) many += "text/plain;q=0.5,";
    std::string quoted = "image/avif;x=\"" + std::string(1 << 20, ',') + "\"";
    return std::vector<AcceptCase>{
        {"a type after 100,000 others", many + "image/webp", kNo, kYes},
        {"a megabyte of spaces", std::string(1 << 20, ' ') + "image/avif", kYes, kNo},
        {"a megabyte of commas in quotes", quoted + ",image/webp;q=0", kYes, kRefused},
        {"a megabyte of commas", std::string(1 << 20, ',') + "image/avif;q=0", kRefused, kNo},
    };
  }();
  return kCases;
}

// Every case above.
inline std::vector<AcceptCase> AllAcceptCases() {
  std::vector<AcceptCase> all;
  for (const std::vector<AcceptCase>* group :
       {&RealBrowsersHeaders(), &WildcardHeaders(), &WellFormedWeightHeaders(),
        &MalformedWeightHeaders(), &FirstWeightHeaders(), &RefusedOnceHeaders(),
        &WhiteSpaceCaseAndEmptyRangeHeaders(), &QuotedStringHeaders(), &ControlByteHeaders(),
        &HugeHeaders()}) {
    all.insert(all.end(), group->begin(), group->end());
  }
  return all;
}

}  // namespace accept_cases
