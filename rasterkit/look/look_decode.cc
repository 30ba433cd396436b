// Decoding a trial's bytes back for its look: libjpeg's grey output (the JPEG's own Y), libwebp's
// and libavif's RGBA turned to luma as the image was.
#include "look/look_decode.h"

#include <avif/avif.h>
#include <webp/decode.h>

#include <climits>
#include <new>

#include "formats/c_owned.h"
#include "formats/jpeg_common.h"

namespace rasterkit {
namespace {

// A decompressor that is destroyed once whatever happened to it.
struct JpegReader {
  jpeg_decompress_struct info = {};
  JpegErrorManager errors = {};
  bool created = false;
  ~JpegReader() {
    if (created) jpeg_destroy_decompress(&info);
  }
};

// libjpeg's steps, each in a frame of C objects alone between its setjmp and libjpeg.
bool StartGrey(JpegReader* reader, const uint8_t* data, size_t size) {
  reader->info.err = InitJpegErrors(&reader->errors);
  if (setjmp(reader->errors.jump)) return false;
  jpeg_create_decompress(&reader->info);
  reader->created = true;
  jpeg_mem_src(&reader->info, data, static_cast<unsigned long>(size));
  if (jpeg_read_header(&reader->info, TRUE) != JPEG_HEADER_OK) return false;
  reader->info.out_color_space = JCS_GRAYSCALE;
  return jpeg_start_decompress(&reader->info) != 0;
}

bool ReadGreyRows(JpegReader* reader, uint8_t* out) {
  if (setjmp(reader->errors.jump)) return false;
  jpeg_decompress_struct& info = reader->info;
  while (info.output_scanline < info.output_height) {
    JSAMPROW row = out + static_cast<size_t>(info.output_scanline) * info.output_width;
    if (jpeg_read_scanlines(&info, &row, 1) != 1) return false;
  }
  jpeg_finish_decompress(&info);
  return true;
}

// The luma of decoded RGBA pixels (`rgba`, width x height packed).
bool LumaOfRgba(uint8_t* rgba, int width, int height, LumaPlane* luma) {
  const Pixmap pixels{width, height, 4, static_cast<size_t>(width) * 4, rgba};
  return LumaOf(pixels, luma);
}

using AvifDecoderPtr = COwned<avifDecoder, avifDecoderDestroy>;
using RgbPixels = CHeld<avifRGBImage, avifRGBImageFreePixels>;

}  // namespace

Status DecodeJpegLuma(const uint8_t* data, size_t size, LumaPlane* luma) {
  if (size > ULONG_MAX) return Status::Corrupt("a JPEG larger than libjpeg reads");
  JpegReader reader;
  if (!StartGrey(&reader, data, size)) return Status::Corrupt("libjpeg refused the trial");
  try {
    luma->width = static_cast<int>(reader.info.output_width);
    luma->height = static_cast<int>(reader.info.output_height);
    luma->data.resize(static_cast<size_t>(luma->width) * luma->height);
  } catch (const std::bad_alloc&) {
    return Status::OutOfMemory("the trial's luma");
  }
  if (!ReadGreyRows(&reader, luma->data.data()))
    return Status::Corrupt("libjpeg refused the trial");
  return Status::Ok();
}

Status DecodeWebpLuma(const uint8_t* data, size_t size, LumaPlane* luma) {
  int width = 0, height = 0;
  uint8_t* rgba = WebPDecodeRGBA(data, size, &width, &height);
  if (rgba == nullptr) return Status::Corrupt("libwebp refused the trial");
  const bool made = LumaOfRgba(rgba, width, height, luma);
  WebPFree(rgba);
  return made ? Status::Ok() : Status::OutOfMemory("the trial's luma");
}

Status DecodeAvifLuma(const uint8_t* data, size_t size, LumaPlane* luma) {
  AvifDecoderPtr decoder(avifDecoderCreate());
  if (!decoder) return Status::OutOfMemory("libavif's decoder");
  decoder->maxThreads = 1;
  if (avifDecoderSetIOMemory(decoder.get(), data, size) != AVIF_RESULT_OK ||
      avifDecoderParse(decoder.get()) != AVIF_RESULT_OK ||
      avifDecoderNextImage(decoder.get()) != AVIF_RESULT_OK) {
    return Status::Corrupt("libavif refused the trial");
  }
  RgbPixels rgb;
  avifRGBImageSetDefaults(rgb.get(), decoder->image);
  rgb.get()->format = AVIF_RGB_FORMAT_RGBA;
  rgb.get()->depth = 8;
  // libavif's allocation aborts where it fails; a trial is at most the look window's size.
  avifRGBImageAllocatePixels(rgb.get());
  if (avifImageYUVToRGB(decoder->image, rgb.get()) != AVIF_RESULT_OK) {
    return Status::Corrupt("libavif could not convert the trial");
  }
  const bool made = LumaOfRgba(rgb.get()->pixels, static_cast<int>(rgb.get()->width),
                               static_cast<int>(rgb.get()->height), luma);
  return made ? Status::Ok() : Status::OutOfMemory("the trial's luma");
}

}  // namespace rasterkit
