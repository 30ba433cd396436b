// Reading a thumbnail request's box from its query text exactly as the extension will: through
// the frame's own request handling (trimming, command field, parameter split, "+" and %XX
// decoding) and the service's own field cutting, linked into the host from their static
// libraries, without the extension library.
#pragma once

#include <string>
#include <string_view>

namespace parvix_host {

// The width and height fields that the thumbnail command would receive for a GET whose query
// text is `query`. False when the request would not reach the command at all (a 400: no
// parameter, or more than one).
bool ReadRequestedBox(std::string_view query, std::string* width, std::string* height);

}  // namespace parvix_host
