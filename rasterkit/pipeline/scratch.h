// The per-thread working memory of the pipeline's stages, reused from image to image.
#pragma once

#include "core/pixmap.h"
#include "resample/resample.h"

namespace rasterkit {

// The per-thread working memory of one Encode: reused, so big buffers are not faulted in anew
// for every image, and trimmed afterwards so that a huge image does not pin its memory.
struct Scratch {
  DecodeBuffers decode;
  PixelBuffer collected;  // A decoded image kept whole (at the output's size).
  PixelBuffer row;        // An input row being premultiplied.
  ResampleBuffers resample;
  ResampleBuffers chroma[2];  // The chroma planes', where the planes are resampled apart.
  PixelBuffer output;         // The output-size image, where one is needed whole.
  PixelBuffer output_row;     // One output row converted for the encoder.
  PixelBuffer srgb_row;       // One output row brought to sRGB on its way to the encoder.
  PixelBuffer oriented;
  PixelBuffer converted;
  void Trim() {
    decode.Trim();
    collected.Trim();
    row.Trim();
    resample.Trim();
    for (ResampleBuffers& plane : chroma) plane.Trim();
    output.Trim();
    output_row.Trim();
    srgb_row.Trim();
    oriented.Trim();
    converted.Trim();
  }
};

// Trims a thread's scratch when one Encode leaves, however it leaves.
class TrimOnExit {
 public:
  explicit TrimOnExit(Scratch* scratch) : scratch_(scratch) {}
  TrimOnExit(const TrimOnExit&) = delete;
  TrimOnExit& operator=(const TrimOnExit&) = delete;
  ~TrimOnExit() { scratch_->Trim(); }

 private:
  Scratch* scratch_;
};

}  // namespace rasterkit
