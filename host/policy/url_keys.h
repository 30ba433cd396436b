// Signed URLs: the key file, the HMAC-SHA256 signature over a mount path and a raw query text,
// and the ring of keys a request's signature is checked against.
#pragma once

#include <cstddef>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

namespace parvix_host {

// The fewest secret bytes a key may have.
inline constexpr size_t kMinSecretBytes = 32;
// The signature's bytes kept in a URL: by default all of HMAC-SHA256's, at least 8.
inline constexpr size_t kMaxSignatureBytes = 32;
inline constexpr size_t kMinSignatureBytes = 8;

struct UrlKey {
  std::string id;      // names the key in the file and in `parvix-host sign --key`
  std::string secret;  // the secret's bytes
};

// Parses a key file's text: one key a line, "ID SECRET", the secret as hex (hex digits only, an
// even count) or as base64 (standard or URL alphabet, padding optional), of at least
// kMinSecretBytes bytes. Blank lines and lines starting with '#' are skipped. Returns false with
// *error naming the line and the fault (a weak key, a bad secret, a repeated ID, no key at all).
bool ParseUrlKeys(std::string_view text, std::vector<UrlKey>* keys, std::string* error);

// Reads and parses the key file at `path`; refuses (false, *error set) a file that is not a
// regular file or that its group or others may read, as ssh refuses such a private key.
bool LoadUrlKeys(const std::string& path, std::vector<UrlKey>* keys, std::string* error);

// The 32 bytes of HMAC-SHA256 of `message` under `key`.
std::string HmacSha256(std::string_view key, std::string_view message);

// `bytes` in base64 with the URL alphabet ('-', '_') and no padding.
std::string Base64Url(std::string_view bytes);

// The characters `bytes` take in Base64Url.
inline size_t Base64UrlLength(size_t bytes) { return (bytes * 4 + 2) / 3; }

// The signature of a request to `mount_path` with the raw query text `query` (without its '?',
// exactly as the client sends it): the first `bytes` bytes of HMAC-SHA256 of "MOUNT?QUERY"
// under `secret`, in Base64Url.
std::string UrlSignature(std::string_view secret, std::string_view mount_path,
                         std::string_view query, size_t bytes);

// `url` ("/parvix?QUERY" or "http://host:port/parvix?QUERY") signed: the signature of its path
// and query as a path segment after its path, "/parvix/SIGNATURE?QUERY".
std::string SignUrl(std::string_view url, std::string_view secret, size_t bytes);

// The keys a host accepts, replaceable while requests are checked against them.
class UrlKeyRing {
 public:
  explicit UrlKeyRing(size_t signature_bytes) : signature_bytes_(signature_bytes) {}

  // Replaces the keys with `keys` (at least one).
  void Set(std::vector<UrlKey> keys);
  // True when `signature` (Base64Url, signature_bytes() long) is the signature of `mount_path`
  // and `query` under one of the keys. Every key is tried, each compared in constant time.
  bool Matches(std::string_view signature, std::string_view mount_path,
               std::string_view query) const;
  // The signature under the first key, for the host's own pages.
  std::string Sign(std::string_view mount_path, std::string_view query) const;
  // The IDs of the keys in use, comma-separated.
  std::string Ids() const;
  size_t signature_bytes() const { return signature_bytes_; }

 private:
  struct Key;
  using Keys = std::vector<std::shared_ptr<const Key>>;
  std::shared_ptr<const Keys> Current() const;

  size_t signature_bytes_;
  mutable std::mutex mutex_;
  std::shared_ptr<const Keys> keys_;
};

}  // namespace parvix_host
