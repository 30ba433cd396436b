// `parvix-host sign`: signs a URL with a key of a key file, as the host will check it.
#include "sign_command.h"

#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "policy/url_keys.h"

namespace parvix_host {

int SignCommand(int argc, char** argv) {
  std::string keys_file, key_id, url;
  unsigned bytes = kMaxSignatureBytes;
  // An option takes the next argument as its value; the first argument not starting with "--" is
  // the URL; anything else, such as a second URL, an unknown option or an option with no value
  // after it, clears the URL so the usage is printed.
  for (int i = 1; i < argc; ++i) {
    std::string arg = argv[i];
    bool has_value = i + 1 < argc;
    if (arg == "--url-keys" && has_value) {
      keys_file = argv[++i];
    } else if (arg == "--key" && has_value) {
      key_id = argv[++i];
    } else if (arg == "--url-signature-bytes" && has_value) {
      // atoi gives 0 for text that is not a number, which is below kMinSignatureBytes and leads to
      // the usage message.
      bytes = static_cast<unsigned>(std::atoi(argv[++i]));
    } else if (url.empty() && arg.rfind("--", 0) != 0) {
      url = arg;
    } else {
      url.clear();
      break;
    }
  }
  if (keys_file.empty() || url.empty() || bytes < kMinSignatureBytes ||
      bytes > kMaxSignatureBytes) {
    std::fprintf(
        stderr,
        "usage: parvix-host sign --url-keys FILE [--key ID] [--url-signature-bytes N] "
        "URL\n(N from 8 to 32, as the host's; URL like /parvix?120:90;JPG:75;photo.jpg;)\n");
    return 2;
  }
  std::vector<UrlKey> keys;
  std::string error;
  if (!LoadUrlKeys(keys_file, &keys, &error)) {
    std::fprintf(stderr, "parvix-host sign: %s\n", error.c_str());
    return 1;
  }
  for (const UrlKey& key : keys) {
    // With no --key the file's first key signs; otherwise the first key whose id matches.
    if (key_id.empty() || key.id == key_id) {
      std::printf("%s\n", SignUrl(url, key.secret, bytes).c_str());
      return 0;
    }
  }
  // Exit codes: 2 for wrong usage, 1 for a key file that cannot be loaded or an unknown key id, 0
  // after printing the signed URL.
  std::fprintf(stderr, "parvix-host sign: no key %s in %s\n", key_id.c_str(), keys_file.c_str());
  return 1;
}

}  // namespace parvix_host
