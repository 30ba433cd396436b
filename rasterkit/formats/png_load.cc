// The PNG loader: every colour type and depth, tRNS, 16-bit, interlacing, eXIf orientation.
#include <algorithm>
#include <cstring>
#include <memory>

#include "convert/orientation.h"
#include "core/work_bound.h"
#include "formats/codec.h"
#include "formats/png_common.h"
#include "formats/png_inflate.h"
#include "formats/png_load.h"

namespace rasterkit {
namespace {

// Ancillary chunks larger than this (text, profiles) are refused rather than buffered.
constexpr png_alloc_size_t kMaxChunkBytes = 8u << 20;

extern "C" void PngRead(png_structp png, png_bytep data, size_t length) {
  auto* cursor = static_cast<Cursor*>(png_get_io_ptr(png));
  if (cursor->Read(data, length) != length) png_error(png, "truncated");
}

// Owns the libpng reader and the cursor over `source` it reads through.
class PngReader : public PngStructs<PngDirection::kRead> {
 public:
  explicit PngReader(Source& source) { cursor_.source = &source; }
  Cursor* cursor() { return &cursor_; }

 private:
  Cursor cursor_;
};

struct PngHeader {
  png_uint_32 width, height;
  int bit_depth, color_type, interlace;
  bool trns;
  int orientation;
  png_bytep icc;  // The iCCP profile, owned by the reader; null when there is none.
  png_uint_32 icc_length;
};

// C-only: reads the chunks up to the image data.
bool ReadHeader(png_structp png, png_infop info, Cursor* cursor, uint32_t max_side, PngHeader* h) {
  if (setjmp(png_jmpbuf(png))) return false;
  png_set_read_fn(png, cursor, PngRead);
  png_set_user_limits(png, max_side, max_side);
  png_set_chunk_malloc_max(png, kMaxChunkBytes);
  png_set_chunk_cache_max(png, 1000);
  png_read_info(png, info);
  png_get_IHDR(png, info, &h->width, &h->height, &h->bit_depth, &h->color_type, &h->interlace,
               nullptr, nullptr);
  h->trns = png_get_valid(png, info, PNG_INFO_tRNS) != 0;
  h->orientation = 1;
  png_uint_32 exif_length = 0;
  png_bytep exif = nullptr;
  if (png_get_eXIf_1(png, info, &exif_length, &exif) != 0 && exif != nullptr) {
    h->orientation = ExifOrientation(exif, exif_length);
  }
  png_charp name = nullptr;
  int compression = 0;
  h->icc = nullptr;
  h->icc_length = 0;
  if (png_get_iCCP(png, info, &name, &compression, &h->icc, &h->icc_length) == 0) {
    h->icc = nullptr;
    h->icc_length = 0;
  }
  return true;
}

// C-only: sets the transforms to 8-bit grey, RGB or RGBA and returns the channel count.
int SetTransforms(png_structp png, png_infop info, const PngHeader& h, bool grey) {
  if (setjmp(png_jmpbuf(png))) return 0;
  // The chunks' CRCs already guard the compressed bytes; zlib's own checksum of the inflated
  // ones would cost about a tenth of the decode.
  png_set_option(png, PNG_IGNORE_ADLER32, PNG_OPTION_ON);
  png_set_expand(png);
  png_set_scale_16(png);
  if (!grey) png_set_gray_to_rgb(png);
  if (h.trns || (h.color_type & PNG_COLOR_MASK_ALPHA) != 0) {
    if (grey) return 0;
  } else if (!grey) {
    png_set_strip_alpha(png);
  }
  png_set_interlace_handling(png);
  png_read_update_info(png, info);
  return png_get_channels(png, info);
}

// C-only: readies libpng for image data that PreinflatedPng serves: stored chunks without CRCs
// (it checked the file's own), read in larger pieces than the default 8 KiB.
bool ReadPreinflated(png_structp png) {
  if (setjmp(png_jmpbuf(png))) return false;
  png_set_crc_action(png, PNG_CRC_QUIET_USE, PNG_CRC_DEFAULT);
  png_set_compression_buffer_size(png, 64u << 10);
  return true;
}

// The rows a band holds: eight, so that the resampler filters them together (eight at a time
// where its band loop serves them, else two by two) without copying any while it waits.
constexpr png_uint_32 kBandRows = 8;

// C-only: reads the rows into `band` (kBandRows rows, `stride` apart) and hands each band to
// `sink` when it is full or the image ends; Corrupt where libpng fails, or as the sink does.
Status ReadRows(png_structp png, uint8_t* band, size_t stride, png_uint_32 height,
                PixelSink* sink) {
  if (setjmp(png_jmpbuf(png))) return Status::Corrupt("the PNG's rows");
  for (png_uint_32 y = 0; y < height; y += kBandRows) {
    const png_uint_32 rows = std::min(kBandRows, height - y);
    for (png_uint_32 i = 0; i < rows; ++i) png_read_row(png, band + stride * i, nullptr);
    RASTERKIT_RETURN_IF_FAILED(sink->Rows(band, stride, static_cast<int>(rows)));
  }
  return Status::Ok();
}

// How reading an interlaced image ended.
enum class Passes { kRead, kCorrupt, kStopped };

// C-only: reads every pass of every row into `data`, asking the work's bound every band of rows.
Passes ReadImage(png_structp png, uint8_t* data, size_t stride, png_uint_32 height, int passes) {
  if (setjmp(png_jmpbuf(png))) return Passes::kCorrupt;
  for (int pass = 0; pass < passes; ++pass) {
    for (png_uint_32 y = 0; y < height; ++y) {
      if (y % kBandRows == 0 && WorkCancelled()) return Passes::kStopped;
      png_read_row(png, data + stride * y, nullptr);
    }
  }
  return Passes::kRead;
}

int StoredBits(int depth) { return depth <= 1 ? 1 : depth <= 4 ? 4 : 8; }

Status ReadPngHeader(Source& source, const Limits& limits, ImageInfo* info) {
  PngReader reader(source);
  PngHeader h;
  if (!reader.ok()) return NoMemory();
  if (!ReadHeader(reader.png(), reader.info(), reader.cursor(), 0x7fffffff, &h)) {
    return Status::Corrupt("the PNG header");
  }
  if (!limits.AllowsSize(h.width, h.height)) return TooLarge();
  const bool alpha = h.trns || (h.color_type & PNG_COLOR_MASK_ALPHA) != 0;
  info->width = static_cast<int>(h.width);
  info->height = static_cast<int>(h.height);
  info->orientation = h.orientation;
  if (h.icc != nullptr) info->icc_profile.assign(h.icc, h.icc + h.icc_length);
  info->has_alpha = alpha;
  info->grey = !alpha && (h.color_type == PNG_COLOR_TYPE_GRAY);
  if (h.color_type == PNG_COLOR_TYPE_PALETTE || info->grey) {
    info->bits = StoredBits(h.bit_depth);
  } else {
    info->bits = alpha ? 32 : 24;
  }
  return Status::Ok();
}

// Reads the header again and sets the transforms for the decode that ReadPngHeader described;
// returns the channel count, or 0 when the file is not the image it was.
int StartDecode(PngReader* reader, const ImageInfo& info, PngHeader* h) {
  if (!reader->ok() ||
      !ReadHeader(reader->png(), reader->info(), reader->cursor(), 0x7fffffff, h)) {
    return 0;
  }
  if (static_cast<int>(h->width) != info.width || static_cast<int>(h->height) != info.height) {
    return 0;
  }
  const int channels = SetTransforms(reader->png(), reader->info(), *h, info.grey);
  return channels == info.channels() ? channels : 0;
}

bool RecognisePng(const uint8_t* head, size_t size) {
  static constexpr uint8_t kSignature[8] = {0x89, 'P', 'N', 'G', '\r', '\n', 0x1a, '\n'};
  return size >= sizeof kSignature && std::memcmp(head, kSignature, sizeof kSignature) == 0;
}

// Hands a plain image over eight rows at a time, holding them (in buffers->work), its image data
// inflated in one step first (into buffers->image, from buffers->input) where it fits
// PreinflatedPng's budget; an interlaced one is decoded whole into buffers->image and handed
// over as one band.
Status DecodePng(Source& source, const ImageInfo& info, const DecodeTarget& target,
                 DecodeBuffers* buffers, PixelSink* sink) {
  if (!target.limits.AllowsSize(info.width, info.height)) return TooLarge();
  // The one-step inflate holds every row; where the image's budget has no room for it, the rows
  // stream through libpng's inflate instead.
  PreinflatedPng preinflated;
  const bool inflated = preinflated.Open(
      source, std::min<uint64_t>(PreinflatedPng::kBudget, target.limits.max_image_bytes),
      &buffers->input, &buffers->image);
  PngReader reader(inflated ? preinflated : source);
  PngHeader h;
  const int channels = StartDecode(&reader, info, &h);
  if (channels == 0) return Status::Corrupt("the PNG header");
  if (inflated && !ReadPreinflated(reader.png())) return Status::Corrupt("the PNG's image data");
  const bool interlaced = h.interlace == PNG_INTERLACE_ADAM7;
  RASTERKIT_RETURN_IF_FAILED(target.limits.AdmitMemory(
      MemoryNeed().Buffer({static_cast<uint64_t>(info.width),
                           interlaced ? static_cast<uint64_t>(info.height) : kBandRows,
                           static_cast<uint64_t>(channels)}),
      interlaced ? "the PNG's interlaced image, held whole" : "the PNG's rows"));
  RASTERKIT_RETURN_IF_FAILED(sink->Begin(info.width, info.height, channels));
  if (interlaced) {
    Pixmap whole;
    if (!whole.Allocate(&buffers->image, info.width, info.height, channels)) return NoMemory();
    switch (ReadImage(reader.png(), whole.data, whole.stride, h.height, 7)) {
      case Passes::kCorrupt:
        return Status::Corrupt("the PNG's rows");
      case Passes::kStopped:
        return WorkStopped();
      case Passes::kRead:
        break;
    }
    return sink->Rows(whole.data, whole.stride, whole.height);
  }
  Pixmap band;
  if (!band.Allocate(&buffers->work, info.width, kBandRows, channels)) return NoMemory();
  return ReadRows(reader.png(), band.data, band.stride, h.height, sink);
}

}  // namespace

const Codec kPngCodec = {"PNG", RecognisePng, ReadPngHeader, DecodePng};

}  // namespace rasterkit
