// Signed URLs and the site's own rules, judged before the queue.
#include "policy/url_guard.h"

#include <algorithm>

namespace parvix_host {
namespace {

bool IsBase64UrlChar(char c) {
  return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' ||
         c == '_';
}

// Trace with mount "/parvix": "/parvix" and "/parvix/" are kSignatureMissing. "/parvixx/..."
// leaves "x/...", which does not start with '/', so it is malformed. "/parvix/SIG/more" leaves a
// segment whose length or '/' fails the test below.
GuardVerdict JudgeSignature(const UrlKeyRing& keys, std::string_view mount_path,
                            std::string_view path, std::string_view query) {
  // The raw path must spell the mount path itself: a signature is made over that spelling.
  if (path.substr(0, mount_path.size()) != mount_path) return GuardVerdict::kSignatureMalformed;
  std::string_view rest = path.substr(mount_path.size());
  if (rest.empty() || rest == "/") return GuardVerdict::kSignatureMissing;
  if (rest.front() != '/') return GuardVerdict::kSignatureMalformed;
  std::string_view signature = rest.substr(1);
  // Anything after the signature segment would let one signature fit many paths.
  if (signature.size() != Base64UrlLength(keys.signature_bytes()) ||
      !std::all_of(signature.begin(), signature.end(), IsBase64UrlChar)) {
    return GuardVerdict::kSignatureMalformed;
  }
  return keys.Matches(signature, mount_path, query) ? GuardVerdict::kPass
                                                    : GuardVerdict::kSignatureNoMatch;
}

}  // namespace

const char* GuardVerdictName(GuardVerdict verdict, const Site& site) {
  // The table follows GuardVerdict's order, so adding a verdict means changing kGuardVerdicts and
  // this list together. The kNotAdmitted slot is null because the site supplies that name.
  static const char* const kNames[kGuardVerdicts] = {
      "pass", "method", "signature_missing", "signature_malformed", "signature_no_match", nullptr,
  };
  return verdict == GuardVerdict::kNotAdmitted ? site.RefusalName()
                                               : kNames[static_cast<size_t>(verdict)];
}

std::string SignedTarget(const UrlKeyRing& keys, const std::string& mount_path,
                         const std::string& query) {
  // The '?' is always written, so an empty query gives "/parvix/SIG?". The signature covers
  // mount_path, "?" and query, as UrlKeyRing::Matches checks.
  return mount_path + "/" + keys.Sign(mount_path, query) + "?" + query;
}

GuardVerdict JudgeRequest(const GuardSettings& settings, std::string_view mount_path,
                          std::string_view method, std::string_view raw_target) {
  // With no keys and no restricting site, every request passes, whatever its method.
  if (!settings.active()) return GuardVerdict::kPass;
  if (method != "GET" && method != "HEAD") return GuardVerdict::kMethod;
  size_t question = raw_target.find('?');
  // With no '?', substr(0, npos) takes the whole target as the path and the query is empty.
  std::string_view path = raw_target.substr(0, question);
  std::string_view query =
      question == std::string_view::npos ? std::string_view() : raw_target.substr(question + 1);
  // The signature is judged before the site's rules. A request that fails both is reported with
  // its signature verdict.
  if (settings.keys != nullptr) {
    GuardVerdict verdict = JudgeSignature(*settings.keys, mount_path, path, query);
    if (verdict != GuardVerdict::kPass) return verdict;
  }
  if (settings.site != nullptr && settings.site->Restricts() && !settings.site->Admits(query)) {
    return GuardVerdict::kNotAdmitted;
  }
  return GuardVerdict::kPass;
}

}  // namespace parvix_host
