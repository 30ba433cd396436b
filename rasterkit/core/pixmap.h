// Pixels in memory: the reusable buffers that hold them and the maps that read them.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>

namespace rasterkit {

// A growable byte buffer that keeps its memory across uses; never zero-fills.
class PixelBuffer {
 public:
  // Returns at least `size` bytes, or null when they cannot be had.
  uint8_t* Reserve(size_t size) noexcept;
  // The memory Reserve gave last (null before it); it stays until the next Reserve or Trim.
  uint8_t* data() const noexcept { return data_.get(); }
  // The bytes it holds now.
  size_t capacity() const noexcept { return capacity_; }
  // Gives memory back when it has grown past what is worth keeping for the next image.
  void Trim() noexcept;

 private:
  std::unique_ptr<uint8_t[]> data_;
  size_t capacity_ = 0;
};

// Interleaved 8-bit pixels: 1 channel (grey), 3 (RGB) or 4 (RGBA); rows `stride` bytes apart.
struct Pixmap {
  int width = 0;
  int height = 0;
  int channels = 0;
  size_t stride = 0;
  uint8_t* data = nullptr;
  uint8_t* Row(int y) const { return data + static_cast<size_t>(y) * stride; }
  // Points the map at `buffer`, sized for width x height x channels; false on allocation failure.
  bool Allocate(PixelBuffer* buffer, int w, int h, int c) noexcept;
};

// The memory a decoder works in, kept by the calling thread and reused from image to image.
struct DecodeBuffers {
  PixelBuffer image;  // A whole decoded image, or the band being delivered.
  PixelBuffer work;   // Anything else the decoder needs: a row in the file's layout, a strip.
  PixelBuffer input;  // Compressed data gathered in one piece (a PNG's image data).
  void Trim() noexcept {
    image.Trim();
    work.Trim();
    input.Trim();
  }
};

}  // namespace rasterkit
