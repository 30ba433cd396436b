// Files in and out: a bounded, read-only file source and a save that leaves no partial file.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>

#include "core/source.h"
#include "core/status.h"

namespace rasterkit {

// Opens `path` for reading (links are followed) into *source. Fails for anything but a non-empty
// regular file (not recognised) of at most `max_bytes` (over limits), or when it cannot be
// opened (input/output). Reads go through pread, so a file that shrinks meanwhile reads short
// rather than faulting.
Status OpenFileSource(const char* path, uint64_t max_bytes, std::unique_ptr<Source>* source);

// Writes `size` bytes to `path`: refuses a symbolic link or anything but a regular file there,
// writes a new file beside it (O_EXCL, mode 0600) and renames it over the path. On failure
// nothing that it created is left and an existing file at the path is unchanged (an input/output
// failure).
Status WriteFileReplacing(const char* path, const uint8_t* data, size_t size);

}  // namespace rasterkit
