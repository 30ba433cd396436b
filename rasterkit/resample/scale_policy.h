// The decode scale policy: how small a codec that shrinks while decoding may decode an image
// that is bound for a smaller size. One rule per format, chosen by measurement.
#pragma once

namespace rasterkit {

// How a codec can shrink an image while it decodes it.
enum class ShrinkKind {
  kNone,     // Full size only.
  kEighths,  // DCT scaling: M/8 of each side, rounded up, M = 1..8 (JPEG).
  // A progressive JPEG's DCT scaling: as kEighths, but the small scales read only the scans they
  // need (jpeg_reduced.h), so that they cost far less than the next larger one.
  kProgressiveEighths,
  kAnySize,  // Any size, the aspect ratio kept, sides rounded up (WebP's scaled decoding).
  kBox,      // An integer box average per axis as rows arrive: ceil(side / k) (the pipeline's,
             // on any codec's rows).
};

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

// A chosen scale and the size the decoder then delivers, in stored orientation.
struct DecodeScale {
  int width = 0;  // The decoded size.
  int height = 0;
  int eighths = 8;  // The eighths kinds: the M of M/8; 8 for every other kind.
  int box_x = 1;    // kBox: the factors; 1 for every other kind.
  int box_y = 1;
  // How much of the picture the decoded pixels show (see Extent in resample.h): the full size
  // times M/8, or over the box factor; the decoded size where the codec resamples to it.
  double covered_width = 0;
  double covered_height = 0;
  bool Shrinks(int full_width, int full_height) const {
    return width != full_width || height != full_height;
  }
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
