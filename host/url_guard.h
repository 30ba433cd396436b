// The guard in front of a mount: signed URLs and allowed boxes, judged from the request line
// alone, before the request takes a queue place or a worker.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "site.h"
#include "url_keys.h"

namespace parvix_host {

// What the guard made of a request; every verdict but kPass is a 403.
enum class GuardVerdict {
  kPass,
  kMethod,              // not GET or HEAD: a POST's parameter text is its body, never signed
  kSignatureMissing,    // no signature segment after the mount path
  kSignatureMalformed,  // not a signature of the configured length, or more path after it
  kSignatureNoMatch,    // no key gives that signature
  kBoxNotAllowed,       // a box outside --allow-boxes, or box fields that are not plain digits
};
inline constexpr size_t kGuardVerdicts = 6;

// The verdict's name in /metrics and the access log: "signature_missing", ...
const char* GuardVerdictName(GuardVerdict verdict);

// Parses "120x90,400x300": plain decimal numbers from 1 to 65535 without leading zeros.
// False for anything else.
bool ParseAllowedBoxes(std::string_view text, std::vector<Box>* boxes);

struct GuardSettings {
  const UrlKeyRing* keys = nullptr;  // null: URLs need no signature
  std::vector<Box> boxes;            // empty: every box
  const Site* site = nullptr;        // reads a request's box; needed with boxes
  bool active() const { return keys != nullptr || !boxes.empty(); }
};

// Judges a request for the mount at `mount_path` with method `method` and the request target
// `raw_target` as the client sent it ("/parvix/SIG?QUERY", undecoded). With signing, the
// target's path must be the mount path, then one segment holding the signature of the mount
// path and the query text, and nothing more. With allowed boxes, the box that the settings' site
// reads from the query text must be in the list, spelled as plain digits.
GuardVerdict JudgeRequest(const GuardSettings& settings, std::string_view mount_path,
                          std::string_view method, std::string_view raw_target);

}  // namespace parvix_host
