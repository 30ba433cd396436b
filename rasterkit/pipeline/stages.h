// The stages the pixels pass through between the decoder and the saver: the decoder's sinks
// (rows or planes), the resampler they feed, and the output stage that collects the rows or
// hands them to a row encoder.
#pragma once

#include <cstring>

#include "convert/backdrop.h"
#include "convert/colour.h"
#include "core/work_bound.h"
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
  Status Begin(int width, int height, int channels, bool premultiplied) noexcept {
    premultiplied_ = premultiplied && channels == 4;
    if (route_ == Route::kCollect) {
      return image_.Allocate(&scratch_->output, width, height, channels) ? Status::Ok()
                                                                         : NoPipelineBuffers();
    }
    image_ = Pixmap{width, height, channels, static_cast<size_t>(width) * channels, nullptr};
    encoded_channels_ = channels == 4 || (colour_ && channels == 1) ? 3 : channels;
    to_srgb_ = colours_ != nullptr && srgb_.Start(*colours_, channels);
    if (to_srgb_ && !srgb_row_.Allocate(&scratch_->srgb_row, width, 1, channels)) {
      return NoPipelineBuffers();
    }
    return encoder_->Start(width, height, encoded_channels_, quality_);
  }

  // A row the stage may change in place.
  void Row(uint8_t* row) noexcept override {
    if (premultiplied_) UnpremultiplyRow(row, image_.width);
    if (to_srgb_ && rows_ < image_.height) srgb_.Convert(row, image_.width);
    Pass(row);
  }

  // A row to read only.
  void Take(const uint8_t* row) noexcept {
    if (to_srgb_ && rows_ < image_.height) {
      std::memcpy(srgb_row_.data, row, srgb_row_.stride);
      srgb_.Convert(srgb_row_.data, image_.width);
      row = srgb_row_.data;
    }
    Pass(row);
  }

  bool complete() const { return rows_ == image_.height && image_.height > 0; }
  // The collected image (kCollect), straight alpha.
  const Pixmap& pixels() const { return image_; }

 private:
  // A row in sRGB, to collect or to encode.
  void Pass(const uint8_t* row) noexcept {
    if (rows_ >= image_.height) return;
    if (route_ == Route::kCollect) {
      std::memcpy(image_.Row(rows_++), row, static_cast<size_t>(image_.width) * image_.channels);
      return;
    }
    ++rows_;
    if (encoded_channels_ == image_.channels) {
      // libjpeg's input rows are not const, but it only reads them.
      encoder_->Row(const_cast<uint8_t*>(row));
      return;
    }
    const Pixmap in{image_.width, 1, image_.channels, image_.stride, const_cast<uint8_t*>(row)};
    Pixmap rgb;
    // Should the row buffer fail, the encoder is a row short and fails at its end.
    if (ToRgb(in, &scratch_->output_row, &rgb)) encoder_->Row(rgb.data);
  }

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

