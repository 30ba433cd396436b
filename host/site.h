// The site: what the host knows of the extension it serves beyond the extension interface, in
// one interface the generic host calls (the front door, the phases, the server and the guard name
// nothing of what the extension makes). host/thumbnail_site.h is parvix's.
#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

namespace parvix_host {

struct GuardSettings;

// A box of --allow-boxes, or the one a request asks for, as the decimal texts of its width and
// height.
using Box = std::pair<std::string, std::string>;

class Site {
 public:
  virtual ~Site() = default;

  // The box that a GET with the query text `query` (undecoded, without '?') asks the extension
  // for, read exactly as the extension will read it. False when the request would not reach the
  // extension's command at all (its error page needs no box). Thread-safe.
  virtual bool ReadBox(std::string_view query, Box* box) const = 0;

  // Page `number` (from 1) of the page at / for the images of `images_dir` (absolute, or empty)
  // through the mount at `mount_path` (empty: nothing mounted), offering only what `guard`
  // lets through and signing with its keys; nullopt when the images do not reach that page.
  // Lists the folder: called on a worker, never on the event loop. Thread-safe.
  virtual std::optional<std::string> Page(const std::string& images_dir,
                                          const std::string& mount_path, size_t number,
                                          const GuardSettings& guard) const = 0;

  // Whether the extension's answer to a request with the query text `query` (undecoded, without
  // '?') depends on its Accept header, so that every answer the host makes to it, its own
  // refusals too, must say "Vary: Accept". Thread-safe.
  virtual bool VariesByAccept(std::string_view query) const = 0;

  // The Content-Type of an answer that the extension sent without one, from its first bytes.
  // Thread-safe.
  virtual const char* ContentTypeOf(std::string_view bytes) const = 0;
};

}  // namespace parvix_host
