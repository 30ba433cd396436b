// A whole image decoded through the format table, for the tests that look at what an encoder made.
#pragma once

#include <cstdint>
#include <vector>

#include "formats/codec.h"

namespace rktest {

// A decoded image and the memory it lies in.
struct DecodedImage {
  rasterkit::DecodeBuffers buffers;
  rasterkit::PixelBuffer collected;
  rasterkit::Pixmap map;
};

// Decodes `bytes` whole, at their full size, into *out; false when they do not decode.
inline bool DecodeWhole(const std::vector<uint8_t>& bytes, DecodedImage* out) {
  rasterkit::MemorySource source(bytes.data(), bytes.size());
  rasterkit::ImageInfo info;
  if (!rasterkit::ReadHeader(source, rasterkit::Limits{}, &info).ok()) return false;
  rasterkit::PixmapSink sink(rasterkit::Limits{}, &out->buffers, &out->collected);
  if (!info.codec->decode(source, info, rasterkit::DecodeTarget{}, &out->buffers, &sink).ok() ||
      !sink.complete()) {
    return false;
  }
  out->map = sink.pixels();
  return true;
}

}  // namespace rktest
