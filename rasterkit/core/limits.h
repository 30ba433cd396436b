// The limits that keep hostile input bounded: its pixels, its file's bytes and the memory its
// decode may take.
#pragma once

#include <cstdint>
#include <initializer_list>

#include "core/status.h"

namespace rasterkit {

// The memory a decode asks for in buffers it sizes from the file's own fields (a tile, a strip,
// a screen, a whole interlaced image, a coefficient store), added up before any is allocated.
// Sizes saturate: a file's fields may multiply to anything.
class MemoryNeed {
 public:
  // Adds a buffer of the product of `factors` bytes, e.g. {width, rows, channels}.
  MemoryNeed& Buffer(std::initializer_list<uint64_t> factors) noexcept;
  uint64_t bytes() const { return bytes_; }

 private:
  uint64_t bytes_ = 0;
};

// The limits, read from the environment at each call (RASTERKIT_MAX_PIXELS,
// RASTERKIT_MAX_FILE_BYTES, RASTERKIT_MAX_IMAGE_BYTES; defaults 100 megapixels, 256 MiB and
// 256 MiB).
struct Limits {
  uint64_t max_pixels = 100'000'000;
  uint64_t max_file_bytes = 256ull << 20;
  // What one image's decode may hold in buffers sized from its file: the largest photo the
  // pixel limit lets in, 100 megapixels, decoded in bands or as a 4:2:0 progressive JPEG's
  // coefficients at scales of 1/2 and up (3 bytes a pixel), still fits.
  uint64_t max_image_bytes = 320ull << 20;
  static Limits FromEnvironment();
  bool AllowsSize(int64_t width, int64_t height) const {
    return width > 0 && height > 0 && width <= 0x7fffffff && height <= 0x7fffffff &&
           static_cast<uint64_t>(width) * static_cast<uint64_t>(height) <= max_pixels;
  }
  // Ok when `need` fits max_image_bytes; else over the memory budget, with `what` (static text)
  // naming the buffers. Each decoder asks before it allocates what `need` counts.
  Status AdmitMemory(const MemoryNeed& need, const char* what) const;
};

}  // namespace rasterkit
