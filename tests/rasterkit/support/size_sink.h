// A pixel sink that records the size a decoder delivers, for the tests of the codecs' scales.
#pragma once

#include "formats/codec.h"

namespace rktest {

// Records the size a decode begins with and the rows it delivers; takes every band.
class SizeSink final : public rasterkit::PixelSink {
 public:
  rasterkit::Status Begin(int w, int h, int) noexcept override {
    width = w;
    height = h;
    return rasterkit::Status::Ok();
  }
  rasterkit::Status Rows(const uint8_t*, size_t, int count) noexcept override {
    rows += count;
    return rasterkit::Status::Ok();
  }
  int width = 0, height = 0, rows = 0;
};

}  // namespace rktest
