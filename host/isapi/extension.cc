// Extension libraries: loading one by path and handing its calls to a request block
// (request_block.cc), and the host's 500 answer in place of an extension's.
#include "isapi/extension.h"

#include <dlfcn.h>

#include "isapi/request_block.h"
#include "net/pages.h"

namespace parvix_host {

// The answer to a call whose writes passed the reply limit, or that ended past its work bound:
// whatever the extension made of it, the client gets the host's 500 page, not the part that
// fitted (with a strong ETag and a long Cache-Control, a cut answer would be kept as good).
ExtensionReply HostFailureReply() {
  ExtensionReply reply;
  reply.status = 500;
  reply.headers = {{"Content-Type", "text/html"}, {"Cache-Control", "no-store"}};
  reply.body = HostErrorPage(*FindHostStatus(500));
  reply.close = true;
  return reply;
}

ExtensionLibrary::~ExtensionLibrary() {
  if (handle_ != nullptr) dlclose(handle_);
}

bool ExtensionLibrary::Load(const std::string& path, std::string* error) {
  path_ = path;
  // A bare name would make dlopen search the library path; a mount names a file.
  std::string file = path.find('/') == std::string::npos ? "./" + path : path;
  handle_ = dlopen(file.c_str(), RTLD_NOW | RTLD_LOCAL);
  if (handle_ == nullptr) {
    const char* why = dlerror();
    *error = "cannot load extension library " + path + ": " + (why ? why : "unknown error");
    return false;
  }
  auto version = reinterpret_cast<PFN_GETEXTENSIONVERSION>(dlsym(handle_, "GetExtensionVersion"));
  proc_ = reinterpret_cast<PFN_HTTPEXTENSIONPROC>(dlsym(handle_, "HttpExtensionProc"));
  if (version == nullptr || proc_ == nullptr) {
    *error = "extension library " + path + " lacks the export " +
             (version == nullptr ? "GetExtensionVersion" : "HttpExtensionProc");
    return false;
  }
  HSE_VERSION_INFO info{};
  BOOL ok = 0;
  try {
    ok = version(&info);
  } catch (...) {
    ok = 0;
  }
  if (!ok) {
    *error = "extension library " + path + " refused to start (GetExtensionVersion false)";
    return false;
  }
  info.lpszExtensionDesc[sizeof info.lpszExtensionDesc - 1] = '\0';
  description_ = info.lpszExtensionDesc;
  return true;
}

ExtensionReply ExtensionLibrary::Call(const ExtensionRequest& request, size_t max_reply_bytes,
                                      const std::function<bool()>& client_gone) const {
  return RunRequestBlock(proc_, request, max_reply_bytes, client_gone);
}

}  // namespace parvix_host
