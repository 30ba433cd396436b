// What the loaders, the savers and the pipeline share: byte sources, pixel maps, image facts.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <memory>
#include <vector>

#include "core/limits.h"
#include "core/status.h"
#include "resample/decode_scale.h"

namespace rasterkit {

// Random-access bytes of one encoded image. Never throws.
class Source {
 public:
  virtual ~Source() = default;
  // Copies up to `n` bytes at `offset` into `buf`; returns how many (0 at the end or on error).
  virtual size_t Read(uint64_t offset, void* buf, size_t n) noexcept = 0;
  virtual uint64_t Size() const noexcept = 0;
};

// A source over bytes in memory; the caller keeps them alive while the source lives.
class MemorySource final : public Source {
 public:
  MemorySource(const uint8_t* data, size_t size) : data_(data), size_(size) {}
  size_t Read(uint64_t offset, void* buf, size_t n) noexcept override;
  uint64_t Size() const noexcept override { return size_; }

 private:
  const uint8_t* data_;
  size_t size_;
};

// Reads a source front to back (the codecs' stream callbacks use it).
struct Cursor {
  Source* source = nullptr;
  uint64_t position = 0;
  size_t Read(void* buf, size_t n) noexcept {
    size_t got = source->Read(position, buf, n);
    position += got;
    return got;
  }
};

// Reads the whole source into *out: over limits when it is larger than `max_bytes`, an
// input/output failure when it reads short.
Status ReadAll(Source& source, uint64_t max_bytes, std::vector<uint8_t>* out);

// A growable byte buffer that keeps its memory across uses; never zero-fills.
class PixelBuffer {
 public:
  // Returns at least `size` bytes, or null when they cannot be had.
  uint8_t* Reserve(size_t size) noexcept;
  // The memory Reserve gave last (null before it); it stays until the next Reserve or Trim.
  uint8_t* data() const noexcept { return data_.get(); }
  // The bytes it holds now.
  size_t capacity() const noexcept { return capacity_; }
  // Gives memory back when it has grown past what is worth keeping for the next image.
  void Trim() noexcept;

 private:
  std::unique_ptr<uint8_t[]> data_;
  size_t capacity_ = 0;
};

// Interleaved 8-bit pixels: 1 channel (grey), 3 (RGB) or 4 (RGBA); rows `stride` bytes apart.
struct Pixmap {
  int width = 0;
  int height = 0;
  int channels = 0;
  size_t stride = 0;
  uint8_t* data = nullptr;
  uint8_t* Row(int y) const { return data + static_cast<size_t>(y) * stride; }
  // Points the map at `buffer`, sized for width x height x channels; false on allocation failure.
  bool Allocate(PixelBuffer* buffer, int w, int h, int c) noexcept;
};

// A byte sink for the encoders' C callbacks: grows with realloc, never throws.
class ByteSink {
 public:
  ByteSink() = default;
  ByteSink(const ByteSink&) = delete;
  ByteSink& operator=(const ByteSink&) = delete;
  ~ByteSink() { std::free(data_); }
  bool Append(const void* bytes, size_t n) noexcept;
  const uint8_t* data() const { return data_; }
  size_t size() const { return size_; }
  bool failed() const { return failed_; }

