// The collector of a decoder's bands and the encoders' growable byte sink.
#include "core/sinks.h"

#include <algorithm>
#include <cstring>

namespace rasterkit {

Status PixmapSink::Begin(int width, int height, int channels) noexcept {
  // Checks limits first. A second Begin is refused, and the stride is the packed row size that
  // Allocate will use.
  if (!limits_.AllowsSize(width, height)) return Status::OverLimits("the decoded image's size");
  if (begun_ || (channels != 1 && channels != 3 && channels != 4)) {
    return Status::Corrupt("the decoder began an image the collector does not take");
  }
  begun_ = true;
  pixels_ = Pixmap{};
  pixels_.width = width;
  pixels_.height = height;
  pixels_.channels = channels;
  pixels_.stride = static_cast<size_t>(width) * channels;
  return Status::Ok();
}

Status PixmapSink::Rows(const uint8_t* first, size_t stride, int count) noexcept {
  const size_t row_bytes = static_cast<size_t>(pixels_.width) * pixels_.channels;
  // Refuses bands before Begin, bands reaching past the last row (height - rows_ rows remain), and
  // a stride shorter than one row.
  if (!begun_ || count <= 0 || count > pixels_.height - rows_ || stride < row_bytes) {
    return Status::Corrupt("the decoder delivered rows the image does not have");
  }
  uint8_t* whole = decoder_buffers_->image.data();
  // Avoids copying only when the first band is the whole image in the decoder's image buffer.
  // pixels_ then aliases that buffer with the decoder's stride, until those buffers are next used.
  if (rows_ == 0 && count == pixels_.height && first == whole && whole != nullptr) {
    // The decoder's own buffer outlives the decode: no copy.
    pixels_.data = whole;
    pixels_.stride = stride;
    rows_ = count;
    return Status::Ok();
  }
  // Allocates on the first copied band only, reusing `buffer_` memory when it is large enough.
  if (pixels_.data == nullptr &&
      !pixels_.Allocate(buffer_, pixels_.width, pixels_.height, pixels_.channels)) {
    return Status::OutOfMemory("the collected image");
  }
  for (int i = 0; i < count; ++i, ++rows_) {
    std::memcpy(pixels_.Row(rows_), first + stride * i, row_bytes);
  }
  return Status::Ok();
}

Status ByteSink::Append(const void* bytes, size_t n) noexcept {
  // A failure is sticky: every later Append returns it.
  if (!failure_.ok()) return failure_;
  // Written as a subtraction so that size_ + n cannot overflow.
  if (n > max_size_ - size_) {
    failure_ = Status::OutOfMemory("the encoded bytes");
    return failure_;
  }
  if (n > capacity_ - size_) {
    // Grows to at least double plus 4096 bytes. For example, with size 4000 and capacity 4096,
    // appending 5000 gives max(9000, 12288) = 12288.
    size_t wanted = std::max(size_ + n, capacity_ * 2 + 4096);
    void* grown = std::realloc(data_, wanted);
    if (grown == nullptr) {
      failure_ = Status::OutOfMemory("the encoded bytes");
      return failure_;
    }
    data_ = static_cast<uint8_t*>(grown);
    capacity_ = wanted;
  }
  std::memcpy(data_ + size_, bytes, n);
  size_ += n;
  return Status::Ok();
}

}  // namespace rasterkit
