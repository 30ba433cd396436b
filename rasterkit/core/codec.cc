// The shared pieces of the codecs: memory sources, buffers and sinks.
#include "core/codec.h"

#include <algorithm>
#include <cstring>
#include <new>

namespace rasterkit {
namespace {

// Memory kept by a thread's buffers between images; anything larger is given back.
constexpr size_t kKeepBytes = 64u << 20;

}  // namespace

size_t MemorySource::Read(uint64_t offset, void* buf, size_t n) noexcept {
  // A read of nothing may come with no buffer at all (libheif's of an empty box does).
  if (n == 0 || offset >= size_) return 0;
  // Copies only what lies past `offset`: with size_ 100, offset 90 and n 20, count is 10, so a
  // read that runs off the end returns a short count rather than failing.
  size_t count = std::min<uint64_t>(n, size_ - offset);
  std::memcpy(buf, data_ + offset, count);
  return count;
}

// An empty source is reported as unrecognised before the size limit is checked, and the whole file
// is read in one Read call; any shorter result fails with no retry.
Status ReadAll(Source& source, uint64_t max_bytes, std::vector<uint8_t>* out) {
  uint64_t size = source.Size();
  if (size == 0) return Status::NotRecognised("an empty file");
  if (size > max_bytes) return Status::OverLimits("the file is larger than allowed");
  out->resize(size);
  if (source.Read(0, out->data(), size) != size) return Status::InputOutput("the file read short");
  return Status::Ok();
}

uint8_t* PixelBuffer::Reserve(size_t size) noexcept {
  if (size > capacity_) {
    // The old block is freed before the new one is allocated, so both are never held at once; on
    // failure data_ is null and capacity_ 0.
    data_.reset();
    capacity_ = 0;
    data_.reset(new (std::nothrow) uint8_t[size]);
    if (!data_) return nullptr;
    capacity_ = size;
  }
  return data_.get();
}

void PixelBuffer::Trim() noexcept {
  // Blocks up to kKeepBytes are kept for the next image.
  if (capacity_ > kKeepBytes) {
    data_.reset();
    capacity_ = 0;
  }
}

bool Pixmap::Allocate(PixelBuffer* buffer, int w, int h, int c) noexcept {
  if (w <= 0 || h <= 0) return false;
  size_t row = static_cast<size_t>(w) * c;
  data = buffer->Reserve(row * h);
  if (data == nullptr) return false;
  width = w;
  height = h;
  channels = c;
  stride = row;
  return true;
}

// Begin only records the shape; memory is taken in Rows, so that a whole-image band can be adopted
// rather than copied.
bool PixmapSink::Begin(int width, int height, int channels) noexcept {
  if (begun_ || !limits_.AllowsSize(width, height) ||
      (channels != 1 && channels != 3 && channels != 4)) {
    return false;
  }
  begun_ = true;
  pixels_ = Pixmap{};
  pixels_.width = width;
  pixels_.height = height;
  pixels_.channels = channels;
  pixels_.stride = static_cast<size_t>(width) * channels;
  return true;
}

bool PixmapSink::Rows(const uint8_t* first, size_t stride, int count) noexcept {
  const size_t row_bytes = static_cast<size_t>(pixels_.width) * pixels_.channels;
  // The band must fit in the rows still missing: with height 10 and rows_ 8, a count of 3 is
  // refused.
  if (!begun_ || count <= 0 || count > pixels_.height - rows_ || stride < row_bytes) return false;
  uint8_t* whole = decoder_buffers_->image.data();
  if (rows_ == 0 && count == pixels_.height && first == whole && whole != nullptr) {
    // The decoder's own buffer outlives the decode: no copy.
    pixels_.data = whole;
    pixels_.stride = stride;
    rows_ = count;
    return true;
  }
  if (pixels_.data == nullptr &&
      !pixels_.Allocate(buffer_, pixels_.width, pixels_.height, pixels_.channels)) {
    return false;
  }
  for (int i = 0; i < count; ++i, ++rows_) {
    std::memcpy(pixels_.Row(rows_), first + stride * i, row_bytes);
  }
  return true;
}

bool ByteSink::Append(const void* bytes, size_t n) noexcept {
  if (failed_) return false;
  // Compared as free space so size_ + n cannot overflow; size_ never exceeds capacity_.
  if (n > capacity_ - size_) {
    // Grows at least twofold plus 4096: from capacity 4096 with size 4000, appending 200 asks for
    // 12288.
    size_t wanted = std::max(size_ + n, capacity_ * 2 + 4096);
    void* grown = std::realloc(data_, wanted);
    if (grown == nullptr) {
      // The failure is sticky: every later Append is refused, and the bytes already held stay
      // valid.
      failed_ = true;
      return false;
    }
    data_ = static_cast<uint8_t*>(grown);
    capacity_ = wanted;
  }
  std::memcpy(data_ + size_, bytes, n);
  size_ += n;
  return true;
}

}  // namespace rasterkit
