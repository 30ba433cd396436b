// PNG's row filters and the heuristics that choose them, shared by the PNG saver and its bench.
#pragma once

#include <cstddef>
#include <cstdint>

#include "core/status.h"

namespace rasterkit {

// How each row's filter is chosen. The fixed ones use one filter for every row; kMinSum is
// libpng's adaptive choice (per row, the filter of least sum of absolute signed residues);
// kMinSumSampled makes the same choice from every fourth pixel of the row only.
enum class PngFilterChoice { kNone, kSub, kUp, kAverage, kPaeth, kMinSum, kMinSumSampled };

// The rows to filter: `height` rows of `row_bytes` bytes (packed as the file stores them),
// `stride` apart, with `pixel_bytes` bytes per pixel (1 for depths below 8 bits).
struct PngRows {
  const uint8_t* data = nullptr;
  size_t stride = 0;
  size_t row_bytes = 0;
  int height = 0;
  int pixel_bytes = 1;
};

// The bytes FilterPngRows writes: each row's filter type byte and its filtered bytes.
inline size_t FilteredPngBytes(const PngRows& rows) {
  return (rows.row_bytes + 1) * static_cast<size_t>(rows.height);
}

// Writes FilteredPngBytes(rows) bytes to `out` (the caller's, not overlapping the rows): the
// image data that PNG deflates. Asks the work's bound every 16 rows and returns WorkStopped
// where it says so (`out` then holds the rows filtered so far); Ok otherwise. Never throws.
Status FilterPngRows(const PngRows& rows, PngFilterChoice choice, uint8_t* out) noexcept;

}  // namespace rasterkit
