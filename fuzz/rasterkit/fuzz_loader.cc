// One loader's fuzz target (RASTERKIT_FUZZ_FORMAT names its row of the format table, whose magic
// bytes an input must carry): bytes in memory are opened, stretched, converted and encoded, as a
// thumbnail request would drive them; and decoded again at a scale the input picks (as colour and,
// where the image has them, as planes), so that scales the pipeline seldom chooses are decoded too.
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "formats/codec.h"
#include "formats/format.h"
#include "pipeline/image.h"
#include "resample/scale_policy.h"

namespace {

// Takes a decoder's planes and drops them.
class DroppedPlanes final : public rasterkit::PlaneSink {
 public:
  rasterkit::Status Begin(int, int, bool) noexcept override { return rasterkit::Status::Ok(); }
  rasterkit::Status Rows(int, const uint8_t*, size_t, int) noexcept override {
    return rasterkit::Status::Ok();
  }
};

// Whether `data` carries one of the magics of the format under test, from its row of the format
// table, with a byte after it.
bool HasFormatMagic(const uint8_t* data, size_t size) {
  static const rasterkit::Format* const format = rasterkit::FindFormat(RASTERKIT_FUZZ_FORMAT);
  for (const rasterkit::Magic& magic : format->magics) {
    if (magic.bytes == nullptr) continue;
    const size_t length = std::strlen(magic.bytes);
    if (size >= magic.offset + length + 1 &&
        std::memcmp(data + magic.offset, magic.bytes, length) == 0) {
      return true;
    }
  }
  return false;
}

}  // namespace

#if RASTERKIT_HAVE_HEIF
// libheif's AV1 glue loses a picture that dav1d allocated when a corrupt stream fails to decode:
// a fault of those libraries, outside what rasterkit can free; LeakSanitizer is told so.
extern "C" __attribute__((visibility("default"))) const char* __lsan_default_suppressions() {
  return "leak:libdav1d\n";
}
#endif

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  // Keeps every input's memory small enough for many runs a second.
  setenv("RASTERKIT_MAX_PIXELS", "4000000", 1);
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (!HasFormatMagic(data, size)) return -1;
  // The last byte picks the target, depth and output; the rest is the file.
  const uint8_t knobs = data[size - 1];
  std::unique_ptr<rasterkit::Image> image;
  if (!rasterkit::Image::FromMemory(data, size, &image).ok()) return 0;
  if (knobs & 1) image->ChangeFormat(24);
  if (knobs & 2) image->ChangeFormat(8);
  image->SetQuality(knobs);
  const int width = image->width(), height = image->height();
  if (knobs & 4) {
    image->Stretch(1 + (knobs >> 3) % 16, 1 + (knobs >> 5));
  } else if (width > 64 || height > 64) {
    image->Stretch(width > 64 ? 64 : width, height > 64 ? 64 : height);
  }
  static constexpr rasterkit::OutputFormat kOutputs[] = {
      rasterkit::OutputFormat::kJpeg, rasterkit::OutputFormat::kPng, rasterkit::OutputFormat::kGif};
  std::vector<uint8_t> out;
  (void)image->Encode(kOutputs[(knobs >> 6) % 3], &out);

  // Bits 3 to 5 pick the scale: M/8 for JPEG (the reduced coefficient store at the scales it
  // serves), about that fraction for WebP, the full size for the rest.
  const int eighths = 1 + (knobs >> 3) % 8;
  rasterkit::MemorySource source(data, size);
  rasterkit::ImageInfo info;
  rasterkit::DecodeTarget target;
  target.limits = rasterkit::Limits::FromEnvironment();
  if (!rasterkit::ReadHeader(source, target.limits, &info).ok()) return 0;
  target.scale = rasterkit::ChooseDecodeScale(
      rasterkit::ScaleRule{info.shrink, 1.0, 1u << eighths}, info.width, info.height,
      (info.width * eighths + 7) / 8, (info.height * eighths + 7) / 8);
  rasterkit::DecodeBuffers buffers;
  rasterkit::PixelBuffer collected;
  rasterkit::PixmapSink sink(target.limits, &buffers, &collected);
  (void)info.codec->decode(source, info, target, &buffers, &sink);
  // And the planes, where the image has them, at the same scale.
  if (info.halved_chroma && info.codec->decode_planes != nullptr) {
    DroppedPlanes planes;
    (void)info.codec->decode_planes(source, info, target, &buffers, &planes);
  }
  return 0;
}
