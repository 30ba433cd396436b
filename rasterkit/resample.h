// Resampling to an exact size: an integer box pre-shrink for large factors, then Lanczos-3.
#pragma once

#include "codec.h"

namespace rasterkit {

// The buffers one resize works in; a thread keeps its own and reuses them.
struct ResampleBuffers {
  PixelBuffer box;
  PixelBuffer sums;
  PixelBuffer rows;
  PixelBuffer out;
};

// The factor of the integer box pre-shrink from in_size towards out_size: 1 (none) below four
// times the output, else half the ratio, which leaves Lanczos about twice the output to work
// from (as good, and far fewer taps).
int BoxFactor(int in_size, int out_size);

// Box-averages an image row by row as it arrives, kx x ky input pixels to each output pixel
// (the last in a row or column take what is left), so that no buffer for the whole image is
// needed. Channels are treated alike. Never throws.
class BoxReducer {
 public:
  // Sizes the output in `out_buffer` and the column sums in `sum_buffer`; false on allocation
  // failure or bad arguments.
  bool Start(int width, int height, int channels, int kx, int ky, PixelBuffer* out_buffer,
             PixelBuffer* sum_buffer) noexcept;
  // Adds the next input row: width * channels bytes.
  void AddRow(const uint8_t* row) noexcept;
  // The reduced image, complete once every input row has been added.
  const Pixmap& result() const { return out_; }

 private:
  Pixmap out_;
  uint32_t* columns_ = nullptr;
  int width_ = 0, height_ = 0, kx_ = 1, ky_ = 1;
  int row_ = 0;  // Input rows added so far.
};

// How much of the picture a pixmap's pixels show, in its own pixels: its width and height, less
// what its last column and row lack when it was shrunk by a factor that does not divide the
// full size (three rows of 1600 boxed by 3 fill 533.33 of 534 rows). More than one pixel less
// than the pixmap's size, and no more than it.
struct Extent {
  double width = 0;
  double height = 0;
};

// Resamples `in`, which shows `extent` of the picture, to exactly width x height into `out`
// (allocated from buffers->out), so that the output's edges are the picture's. Channels are
// treated alike, so four-channel input should be premultiplied. False on allocation failure or
// an extent out of its range.
bool Resize(const Pixmap& in, Extent extent, int width, int height, ResampleBuffers* buffers,
            Pixmap* out);
// Resize of a pixmap whose pixels all show whole pixels of the picture.
bool Resize(const Pixmap& in, int width, int height, ResampleBuffers* buffers, Pixmap* out);

// Converts RGBA between straight and premultiplied alpha, in place.
void Premultiply(Pixmap* image);
void Unpremultiply(Pixmap* image);

}  // namespace rasterkit
