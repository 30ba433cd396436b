// Sources over bytes in memory, and reading a source whole.
#include "core/source.h"

#include <algorithm>
#include <cstring>

namespace rasterkit {

size_t MemorySource::Read(uint64_t offset, void* buf, size_t n) noexcept {
  // A read of nothing may come with no buffer at all (libheif's of an empty box does).
  if (n == 0 || offset >= size_) return 0;
  size_t count = std::min<uint64_t>(n, size_ - offset);
  std::memcpy(buf, data_ + offset, count);
  return count;
}

Status ReadAll(Source& source, uint64_t max_bytes, std::vector<uint8_t>* out) {
  uint64_t size = source.Size();
  if (size == 0) return Status::NotRecognised("an empty file");
  if (size > max_bytes) return Status::OverLimits("the file is larger than allowed");
  out->resize(size);
  if (source.Read(0, out->data(), size) != size) return Status::InputOutput("the file read short");
  return Status::Ok();
}

}  // namespace rasterkit
