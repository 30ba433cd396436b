// The codec table: every format the library reads is one row here and its own loader files.
#include <utility>

#include "core/codec.h"
#include "formats/bmp_load.h"
#include "formats/gif_load.h"
#if RASTERKIT_HAVE_HEIF
#include "formats/heif_load.h"
#endif
#include "formats/jpeg_load.h"
#include "formats/png_load.h"
#include "formats/tiff_load.h"
#include "formats/webp_load.h"

namespace rasterkit {
namespace {

// In the order they are tried; no two formats' first bytes overlap.
constexpr const Codec* kCodecs[] = {
    &kJpegCodec, &kPngCodec, &kGifCodec, &kWebpCodec, &kTiffCodec, &kBmpCodec,
#if RASTERKIT_HAVE_HEIF
    &kHeifCodec,
#endif
};

}  // namespace

const Codec* FindCodec(Source& source) {
  uint8_t head[kSniffBytes] = {};
  const size_t got = source.Read(0, head, sizeof head);
  for (const Codec* codec : kCodecs) {
    if (codec->recognise(head, got)) return codec;
  }
  return nullptr;
}

bool ReadHeader(Source& source, const Limits& limits, ImageInfo* info) {
  const Codec* codec = FindCodec(source);
  if (codec == nullptr) return false;
  ImageInfo read;
  read.shrink = codec->shrink;
  if (!codec->read_header(source, limits, &read)) return false;
  read.codec = codec;
  *info = std::move(read);
  return true;
}

}  // namespace rasterkit
