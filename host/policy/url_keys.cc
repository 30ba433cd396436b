// Signed URLs: the key file, HMAC-SHA256 through OpenSSL's libcrypto, and the key ring.
#include "policy/url_keys.h"

#include <fcntl.h>
#include <openssl/core_names.h>
#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/params.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <set>

namespace parvix_host {
namespace {

// The URL-safe alphabet: the index is the 6-bit value, with '-' for 62 and '_' for 63. No padding
// character is used.
constexpr char kBase64Url[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_";

int HexDigit(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// The value of a base64 character of either alphabet, or -1.
int Base64Digit(char c) {
  if (c >= 'A' && c <= 'Z') return c - 'A';
  if (c >= 'a' && c <= 'z') return c - 'a' + 26;
  if (c >= '0' && c <= '9') return c - '0' + 52;
  // '+' and '-' both give 62, and '/' and '_' both give 63, so a key file may use either alphabet.
  if (c == '+' || c == '-') return 62;
  if (c == '/' || c == '_') return 63;
  return -1;
}

// An odd length is refused before decoding. "0aFF" gives the two bytes 0x0a and 0xff. On a bad
// digit the function returns false and `out` keeps the bytes decoded so far.
bool DecodeHex(std::string_view text, std::string* out) {
  if (text.size() % 2 != 0) return false;
  out->clear();
  for (size_t i = 0; i < text.size(); i += 2) {
    int high = HexDigit(text[i]), low = HexDigit(text[i + 1]);
    if (high < 0 || low < 0) return false;
    out->push_back(static_cast<char>(high * 16 + low));
  }
  return true;
}

// Padding is stripped first. A remainder of one character mod 4 holds only 6 bits, too few for a
// byte. Trace "QQ": 16 and 16 give the 12 bits 010000010000. The first 8 bits make 0x41, and the
// last 4 are dropped.
bool DecodeBase64(std::string_view text, std::string* out) {
  while (!text.empty() && text.back() == '=') text.remove_suffix(1);
  if (text.size() % 4 == 1) return false;
  out->clear();
  unsigned bits = 0, held = 0;
  for (char c : text) {
    int digit = Base64Digit(c);
    if (digit < 0) return false;
    // `bits` may wrap as unsigned, but only its low held+8 bits are ever read, so the result is
    // unaffected.
    bits = (bits << 6) | static_cast<unsigned>(digit);
    held += 6;
    if (held >= 8) {
      held -= 8;
      out->push_back(static_cast<char>((bits >> held) & 0xff));
    }
  }
  return true;
}

bool AllHex(std::string_view text) {
  for (char c : text) {
    if (HexDigit(c) < 0) return false;
  }
  return true;
}

// Frees what OpenSSL allocated.
struct MacFree {
  // Deleter for MacContext, so each context is freed on every return path.
  void operator()(EVP_MAC_CTX* ctx) const { EVP_MAC_CTX_free(ctx); }
};
using MacContext = std::unique_ptr<EVP_MAC_CTX, MacFree>;

// HMAC-SHA256, fetched once for the process.
EVP_MAC* HmacAlgorithm() {
  // A function-local static is initialized once, even when several threads call this at the same
  // time.
  static EVP_MAC* const mac = EVP_MAC_fetch(nullptr, "HMAC", nullptr);
  return mac;
}

// A context keyed with `key`, ready for the message; null when OpenSSL fails.
MacContext KeyedContext(std::string_view key) {
  MacContext ctx(EVP_MAC_CTX_new(HmacAlgorithm()));
  if (!ctx) return nullptr;
  // A writable array, because OSSL_PARAM_construct_utf8_string takes a non-const char pointer. The
  // key goes into the context here, so each later copy needs only the message.
  char digest[] = "SHA256";
  OSSL_PARAM params[] = {OSSL_PARAM_construct_utf8_string(OSSL_MAC_PARAM_DIGEST, digest, 0),
                         OSSL_PARAM_construct_end()};
  if (EVP_MAC_init(ctx.get(), reinterpret_cast<const unsigned char*>(key.data()), key.size(),
                   params) != 1) {
    return nullptr;
  }
  return ctx;
}

// The MAC of the concatenated `parts`, from a copy of the keyed context `keyed`, which stays
// untouched so that other threads may copy it at the same time. Empty when OpenSSL fails.
std::string Mac(const EVP_MAC_CTX* keyed, std::initializer_list<std::string_view> parts) {
  // Each call works on its own duplicate, so one keyed context can serve many threads.
  MacContext ctx(EVP_MAC_CTX_dup(keyed));
  if (!ctx) return std::string();
  for (std::string_view part : parts) {
    EVP_MAC_update(ctx.get(), reinterpret_cast<const unsigned char*>(part.data()), part.size());
  }
  unsigned char out[EVP_MAX_MD_SIZE];
  size_t length = 0;
  if (EVP_MAC_final(ctx.get(), out, &length, sizeof out) != 1) return std::string();
  return std::string(reinterpret_cast<char*>(out), length);
}

// Trace: a 32-byte SHA-256 MAC cut to 16 bytes gives 128 bits, which is 21 full characters plus
// one partial: 22 characters. A MAC shorter than `bytes` is kept whole.
std::string Truncated(std::string mac, size_t bytes) {
  if (mac.size() > bytes) mac.resize(bytes);
  return Base64Url(mac);
}

}  // namespace

// Lines are read in file order, and that order is kept in `keys`. Any error stops the parse, with
// the line number in `error`, and leaves `keys` holding the keys read before it.
bool ParseUrlKeys(std::string_view text, std::vector<UrlKey>* keys, std::string* error) {
  keys->clear();
  std::set<std::string> ids;
  size_t line_number = 0;
  while (!text.empty()) {
    size_t end = text.find('\n');
    std::string_view line = text.substr(0, end);
    // The last line is handled whether or not it ends in a newline.
    text.remove_prefix(end == std::string_view::npos ? text.size() : end + 1);
    ++line_number;
    auto is_space = [](char c) { return c == ' ' || c == '\t' || c == '\r'; };
    while (!line.empty() && is_space(line.front())) line.remove_prefix(1);
    while (!line.empty() && is_space(line.back())) line.remove_suffix(1);
    if (line.empty() || line.front() == '#') continue;
    std::string where = "line " + std::to_string(line_number) + ": ";
    size_t gap = line.find_first_of(" \t");
    if (gap == std::string_view::npos) {
      *error = where + "expected ID SECRET";
      return false;
    }
    UrlKey key;
    key.id = std::string(line.substr(0, gap));
    std::string_view secret = line.substr(gap);
    while (!secret.empty() && is_space(secret.front())) secret.remove_prefix(1);
    if (secret.find_first_of(" \t") != std::string_view::npos) {
      *error = where + "expected ID SECRET, and nothing after the secret";
      return false;
    }
    // Hex is an even count of hex digits; any other text, hex digits alone included, is base64.
    bool hex = secret.size() % 2 == 0 && AllHex(secret);
    bool decoded = hex ? DecodeHex(secret, &key.secret) : DecodeBase64(secret, &key.secret);
    if (!decoded) {
      *error = where + "key " + key.id + ": the secret is neither hex nor base64";
      return false;
    }
    if (key.secret.size() < kMinSecretBytes) {
      *error = where + "key " + key.id + ": the secret has " + std::to_string(key.secret.size()) +
               " bytes (read as " + (hex ? "hex" : "base64") + "); at least " +
               std::to_string(kMinSecretBytes) +
               " are needed (make one with: head -c 32 /dev/urandom | base64)";
      return false;
    }
    // Ids must be unique. The check comes after the secret is decoded, so a bad secret on a
    // repeated id reports the secret.
    if (!ids.insert(key.id).second) {
      *error = where + "key " + key.id + " is given twice";
      return false;
    }
    keys->push_back(std::move(key));
  }
  // A file holding only blank or '#' lines is refused.
  if (keys->empty()) {
    *error = "no key (expected lines of ID SECRET)";
    return false;
  }
  return true;
}

bool LoadUrlKeys(const std::string& path, std::vector<UrlKey>* keys, std::string* error) {
  // O_NOFOLLOW refuses a symbolic link as the last path component. fstat below then checks the
  // very file that was opened.
  int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW);
  if (fd < 0) {
    *error = path + ": " + std::strerror(errno);
    return false;
  }
  std::string text;
  struct stat info {};
  bool ok = fstat(fd, &info) == 0;
  if (!ok || !S_ISREG(info.st_mode)) {
    *error = path + ": not a regular file";
  } else if ((info.st_mode & 077) != 0) {
    ok = false;
    char mode[8];
    std::snprintf(mode, sizeof mode, "%04o", static_cast<unsigned>(info.st_mode & 07777));
    *error = path + ": its group or others may access it (mode " + mode +
             "); keys must be private: chmod 600 " + path;
  } else {
    char buffer[4096];
    ssize_t n;
    // Reading stops at end of file, on an error, or once the text held reaches 1 << 20 bytes.
    while ((n = read(fd, buffer, sizeof buffer)) > 0 && text.size() < (1 << 20)) {
      text.append(buffer, static_cast<size_t>(n));
    }
    if (n < 0) {
      ok = false;
      *error = path + ": " + std::strerror(errno);
    }
  }
  // The descriptor is closed on every path after a successful open.
  close(fd);
  if (!ok) return false;
  if (!ParseUrlKeys(text, keys, error)) {
    *error = path + ": " + *error;
    return false;
  }
  return true;
}

// Empty when the keyed context cannot be made or the MAC fails.
std::string HmacSha256(std::string_view key, std::string_view message) {
  MacContext keyed = KeyedContext(key);
  return keyed ? Mac(keyed.get(), {message}) : std::string();
}

// Bits are taken six at a time from the top. Trace one byte 0xff: index 63 is written and 2 bits
// remain. Those two bits, shifted left by 4, give index 48 for the final character.
std::string Base64Url(std::string_view bytes) {
  std::string out;
  out.reserve(Base64UrlLength(bytes.size()));
  unsigned bits = 0, held = 0;
  for (unsigned char c : bytes) {
    bits = (bits << 8) | c;
    held += 8;
    while (held >= 6) {
      held -= 6;
      out.push_back(kBase64Url[(bits >> held) & 63]);
    }
  }
  if (held > 0) out.push_back(kBase64Url[(bits << (6 - held)) & 63]);
  return out;
}

// The message is mount_path, "?" and query, the same as Matches and Sign use. A URL signed here
// therefore verifies there when `bytes` equals the ring's signature_bytes. The result is empty if
// the key cannot be set.
std::string UrlSignature(std::string_view secret, std::string_view mount_path,
                         std::string_view query, size_t bytes) {
  MacContext keyed = KeyedContext(secret);
  if (!keyed) return std::string();
  return Truncated(Mac(keyed.get(), {mount_path, "?", query}), bytes);
}

std::string SignUrl(std::string_view url, std::string_view secret, size_t bytes) {
  size_t question = url.find('?');
  std::string_view before = url.substr(0, question);
  std::string_view query =
      question == std::string_view::npos ? std::string_view() : url.substr(question + 1);
  // The path starts at the first '/' after the scheme and authority, if the URL has them.
  size_t path_start = 0;
  if (size_t scheme = before.find("://"); scheme != std::string_view::npos) {
    path_start = before.find('/', scheme + 3);
    if (path_start == std::string_view::npos) path_start = before.size();
  }
  std::string_view path = before.substr(path_start);
  std::string signed_url(before);
  signed_url += '/';
  signed_url += UrlSignature(secret, path, query, bytes);
  if (question != std::string_view::npos) signed_url += url.substr(question);
  return signed_url;
}

// Only the keyed context is held: the secret itself is not stored in the ring.
struct UrlKeyRing::Key {
  std::string id;
  MacContext keyed;
};

// The new ring is built outside the lock and swapped in under it. Callers still holding the old
// ring through Current keep using it until they drop it. Each secret is wiped once its context
// exists. A key whose context fails is left out without an error.
void UrlKeyRing::Set(std::vector<UrlKey> keys) {
  auto ring = std::make_shared<Keys>();
  for (UrlKey& key : keys) {
    auto entry = std::make_shared<Key>();
    entry->id = std::move(key.id);
    entry->keyed = KeyedContext(key.secret);
    OPENSSL_cleanse(key.secret.data(), key.secret.size());
    if (entry->keyed) ring->push_back(std::move(entry));
  }
  std::lock_guard<std::mutex> lock(mutex_);
  keys_ = std::move(ring);
}

// The shared_ptr is copied under the lock, so the ring it points to outlives a concurrent Set.
std::shared_ptr<const UrlKeyRing::Keys> UrlKeyRing::Current() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return keys_;
}

bool UrlKeyRing::Matches(std::string_view signature, std::string_view mount_path,
                         std::string_view query) const {
  // A signature of the wrong length is refused before any MAC is computed.
  if (signature.size() != Base64UrlLength(signature_bytes_)) return false;
  std::shared_ptr<const Keys> keys = Current();
  if (!keys) return false;
  bool match = false;
  // Every key is tried with no early exit, and CRYPTO_memcmp compares in constant time. The time
  // taken does not show which key, or how many characters, matched.
  for (const auto& key : *keys) {
    std::string expected =
        Truncated(Mac(key->keyed.get(), {mount_path, "?", query}), signature_bytes_);
    match |= expected.size() == signature.size() &&
             CRYPTO_memcmp(expected.data(), signature.data(), signature.size()) == 0;
  }
  return match;
}

// Signs with the ring's first key, the first valid line of the key file. The result is empty when
// the ring has no keys.
std::string UrlKeyRing::Sign(std::string_view mount_path, std::string_view query) const {
  std::shared_ptr<const Keys> keys = Current();
  if (!keys || keys->empty()) return std::string();
  return Truncated(Mac(keys->front()->keyed.get(), {mount_path, "?", query}), signature_bytes_);
}

// Ids in ring order, separated by ", "; empty before the first Set.
std::string UrlKeyRing::Ids() const {
  std::shared_ptr<const Keys> keys = Current();
  std::string ids;
  if (!keys) return ids;
  for (const auto& key : *keys) {
    if (!ids.empty()) ids += ", ";
    ids += key->id;
  }
  return ids;
}

}  // namespace parvix_host
