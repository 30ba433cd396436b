// Where pixels and bytes go: the decoders' pixel and plane sinks, rows, the collector that keeps
// a decoded image whole, and the growable byte sink the encoders write to.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstdlib>

#include "core/image_info.h"
#include "core/limits.h"
#include "core/pixmap.h"
#include "core/status.h"

namespace rasterkit {

// Takes a decoder's pixels: first Begin, with the size (in stored orientation) and channels (1
// grey, 3 RGB, 4 RGBA or CMYK) the image decodes to, then bands of rows top to bottom until
// every row has come. A band's rows are `stride` bytes apart and readable during the call only,
// except that a band lying in the decoder's DecodeBuffers::image stays until those buffers are
// next used. A failure (the sink's own reason: cancelled, out of memory, an encoder's refusal...)
// stops the decode, which then fails with it. Never throws.
class PixelSink {
 public:
  virtual ~PixelSink() = default;
  virtual Status Begin(int width, int height, int channels) noexcept = 0;
  virtual Status Rows(const uint8_t* first, size_t stride, int count) noexcept = 0;
  // The part of a width x height decoded image that the sink uses: all of it unless the sink
  // cuts a window. A decoder that can leave out what lies outside it may deliver only a rectangle
  // holding it, begun with BeginPart.
  virtual Window Wanted(int width, int height) const noexcept {
    return Window{0, 0, width, height};
  }
  // Begin, for a decoder that delivers only `part` of the width x height image, a rectangle
  // holding what Wanted gave: the bands then hold part.height rows, from row part.top down, each
  // of part.width pixels from column part.left. A sink that takes whole images only (the default)
  // refuses any smaller part.
  virtual Status BeginPart(int width, int height, int channels, const Window& part) noexcept {
    if (part.left != 0 || part.top != 0 || part.width != width || part.height != height) {
      return Status::BadArgument("the sink takes whole images only");
    }
    return Begin(width, height, channels);
  }
};

// Takes a decoder's planes: first Begin, with the luma plane's size and whether the chroma planes
// are half of it each way (rounded up; else the same), then bands of each plane's rows top to
// bottom (plane 0 luma, 1 Cb, 2 Cr), the planes taking turns, until every row of each has come.
// Rows are `stride` bytes apart and readable during the call only. A failure stops the decode,
// which then fails with it, as a PixelSink's does. Never throws.
class PlaneSink {
 public:
  virtual ~PlaneSink() = default;
  virtual Status Begin(int width, int height, bool halved_chroma) noexcept = 0;
  virtual Status Rows(int plane, const uint8_t* first, size_t stride, int count) noexcept = 0;
};

// Takes rows one at a time, top to bottom; it may change each row in place during the call.
// Never throws.
class RowSink {
 public:
  virtual ~RowSink() = default;
  virtual void Row(uint8_t* row) noexcept = 0;
};

// Hands a decoder's whole image to `sink` as one band; the sink's failure where it fails.
inline Status DeliverWhole(const Pixmap& image, PixelSink* sink) {
  RASTERKIT_RETURN_IF_FAILED(sink->Begin(image.width, image.height, image.channels));
  return sink->Rows(image.data, image.stride, image.height);
}

// Collects a decoder's bands into one Pixmap: a band holding the whole image in the decoder's
// DecodeBuffers::image is kept where it lies, anything else is copied into `buffer`. Refuses an
// image over `limits` (over limits) and rows it does not take (corrupt); out of memory where the
// copy cannot be had.
class PixmapSink final : public PixelSink {
 public:
  PixmapSink(const Limits& limits, DecodeBuffers* decoder_buffers, PixelBuffer* buffer)
      : limits_(limits), decoder_buffers_(decoder_buffers), buffer_(buffer) {}
  Status Begin(int width, int height, int channels) noexcept override;
  Status Rows(const uint8_t* first, size_t stride, int count) noexcept override;
  // Whether Begin was called and every row has come.
  bool complete() const { return begun_ && rows_ == pixels_.height; }
  // The collected image, once complete.
  const Pixmap& pixels() const { return pixels_; }

 private:
  Limits limits_;
  DecodeBuffers* decoder_buffers_;
  PixelBuffer* buffer_;
  Pixmap pixels_;
  bool begun_ = false;
  int rows_ = 0;
};

// A byte sink for the encoders' C callbacks: grows with realloc, never throws.
class ByteSink {
 public:
  ByteSink() = default;
  // A sink that holds at most `max_size` bytes: an Append past it fails as one that cannot grow
  // (how the tests see an encoder stop when its output fails).
  explicit ByteSink(size_t max_size) : max_size_(max_size) {}
  ByteSink(const ByteSink&) = delete;
  ByteSink& operator=(const ByteSink&) = delete;
  ~ByteSink() { std::free(data_); }
  // Appends `n` bytes; out of memory when the sink cannot grow, and from then on for every call.
  Status Append(const void* bytes, size_t n) noexcept;
  const uint8_t* data() const { return data_; }
  size_t size() const { return size_; }
  // Ok, or why an Append failed: an encoder whose output callback failed reports this.
  const Status& failure() const { return failure_; }

 private:
  uint8_t* data_ = nullptr;
  size_t size_ = 0;
  size_t capacity_ = 0;
  size_t max_size_ = SIZE_MAX;
  Status failure_;
};

}  // namespace rasterkit
