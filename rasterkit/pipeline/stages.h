// The stages the pixels pass through between the decoder and the saver: the decoder's sinks
// (rows or planes), the resampler they feed, and the output stage that collects the rows or
// hands them to a row encoder.
#pragma once

#include "convert/colour.h"
#include "formats/codec.h"
#include "formats/saver.h"
#include "pipeline/route.h"
#include "pipeline/scratch.h"
#include "resample/resample.h"

namespace rasterkit {

// What a stage answers when its own buffers cannot be had.
inline Status NoPipelineBuffers() { return Status::OutOfMemory("the pipeline's buffers"); }

// The last stage of the rows: takes each output row (alpha premultiplied where the resampler
// made it), and either collects it or converts it for the row encoder (brought to sRGB, alpha
// composed over white, grey made colour where the depth asks for it) and hands it on.
class OutputStage final : public RowSink {
 public:
  // `encoder` (kEncodeRows only) is started at Begin with `quality`; the rows it is handed are
  // brought to sRGB from the colours of `colours` (kEncodeRows only; null: they are sRGB), which
  // must outlive the stage and must not be inks.
  OutputStage(Route route, bool colour, Scratch* scratch, RowEncoder* encoder, int quality,
              const ImageInfo* colours = nullptr)
      : route_(route),
        colour_(colour),
        scratch_(scratch),
        encoder_(encoder),
        quality_(quality),
        colours_(colours) {}

  // The output's size and channels; `premultiplied` when the rows will come premultiplied.
  // Fails when a buffer cannot be had, or as the encoder's Start does.
  Status Begin(int width, int height, int channels, bool premultiplied) noexcept;

  // A row the stage may change in place.
  void Row(uint8_t* row) noexcept override;

  // A row to read only.
  void Take(const uint8_t* row) noexcept;

  bool complete() const { return rows_ == image_.height && image_.height > 0; }
  // The collected image (kCollect), straight alpha.
  const Pixmap& pixels() const { return image_; }

 private:
  // A row in sRGB, to collect or to encode.
  void Pass(const uint8_t* row) noexcept;

  Route route_;
  bool colour_;
  Scratch* scratch_;
  RowEncoder* encoder_;
  int quality_;
  const ImageInfo* colours_;
  SrgbRows srgb_;
  bool to_srgb_ = false;
  Pixmap srgb_row_;
  Pixmap image_;
  int encoded_channels_ = 0;
  bool premultiplied_ = false;
  int rows_ = 0;
};

// Takes the decoder's bands, cut to the target's window where it has one. Rows bound for another
// size go through the resampler as they come (premultiplied first where they carry alpha); rows
// at the output's size go straight to the output stage, or, when they are to be collected anyway
// and nothing is cut, are kept where the decoder left them.
class DecodedSink final : public PixelSink {
 public:
  DecodedSink(const DecodeTarget& target, const ImageInfo& info, Route route, Scratch* scratch,
              OutputStage* output)
      : target_(target),
        info_(info),
        route_(route),
        scratch_(scratch),
        output_(output),
        collector_(target.limits, &scratch->decode, &scratch->collected) {}

  // Fails over the limits, when a buffer cannot be had, as the output stage's Begin does, when the
  // work is cancelled, or for rows the image does not have.
  Status Begin(int width, int height, int channels) noexcept override;

  Status Rows(const uint8_t* first, size_t stride, int count) noexcept override;

  bool complete() const { return Keeps() ? collector_.complete() : output_->complete(); }
  // The whole image at the output's size (kCollect), straight alpha.
  const Pixmap& pixels() const { return Keeps() ? collector_.pixels() : output_->pixels(); }

 private:
  // Prepares the way the rows take; fails when a buffer cannot be had, or as the output stage's
  // Begin does.
  Status Start(int width, int height, int channels) noexcept;

  // Passes a band on; false when it holds rows past the image's last.
  bool TakeRows(const uint8_t* first, size_t stride, int count) noexcept;

  // Whether the rows are collected where the decoder left them: at the output's size, on the
  // route that collects, uncut.
  bool Keeps() const { return route_ == Route::kCollect && !resize_ && !target_.cropped(); }

  DecodeTarget target_;
  const ImageInfo& info_;
  Route route_;
  Scratch* scratch_;
  OutputStage* output_;
  PixmapSink collector_;
  RowResizer resizer_;
  Pixmap row_;
  bool resize_ = false;  // The rows go through the resampler (set at Begin).
  Window window_;        // The decoded pixels that go on (set at Begin): all, or the target's.
  int channels_ = 0;
  int height_ = 0;
  int rows_ = 0;
};

// Takes the decoder's planes and resamples each as it comes, the luma plane to the output's size
// and the chroma planes to half of it (rounded up), straight into a plane encoder (4:2:0).
class PlanesSink final : public PlaneSink {
 public:
  PlanesSink(const DecodeTarget& target, Scratch* scratch, PlaneEncoder* encoder, int quality)
      : target_(target), scratch_(scratch), encoder_(encoder), quality_(quality) {}

  // Fails over the limits, as the encoder's Start does, when a buffer cannot be had, when the
  // work is cancelled, or for planes the image does not have.
  Status Begin(int width, int height, bool halved_chroma) noexcept override;

  Status Rows(int plane, const uint8_t* first, size_t stride, int count) noexcept override;

  bool complete() const {
    return begun_ && resizers_[0].done() && resizers_[1].done() && resizers_[2].done();
  }

 private:
  DecodeTarget target_;
  Scratch* scratch_;
  PlaneEncoder* encoder_;
  int quality_;
  RowResizer resizers_[3];
  bool begun_ = false;
};

}  // namespace rasterkit
