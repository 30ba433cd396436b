// What makes an answer cacheable and revalidatable: its strong entity tag, the test of a client's
// If-None-Match against it, and the caching headers of an extension's answer.
#pragma once

#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace parvix_host {

using HeaderList = std::vector<std::pair<std::string, std::string>>;

// The strong entity tag of `body`: its 64-bit XXH3 hash as 16 hex digits, in quotes. Equal
// bodies give equal tags, so an answer made again keeps its tag.
std::string StrongEtag(std::string_view body);

// True when the If-None-Match field value `field` names `etag` or is "*": the client holds the
// current answer. Tags compare weakly (W/ ignored), as If-None-Match asks; a field that does not
// parse names nothing.
bool IfNoneMatchHits(std::string_view field, std::string_view etag);

// An extension's answer as the client receives it.
struct CachedAnswer {
  unsigned status;     // the extension's, or 304
  HeaderList headers;  // the extension's, with the caching headers added
  bool not_modified;   // 304: no body is sent
};

// What the request says for the caching decision.
struct CachingRequest {
  bool safe_method;                // GET or HEAD
  const char* if_none_match;       // the field's value; nullptr when the client sent none
  std::string_view cache_control;  // the host's Cache-Control for a 200; empty: none
};

// The caching headers of an extension's answer of `status` with `headers` and `body`. A 200
// gains the host's Cache-Control and a strong ETag unless the extension set its own; when a GET
// or HEAD names that ETag in If-None-Match it becomes a 304 that keeps only ETag,
// Cache-Control, Vary, Expires and Content-Location. An error (400 and up) gains "Cache-Control:
// no-store" unless it set one. Anything else is left as it is.
CachedAnswer DecideCaching(unsigned status, HeaderList headers, std::string_view body,
                           const CachingRequest& request);

}  // namespace parvix_host
