// The stages the pixels pass through between the decoder and the saver.
#include "pipeline/stages.h"

#include <algorithm>
#include <cmath>
#include <cstring>

#include "convert/backdrop.h"
#include "core/work_bound.h"

namespace rasterkit {
namespace {

// One side of a window cut from decoded pixels: the window's `start` and `size` in the full
// image's `full` pixels, found in `decoded` pixels that show `shown` of them, its edges rounded to
// the nearest decoded pixel. Sets *first and *count (at least one pixel, inside the decoded ones)
// and returns what those pixels show (see Extent).
double CutSide(int start, int size, int full, int decoded, double shown, int* first, int* count) {
  const double per_pixel = shown / full;
  const int begin = std::clamp(static_cast<int>(std::lround(start * per_pixel)), 0, decoded - 1);
  const int end =
      std::clamp(static_cast<int>(std::lround((start + size) * per_pixel)), begin + 1, decoded);
  *first = begin;
  *count = end - begin;
  // The last decoded pixel may stand for less than a whole one (see Extent).
  return end == decoded ? shown - begin : end - begin;
}

// `window` (full-size stored pixels of a full_width x full_height picture) in decoded pixels,
// width x height, that show *extent of the picture; *extent becomes what the window's own pixels
// show.
Window DecodedWindow(const Window& window, int full_width, int full_height, int width, int height,
                     Extent* extent) {
  Window cut;
  extent->width =
      CutSide(window.left, window.width, full_width, width, extent->width, &cut.left, &cut.width);
  extent->height = CutSide(window.top, window.height, full_height, height, extent->height, &cut.top,
                           &cut.height);
  return cut;
}

}  // namespace

Status OutputStage::Begin(int width, int height, int channels, bool premultiplied) noexcept {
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

void OutputStage::Row(uint8_t* row) noexcept {
  if (premultiplied_) UnpremultiplyRow(row, image_.width);
  if (to_srgb_ && rows_ < image_.height) srgb_.Convert(row, image_.width);
  Pass(row);
}

void OutputStage::Take(const uint8_t* row) noexcept {
  if (to_srgb_ && rows_ < image_.height) {
    std::memcpy(srgb_row_.data, row, srgb_row_.stride);
    srgb_.Convert(srgb_row_.data, image_.width);
    row = srgb_row_.data;
  }
  Pass(row);
}

void OutputStage::Pass(const uint8_t* row) noexcept {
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

Status DecodedSink::Begin(int width, int height, int channels) noexcept {
  if (!target_.limits.AllowsSize(width, height)) return TooLarge();
  return Start(width, height, channels);
}

Status DecodedSink::Rows(const uint8_t* first, size_t stride, int count) noexcept {
  // Each band is a step of the decoder, the resampler and a streaming encoder at once.
  if (WorkCancelled()) return WorkStopped();
  if (TakeRows(first, stride, count)) return Status::Ok();
  return Status::Corrupt("the decoder delivered rows the image does not have");
}

Status DecodedSink::Start(int width, int height, int channels) noexcept {
  height_ = height;
  channels_ = channels;
  Extent extent = DecodedExtent(target_.scale, width, height);
  window_ = Window{0, 0, width, height};
  if (target_.cropped()) {
    window_ = DecodedWindow(target_.window, info_.width, info_.height, width, height, &extent);
  }
  const int out_width = target_.output_width(), out_height = target_.output_height();
  resize_ = out_width > 0 && (window_.width != out_width || window_.height != out_height);
  if (!resize_) {
    if (!Keeps()) return output_->Begin(window_.width, window_.height, channels, false);
    return collector_.Begin(width, height, channels).ok() ? Status::Ok() : NoPipelineBuffers();
  }
  const bool alpha = channels == 4 && info_.alpha_channel();
  RASTERKIT_RETURN_IF_FAILED(output_->Begin(out_width, out_height, channels, alpha));
  return resizer_.Start(window_.width, window_.height, channels, extent, out_width, out_height,
                        &scratch_->resample, output_) &&
                 (!alpha || row_.Allocate(&scratch_->row, window_.width, 1, channels))
             ? Status::Ok()
             : NoPipelineBuffers();
}

bool DecodedSink::TakeRows(const uint8_t* first, size_t stride, int count) noexcept {
  if (Keeps()) return collector_.Rows(first, stride, count).ok();
  if (count <= 0 || count > height_ - rows_) return false;
  // Only the band's rows inside the window go on, from the window's left column.
  const int band_top = rows_;
  const int begin = std::max(band_top, window_.top);
  const int end = std::min(band_top + count, window_.top + window_.height);
  rows_ += count;
  if (begin >= end) return true;
  first += stride * static_cast<size_t>(begin - band_top) +
           static_cast<size_t>(window_.left) * channels_;
  count = end - begin;
  if (resize_ && row_.data == nullptr) {
    // The band as it is: the resampler filters rows that come together two by two.
    resizer_.AddRows(first, stride, count);
    return true;
  }
  for (int i = 0; i < count; ++i) {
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

Status PlanesSink::Begin(int width, int height, bool halved_chroma) noexcept {
  if (!target_.limits.AllowsSize(width, height)) return TooLarge();
  // A halved chroma plane's samples each stand for two luma samples each way.
  const Extent extent = DecodedExtent(target_.scale, width, height);
  const int shift = halved_chroma ? 1 : 0;
  const Extent chroma{extent.width / (1 << shift), extent.height / (1 << shift)};
  const int out_width = target_.width, out_height = target_.height;
  RASTERKIT_RETURN_IF_FAILED(encoder_->Start(out_width, out_height, quality_));
  bool started = resizers_[0].Start(width, height, 1, extent, out_width, out_height,
                                    &scratch_->resample, encoder_->plane(0));
  // The encoder's chroma samples each stand for two output pixels each way: an odd-sized
  // output's last ones for one, outside the picture for the other.
  const Extent shown{out_width / 2.0, out_height / 2.0};
  for (int p = 1; p < 3 && started; ++p) {
    started = resizers_[p].StartShowing((width + shift) >> shift, (height + shift) >> shift, 1,
                                        chroma, (out_width + 1) / 2, (out_height + 1) / 2, shown,
                                        &scratch_->chroma[p - 1], encoder_->plane(p));
  }
  if (!started) return NoPipelineBuffers();
  begun_ = true;
  return Status::Ok();
}

Status PlanesSink::Rows(int plane, const uint8_t* first, size_t stride, int count) noexcept {
  // Each band is a step of the decoder, the resampler and the encoder at once.
  if (WorkCancelled()) return WorkStopped();
  if (plane < 0 || plane > 2 || count <= 0) {
    return Status::Corrupt("the decoder delivered planes the image does not have");
  }
  resizers_[plane].AddRows(first, stride, count);
  return Status::Ok();
}

}  // namespace rasterkit
