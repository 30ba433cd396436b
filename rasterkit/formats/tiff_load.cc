// The TIFF loader (libtiff): the first page, strips or tiles, 1 to 16 bits, grey, RGB, palette,
// YCbCr, CMYK and alpha, its orientation tag and ICC profile, handed over in bands of whole
// strips or tile rows. Plain 8- and 16-bit grey, RGB and CMYK are read as stored; everything
// else through libtiff's RGBA reader. For a small target, the smallest reduced copy of the first
// page that serves it (a pyramid's pages, or the first page's SubIFDs) is read in its place.
#include "formats/tiff_load.h"

#include <tiffio.h>

#include <algorithm>
#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <memory>
#include <vector>

#include "core/work_bound.h"
#include "resample/resample.h"
#include "resample/scale_policy.h"

namespace rasterkit {
namespace {

// Bands are whole strips or tile rows, at least this many rows where the file's are fewer.
constexpr uint32_t kMinBandRows = 64;
// What libtiff may allocate at once beyond the image's own bytes (tables, small strips).
constexpr uint64_t kAllocationSlack = 16u << 20;

// The stream libtiff reads through: a source with a position, and the whole file when it has
// been read into memory for libtiff to map.
struct TiffStream {
  Source* source;
  uint64_t position;
  const std::vector<uint8_t>* whole;
};

extern "C" tmsize_t TiffRead(thandle_t handle, void* buf, tmsize_t size) {
  auto* stream = static_cast<TiffStream*>(handle);
  if (size <= 0) return 0;
  const size_t got = stream->source->Read(stream->position, buf, static_cast<size_t>(size));
  stream->position += got;
  return static_cast<tmsize_t>(got);
}

extern "C" tmsize_t TiffWrite(thandle_t, void*, tmsize_t) { return -1; }

extern "C" toff_t TiffSeek(thandle_t handle, toff_t offset, int whence) {
  auto* stream = static_cast<TiffStream*>(handle);
  uint64_t base = 0;
  if (whence == SEEK_CUR) base = stream->position;
  if (whence == SEEK_END) base = stream->source->Size();
  if (offset > UINT64_MAX - base) return static_cast<toff_t>(-1);
  stream->position = base + offset;
  return stream->position;
}

extern "C" int TiffClose(thandle_t) { return 0; }

extern "C" toff_t TiffSize(thandle_t handle) {
  return static_cast<TiffStream*>(handle)->source->Size();
}

extern "C" int TiffMap(thandle_t handle, void** base, toff_t* size) {
  const auto* stream = static_cast<TiffStream*>(handle);
  if (stream->whole == nullptr) return 0;
  *base = const_cast<uint8_t*>(stream->whole->data());
  *size = stream->whole->size();
  return 1;
}
extern "C" void TiffUnmap(thandle_t, void*, toff_t) {}

// Swallows libtiff's errors and warnings (1: nothing more is to be done with them).
extern "C" int TiffQuiet(TIFF*, void*, const char*, const char*, va_list) { return 1; }

// Owns a libtiff reader over a source, opened at its first page, with silent handlers and
// allocations capped for an image within `limits`. With `whole` (the source's bytes, kept by the
// caller), libtiff maps them instead of reading: its RGBA reader needs that for tiles.
class TiffReader {
 public:
  TiffReader(Source& source, const Limits& limits, const std::vector<uint8_t>* whole = nullptr)
      : stream_{&source, 0, whole} {
    options_ = TIFFOpenOptionsAlloc();
    if (options_ == nullptr) return;
    TIFFOpenOptionsSetErrorHandlerExtR(options_, TiffQuiet, nullptr);
    TIFFOpenOptionsSetWarningHandlerExtR(options_, TiffQuiet, nullptr);
    // A 16-bit RGBA strip of the largest image allowed, and no more than the image's memory
    // budget, which the decode holds each strip or tile against first.
    const uint64_t cap = std::min(std::min<uint64_t>(limits.max_pixels, UINT64_MAX / 16) * 8,
                                  limits.max_image_bytes);
    TIFFOpenOptionsSetMaxSingleMemAlloc(
        options_, static_cast<tmsize_t>(std::min<uint64_t>(cap + kAllocationSlack, INT64_MAX)));
    tiff_ = TIFFClientOpenExt("image", whole != nullptr ? "r" : "rm", &stream_, TiffRead, TiffWrite,
                              TiffSeek, TiffClose, TiffSize, TiffMap, TiffUnmap, options_);
  }
  TiffReader(const TiffReader&) = delete;
  TiffReader& operator=(const TiffReader&) = delete;
  ~TiffReader() {
    if (tiff_ != nullptr) TIFFClose(tiff_);
    if (options_ != nullptr) TIFFOpenOptionsFree(options_);
  }
  TIFF* get() { return tiff_; }

