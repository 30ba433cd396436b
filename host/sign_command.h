// `parvix-host sign`: signs a URL with a key of a key file, as the host will check it.
#pragma once

namespace parvix_host {

// `parvix-host sign --url-keys FILE [--key ID] [--url-signature-bytes N] URL`: prints URL signed
// with key ID (by default the file's first). Returns the exit code.
int SignCommand(int argc, char** argv);

}  // namespace parvix_host
