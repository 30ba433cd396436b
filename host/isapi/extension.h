// Extension libraries: loading one by path, and carrying out one call of it on a request block.
#pragma once

#include <functional>
#include <string>
#include <utility>
#include <vector>

#include "isapi.h"

namespace parvix_host {

// Header fields as (name, value) pairs, in order.
using HeaderFields = std::vector<std::pair<std::string, std::string>>;

// The request as the HTTP side received it, in the form the request block takes.
struct ExtensionRequest {
  std::string method;           // as the extension sees it: HEAD arrives here as GET
  std::string query;            // the URL query text, undecoded, without '?'
  std::string path_info;        // the URL path after the mount point
  std::string content_type;     // empty when the client sent none
  std::string client;           // the client's address, for REMOTE_ADDR
  uint64_t declared_bytes = 0;  // the body's declared (or, for chunked bodies, received) size
  std::string body;             // the body bytes the host holds (all of them, or none when the
                                // declared size is over kMaxBodyBytes)
  int socket_fd = -1;           // the client's socket, polled to see whether it is still there
  // The request's header fields in arrival order, names as the client spelled them: all of the
  // head the HTTP server accepted (its connection memory, 32 KiB by default, bounds it), read
  // through GetServerVariable as HTTP_<NAME> and ALL_HTTP.
  HeaderFields headers;
};

// What the extension made of the request, ready for the HTTP side.
struct ExtensionReply {
  unsigned status = 200;
  std::vector<std::pair<std::string, std::string>> headers;  // the extension's own, filtered
  // The extension sent body bytes without a Content-Type: the site finds it (Site::ContentTypeOf)
  // and adds it after the extension's own headers.
  bool untyped = false;
  std::string body;
  bool close = false;  // the extension returned HSE_STATUS_ERROR (or asked to close)
  // What the extension appended to its log entry (HSE_REQ_APPEND_LOG_PARAMETER), kLogParameter
  // bytes at most: a failure's reason, for the access log and the metrics.
  std::string log_parameter;
};

// The most bytes of log parameter the host keeps of one call.
inline constexpr size_t kLogParameterBytes = 64;

// The most body bytes the host holds for one request; a larger declared body reaches the
// extension with none of its bytes (it refuses it), a larger chunked body is refused with 413.
inline constexpr uint64_t kMaxBodyBytes = 1 << 20;
// The part of a held body put in lpbData; the rest is read through ReadClient.
inline constexpr uint32_t kPreloadBytes = 48 * 1024;
// The most bytes of response the host holds for one request by default (--max-reply-bytes);
// writes past the limit fail.
inline constexpr size_t kMaxReplyBytes = 64 << 20;

// One loaded extension library. Load() opens it, finds both exports and calls
// GetExtensionVersion once; the library stays loaded for the life of the object.
// The host's 500 answer in place of an extension's: its error page, closing, never stored.
ExtensionReply HostFailureReply();

class ExtensionLibrary {
 public:
  ExtensionLibrary() = default;
  ~ExtensionLibrary();
  ExtensionLibrary(const ExtensionLibrary&) = delete;
  ExtensionLibrary& operator=(const ExtensionLibrary&) = delete;

  // Returns false with *error set to a sentence saying what went wrong.
  bool Load(const std::string& path, std::string* error);

  const std::string& description() const { return description_; }
  const std::string& path() const { return path_; }

  // Runs HttpExtensionProc for `request` on the calling thread and returns the reply, holding at
  // most `max_reply_bytes` of it: a write past that fails, and the reply is then the host's 500
  // page (closing, no-store), never the part that fitted. Thread-safe: the extension is called
  // concurrently from every worker. `client_gone`, when given, says whether the client has gone
  // (asked at each write and header request); by default the request's socket is polled.
  ExtensionReply Call(const ExtensionRequest& request, size_t max_reply_bytes = kMaxReplyBytes,
                      const std::function<bool()>& client_gone = nullptr) const;

 private:
  void* handle_ = nullptr;
  PFN_HTTPEXTENSIONPROC proc_ = nullptr;
  std::string description_;
  std::string path_;
};

}  // namespace parvix_host
