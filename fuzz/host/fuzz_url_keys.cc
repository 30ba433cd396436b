// Fuzzes the key file reader (ParseUrlKeys, and LoadUrlKeys on the same text in a private file)
// and the key ring made from what it reads.
#include <fcntl.h>
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "policy/url_keys.h"

namespace {

using parvix_host::UrlKey;

void Check(bool ok) {
  if (!ok) std::abort();
}

bool SameKeys(const std::vector<UrlKey>& a, const std::vector<UrlKey>& b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i) {
    if (a[i].id != b[i].id || a[i].secret != b[i].secret) return false;
  }
  return true;
}

std::string Hex(std::string_view bytes) {
  static const char kDigits[] = "0123456789ABCDEF";
  std::string out;
  for (unsigned char c : bytes) out += std::string{kDigits[c >> 4], kDigits[c & 15]};
  return out;
}

// Base64 of `bytes`: the standard alphabet with padding, as `base64` writes it, or the URL
// alphabet without padding.
std::string Base64(std::string_view bytes, bool url) {
  const char* digits = url ? "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_"
                           : "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  std::string out;
  for (size_t i = 0; i < bytes.size(); i += 3) {
    uint32_t group = static_cast<uint32_t>(static_cast<unsigned char>(bytes[i])) << 16;
    if (i + 1 < bytes.size()) {
      group |= static_cast<uint32_t>(static_cast<unsigned char>(bytes[i + 1])) << 8;
    }
    if (i + 2 < bytes.size()) group |= static_cast<unsigned char>(bytes[i + 2]);
    const size_t chars = bytes.size() - i >= 3 ? 4 : bytes.size() - i + 1;
    for (size_t c = 0; c < chars; ++c) out += digits[(group >> (18 - 6 * c)) & 63];
    if (!url) out.append(4 - chars, '=');
  }
  return out;
}

bool IsHexText(std::string_view text) {
  return text.find_first_not_of("0123456789abcdefABCDEF") == std::string_view::npos;
}

// The text written to a file of the given mode and read back by LoadUrlKeys.
bool LoadFromFile(std::string_view text, std::vector<UrlKey>* keys, std::string* error) {
  static const std::string path = [] {
    const char* dir = std::getenv("TMPDIR");
    return std::string(dir != nullptr && *dir != '\0' ? dir : "/tmp") + "/parvix-fuzz-keys-" +
           std::to_string(getpid());
  }();
  unlink(path.c_str());
  int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
  Check(fd >= 0);
  Check(write(fd, text.data(), text.size()) == static_cast<ssize_t>(text.size()));
  close(fd);
  const bool ok = parvix_host::LoadUrlKeys(path, keys, error);
  unlink(path.c_str());
  return ok;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  std::vector<UrlKey> keys, again;
  std::string error, error_again;
  const bool ok = parvix_host::ParseUrlKeys(text, &keys, &error);

  // Read twice, the same keys or the same complaint.
  Check(parvix_host::ParseUrlKeys(text, &again, &error_again) == ok);
  Check(ok ? SameKeys(keys, again) : error == error_again);
  // The file gives what its text gives; its complaint names the file first.
  std::vector<UrlKey> loaded;
  std::string load_error;
  Check(LoadFromFile(text, &loaded, &load_error) == ok);
  if (ok) {
    Check(SameKeys(keys, loaded));
  } else {
    Check(load_error.find(": " + error) != std::string::npos);
  }

  if (!ok) {
    // A complaint says where: the line, or that there was no key at all.
    Check(error.rfind("line ", 0) == 0 || error.rfind("no key", 0) == 0);
    return 0;
  }
  // What a successful read holds: keys with distinct IDs without blanks, each strong enough.
  std::set<std::string> ids;
  for (const UrlKey& key : keys) {
    Check(!key.id.empty() && key.id.find_first_of(" \t\n") == std::string::npos &&
          key.id[0] != '#');
    Check(key.secret.size() >= parvix_host::kMinSecretBytes);
    Check(ids.insert(key.id).second);
  }
  // Written back with each secret as hex and in both base64 forms, the file reads as the same
  // keys. (A base64 text of an even count of hex digits alone reads as hex: the one spelling
  // the file cannot tell apart, left out.)
  for (int form = 0; form < 3; ++form) {
    std::string written = "# written back\n";
    bool ambiguous = false;
    for (const UrlKey& key : keys) {
      const std::string secret = form == 0 ? Hex(key.secret) : Base64(key.secret, form == 2);
      ambiguous |= form != 0 && IsHexText(secret) && secret.size() % 2 == 0;
      written += key.id + "\t" + secret + "\r\n";
    }
    if (ambiguous) continue;
    std::vector<UrlKey> reread;
    std::string reread_error;
    Check(parvix_host::ParseUrlKeys(written, &reread, &reread_error));
    Check(SameKeys(keys, reread));
  }

  // Two rings made from the same file are the same ring: the same IDs, the same signatures,
  // and each accepts the other's.
  parvix_host::UrlKeyRing first(16), second(16);
  first.Set(keys);
  second.Set(again);
  std::string expected_ids;
  for (const UrlKey& key : keys) expected_ids += (expected_ids.empty() ? "" : ", ") + key.id;
  Check(first.Ids() == expected_ids && second.Ids() == expected_ids);
  const std::string query = "120:90;JPG:75;a.jpg;";
  const std::string signature = first.Sign("/parvix", query);
  Check(signature == second.Sign("/parvix", query));
  Check(signature == parvix_host::UrlSignature(keys.front().secret, "/parvix", query, 16));
  Check(second.Matches(signature, "/parvix", query));
  // Every key of the file signs for the ring.
  for (const UrlKey& key : keys) {
    Check(first.Matches(parvix_host::UrlSignature(key.secret, "/parvix", query, 16), "/parvix",
                        query));
  }
  return 0;
}
