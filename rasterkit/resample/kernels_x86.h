// What the SSE2 and AVX2 loops share: the dispatch of the horizontal pass over window sizes
// known at compile time, and over channel counts. Internal to the resampler.
#pragma once

#include "resample/kernels.h"

namespace rasterkit::kernels {

// Calls Kernel::Run<kPairs>(args...) with the window's pairs of taps (window / 2) known at compile
// time, so that the step loop unrolls, where they are one of kFirst..kLast (the windows of shrinks
// up to about four times, and of enlargements); Kernel::Run<0>, which takes them from the taps,
// for the rest.
template <typename Kernel, int kFirst, int kLast, typename... Args>
inline void WithTapPairs(const FilterTaps& taps, const Args&... args) {
  if constexpr (kFirst > kLast) {
    Kernel::template Run<0>(args...);
  } else if (taps.window / 2 == kFirst) {
    Kernel::template Run<kFirst>(args...);
  } else {
    WithTapPairs<Kernel, kFirst + 1, kLast>(taps, args...);
  }
}

// The vector horizontal pass of one instruction-set level (Rows<C>: its three- and four-channel
// loops; one channel takes the SSE2 loop at every level) for output columns below vector_end,
// the scalar one for the rest. It only dispatches, so it needs no target of its own: the loops
// it calls carry theirs.
template <template <int> class Rows>
void HorizontalVector(const RowPair& rows, int channels, const FilterTaps& taps, int out_width,
                      int vector_end) {
  switch (channels) {
    case 1:
      HorizontalSse2Grey(rows, taps, vector_end);
      break;
    case 3:
      WithTapPairs<Rows<3>, 3, 12>(taps, rows, taps, vector_end);
      break;
    default:
      WithTapPairs<Rows<4>, 3, 12>(taps, rows, taps, vector_end);
      break;
  }
  HorizontalTail(rows, channels, taps, vector_end, out_width);
}

}  // namespace rasterkit::kernels
