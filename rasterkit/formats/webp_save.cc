// The WebP writer over libwebp's advanced encoding interface, writing through a callback.
#include "formats/webp_save.h"

#include <webp/encode.h>

#include <array>
#include <climits>
#include <cmath>

#include "convert/backdrop.h"
#include "core/limits.h"
#include "core/work_bound.h"
#include "formats/c_owned.h"

namespace rasterkit {
namespace {

// The largest side a WebP holds (its header keeps 14 bits a side).
constexpr int kMaxSide = WEBP_MAX_DIMENSION;

// A WebPPicture and the memory libwebp gives it.
using Picture = CHeld<WebPPicture, WebPPictureFree>;

// libwebp hands the file over piece by piece; a piece the sink refuses stops the encode.
int AppendPiece(const uint8_t* data, size_t size, const WebPPicture* picture) noexcept {
  return static_cast<ByteSink*>(picture->custom_ptr)->Append(data, size).ok() ? 1 : 0;
}

// libwebp asks between its passes whether to go on: the work's bound may say stop.
int KeepGoing(int, const WebPPicture*) noexcept { return WorkCancelled() ? 0 : 1; }

// Why libwebp failed. The sink is asked first: libwebp reports a refused last piece of the file
// with no error code of its own.
Status WebpFailure(const WebPPicture& picture, const ByteSink& out) {
  if (picture.error_code == VP8_ENC_ERROR_USER_ABORT) return WorkStopped();
  if (!out.failure().ok()) return out.failure();
  switch (picture.error_code) {
    case VP8_ENC_ERROR_BAD_WRITE:
      return Status::OutOfMemory("the encoded bytes");
    case VP8_ENC_ERROR_OUT_OF_MEMORY:
    case VP8_ENC_ERROR_BITSTREAM_OUT_OF_MEMORY:
      return Status::OutOfMemory("libwebp's memory");
    default:
      return Status::EncoderRefused("libwebp refused the image");
  }
}

// How many rows the alpha scan reads between looks at the work's bound.
constexpr int kBandRows = 16;

// Whether libwebp's lossless coder would leave the alpha of `image` (4 channels) no smaller than
// it is raw, as it does for noise: the bits per pixel of the differences between neighbours are
// near 8. libwebp's alpha compression is one call the work's bound cannot stop (its progress hook
// is not asked inside it), and for noise it spends seconds on a large image only to store the
// alpha raw. Sets *stopped and answers false when the bound stops the scan.
bool AlphaIsNoise(const Pixmap& image, bool* stopped) {
  constexpr double kNoiseBits = 7.8;
  std::array<uint64_t, 256> counts{};
  for (int y = 0; y < image.height; ++y) {
    if (y % kBandRows == 0 && WorkCancelled()) {
      *stopped = true;
      return false;
    }
    const uint8_t* px = image.Row(y) + 3;
    uint8_t left = 0;
    for (int x = 0; x < image.width; ++x, px += 4) {
      ++counts[static_cast<uint8_t>(*px - left)];
      left = *px;
    }
  }
  const double total = static_cast<double>(image.width) * image.height;
  double bits = 0;
  for (uint64_t count : counts) {
    if (count != 0) bits -= static_cast<double>(count) * std::log2(count / total);
  }
  return bits / total >= kNoiseBits;
}

}  // namespace

Status EncodeWebp(const Pixmap& image, const WebpSettings& settings, ByteSink* out) {
  const int channels = image.channels;
  if (out == nullptr || image.data == nullptr ||
      (channels != 1 && channels != 3 && channels != 4)) {
    return Status::EncoderRefused("WebP takes 1, 3 or 4 channels");
  }
  if (image.width < 1 || image.height < 1 || image.width > kMaxSide || image.height > kMaxSide ||
      image.stride < static_cast<size_t>(image.width) * channels || image.stride > INT_MAX) {
    return Status::EncoderRefused("a side WebP cannot hold");
  }
  if (!(settings.quality >= 0 && settings.quality <= 100) || settings.method < 0 ||
      settings.method > 6) {
    return Status::EncoderRefused("WebP settings out of range");
  }
  // What is sized from the image: the RGB copy of a grey one and libwebp's YUV and alpha planes.
  MemoryNeed need;
  const uint64_t w = image.width, h = image.height;
  if (channels == 1) need.Buffer({w, h, 3});
  need.Buffer({w, h, channels == 4 ? 5u : 4u}).Buffer({w, h, 2});
  RASTERKIT_RETURN_IF_FAILED(Limits::FromEnvironment().AdmitMemory(need, "the WebP's planes"));
  if (WorkCancelled()) return WorkStopped();

  WebPConfig config;
  if (!WebPConfigInit(&config)) return Status::EncoderRefused("libwebp's version");
  config.lossless = 0;
  config.quality = settings.quality;
  config.method = settings.method;
  config.sns_strength = settings.sns_strength;
  config.filter_strength = settings.filter_strength;
  config.autofilter = settings.autofilter ? 1 : 0;
  config.thread_level = 0;  // The caller's thread alone: the server runs one encode per worker.
  if (channels == 4) {
    bool stopped = false;
    if (AlphaIsNoise(image, &stopped)) config.alpha_compression = 0;
    if (stopped) return WorkStopped();
  }
  if (!WebPValidateConfig(&config)) return Status::EncoderRefused("libwebp refused the settings");

  Picture picture;
  WebPPicture* pic = picture.get();
  if (!WebPPictureInit(pic)) return Status::EncoderRefused("libwebp's version");
  pic->use_argb = 0;  // Lossy: imported straight into YUV.
  pic->width = image.width;
  pic->height = image.height;
  pic->writer = AppendPiece;
  pic->custom_ptr = out;
  pic->progress_hook = KeepGoing;

  PixelBuffer expanded;
  Pixmap source = image;
  if (channels == 1 && !ToRgb(image, &expanded, &source)) {
    return Status::OutOfMemory("the grey image's colours");
  }
  const int stride = static_cast<int>(source.stride);
  const int imported = source.channels == 4 ? WebPPictureImportRGBA(pic, source.data, stride)
                                            : WebPPictureImportRGB(pic, source.data, stride);
  if (!imported) return WebpFailure(*pic, *out);
  if (!WebPEncode(&config, pic)) return WebpFailure(*pic, *out);
  return Status::Ok();
}

}  // namespace rasterkit
