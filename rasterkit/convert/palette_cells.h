// What the palette's quantiser and its mapping share: the most colours, the histogram's levels
// per channel, which pixels count as opaque, and how often a pass asks the work's bound.
#pragma once

#include <algorithm>
#include <array>
#include <cstdint>

#include "convert/palette_alpha.h"
#include "core/work_bound.h"

namespace rasterkit {
namespace palette {

constexpr int kMaxColours = 256;

// The passes over the pixels ask the work's bound every band of rows.
constexpr int kBandRows = 16;

inline bool StopAt(int y) { return y % kBandRows == 0 && WorkCancelled(); }

// The histogram has 32 levels per channel plus a zero plane at index 0, which the cumulative
// moments need so that a box's lower faces are plain lookups.
constexpr int kLevels = 32;

// The histogram level (0 to 31) of each channel value. The levels span the range the image
// uses, so that an image of few tones (a dark one, say) still gets fine boxes.
struct Levels {
  std::array<std::array<uint8_t, 256>, 3> of;

  void Span(int channel, int lo, int hi) {
    for (int v = 0; v < 256; ++v) {
      const int clamped = std::clamp(v, lo, hi);
      of[channel][v] = static_cast<uint8_t>((clamped - lo) * kLevels / (hi - lo + 1));
    }
  }
  int Cell(int r, int g, int b) const {
    return (of[0][r] * kLevels + of[1][g]) * kLevels + of[2][b];
  }
};

inline bool Opaque(const uint8_t* px, int channels) {
  return channels == 3 || px[3] >= kOpaqueAlpha;
}

}  // namespace palette
}  // namespace rasterkit
