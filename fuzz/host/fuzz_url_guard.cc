// Fuzzes the guard in front of a mount (JudgeRequest: signed URLs and allowed boxes) over any
// method and request target, with a fixed key ring and fixed allowed boxes, checking its passes
// against signatures made here with OpenSSL's one-shot HMAC; and the --allow-boxes parser.
#include <openssl/evp.h>
#include <openssl/hmac.h>

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "policy/url_guard.h"
#include "policy/url_keys.h"
#include "site/thumbnail_site.h"

namespace {

using parvix_host::Box;
using parvix_host::GuardSettings;
using parvix_host::GuardVerdict;
using parvix_host::JudgeRequest;

void Check(bool ok) {
  if (!ok) std::abort();
}

constexpr std::string_view kMount = "/parvix";
// The signature lengths a host may be configured with that the input chooses among.
constexpr size_t kSignatureBytes[] = {32, 8, 16, 21};

// Two keys, as a host holds while it changes keys.
std::vector<std::string> Secrets() {
  std::string counting(32, '\0');
  for (size_t i = 0; i < counting.size(); ++i) counting[i] = static_cast<char>(i * 7 + 1);
  return {std::string(32, '\x11'), counting + "a longer second secret"};
}

// The rings, one per signature length, made once for the process.
const parvix_host::UrlKeyRing& Ring(size_t which) {
  static const auto* const rings = [] {
    auto* made = new std::vector<std::unique_ptr<parvix_host::UrlKeyRing>>();
    for (size_t bytes : kSignatureBytes) {
      std::vector<parvix_host::UrlKey> keys;
      for (const std::string& secret : Secrets()) {
        keys.push_back({"k" + std::to_string(keys.size()), secret});
      }
      made->push_back(std::make_unique<parvix_host::UrlKeyRing>(bytes));
      made->back()->Set(std::move(keys));
    }
    return made;
  }();
  return *(*rings)[which];
}

const std::vector<Box>& AllowedBoxes() {
  static const std::vector<Box> boxes = {{"120", "90"}, {"400", "300"}};
  return boxes;
}

// The site whose allowed boxes the guard asks about: parvix's, which reads a request's box as the
// extension does.
const parvix_host::ThumbnailSite& Site() {
  static const parvix_host::ThumbnailSite site(AllowedBoxes());
  return site;
}

// The signature as the signing recipe makes it, written here apart from the host's own code:
// the first `bytes` bytes of HMAC-SHA256 over "MOUNT?QUERY", in base64 with '-' and '_' and
// no padding.
std::string OracleSignature(const std::string& secret, std::string_view query, size_t bytes) {
  std::string message = std::string(kMount) + "?" + std::string(query);
  unsigned char mac[EVP_MAX_MD_SIZE];
  unsigned int length = 0;
  HMAC(EVP_sha256(), secret.data(), static_cast<int>(secret.size()),
       reinterpret_cast<const unsigned char*>(message.data()), message.size(), mac, &length);
  Check(length == 32);
  static const char kDigits[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_";
  std::string out;
  for (size_t i = 0; i < bytes; i += 3) {
    uint32_t group = static_cast<uint32_t>(mac[i]) << 16;
    if (i + 1 < bytes) group |= static_cast<uint32_t>(mac[i + 1]) << 8;
    if (i + 2 < bytes) group |= mac[i + 2];
    const size_t chars = std::min<size_t>(bytes - i, 3) + 1;
    for (size_t c = 0; c < chars; ++c) out += kDigits[(group >> (18 - 6 * c)) & 63];
  }
  return out;
}

// What the box check must say of a query: pass when the request never reaches the command or
// asks for an allowed box.
GuardVerdict BoxVerdict(std::string_view query) {
  Box box;
  if (!Site().ReadBox(query, &box)) return GuardVerdict::kPass;
  const auto& boxes = AllowedBoxes();
  return std::find(boxes.begin(), boxes.end(), box) != boxes.end() ? GuardVerdict::kPass
                                                                   : GuardVerdict::kNotAdmitted;
}

// --allow-boxes: what it accepts is exactly comma-separated WxH items of numbers 1 to 65535
// without leading zeros, read back as they are spelled.
void FuzzAllowedBoxes(std::string_view text) {
  std::vector<Box> boxes;
  const bool ok = parvix_host::ParseAllowedBoxes(text, &boxes);
  auto number = [](std::string_view field) {
    return !field.empty() && field.size() <= 5 && field[0] != '0' &&
           std::all_of(field.begin(), field.end(), [](char c) { return c >= '0' && c <= '9'; }) &&
           std::stoul(std::string(field)) <= 65535;
  };
  bool expected = true;
  std::string_view rest = text;
  std::vector<Box> items;
  while (expected) {
    const size_t comma = rest.find(',');
    const std::string_view item = rest.substr(0, comma);
    const size_t x = item.find('x');
    expected =
        x != std::string_view::npos && number(item.substr(0, x)) && number(item.substr(x + 1));
    if (expected)
      items.push_back({std::string(item.substr(0, x)), std::string(item.substr(x + 1))});
    if (comma == std::string_view::npos) break;
    rest.remove_prefix(comma + 1);
  }
  Check(ok == expected);
  if (ok) Check(boxes == items);
}

}  // namespace

// Input: one byte of settings, then METHOD "\n" TARGET.
//   bits 0-1: 0 signatures, 1 allowed boxes, 2 both, 3 the rest is an --allow-boxes text;
//   bits 2-3: the signature length (kSignatureBytes); bit 4: the key that signs the
//   well-signed request made from the target's query.
extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 1) return 0;
  const uint8_t flags = data[0];
  const std::string_view rest(reinterpret_cast<const char*>(data) + 1, size - 1);
  if ((flags & 3) == 3) {
    FuzzAllowedBoxes(rest);
    return 0;
  }
  const size_t newline = rest.find('\n');
  const std::string_view method = rest.substr(0, newline);
  const std::string_view target =
      newline == std::string_view::npos ? std::string_view() : rest.substr(newline + 1);

  const size_t which = (flags >> 2) & 3;
  const parvix_host::UrlKeyRing& ring = Ring(which);
  const size_t signature_bytes = kSignatureBytes[which];
  const bool signing = (flags & 3) != 1;
  const bool boxing = (flags & 3) != 0;
  GuardSettings settings;
  if (signing) settings.keys = &ring;
  if (boxing) settings.site = &Site();

  const size_t question = target.find('?');
  const std::string_view path = target.substr(0, question);
  const std::string_view query =
      question == std::string_view::npos ? std::string_view() : target.substr(question + 1);
  const bool get_or_head = method == "GET" || method == "HEAD";

  const GuardVerdict verdict = JudgeRequest(settings, kMount, method, target);
  Check(parvix_host::GuardVerdictName(verdict, Site()) != nullptr);
  Check(JudgeRequest(settings, kMount, method, target) == verdict);
  Check((verdict == GuardVerdict::kMethod) == !get_or_head);
  if (verdict == GuardVerdict::kPass && signing) {
    // A pass is a signature one of the keys really gives, in the one path segment after the
    // mount path.
    Check(path.size() > kMount.size() + 1 && path.substr(0, kMount.size() + 1) == "/parvix/");
    const std::string_view signature = path.substr(kMount.size() + 1);
    bool signed_by_a_key = false;
    for (const std::string& secret : Secrets()) {
      signed_by_a_key |= signature == OracleSignature(secret, query, signature_bytes);
    }
    Check(signed_by_a_key);
  }
  if (verdict == GuardVerdict::kPass && boxing) Check(BoxVerdict(query) == GuardVerdict::kPass);
  if (verdict == GuardVerdict::kSignatureMissing) Check(path == "/parvix" || path == "/parvix/");
  if (verdict == GuardVerdict::kNotAdmitted) {
    Check(boxing && BoxVerdict(query) == GuardVerdict::kNotAdmitted);
  }

  // The same query, well signed by either key, passes exactly when its box may (GET and HEAD
  // alike); a signature of another length, or with one character changed, never does.
  if (signing) {
    const std::string secret = Secrets()[(flags >> 4) & 1];
    const std::string good = OracleSignature(secret, query, signature_bytes);
    const std::string tail = question == std::string_view::npos ? "" : "?" + std::string(query);
    const GuardVerdict expected = boxing ? BoxVerdict(query) : GuardVerdict::kPass;
    Check(JudgeRequest(settings, kMount, "GET", "/parvix/" + good + tail) == expected);
    Check(JudgeRequest(settings, kMount, "HEAD", "/parvix/" + good + tail) == expected);
    std::string changed = good;
    changed[0] = changed[0] == 'A' ? 'B' : 'A';
    Check(JudgeRequest(settings, kMount, "GET", "/parvix/" + changed + tail) ==
          GuardVerdict::kSignatureNoMatch);
    const std::string other = OracleSignature(secret, query, signature_bytes == 32 ? 16 : 32);
    Check(JudgeRequest(settings, kMount, "GET", "/parvix/" + other + tail) ==
          GuardVerdict::kSignatureMalformed);
    Check(JudgeRequest(settings, kMount, "GET", "/parvix/" + good + "/" + tail) ==
          GuardVerdict::kSignatureMalformed);
  }
  return 0;
}
