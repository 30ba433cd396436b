// A PNG's image data inflated in one step, for libpng to read as if it were the file.
//
// libdeflate inflates a whole zlib stream more than twice as fast as zlib's streaming inflate,
// which is most of the time a PNG takes to decode, but only into a buffer that holds all of it.
// PreinflatedPng inflates the image data of a plain (not interlaced) PNG whose inflated data fit
// a budget, and then serves the same file with that data re-wrapped in stored (uncompressed)
// deflate blocks: libpng's zlib copies them instead of inflating, and libpng reads the chunks,
// unfilters and converts the rows one at a time as it always does.
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

#include "formats/codec.h"

namespace rasterkit {

class PreinflatedPng final : public Source {
 public:
  // The largest inflated image data, plus the compressed data gathered for libdeflate, that is
  // worth holding at once: beyond it (images of more than about 2600 x 2600 RGB) the decode
  // streams through zlib instead.
  static constexpr size_t kBudget = 24u << 20;

  // Reads the chunks of `png` (which must outlive this), checks the CRC of every chunk up to the
  // end of the image data, gathers the image data into `compressed` and inflates it into
  // `inflated` (both the caller's, reused from image to image). False when the file is not a
  // plain, non-interlaced PNG whose chunks are all sound up to the end of its image data, when
  // the data and the buffers would take more than `budget` bytes, or when the data does not
  // inflate to exactly the rows the header describes: the caller then reads `png` as it is,
  // which reports any fault as it always has. Never throws.
  bool Open(Source& png, size_t budget, PixelBuffer* compressed, PixelBuffer* inflated) noexcept;

  // The file with its image data stored rather than compressed; valid once Open succeeded. The
  // stored chunks carry no CRC: the reader must not check critical chunks' CRCs (Open checked
  // the original ones).
  size_t Read(uint64_t offset, void* buf, size_t n) noexcept override;
  uint64_t Size() const noexcept override;

 private:
  // Copies what [offset, offset + n) of stored chunk `chunk` holds.
  size_t ReadChunk(size_t chunk, uint64_t offset, uint8_t* out, size_t n) const noexcept;

  Source* png_ = nullptr;
  uint64_t data_begin_ = 0;  // Where the original image data chunks start...
  uint64_t data_end_ = 0;    // ...and end.
  const uint8_t* inflated_ = nullptr;
  size_t inflated_size_ = 0;
  uint8_t adler_[4] = {};               // The original stream's checksum, passed on.
  std::vector<uint64_t> chunk_starts_;  // Of each stored chunk, then the end of the last.
};

}  // namespace rasterkit