 private:
  uint8_t* data_ = nullptr;
  size_t size_ = 0;
  size_t capacity_ = 0;
  bool failed_ = false;
};

// What a codec finds in the header, before any pixel is decoded: the facts the pipeline plans
// with. A codec's decode is handed the record its read_header filled.
struct Codec;
struct ImageInfo {
  const Codec* codec = nullptr;
  int width = 0;  // As stored, before orientation.
  int height = 0;
  int orientation = 1;     // EXIF orientation 1..8 (or the format's own equivalent).
  int bits = 24;           // 1, 4, 8 (palette or grey as stored), 24 or 32.
  bool grey = false;       // Decodes to one channel.
  bool has_alpha = false;  // Decodes to four channels (alpha, tRNS or a transparent entry).
  // The pixels are inks (CMYK, or YCCK decoded to CMYK) and decode to four channels C, M, Y, K,
  // which ConvertToSrgb turns into RGB; `inverted_inks` when 0 means full ink (Adobe's
  // convention). Never with alpha.
  bool cmyk = false;
  bool inverted_inks = false;
  // The embedded ICC profile, empty when there is none.
  std::vector<uint8_t> icc_profile;
  // Stored as luma and two chroma planes of half its width and height (a 4:2:0 JPEG), which the
  // codec's decode_planes hands over as they are.
  bool halved_chroma = false;
  // How this image can shrink while it decodes, which the decode scale policy chooses the scale
  // by: the codec's way, which the header may refine (a progressive JPEG's).
  ShrinkKind shrink = ShrinkKind::kNone;
  // The channels its pixels decode to: 1 grey, 3 colour, 4 colour with alpha or inks.
  int channels() const { return grey ? 1 : has_alpha || cmyk ? 4 : 3; }
  // Whether four decoded channels are colour with alpha (not inks).
  bool alpha_channel() const { return has_alpha && !cmyk; }
};

// The decode request: the size, in stored orientation, the caller will resample to (0 x 0 for
// the full image), the limits the decoded image must keep to, and the scale the codec decodes
// at, which the caller chose with the decode scale policy for the codec's way of shrinking
// (scale_policy.h; the full size by default).
struct DecodeTarget {
  int width = 0;
  int height = 0;
  Limits limits;
  DecodeScale scale = {};
};

// The memory a decoder works in, kept by the calling thread and reused from image to image.
struct DecodeBuffers {
  PixelBuffer image;  // A whole decoded image, or the band being delivered.
  PixelBuffer work;   // Anything else the decoder needs: a row in the file's layout, a strip.
  PixelBuffer input;  // Compressed data gathered in one piece (a PNG's image data).
  void Trim() noexcept {
    image.Trim();
    work.Trim();
    input.Trim();
  }
};

// Takes a decoder's pixels: first Begin, with the size (in stored orientation) and channels (1
// grey, 3 RGB, 4 RGBA or CMYK) the image decodes to, then bands of rows top to bottom until
// every row has come. A band's rows are `stride` bytes apart and readable during the call only,
// except that a band lying in the decoder's DecodeBuffers::image stays until those buffers are
// next used. A false result stops the decode, which then fails. Never throws.
class PixelSink {
 public:
  virtual ~PixelSink() = default;
  virtual bool Begin(int width, int height, int channels) noexcept = 0;
  virtual bool Rows(const uint8_t* first, size_t stride, int count) noexcept = 0;
};

// Takes a decoder's planes: first Begin, with the luma plane's size and whether the chroma planes
// are half of it each way (rounded up; else the same), then bands of each plane's rows top to
// bottom (plane 0 luma, 1 Cb, 2 Cr), the planes taking turns, until every row of each has come.
// Rows are `stride` bytes apart and readable during the call only. A false result stops the
// decode, which then fails. Never throws.
class PlaneSink {
 public:
  virtual ~PlaneSink() = default;
  virtual bool Begin(int width, int height, bool halved_chroma) noexcept = 0;
  virtual bool Rows(int plane, const uint8_t* first, size_t stride, int count) noexcept = 0;
};

// One row of the format table: how a format is recognised, how its header is read and how its
// first image is decoded. Every function is reentrant and never throws.
struct Codec {
  const char* name;
  // Whether the file's first bytes (`size` of them, at most kSniffBytes) are this format's.
  bool (*recognise)(const uint8_t* head, size_t size);
  // Parses the header without decoding pixels: fills every fact of *info but `codec`. Fails
  // (corrupt, over limits, out of memory) when the file is not readable or its image is over
  // `limits`.
  Status (*read_header)(Source& source, const Limits& limits, ImageInfo* info);
  // Decodes the first image of the file `info` describes into `sink`, at target.scale where
  // the codec shrinks while decoding (its size then target.scale's), else at the stored size,
  // within target.limits. Fails on any failure, whatever the sink has seen; a sink's refusal is
  // SinkRefused().
  Status (*decode)(Source& source, const ImageInfo& info, const DecodeTarget& target,
                   DecodeBuffers* buffers, PixelSink* sink);
  // How the decode can shrink the image: the kind of scale it takes.
  ShrinkKind shrink = ShrinkKind::kNone;
  // Where info.halved_chroma: decodes as `decode` does, at the same size, but hands the luma
  // and chroma planes over instead of colour pixels (no colour conversion, and no chroma
  // upsampling but what a scaled decode does on its own). Null for codecs without planes.
  Status (*decode_planes)(Source& source, const ImageInfo& info, const DecodeTarget& target,
                          DecodeBuffers* buffers, PlaneSink* sink) = nullptr;
};

// How many of a file's first bytes the codecs recognise it by.
constexpr size_t kSniffBytes = 32;

// The codec whose format the source's first bytes are, or null when none reads it.
const Codec* FindCodec(Source& source);

// Opens a file: finds its codec and reads its header into *info (codec set). Not recognised
// when no codec reads it, else the codec's read_header's status.
Status ReadHeader(Source& source, const Limits& limits, ImageInfo* info);

// What a decoder returns when its sink refused the pixels (the caller that owns the sink knows
// why, and may report its own reason instead).
inline Status SinkRefused() { return Status::OutOfMemory("the pixels' receiver refused them"); }
// Hands a decoder's whole image to `sink` as one band; SinkRefused() where the sink refuses it.
inline Status DeliverWhole(const Pixmap& image, PixelSink* sink) {
  return sink->Begin(image.width, image.height, image.channels) &&
                 sink->Rows(image.data, image.stride, image.height)
             ? Status::Ok()
             : SinkRefused();
}
// What a decoder returns when a buffer could not be had.
inline Status NoMemory() { return Status::OutOfMemory("a decoding buffer"); }
// What a reader returns for an image over the pixel limit.
inline Status TooLarge() { return Status::OverLimits("the image has more pixels than allowed"); }

// Collects a decoder's bands into one Pixmap: a band holding the whole image in the decoder's
// DecodeBuffers::image is kept where it lies, anything else is copied into `buffer`. Refuses an
// image over `limits`.
class PixmapSink final : public PixelSink {
 public:
  PixmapSink(const Limits& limits, DecodeBuffers* decoder_buffers, PixelBuffer* buffer)
      : limits_(limits), decoder_buffers_(decoder_buffers), buffer_(buffer) {}
  bool Begin(int width, int height, int channels) noexcept override;
  bool Rows(const uint8_t* first, size_t stride, int count) noexcept override;
  // Whether Begin was called and every row has come.
  bool complete() const { return begun_ && rows_ == pixels_.height; }
  // The collected image, once complete.
  const Pixmap& pixels() const { return pixels_; }

 private:
  Limits limits_;
  DecodeBuffers* decoder_buffers_;
  PixelBuffer* buffer_;
  Pixmap pixels_;
  bool begun_ = false;
  int rows_ = 0;
};

// The savers append the encoded image to *out. JPEG takes 1 or 3 channels; PNG takes 1 (at
// `grey_bits` 1, 2, 4 or 8), 3 or 4 channels.
bool EncodeJpeg(const Pixmap& image, int quality, ByteSink* out);
bool EncodePng(const Pixmap& image, int grey_bits, ByteSink* out);
struct IndexedImage;
bool EncodePalettePng(const IndexedImage& image, ByteSink* out);

}  // namespace rasterkit