// Takes the decoder's bands. Rows bound for another size go through the resampler as they come
// (premultiplied first where they carry alpha); rows at the output's size go straight to the
// output stage, or, when they are to be collected anyway, are kept where the decoder left them.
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

  bool Begin(int width, int height, int channels) noexcept override {
    if (!target_.limits.AllowsSize(width, height)) {
      failure_ = TooLarge();
      return false;
    }
    failure_ = Start(width, height, channels);
    return failure_.ok();
  }

  bool Rows(const uint8_t* first, size_t stride, int count) noexcept override {
    // Each band is a step of the decoder, the resampler and a streaming encoder at once.
    if (WorkCancelled()) {
      failure_ = WorkStopped();
      return false;
    }
    if (TakeRows(first, stride, count)) return true;
    failure_ = Status::Corrupt("the decoder delivered rows the image does not have");
    return false;
  }

  bool complete() const { return Keeps() ? collector_.complete() : output_->complete(); }
  // Why the sink refused the decoder's pixels; ok when it did not.
  const Status& failure() const { return failure_; }
  // The whole image at the output's size (kCollect), straight alpha.
  const Pixmap& pixels() const { return Keeps() ? collector_.pixels() : output_->pixels(); }

 private:
  // Prepares the way the rows take; fails when a buffer cannot be had, or as the output stage's
  // Begin does.
  Status Start(int width, int height, int channels) noexcept {
    height_ = height;
    resize_ = target_.width > 0 && (width != target_.width || height != target_.height);
    if (!resize_) {
      if (!Keeps()) return output_->Begin(width, height, channels, false);
      return collector_.Begin(width, height, channels) ? Status::Ok() : NoPipelineBuffers();
    }
    const bool alpha = channels == 4 && info_.alpha_channel();
    RASTERKIT_RETURN_IF_FAILED(output_->Begin(target_.width, target_.height, channels, alpha));
    return resizer_.Start(width, height, channels, DecodedExtent(target_.scale, width, height),
                          target_.width, target_.height, &scratch_->resample, output_) &&
                   (!alpha || row_.Allocate(&scratch_->row, width, 1, channels))
               ? Status::Ok()
               : NoPipelineBuffers();
  }

  // Passes a band on; false when it holds rows past the image's last.
  bool TakeRows(const uint8_t* first, size_t stride, int count) noexcept {
    if (Keeps()) return collector_.Rows(first, stride, count);
    if (count <= 0 || count > height_ - rows_) return false;
    if (resize_ && row_.data == nullptr) {
      // The band as it is: the resampler filters rows that come together two by two.
      resizer_.AddRows(first, stride, count);
      rows_ += count;
      return true;
    }
    for (int i = 0; i < count; ++i, ++rows_) {
      const uint8_t* row = first + stride * i;
      if (!resize_) {
        output_->Take(row);
        continue;
      }
      if (row_.data != nullptr) {
        std::memcpy(row_.data, row, row_.stride);
        PremultiplyRow(row_.data, row_.width);
        row = row_.data;
      }
      resizer_.AddRow(row);
    }
    return true;
  }

  // Whether the rows are collected where the decoder left them: at the output's size, on the
  // route that collects.
  bool Keeps() const { return route_ == Route::kCollect && !resize_; }

  DecodeTarget target_;
  const ImageInfo& info_;
  Route route_;
  Scratch* scratch_;
  OutputStage* output_;
  PixmapSink collector_;
  RowResizer resizer_;
  Pixmap row_;
  bool resize_ = false;  // The rows go through the resampler (set at Begin).
  int height_ = 0;
  int rows_ = 0;
  Status failure_;
};

// Takes the decoder's planes and resamples each as it comes, the luma plane to the output's size
// and the chroma planes to half of it (rounded up), straight into a plane encoder (4:2:0).
class PlanesSink final : public PlaneSink {
 public:
  PlanesSink(const DecodeTarget& target, Scratch* scratch, PlaneEncoder* encoder, int quality)
      : target_(target), scratch_(scratch), encoder_(encoder), quality_(quality) {}

  bool Begin(int width, int height, bool halved_chroma) noexcept override {
    if (!target_.limits.AllowsSize(width, height)) {
      failure_ = TooLarge();
      return false;
    }
    // A halved chroma plane's samples each stand for two luma samples each way.
    const Extent extent = DecodedExtent(target_.scale, width, height);
    const int shift = halved_chroma ? 1 : 0;
    const Extent chroma{extent.width / (1 << shift), extent.height / (1 << shift)};
    const int out_width = target_.width, out_height = target_.height;
    failure_ = encoder_->Start(out_width, out_height, quality_);
    bool started =
        failure_.ok() && resizers_[0].Start(width, height, 1, extent, out_width, out_height,
                                            &scratch_->resample, encoder_->plane(0));
    // The encoder's chroma samples each stand for two output pixels each way: an odd-sized
    // output's last ones for one, outside the picture for the other.
    const Extent shown{out_width / 2.0, out_height / 2.0};
    for (int p = 1; p < 3 && started; ++p) {
      started = resizers_[p].StartShowing((width + shift) >> shift, (height + shift) >> shift, 1,
                                          chroma, (out_width + 1) / 2, (out_height + 1) / 2, shown,
                                          &scratch_->chroma[p - 1], encoder_->plane(p));
    }
    if (!started && failure_.ok()) failure_ = NoPipelineBuffers();
    begun_ = started;
    return started;
  }

  bool Rows(int plane, const uint8_t* first, size_t stride, int count) noexcept override {
    // Each band is a step of the decoder, the resampler and the encoder at once.
    if (WorkCancelled()) {
      failure_ = WorkStopped();
      return false;
    }
    if (plane < 0 || plane > 2 || count <= 0) {
      failure_ = Status::Corrupt("the decoder delivered planes the image does not have");
      return false;
    }
    resizers_[plane].AddRows(first, stride, count);
    return true;
  }

  bool complete() const {
    return begun_ && resizers_[0].done() && resizers_[1].done() && resizers_[2].done();
  }
  // Why the sink refused the decoder's planes; ok when it did not.
  const Status& failure() const { return failure_; }

 private:
  DecodeTarget target_;
  Scratch* scratch_;
  PlaneEncoder* encoder_;
  int quality_;
  RowResizer resizers_[3];
  bool begun_ = false;
  Status failure_;
};

}  // namespace rasterkit
