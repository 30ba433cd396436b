// Entity tags from XXH3 hashes of answer bodies.
#include "caching.h"

#include <xxhash.h>

#include <cinttypes>
#include <cstdio>

namespace parvix_host {

// 16 hex digits, two quotes and the NUL need 19 bytes, so 24 always fits; zero padding keeps a
// small hash at full width.
std::string StrongEtag(std::string_view body) {
  char text[24];
  std::snprintf(text, sizeof text, "\"%016" PRIx64 "\"",
                static_cast<uint64_t>(XXH3_64bits(body.data(), body.size())));
  return text;
}

bool IfNoneMatchHits(std::string_view field, std::string_view etag) {
  size_t i = 0;
  auto skip_spaces_and_commas = [&] {
    while (i < field.size() && (field[i] == ' ' || field[i] == '\t' || field[i] == ',')) ++i;
  };
  skip_spaces_and_commas();
  // "*" hits only as the whole field after leading separators; "*, x" falls through and fails at
  // its star.
  if (field.substr(i) == "*") return true;
  while (i < field.size()) {
    if (field.substr(i, 2) == "W/") i += 2;
    // A bare token stops the scan with no hit, even if a later tag would match.
    if (i >= field.size() || field[i] != '"') return false;
    size_t close = field.find('"', i + 1);
    if (close == std::string_view::npos) return false;
    // The compared text keeps its quotes, so `etag` must be quoted, as StrongEtag makes it.
    if (field.substr(i, close + 1 - i) == etag) return true;
    i = close + 1;
    skip_spaces_and_commas();
  }
  return false;
}

}  // namespace parvix_host
