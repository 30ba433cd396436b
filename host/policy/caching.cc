// Entity tags from XXH3 hashes of answer bodies, and the caching decision they take part in.
#include "policy/caching.h"

#include <strings.h>
#include <xxhash.h>

#include <algorithm>
#include <cinttypes>
#include <cstdio>
#include <iterator>

namespace parvix_host {

// The buffer holds two quotes, 16 hex digits and the terminator (19 of 24 chars). %016 pads a
// small hash with zeros so every tag has the same length: a hash of 0xab gives "00000000000000ab"
// in quotes.
std::string StrongEtag(std::string_view body) {
  char text[24];
  std::snprintf(text, sizeof text, "\"%016" PRIx64 "\"",
                static_cast<uint64_t>(XXH3_64bits(body.data(), body.size())));
  return text;
}

// The etag is compared with its quotes, as StrongEtag makes it. Trace with field W/"abc", "def"
// and etag "def" in quotes: W/ is skipped, "abc" differs, the comma and space are skipped, and
// "def" matches.
bool IfNoneMatchHits(std::string_view field, std::string_view etag) {
  size_t i = 0;
  auto skip_spaces_and_commas = [&] {
    while (i < field.size() && (field[i] == ' ' || field[i] == '\t' || field[i] == ',')) ++i;
  };
  skip_spaces_and_commas();
  // "*" hits only when it is the whole rest of the field. In "*, "x"" the loop meets '*' where a
  // quote must be and returns false.
  if (field.substr(i) == "*") return true;
  while (i < field.size()) {
    if (field.substr(i, 2) == "W/") i += 2;
    // Anything that is not a quoted tag ends the scan with no hit, even if a later entry would
    // match.
    if (i >= field.size() || field[i] != '"') return false;
    size_t close = field.find('"', i + 1);
    if (close == std::string_view::npos) return false;
    if (field.substr(i, close + 1 - i) == etag) return true;
    i = close + 1;
    skip_spaces_and_commas();
  }
  return false;
}

namespace {

bool HasHeader(const HeaderList& headers, const char* name) {
  return std::any_of(headers.begin(), headers.end(),
                     [&](const auto& h) { return strcasecmp(h.first.c_str(), name) == 0; });
}

}  // namespace

// The order matters: an error is settled before any ETag is made, so it never gains a tag or
// becomes a 304.
CachedAnswer DecideCaching(unsigned status, HeaderList headers, std::string_view body,
                           const CachingRequest& request) {
  if (status >= 400) {
    if (!HasHeader(headers, "Cache-Control")) headers.emplace_back("Cache-Control", "no-store");
    return {status, std::move(headers), false};
  }
  // Other statuses (1xx, 3xx and 2xx other than 200) pass with their headers unchanged.
  if (status != 200) return {status, std::move(headers), false};
  if (!HasHeader(headers, "Cache-Control") && !request.cache_control.empty()) {
    headers.emplace_back("Cache-Control", std::string(request.cache_control));
  }
  // When the extension set its own ETag, the host neither adds one nor turns the answer into a
  // 304.
  if (HasHeader(headers, "ETag")) return {status, std::move(headers), false};
  std::string etag = StrongEtag(body);
  headers.emplace_back("ETag", etag);
  // Only GET or HEAD with a matching If-None-Match becomes a 304. Any other 200 keeps the tag just
  // added.
  if (!request.safe_method || request.if_none_match == nullptr ||
      !IfNoneMatchHits(request.if_none_match, etag)) {
    return {status, std::move(headers), false};
  }
  // What a 304 must repeat of the 200 it stands for (RFC 9110, 15.4.5): a cache that stored the
  // 200 keys it by Vary, and updates its freshness from the rest. Date is the host's own.
  static const char* const kRepeatedOn304[] = {"ETag", "Cache-Control", "Vary", "Expires",
                                               "Content-Location"};
  // Headers are moved out of `headers`, which is not used after this loop.
  HeaderList kept;
  for (auto& h : headers) {
    if (std::any_of(std::begin(kRepeatedOn304), std::end(kRepeatedOn304),
                    [&](const char* name) { return strcasecmp(h.first.c_str(), name) == 0; })) {
      kept.push_back(std::move(h));
    }
  }
  return {304, std::move(kept), true};
}

}  // namespace parvix_host
