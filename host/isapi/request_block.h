// One call of an extension on a request block, served on the calling thread.
#pragma once

#include <cstddef>
#include <functional>

#include "isapi.h"
#include "isapi/extension.h"

namespace parvix_host {

// Fills a request block from `request`, calls `proc` on it, serves its callbacks, and returns
// the reply, as ExtensionLibrary::Call says. No exception leaves it, nor enters the host from
// the extension.
ExtensionReply RunRequestBlock(PFN_HTTPEXTENSIONPROC proc, const ExtensionRequest& request,
                               size_t max_reply_bytes, const std::function<bool()>& client_gone);

}  // namespace parvix_host
