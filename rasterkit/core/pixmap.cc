// Reusable pixel buffers and the maps over them.
#include "core/pixmap.h"

#include <new>

namespace rasterkit {
namespace {

// Memory kept by a thread's buffers between images; anything larger is given back.
constexpr size_t kKeepBytes = 64u << 20;

}  // namespace

uint8_t* PixelBuffer::Reserve(size_t size) noexcept {
  if (size > capacity_) {
    data_.reset();
    capacity_ = 0;
    data_.reset(new (std::nothrow) uint8_t[size]);
    if (!data_) return nullptr;
    capacity_ = size;
  }
  return data_.get();
}

void PixelBuffer::Trim() noexcept {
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

}  // namespace rasterkit
