// The guard in front of a mount: signed URLs, and the site's own rules (Site::Admits), judged
// from the request line alone, before the request takes a queue place or a worker.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

#include "policy/url_keys.h"
#include "site/site.h"

namespace parvix_host {

// What the guard made of a request; every verdict but kPass is a 403.
enum class GuardVerdict {
  kPass,
  kMethod,              // not GET or HEAD: a POST's parameter text is its body, never signed
  kSignatureMissing,    // no signature segment after the mount path
  kSignatureMalformed,  // not a signature of the configured length, or more path after it
  kSignatureNoMatch,    // no key gives that signature
  kNotAdmitted,         // the site does not serve it (Site::Admits)
};
inline constexpr size_t kGuardVerdicts = 6;

// The verdict's name in /metrics and the access log: "signature_missing", ...; kNotAdmitted's is
// the site's (Site::RefusalName).
const char* GuardVerdictName(GuardVerdict verdict, const Site& site);

struct GuardSettings {
  const UrlKeyRing* keys = nullptr;  // null: URLs need no signature
  const Site* site = nullptr;        // null, or one that does not restrict: the site admits all
  bool active() const { return keys != nullptr || (site != nullptr && site->Restricts()); }
};

// The request target that JudgeRequest lets through for a GET with the query text `query` to the
// mount at `mount_path`: "/parvix/SIG?QUERY", signed with the ring's first key.
std::string SignedTarget(const UrlKeyRing& keys, const std::string& mount_path,
                         const std::string& query);

// Judges a request for the mount at `mount_path` with method `method` and the request target
// `raw_target` as the client sent it ("/parvix/SIG?QUERY", undecoded). With signing, the
// target's path must be the mount path, then one segment holding the signature of the mount
// path and the query text, and nothing more. With allowed boxes, the box that the settings' site
// reads from the query text must be in the list, spelled as plain digits.
GuardVerdict JudgeRequest(const GuardSettings& settings, std::string_view mount_path,
                          std::string_view method, std::string_view raw_target);

}  // namespace parvix_host
