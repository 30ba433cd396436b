// Signed URLs and allowed boxes, judged before the queue.
#include "url_guard.h"

#include <algorithm>

namespace parvix_host {
namespace {

// True for one to nine ASCII digits: an empty field fails, and nine digits stay below 10^9, so the
// std::stoul in ParseAllowedBoxes cannot overflow.
bool PlainDigits(std::string_view text) {
  return !text.empty() && text.size() <= 9 &&
         std::all_of(text.begin(), text.end(), [](char c) { return c >= '0' && c <= '9'; });
}

bool IsBase64UrlChar(char c) {
  return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' ||
         c == '_';
}

// Checks in order: the mount prefix, a segment after it, that segment's exact length and alphabet,
// then the key ring, which gets the mount path and query rather than the segment. With mount
// "/parvix": "/parvix/" is missing; "/parvixa/X" and "/parvix/SIG/more" are malformed.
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

const char* GuardVerdictName(GuardVerdict verdict) {
  static const char* const kNames[kGuardVerdicts] = {
      "pass",
      "method",
      "signature_missing",
      "signature_malformed",
      "signature_no_match",
      "box_not_allowed",
  };
  // Indexed by the enum's value, so the names must keep the enum's order.
  return kNames[static_cast<size_t>(verdict)];
}

// Returns false for an empty text, for an empty item (as from a trailing comma), or for a field
// like "90x5" after a second 'x'. In that case *boxes keeps the boxes parsed before the bad item.
bool ParseAllowedBoxes(std::string_view text, std::vector<Box>* boxes) {
  boxes->clear();
  while (true) {
    size_t comma = text.find(',');
    std::string_view item = text.substr(0, comma);
    size_t x = item.find('x');
    if (x == std::string_view::npos) return false;
    Box box{std::string(item.substr(0, x)), std::string(item.substr(x + 1))};
    for (const std::string& field : {box.first, box.second}) {
      if (!PlainDigits(field) || field[0] == '0' || std::stoul(field) > 65535) return false;
    }
    boxes->push_back(std::move(box));
    if (comma == std::string_view::npos) return true;
    text.remove_prefix(comma + 1);
  }
}

GuardVerdict JudgeRequest(const GuardSettings& settings, std::string_view mount_path,
                          std::string_view method, std::string_view raw_target) {
  // With neither keys nor boxes configured, every request passes, whatever its method.
  if (!settings.active()) return GuardVerdict::kPass;
  if (method != "GET" && method != "HEAD") return GuardVerdict::kMethod;
  // Splits at the first '?': "/parvix/SIG" and "/parvix/SIG?" both give an empty query and so
  // match the same signature.
  size_t question = raw_target.find('?');
  std::string_view path = raw_target.substr(0, question);
  std::string_view query =
      question == std::string_view::npos ? std::string_view() : raw_target.substr(question + 1);
  if (settings.keys != nullptr) {
    GuardVerdict verdict = JudgeSignature(*settings.keys, mount_path, path, query);
    if (verdict != GuardVerdict::kPass) return verdict;
  }
  if (!settings.boxes.empty()) {
    Box box;
    // A request that never reaches the command (its 400 page) needs no box.
    if (settings.site->ReadBox(query, &box)) {
      if (!PlainDigits(box.first) || !PlainDigits(box.second) ||
          std::find(settings.boxes.begin(), settings.boxes.end(), box) == settings.boxes.end()) {
        return GuardVerdict::kBoxNotAllowed;
      }
    }
  }
  return GuardVerdict::kPass;
}

}  // namespace parvix_host