 private:
  TiffStream stream_;
  TIFFOpenOptions* options_ = nullptr;
  TIFF* tiff_ = nullptr;
};

// libtiff's RGBA reader for one image; ended on destruction.
class RgbaReader {
 public:
  explicit RgbaReader(TIFF* tiff) {
    char message[1024];
    begun_ = TIFFRGBAImageOK(tiff, message) && TIFFRGBAImageBegin(&image_, tiff, 0, message);
  }
  RgbaReader(const RgbaReader&) = delete;
  RgbaReader& operator=(const RgbaReader&) = delete;
  ~RgbaReader() {
    if (begun_) TIFFRGBAImageEnd(&image_);
  }
  bool ok() const { return begun_; }
  TIFFRGBAImage* get() { return &image_; }

 private:
  TIFFRGBAImage image_{};
  bool begun_ = false;
};

// The layout of the first page, as far as decoding it needs.
struct TiffLayout {
  uint32_t width = 0, height = 0;
  uint16_t bits = 1, samples = 1, photometric = 0, planar = PLANARCONFIG_CONTIG;
  uint16_t orientation = ORIENTATION_TOPLEFT;
  bool tiled = false;
  uint32_t block_width = 0, block_rows = 0;  // A tile's size, or the image width by a strip's rows.
  // Read directly, strip by strip or tile by tile, rather than through libtiff's RGBA reader:
  // contiguous 8- or 16-bit grey, RGB or CMYK (kept as inks), with or without alpha.
  bool direct = false;
  bool inks = false;        // CMYK: its four samples are C, M, Y, K.
  int channels = 0;         // What a direct read delivers: 1, 3 or 4.
  int source_of[4] = {};    // The sample each delivered channel comes from.
  bool associated = false;  // Alpha is premultiplied in the file.
  bool alpha = false;
};

// Works out whether `layout` is read directly, and how its samples become channels.
void PlanDirectRead(TIFF* tiff, TiffLayout* layout) {
  uint16_t inkset = INKSET_CMYK;
  TIFFGetFieldDefaulted(tiff, TIFFTAG_INKSET, &inkset);
  uint16_t extra_count = 0;
  uint16_t* extra = nullptr;
  TIFFGetFieldDefaulted(tiff, TIFFTAG_EXTRASAMPLES, &extra_count, &extra);
  const int photometric = layout->photometric;
  const int colour = photometric == PHOTOMETRIC_MINISBLACK                           ? 1
                     : photometric == PHOTOMETRIC_RGB                                ? 3
                     : photometric == PHOTOMETRIC_SEPARATED && inkset == INKSET_CMYK ? 4
                                                                                     : 0;
  if (colour == 0 || layout->planar != PLANARCONFIG_CONTIG ||
      (layout->bits != 8 && layout->bits != 16) || layout->samples < colour) {
    return;
  }
  layout->inks = colour == 4;
  // The first extra sample is alpha when the file says so (never with inks).
  const bool alpha = !layout->inks && layout->samples > colour && extra_count > 0 &&
                     extra != nullptr &&
                     (extra[0] == EXTRASAMPLE_ASSOCALPHA || extra[0] == EXTRASAMPLE_UNASSALPHA);
  layout->alpha = alpha;
  layout->associated = alpha && extra[0] == EXTRASAMPLE_ASSOCALPHA;
  if (colour == 1 && !alpha) {
    layout->channels = 1;
  } else if (colour == 1) {
    layout->channels = 4;  // Grey with alpha becomes RGBA.
    const int map[4] = {0, 0, 0, 1};
    std::copy(map, map + 4, layout->source_of);
  } else {
    layout->channels = colour == 3 && !alpha ? 3 : 4;
    for (int c = 0; c < 4; ++c) layout->source_of[c] = c;
  }
  layout->direct = true;
}

bool ReadLayout(TIFF* tiff, TiffLayout* layout) {
  if (!TIFFGetField(tiff, TIFFTAG_IMAGEWIDTH, &layout->width) ||
      !TIFFGetField(tiff, TIFFTAG_IMAGELENGTH, &layout->height)) {
    return false;
  }
  TIFFGetFieldDefaulted(tiff, TIFFTAG_BITSPERSAMPLE, &layout->bits);
  TIFFGetFieldDefaulted(tiff, TIFFTAG_SAMPLESPERPIXEL, &layout->samples);
  TIFFGetFieldDefaulted(tiff, TIFFTAG_PLANARCONFIG, &layout->planar);
  TIFFGetFieldDefaulted(tiff, TIFFTAG_ORIENTATION, &layout->orientation);
  if (!TIFFGetField(tiff, TIFFTAG_PHOTOMETRIC, &layout->photometric)) return false;
  layout->tiled = TIFFIsTiled(tiff) != 0;
  if (layout->tiled) {
    if (!TIFFGetField(tiff, TIFFTAG_TILEWIDTH, &layout->block_width) ||
        !TIFFGetField(tiff, TIFFTAG_TILELENGTH, &layout->block_rows)) {
      return false;
    }
  } else {
    layout->block_width = layout->width;
    TIFFGetFieldDefaulted(tiff, TIFFTAG_ROWSPERSTRIP, &layout->block_rows);
  }
  if (layout->block_width == 0 || layout->block_rows == 0) return false;
  layout->block_rows = std::min(layout->block_rows, layout->height);
  PlanDirectRead(tiff, layout);
  return layout->width > 0 && layout->height > 0;
}

// The rows of a band: whole strips or tile rows, at least kMinBandRows where they are fewer.
uint32_t BandRows(const TiffLayout& layout) {
  const uint32_t blocks = (kMinBandRows + layout.block_rows - 1) / layout.block_rows;
  return std::min<uint64_t>(static_cast<uint64_t>(blocks) * layout.block_rows, layout.height);
}

int StoredBits(int bits) { return bits <= 1 ? 1 : bits <= 4 ? 4 : 8; }

bool RecogniseTiff(const uint8_t* head, size_t size) {
  if (size < 4) return false;
  const bool little =
      head[0] == 'I' && head[1] == 'I' && (head[2] == 42 || head[2] == 43) && head[3] == 0;
  const bool big =
      head[0] == 'M' && head[1] == 'M' && head[2] == 0 && (head[3] == 42 || head[3] == 43);
  return little || big;
}

Status ReadTiffHeader(Source& source, const Limits& limits, ImageInfo* info) {
  TiffReader reader(source, limits);
  TiffLayout layout;
  if (reader.get() == nullptr || !ReadLayout(reader.get(), &layout)) {
    return Status::Corrupt("the TIFF's directory");
  }
  if (!limits.AllowsSize(layout.width, layout.height)) return TooLarge();
  RgbaReader rgba(reader.get());
  if (!layout.direct && !rgba.ok()) return Status::Corrupt("the TIFF's layout");
  info->width = static_cast<int>(layout.width);
  info->height = static_cast<int>(layout.height);
  info->orientation = layout.orientation >= 1 && layout.orientation <= 8 ? layout.orientation : 1;
  info->cmyk = layout.inks;
  info->has_alpha = layout.direct ? layout.alpha : rgba.get()->alpha != 0;
  const bool grey =
      layout.photometric == PHOTOMETRIC_MINISBLACK || layout.photometric == PHOTOMETRIC_MINISWHITE;
  info->grey = grey && !info->has_alpha;
  if (info->grey || (layout.photometric == PHOTOMETRIC_PALETTE && !info->has_alpha)) {
    info->bits = StoredBits(layout.bits);
  } else {
    info->bits = info->has_alpha ? 32 : 24;
  }
  uint32_t profile_size = 0;
  const uint8_t* profile = nullptr;
  if (TIFFGetField(reader.get(), TIFFTAG_ICCPROFILE, &profile_size, &profile) &&
      profile != nullptr) {
    info->icc_profile.assign(profile, profile + profile_size);
  }
  return Status::Ok();
}

// Reduces libtiff's RGBA pixels (bytes R, G, B, A; alpha premultiplied) in place to the
// channels the image decodes to, with straight alpha.
void FromRgba(uint8_t* pixels, uint32_t count, int channels) {
  if (channels == 4) {
    Pixmap band{static_cast<int>(count), 1, 4, static_cast<size_t>(count) * 4, pixels};
    Unpremultiply(&band);
    return;
  }
  for (uint32_t i = 0; i < count; ++i) {
    const uint8_t* in = pixels + static_cast<size_t>(i) * 4;
    uint8_t* out = pixels + static_cast<size_t>(i) * channels;
    out[0] = in[0];
    if (channels == 3) {
      out[1] = in[1];
      out[2] = in[2];
    }
  }
}

// The bytes libtiff holds for one strip or tile as it decodes it.
uint64_t BlockBytes(TIFF* tiff, const TiffLayout& layout) {
  const tmsize_t bytes = layout.tiled ? TIFFTileSize(tiff) : TIFFStripSize(tiff);
  return bytes > 0 ? static_cast<uint64_t>(bytes) : UINT64_MAX;
}

Status DecodeThroughRgba(TIFF* tiff, const TiffLayout& layout, const ImageInfo& info,
                         const Limits& limits, DecodeBuffers* buffers, PixelSink* sink) {
  const uint32_t band = BandRows(layout);
  RASTERKIT_RETURN_IF_FAILED(limits.AdmitMemory(
      MemoryNeed().Buffer({layout.width, band, 4}).Buffer({BlockBytes(tiff, layout)}),
      "the TIFF's strip or tile and its band of rows"));
  RgbaReader rgba(tiff);
  if (!rgba.ok()) return Status::Corrupt("the TIFF's layout");
  TIFFRGBAImage* image = rgba.get();
  // Rows as stored: the pipeline applies the orientation tag.
  image->req_orientation = image->orientation;
  const size_t band_pixels = static_cast<size_t>(layout.width) * band;
  auto* raster = reinterpret_cast<uint32_t*>(buffers->image.Reserve(band_pixels * 4));
  const int channels = info.channels();
  if (raster == nullptr) return NoMemory();
  RASTERKIT_RETURN_IF_FAILED(
      sink->Begin(static_cast<int>(layout.width), static_cast<int>(layout.height), channels));
  for (uint32_t y = 0; y < layout.height; y += band) {
    const uint32_t rows = std::min(band, layout.height - y);
    image->row_offset = static_cast<int>(y);
    image->col_offset = 0;
    if (!TIFFRGBAImageGet(image, raster, layout.width, rows)) {
      return Status::Corrupt("the TIFF's strips or tiles");
    }
    auto* bytes = reinterpret_cast<uint8_t*>(raster);
    FromRgba(bytes, layout.width * rows, channels);
    RASTERKIT_RETURN_IF_FAILED(
        sink->Rows(bytes, static_cast<size_t>(layout.width) * channels, static_cast<int>(rows)));
  }
  return Status::Ok();
}

// Copies `count` pixels of the file's samples (8 or 16 bits, native order) to the channels a
// direct read delivers, 8 bits each.
void ToChannels(const uint8_t* in, uint32_t count, const TiffLayout& layout, uint8_t* out) {
  const int samples = layout.samples, channels = layout.channels;
  for (uint32_t i = 0; i < count; ++i, out += channels) {
    const size_t first = static_cast<size_t>(i) * samples;
    for (int c = 0; c < channels; ++c) {
      const size_t at = first + layout.source_of[c];
      if (layout.bits == 8) {
        out[c] = in[at];
      } else {
        uint16_t value;
        std::memcpy(&value, in + at * 2, 2);
        out[c] = static_cast<uint8_t>((value * 255u + 32767u) / 65535u);
      }
    }
  }
}

// Whether a direct read's strips are already the channels it delivers (8 bits, every sample a
// channel in order), so that a strip is handed over where it was decoded.
bool StripsAreChannels(const TiffLayout& layout) {
  if (layout.tiled || layout.bits != 8 || layout.samples != layout.channels) return false;
  for (int c = 0; c < layout.channels; ++c) {
    if (layout.source_of[c] != c) return false;
  }
  return true;
}

// Reads strips or rows of tiles as they are stored, a band at a time: a strip that is already
// the channels is handed over as it is, anything else is copied into a band of rows. Of a tile
// taller than the image, only the rows within it are decoded; the work's bound is asked at every
// strip or tile.
Status DecodeDirect(TIFF* tiff, const TiffLayout& layout, const Limits& limits,
                    DecodeBuffers* buffers, PixelSink* sink) {
  const size_t pixel_bytes = static_cast<size_t>(layout.samples) * layout.bits / 8;
  // layout.block_rows is already clipped to the image's height.
  const uint64_t block_bytes = uint64_t{layout.block_width} * layout.block_rows * pixel_bytes;
  const tmsize_t stored = layout.tiled ? TIFFTileSize(tiff) : TIFFStripSize(tiff);
  if (stored <= 0 || static_cast<uint64_t>(stored) < block_bytes) {
    return Status::Corrupt("the TIFF's strips or tiles");
  }
  const size_t row_bytes = static_cast<size_t>(layout.width) * layout.channels;
  const bool in_place = StripsAreChannels(layout);
  const uint64_t band_bytes = in_place ? 0 : uint64_t{row_bytes} * layout.block_rows;
  RASTERKIT_RETURN_IF_FAILED(
      limits.AdmitMemory(MemoryNeed().Buffer({block_bytes}).Buffer({band_bytes}),
                         "the TIFF's strip or tile and its band of rows"));
  const auto wanted = static_cast<tmsize_t>(layout.tiled ? block_bytes : stored);
  uint8_t* block = buffers->work.Reserve(static_cast<size_t>(wanted));
  uint8_t* band = in_place ? block : buffers->image.Reserve(static_cast<size_t>(band_bytes));
  if (block == nullptr || band == nullptr) return NoMemory();
  RASTERKIT_RETURN_IF_FAILED(sink->Begin(layout.width, layout.height, layout.channels));
  for (uint32_t y = 0; y < layout.height; y += layout.block_rows) {
    const uint32_t rows = std::min(layout.block_rows, layout.height - y);
    for (uint32_t x = 0; x < layout.width; x += layout.block_width) {
      if (WorkCancelled()) return WorkStopped();
      const tmsize_t got =
          layout.tiled ? TIFFReadEncodedTile(tiff, TIFFComputeTile(tiff, x, y, 0, 0), block, wanted)
                       : TIFFReadEncodedStrip(tiff, TIFFComputeStrip(tiff, y, 0), block, wanted);
      if (got < 0) return Status::Corrupt("the TIFF's strips or tiles");
      if (in_place) {
        if (static_cast<uint64_t>(got) < uint64_t{row_bytes} * rows) {
          return Status::Corrupt("the TIFF's strips or tiles");
        }
        break;
      }
      const uint32_t columns = std::min(layout.block_width, layout.width - x);
      for (uint32_t r = 0; r < rows; ++r) {
        const size_t from = static_cast<size_t>(r) * layout.block_width * pixel_bytes;
        if (from + columns * pixel_bytes > static_cast<size_t>(got)) {
          return Status::Corrupt("the TIFF's strips or tiles");
        }
        ToChannels(block + from, columns, layout,
                   band + r * row_bytes + static_cast<size_t>(x) * layout.channels);
      }
    }
    if (layout.associated) {
      Pixmap pixels{static_cast<int>(layout.width), static_cast<int>(rows), 4, row_bytes, band};
      Unpremultiply(&pixels);
    }
    RASTERKIT_RETURN_IF_FAILED(sink->Rows(band, row_bytes, static_cast<int>(rows)));
  }
  return Status::Ok();
}

// A directory of the file: a page of its chain (by index) or a SubIFD of the first (by offset).
struct Directory {
  bool sub_ifd = false;
  uint64_t where = 0;
};

bool OpenDirectory(TIFF* tiff, const Directory& directory) {
  return directory.sub_ifd ? TIFFSetSubDirectory(tiff, directory.where) != 0
                           : TIFFSetDirectory(tiff, static_cast<tdir_t>(directory.where)) != 0;
}

// Directories looked at for reduced copies, at most, in the chain and among the SubIFDs each.
constexpr int kMaxReducedCopies = 16;

// The ICC profile of the current directory, empty when it has none.
std::vector<uint8_t> IccProfileOf(TIFF* tiff) {
  uint32_t size = 0;
  const uint8_t* profile = nullptr;
  if (!TIFFGetField(tiff, TIFFTAG_ICCPROFILE, &size, &profile) || profile == nullptr) return {};
  return std::vector<uint8_t>(profile, profile + size);
}

// Whether the current directory is a reduced copy of the first page (`first`, its ICC profile
// `icc`) that decodes the way the first page does: marked as a reduced image, its samples laid
// out alike, turned alike, and no other profile.
bool IsReducedCopy(TIFF* tiff, const TiffLayout& first, const std::vector<uint8_t>& icc,
                   TiffLayout* layout) {
  uint32_t subfile = 0;
  TIFFGetFieldDefaulted(tiff, TIFFTAG_SUBFILETYPE, &subfile);
  if ((subfile & FILETYPE_REDUCEDIMAGE) == 0 || !ReadLayout(tiff, layout)) return false;
  const std::vector<uint8_t> own = IccProfileOf(tiff);
  return layout->bits == first.bits && layout->samples == first.samples &&
         layout->photometric == first.photometric && layout->planar == first.planar &&
         layout->orientation == first.orientation && layout->direct == first.direct &&
         layout->channels == first.channels && layout->inks == first.inks &&
         layout->alpha == first.alpha && (own.empty() || own == icc);
}

// The directory to read for a target of target_width x target_height (stored orientation): the
// reduced copy of the first page ChooseReducedCopy picks among the pages that follow it and its
// SubIFDs, else the first page. Leaves `tiff` at no particular directory.
Directory ChooseDirectory(TIFF* tiff, const TiffLayout& first, int target_width,
                          int target_height) {
  if (target_width < 1 || target_height < 1) return {};
  const std::vector<uint8_t> icc = IccProfileOf(tiff);
  std::vector<uint64_t> sub_ifds;
  uint16_t sub_count = 0;
  uint64_t* sub_offsets = nullptr;
  if (TIFFGetField(tiff, TIFFTAG_SUBIFD, &sub_count, &sub_offsets) && sub_offsets != nullptr) {
    sub_ifds.assign(sub_offsets, sub_offsets + std::min<int>(sub_count, kMaxReducedCopies));
  }
  std::vector<Directory> copies;
  std::vector<CopySize> sizes;
  const auto consider = [&](const Directory& directory) {
    TiffLayout layout;
    if (IsReducedCopy(tiff, first, icc, &layout)) {
      copies.push_back(directory);
      sizes.push_back({static_cast<int>(layout.width), static_cast<int>(layout.height)});
    }
  };
  // The pages that follow, in one walk along the chain, then the SubIFDs.
  for (int page = 1; page <= kMaxReducedCopies && TIFFReadDirectory(tiff); ++page) {
    consider({false, static_cast<uint64_t>(page)});
  }
  for (const uint64_t offset : sub_ifds) {
    if (TIFFSetSubDirectory(tiff, offset)) consider({true, offset});
  }
  const int chosen =
      ChooseReducedCopy(ScaleRuleFor(ShrinkKind::kReducedCopies), static_cast<int>(first.width),
                        static_cast<int>(first.height), sizes, target_width, target_height);
  return chosen < 0 ? Directory{} : copies[chosen];
}

// Opens the file at the directory to decode for `target` and reads its layout: a tiled one that
// is read through libtiff's RGBA reader is read whole first, into `whole` (that reader reads
// tiles only from a mapped file: it reports the tiles of others as the wrong size).
Status OpenForDecode(Source& source, const ImageInfo& info, const DecodeTarget& target,
                     std::vector<uint8_t>* whole, std::unique_ptr<TiffReader>* reader,
                     TiffLayout* layout) {
  *reader = std::make_unique<TiffReader>(source, target.limits);
  TiffLayout first;
  if ((*reader)->get() == nullptr || !ReadLayout((*reader)->get(), &first) ||
      static_cast<int>(first.width) != info.width ||
      static_cast<int>(first.height) != info.height || first.inks != info.cmyk ||
      (first.direct && first.channels != info.channels())) {
    return Status::Corrupt("the TIFF's directory");
  }
  if (!target.limits.AllowsSize(first.width, first.height)) return TooLarge();
  const Directory directory = ChooseDirectory((*reader)->get(), first, target.width, target.height);
  if (!OpenDirectory((*reader)->get(), directory) || !ReadLayout((*reader)->get(), layout)) {
    return Status::Corrupt("the TIFF's directory");
  }
  if (!layout->tiled || layout->direct) return Status::Ok();
  RASTERKIT_RETURN_IF_FAILED(ReadAll(source, target.limits.max_file_bytes, whole));
  *reader = std::make_unique<TiffReader>(source, target.limits, whole);
  if ((*reader)->get() == nullptr || !OpenDirectory((*reader)->get(), directory) ||
      !ReadLayout((*reader)->get(), layout)) {
    return Status::Corrupt("the TIFF's directory");
  }
  return Status::Ok();
}

Status DecodeTiff(Source& source, const ImageInfo& info, const DecodeTarget& target,
                  DecodeBuffers* buffers, PixelSink* sink) {
  std::vector<uint8_t> whole;
  std::unique_ptr<TiffReader> reader;
  TiffLayout layout;
  RASTERKIT_RETURN_IF_FAILED(OpenForDecode(source, info, target, &whole, &reader, &layout));
  return layout.direct
             ? DecodeDirect(reader->get(), layout, target.limits, buffers, sink)
             : DecodeThroughRgba(reader->get(), layout, info, target.limits, buffers, sink);
}

}  // namespace

const Codec kTiffCodec = {"TIFF", RecogniseTiff, ReadTiffHeader, DecodeTiff,
                          ShrinkKind::kReducedCopies};

}  // namespace rasterkit
