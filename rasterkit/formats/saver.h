// The writing half of a format's row in the format table: the encoders a saver hands out and the
// whole-image encoders behind them.
#pragma once

#include <memory>

#include "core/pixmap.h"
#include "core/sinks.h"

namespace rasterkit {

struct IndexedImage;  // convert/palette.h

// The formats Save writes.
enum class OutputFormat { kJpeg, kGif, kPng, kWebp, kAvif };

// Takes rows top to bottom into an encoder that never holds the image whole. Never throws.
class RowEncoder : public RowSink {
 public:
  // Begins an image of width x height with 1 (grey) or 3 (RGB) channels at `quality` 1..100.
  // Fails when the encoder refuses the arguments, or memory runs out.
  virtual Status Start(int width, int height, int channels, int quality) noexcept = 0;
  // Completes the file: ok when every row was given and nothing failed, else the first failure
  // (the encoder refused, too few rows; out of memory, the output could not grow).
  virtual Status Finish() noexcept = 0;
};

// Takes an image as luma and two chroma planes of half its width and height (rounded up), each
// plane's rows top to bottom as they are made, the planes at their own pace within a few rows of
// each other; never holds the image whole. Never throws.
class PlaneEncoder {
 public:
  virtual ~PlaneEncoder() = default;
  // Begins an image of width x height (the luma plane's size) at `quality` 1..100. Fails when the
  // encoder refuses the arguments, or memory runs out.
  virtual Status Start(int width, int height, int quality) noexcept = 0;
  // Where plane `plane`'s rows go (0 luma, 1 Cb, 2 Cr; each row the plane's width in bytes); valid
  // while the encoder lives.
  virtual RowSink* plane(int plane) noexcept = 0;
  // Completes the file: ok when every row of every plane was given and nothing failed, else the
  // first failure (as RowEncoder::Finish; a plane too far ahead of another is refused).
  virtual Status Finish() noexcept = 0;
};

// What a whole-image colour encoder is told beside the pixels.
struct ColourEncoding {
  int grey_bits;  // The bits a one-channel image is stored at: 1, 2, 4 or 8 (PNG).
  int quality;    // 1..100 on the JPEG scale (WebP, AVIF; see quality_scale.h).
};

// How a saver takes its pixels: row by row as they are made, or a whole image.
enum class SaverFeed { kRows, kWholeImage };

// The writing half of a format's row.
struct Saver {
  OutputFormat format;
  // The path endings (lower case; compared ignoring case) that save to this format, most usual
  // first. A path with none of the table's endings saves as PNG.
  const char* suffixes[3];
  SaverFeed feed;
  // Whether it takes colour (grey, RGB; RGBA too for a whole image) and palette images.
  bool colour;
  bool palette;
  // kRows: a row encoder appending to `out` (which outlives it); null on allocation failure.
  std::unique_ptr<RowEncoder> (*row_encoder)(ByteSink* out);
  // Where the saver also takes 4:2:0 planes (kRows only): a plane encoder appending to `out`
  // (which outlives it), null on allocation failure; else null.
  std::unique_ptr<PlaneEncoder> (*plane_encoder)(ByteSink* out);
  // kWholeImage: appends the encoded image to `out`, as `encoding` says (which of its fields a
  // format reads is the format's own). Fail as the encoders below do.
  Status (*encode_colour)(const Pixmap& image, const ColourEncoding& encoding, ByteSink* out);
  Status (*encode_palette)(const IndexedImage& image, ByteSink* out);
};

// The whole-image encoders append the encoded image to *out. PNG takes 1 (at `grey_bits` 1, 2,
// 4 or 8), 3 or 4 channels. They fail when the encoder refuses the image (an inconsistent one,
// a channel count it does not take), when memory runs out (`out` could not grow), or cancelled
// when WorkCancelled says so (asked every band of rows, the compression included); after a
// failure `out` may hold part of the file.
Status EncodePng(const Pixmap& image, int grey_bits, ByteSink* out);
Status EncodePalettePng(const IndexedImage& image, ByteSink* out);
// The JPEG row encoder over a whole image of 1 or 3 channels, for programs that hold one (the
// tests' and benchmarks' references): the encoder's Start's failure, else its Finish's status.
Status EncodeJpeg(const Pixmap& image, int quality, ByteSink* out);

}  // namespace rasterkit
