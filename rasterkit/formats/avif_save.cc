// The AVIF writer over libavif, with libaom as its AV1 encoder.
#include "formats/avif_save.h"

#include <avif/avif.h>

#include <cstdint>
#include <utility>

#include "convert/backdrop.h"
#include "core/limits.h"
#include "core/work_bound.h"
#include "formats/c_owned.h"

namespace rasterkit {
namespace {

using AvifEncoderPtr = COwned<avifEncoder, avifEncoderDestroy>;
using AvifImagePtr = COwned<avifImage, avifImageDestroy>;

// The encoded file libavif hands back.
using EncodedData = CHeld<avifRWData, avifRWDataFree>;

// The largest side we hand libaom: AV1 counts a frame's sides in 16 bits.
constexpr int kMaxSide = 65536;

Status AvifFailure(avifResult result) {
  if (result == AVIF_RESULT_OUT_OF_MEMORY) return Status::OutOfMemory("libavif's memory");
  if (result == AVIF_RESULT_NO_CODEC_AVAILABLE) {
    return Status::EncoderRefused("libavif has no aom encoder");
  }
  return Status::EncoderRefused("libavif refused the image");
}

}  // namespace

Status EncodeAvif(const Pixmap& image, const AvifSettings& settings, ByteSink* out) {
  const int channels = image.channels;
  if (out == nullptr || image.data == nullptr ||
      (channels != 1 && channels != 3 && channels != 4)) {
    return Status::EncoderRefused("AVIF takes 1, 3 or 4 channels");
  }
  if (image.width < 1 || image.height < 1 || image.width > kMaxSide || image.height > kMaxSide ||
      image.stride < static_cast<size_t>(image.width) * channels || image.stride > UINT32_MAX) {
    return Status::EncoderRefused("a side AVIF cannot hold");
  }
  if (settings.quantizer < AVIF_QUANTIZER_BEST_QUALITY ||
      settings.quantizer > AVIF_QUANTIZER_WORST_QUALITY || settings.speed < AVIF_SPEED_SLOWEST ||
      settings.speed > AVIF_SPEED_FASTEST) {
    return Status::EncoderRefused("AVIF settings out of range");
  }
  if (avifCodecName(AVIF_CODEC_CHOICE_AOM, AVIF_CODEC_FLAG_CAN_ENCODE) == nullptr) {
    return Status::EncoderRefused("libavif has no aom encoder");
  }
  // libavif aborts the process where its own allocations fail, so what is sized from the image is
  // admitted first: the RGB copy of a grey image, the YUV planes, the alpha plane, and libaom's
  // frames (its source, reconstruction and references: a few 4:4:4-sized frames at most).
  const bool halved = settings.chroma == AvifChroma::k420;
  const uint64_t w = image.width, h = image.height;
  const uint64_t cw = halved ? (w + 1) / 2 : w, ch = halved ? (h + 1) / 2 : h;
  MemoryNeed need;
  if (channels == 1) need.Buffer({w, h, 3});
  need.Buffer({w, h}).Buffer({cw, ch, 2});
  if (channels == 4) need.Buffer({w, h});
  need.Buffer({w, h, 3, 4});
  RASTERKIT_RETURN_IF_FAILED(Limits::FromEnvironment().AdmitMemory(need, "the AVIF's planes"));
  if (WorkCancelled()) return WorkStopped();

  AvifImagePtr avif(avifImageCreate(static_cast<uint32_t>(image.width),
                                    static_cast<uint32_t>(image.height), 8,
                                    halved ? AVIF_PIXEL_FORMAT_YUV420 : AVIF_PIXEL_FORMAT_YUV444));
  if (!avif) return Status::OutOfMemory("libavif's image");
  // Untagged sRGB: the colour's meaning rides in the CICP fields alone, no ICC profile.
  avif->yuvRange = AVIF_RANGE_FULL;
  avif->colorPrimaries = AVIF_COLOR_PRIMARIES_BT709;
  avif->transferCharacteristics = AVIF_TRANSFER_CHARACTERISTICS_SRGB;
  avif->matrixCoefficients = AVIF_MATRIX_COEFFICIENTS_BT601;

  PixelBuffer expanded;
  Pixmap source = image;
  if (channels == 1 && !ToRgb(image, &expanded, &source)) {
    return Status::OutOfMemory("the grey image's colours");
  }
  avifRGBImage rgb;
  avifRGBImageSetDefaults(&rgb, avif.get());
  rgb.depth = 8;
  rgb.format = source.channels == 4 ? AVIF_RGB_FORMAT_RGBA : AVIF_RGB_FORMAT_RGB;
  rgb.pixels = source.data;  // Only read from: libavif's RGB image has no const pixels.
  rgb.rowBytes = static_cast<uint32_t>(source.stride);
  avifResult result = avifImageRGBToYUV(avif.get(), &rgb);
  if (result != AVIF_RESULT_OK) return AvifFailure(result);
  if (WorkCancelled()) return WorkStopped();

  AvifEncoderPtr encoder(avifEncoderCreate());
  if (!encoder) return Status::OutOfMemory("libavif's encoder");
  encoder->codecChoice = AVIF_CODEC_CHOICE_AOM;
  encoder->maxThreads = 1;  // The caller's thread alone: the server runs one encode per worker.
  encoder->speed = settings.speed;
  encoder->minQuantizer = encoder->maxQuantizer = settings.quantizer;
  encoder->minQuantizerAlpha = encoder->maxQuantizerAlpha = settings.quantizer;
  // libaom's tools for screen content (intra block copy, palette blocks) search long where it
  // takes an image for one: a 1600x1200 thumbnail of a lossy WebP photo took 2.2 s at speed 6
  // against 0.2 s from the same photo's JPEG. Without them it took 0.43 s and the JPEG's is
  // unchanged; photographs do not use them.
  for (const auto& [key, value] : {std::pair{"enable-intrabc", "0"}, {"enable-palette", "0"}}) {
    avifEncoderSetCodecSpecificOption(encoder.get(), key, value);
  }
  EncodedData encoded;
  // The one call that cannot be stopped: libaom encodes the frame (and then the alpha) with no
  // hook to ask the work's bound. At 1600x1200 and the default speed (6) it takes a median 0.35 s
  // and up to about 0.6 s of CPU on mate-backgrounds' photos (Release), so a request may overrun
  // its bound by about that; smaller thumbnails take a small part of it. (The YUV conversion
  // before it, one libyuv call, takes a few milliseconds at that size.)
  result = avifEncoderWrite(encoder.get(), avif.get(), encoded.get());
  if (result != AVIF_RESULT_OK) return AvifFailure(result);
  if (WorkCancelled()) return WorkStopped();
  return out->Append(encoded.get()->data, encoded.get()->size);
}

}  // namespace rasterkit
