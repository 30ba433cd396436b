// The site: what the host knows of the extension it serves beyond the extension interface, in
// one interface the generic host calls (the front door, the phases, the server and the guard name
// nothing of what the extension makes). site/thumbnail_site.h is parvix's.
#pragma once

#include <cstddef>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

namespace parvix_host {

// The URL, signed, of a GET with the query text `query` to the mount: what the guard lets through.
using SignedUrl = std::function<std::string(const std::string& query)>;

class Site {
 public:
  virtual ~Site() = default;

  // Whether the site has rules of its own on which requests it serves, so that Admits may refuse
  // one: the guard then judges every request to a mount, as it does with signed URLs.
  virtual bool Restricts() const = 0;

  // Whether the site serves a GET with the query text `query` (undecoded, without '?'); the guard
  // answers 403 before the queue to one it does not. Thread-safe.
  virtual bool Admits(std::string_view query) const = 0;

  // The name of a refusal by Admits in /metrics and the access log.
  virtual const char* RefusalName() const = 0;

  // Page `number` (from 1) of the page at / for the images of `images_dir` (absolute, or empty)
  // through the mount at `mount_path` (empty: nothing mounted), offering only what the site
  // admits and, when `signed_url` is not empty, offering every request by the URL it gives;
  // nullopt when the images do not reach that page. Lists the folder: called on a worker, never on
  // the event loop. Thread-safe.
  virtual std::optional<std::string> Page(const std::string& images_dir,
                                          const std::string& mount_path, size_t number,
                                          const SignedUrl& signed_url) const = 0;

  // Whether the extension's answer to a request with the query text `query` (undecoded, without
  // '?') depends on its Accept header, so that every answer the host makes to it, its own
  // refusals too, must say "Vary: Accept". Thread-safe.
  virtual bool VariesByAccept(std::string_view query) const = 0;

  // The Content-Type of an answer that the extension sent without one, from its first bytes.
  // Thread-safe.
  virtual const char* ContentTypeOf(std::string_view bytes) const = 0;
};

}  // namespace parvix_host
