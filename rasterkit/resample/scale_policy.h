// The decode scale policy: how small a codec that shrinks while decoding may decode an image
// that is bound for a smaller size. One rule per format, chosen by measurement.
#pragma once

#include <span>

#include "core/decode_scale.h"

namespace rasterkit {

// One format's rule: the decoded image stays at least `margin` times the target in each
// direction, so that the resampler, not the codec's coarser shrink, shapes the thumbnail.
// The eighths kinds use only the numerators whose bit is set in `eighths` (bit M for M/8; M = 8
// is always allowed). kAnySize decodes the full size where the scale would be above
// `max_scale` of it: a codec that resamples as it decodes can spend more on a slight shrink than
// the smaller image saves.
struct ScaleRule {
  ShrinkKind kind = ShrinkKind::kNone;
  double margin = 1.0;
  unsigned eighths = 0x1fe;
  double max_scale = 1.0;
};

// The measured rule for each way of shrinking (kNone's keeps the full size).
ScaleRule ScaleRuleFor(ShrinkKind kind);

// The smallest scale under `rule` that keeps an image of width x height at least rule.margin
// times the target (target_width x target_height) in both directions; the full size when the
// target is 0 x 0 (or either side is below 1) or no scale smaller than the full size does.
// width and height must be at least 1.
DecodeScale ChooseDecodeScale(const ScaleRule& rule, int width, int height, int target_width,
                              int target_height);

// ChooseDecodeScale under ScaleRuleFor(kind).
DecodeScale ChooseDecodeScale(ShrinkKind kind, int width, int height, int target_width,
                              int target_height);

// The size of one reduced copy of an image, as its decoder delivers it.
struct CopySize {
  int width = 0;
  int height = 0;
};

// Which of an image's reduced copies (kReducedCopies) a decoder reads instead of the full image
// (full_width x full_height) bound for target_width x target_height, all in the orientation the
// decoder delivers: the index of the smallest copy that is at least rule.margin times the target
// on both sides, smaller than the full image, and of its proportions (within two pixels of
// rounding: a copy turned the other way, or cut, is not one). -1, the full image, when no copy
// is, or when the target is 0 x 0 (or either side is below 1).
int ChooseReducedCopy(const ScaleRule& rule, int full_width, int full_height,
                      std::span<const CopySize> copies, int target_width, int target_height);

}  // namespace rasterkit
