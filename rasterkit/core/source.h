// Where encoded bytes come from: random-access sources, in memory or (core/file_io.h) on disk.
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

#include "core/status.h"

namespace rasterkit {

// Random-access bytes of one encoded image. Never throws.
class Source {
 public:
  virtual ~Source() = default;
  // Copies up to `n` bytes at `offset` into `buf`; returns how many (0 at the end or on error).
  virtual size_t Read(uint64_t offset, void* buf, size_t n) noexcept = 0;
  virtual uint64_t Size() const noexcept = 0;
};

// A source over bytes in memory; the caller keeps them alive while the source lives.
class MemorySource final : public Source {
 public:
  MemorySource(const uint8_t* data, size_t size) : data_(data), size_(size) {}
  size_t Read(uint64_t offset, void* buf, size_t n) noexcept override;
  uint64_t Size() const noexcept override { return size_; }

 private:
  const uint8_t* data_;
  size_t size_;
};

// Reads a source front to back (the codecs' stream callbacks use it).
struct Cursor {
  Source* source = nullptr;
  uint64_t position = 0;
  size_t Read(void* buf, size_t n) noexcept {
    size_t got = source->Read(position, buf, n);
    position += got;
    return got;
  }
};

// Reads the whole source into *out: over limits when it is larger than `max_bytes`, an
// input/output failure when it reads short.
Status ReadAll(Source& source, uint64_t max_bytes, std::vector<uint8_t>* out);

}  // namespace rasterkit
