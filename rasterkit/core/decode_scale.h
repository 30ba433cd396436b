// The words a codec and the decode scale policy share: how a codec can shrink an image while it
// decodes, and the scale it is asked to decode at. The policy that chooses the scale is
// resample/scale_policy.h.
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
  // The file may hold reduced copies of the image at sizes of its own (a HEIF's thumbnail items,
  // a TIFF's pyramid pages): the decoder reads the copy ChooseReducedCopy (resample/scale_policy.h)
  // picks for the target, else the full image; the scale itself stays the full size.
  kReducedCopies,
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

}  // namespace rasterkit
