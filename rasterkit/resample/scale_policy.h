// The decode scale policy: how small a codec that shrinks while decoding may decode an image
// that is bound for a smaller size. One rule per format, chosen by measurement.
#pragma once

#include "resample/decode_scale.h"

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

}  // namespace rasterkit
