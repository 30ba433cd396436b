// The format table: every format the library knows is one row here, and its own files beside it.
#include <strings.h>

#include <cstring>
#include <new>
#include <utility>
#include <vector>

#include "formats/bmp_load.h"
#include "formats/codec.h"
#include "formats/format.h"
#include "formats/gif_load.h"
#include "formats/gif_save.h"
#if RASTERKIT_HAVE_HEIF
#include "formats/heif_load.h"
#endif
#include "formats/jpeg_load.h"
#include "formats/jpeg_save.h"
#include "formats/png_load.h"
#include "formats/tiff_load.h"
#include "formats/webp_load.h"
#include "look/look_match.h"

namespace rasterkit {
namespace {

std::unique_ptr<RowEncoder> NewJpegEncoder(ByteSink* out) {
  // new (std::nothrow) yields null on allocation failure, so the caller receives an empty pointer
  // rather than an exception.
  return std::unique_ptr<RowEncoder>(new (std::nothrow) JpegRowEncoder(out));
}

std::unique_ptr<PlaneEncoder> NewJpegPlaneEncoder(ByteSink* out) {
  return std::unique_ptr<PlaneEncoder>(new (std::nothrow) JpegPlaneEncoder(out));
}

// These adapters fit each encoder to the encode_colour signature, passing on only the encoding
// field that encoder uses.
Status EncodePngColour(const Pixmap& image, const ColourEncoding& encoding, ByteSink* out) {
  return EncodePng(image, encoding.grey_bits, out);
}

Status EncodeWebpColour(const Pixmap& image, const ColourEncoding& encoding, ByteSink* out) {
  return EncodeWebpAtJpegLook(image, encoding.quality, out);
}

Status EncodeAvifColour(const Pixmap& image, const ColourEncoding& encoding, ByteSink* out) {
  return EncodeAvifAtJpegLook(image, encoding.quality, out);
}

Status EncodeGifInto(const IndexedImage& image, ByteSink* out) {
  // EncodeGif writes into a vector of its own, and the result is appended only on success, so a
  // failed GIF encode puts nothing into `out`.
  std::vector<uint8_t> gif;
  RASTERKIT_RETURN_IF_FAILED(EncodeGif(image, &gif));
  return out->Append(gif.data(), gif.size());
}

// JPEG is the only saver fed rows or planes; the others take the whole image through encode_colour
// or encode_palette.
constexpr Saver kJpegSaver = {.format = OutputFormat::kJpeg,
                              .suffixes = {".jpg", ".jpeg", nullptr},
                              .feed = SaverFeed::kRows,
                              .colour = true,
                              .palette = false,
                              .row_encoder = NewJpegEncoder,
                              .plane_encoder = NewJpegPlaneEncoder,
                              .encode_colour = nullptr,
                              .encode_palette = nullptr};
constexpr Saver kPngSaver = {.format = OutputFormat::kPng,
                             .suffixes = {".png", nullptr},
                             .feed = SaverFeed::kWholeImage,
                             .colour = true,
                             .palette = true,
                             .row_encoder = nullptr,
                             .plane_encoder = nullptr,
                             .encode_colour = EncodePngColour,
                             .encode_palette = EncodePalettePng};
// GIF has a palette encoder only, so a colour image must be reduced to a palette before it can be
// saved as GIF.
constexpr Saver kGifSaver = {.format = OutputFormat::kGif,
                             .suffixes = {".gif", nullptr},
                             .feed = SaverFeed::kWholeImage,
                             .colour = false,
                             .palette = true,
                             .row_encoder = nullptr,
                             .plane_encoder = nullptr,
                             .encode_colour = nullptr,
                             .encode_palette = EncodeGifInto};
constexpr Saver kWebpSaver = {.format = OutputFormat::kWebp,
                              .suffixes = {".webp", nullptr},
                              .feed = SaverFeed::kWholeImage,
                              .colour = true,
                              .palette = false,
                              .row_encoder = nullptr,
                              .plane_encoder = nullptr,
                              .encode_colour = EncodeWebpColour,
                              .encode_palette = nullptr};
constexpr Saver kAvifSaver = {.format = OutputFormat::kAvif,
                              .suffixes = {".avif", nullptr},
                              .feed = SaverFeed::kWholeImage,
                              .colour = true,
                              .palette = false,
                              .row_encoder = nullptr,
                              .plane_encoder = nullptr,
                              .encode_colour = EncodeAvifColour,
                              .encode_palette = nullptr};

// FindCodec tries the rows in this order and returns the first codec whose recognise accepts the
// bytes.
constexpr Format kFormats[] = {
    {"jpeg", {{0, "\xff\xd8\xff"}, {0, nullptr}}, &kJpegCodec, &kJpegSaver},
    {"png", {{0, "\x89PNG"}, {0, nullptr}}, &kPngCodec, &kPngSaver},
    {"gif", {{0, "GIF8"}, {0, nullptr}}, &kGifCodec, &kGifSaver},
    {"webp", {{0, "RIFF"}, {0, nullptr}}, &kWebpCodec, &kWebpSaver},
    // Either byte order (the byte after "MM" is a zero, which a C string cannot hold: "MM").
    {"tiff", {{0, "II*"}, {0, "MM"}}, &kTiffCodec, nullptr},
    {"bmp", {{0, "BM"}, {0, nullptr}}, &kBmpCodec, nullptr},
#if RASTERKIT_HAVE_HEIF
    {"heif", {{4, "ftyp"}, {0, nullptr}}, &kHeifCodec, nullptr},
#endif
    // Written through libavif, with or without libheif; read by the HEIF row where it is built.
    // A still image or a sequence.
    {"avif", {{4, "ftypavif"}, {4, "ftypavis"}}, nullptr, &kAvifSaver},
};

}  // namespace

std::span<const Format> Formats() { return kFormats; }

const Format* FindFormat(const char* name) {
  for (const Format& format : kFormats) {
    // Matches names case-insensitively, so "JPEG" finds the "jpeg" row.
    if (strcasecmp(format.name, name) == 0) return &format;
  }
  return nullptr;
}

const Saver& SaverFor(OutputFormat output) {
  for (const Format& format : kFormats) {
    // Returns the first row whose saver writes `output`.
    if (format.saver != nullptr && format.saver->format == output) return *format.saver;
  }
  return kPngSaver;  // Not reached: every OutputFormat has a row.
}

OutputFormat OutputFormatForPath(const char* path) {
  const size_t length = std::strlen(path);
  for (const Format& format : kFormats) {
    if (format.saver == nullptr) continue;
    // Each suffix list ends at its null entry.
    for (const char* suffix : format.saver->suffixes) {
      if (suffix == nullptr) break;
      const size_t n = std::strlen(suffix);
      // Compares the path's last n bytes without regard to case. For "a/B.JPEG" (length 8), ".jpg"
      // fails, and then ".jpeg" matches path + 3.
      if (length >= n && strcasecmp(path + length - n, suffix) == 0) return format.saver->format;
    }
  }
  // A path with no known ending, an empty one included, saves as PNG.
  return OutputFormat::kPng;
}

const Codec* FindCodec(Source& source) {
  uint8_t head[kSniffBytes] = {};
  // A file shorter than kSniffBytes leaves the rest of head zeroed, and each recognise is told how
  // many bytes were actually read.
  const size_t got = source.Read(0, head, sizeof head);
  for (const Format& format : kFormats) {
    if (format.codec != nullptr && format.codec->recognise(head, got)) return format.codec;
  }
  return nullptr;
}

Status ReadHeader(Source& source, const Limits& limits, ImageInfo* info) {
  const Codec* codec = FindCodec(source);
  if (codec == nullptr) return Status::NotRecognised("no format reads the file's first bytes");
  ImageInfo read;
  // shrink is set before read_header runs, and codec only after it succeeds. *info is replaced
  // only on success, so a failure leaves it as it was.
  read.shrink = codec->shrink;
  RASTERKIT_RETURN_IF_FAILED(codec->read_header(source, limits, &read));
  read.codec = codec;
  *info = std::move(read);
  return Status::Ok();
}

}  // namespace rasterkit
