// What makes an answer cacheable and revalidatable: its strong entity tag and the test of a
// client's If-None-Match against it.
#pragma once

#include <string>
#include <string_view>

namespace parvix_host {

// The strong entity tag of `body`: its 64-bit XXH3 hash as 16 hex digits, in quotes. Equal
// bodies give equal tags, so a thumbnail made again keeps its tag.
std::string StrongEtag(std::string_view body);

// True when the If-None-Match field value `field` names `etag` or is "*": the client holds the
// current answer. Tags compare weakly (W/ ignored), as If-None-Match asks; a field that does not
// parse names nothing.
bool IfNoneMatchHits(std::string_view field, std::string_view etag);

}  // namespace parvix_host
