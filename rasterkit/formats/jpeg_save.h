// The JPEG saver's streaming input: rows go into the encoder as they are made, so the image it
// encodes need not exist whole.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>

#include "core/sinks.h"
#include "formats/saver.h"

namespace rasterkit {

struct JpegEncoderState;

// Encodes a baseline JPEG (4:2:0 for colour, optimised Huffman tables) from rows given top to
// bottom, appending it to `out` (which must outlive the encoder). Never throws. Besides the
// compressed bytes, libjpeg holds the image's DCT coefficients (about 3 bytes a pixel in colour)
// to optimise its tables.
class JpegRowEncoder final : public RowEncoder {
 public:
  explicit JpegRowEncoder(ByteSink* out) noexcept;
  JpegRowEncoder(const JpegRowEncoder&) = delete;
  JpegRowEncoder& operator=(const JpegRowEncoder&) = delete;
  ~JpegRowEncoder() override;

  // Begins an image of width x height with 1 (grey) or 3 (RGB) channels at `quality` 1..100.
  // Refused for other arguments or where libjpeg refuses them (a side over 65500).
  Status Start(int width, int height, int channels, int quality) noexcept override;
  // Takes the next row (width * channels bytes); ignored once the encoder has failed or has
  // every row.
  void Row(uint8_t* row) noexcept override;
  // Completes the file: ok when every row was given and the encoder and `out` never failed, else
  // the first failure.
  Status Finish() noexcept override;

 private:
  enum class Progress { kIdle, kRows, kFailed, kDone };
  ByteSink* out_;
  std::unique_ptr<JpegEncoderState> state_;
  Progress progress_ = Progress::kIdle;
  Status failure_;  // Why, at kFailed.
};

// Encodes the same JPEG as JpegRowEncoder (4:2:0, optimised Huffman tables) from its planes as
// they are made: libjpeg takes them as they are, with no colour conversion or chroma
// downsampling. Holds three groups of rows of each plane (16 luma rows or 8 chroma rows a group):
// a plane more than two groups ahead of another fails the encoder. Never throws.
class JpegPlaneEncoder final : public PlaneEncoder {
 public:
  explicit JpegPlaneEncoder(ByteSink* out) noexcept;
  JpegPlaneEncoder(const JpegPlaneEncoder&) = delete;
  JpegPlaneEncoder& operator=(const JpegPlaneEncoder&) = delete;
  ~JpegPlaneEncoder() override;
  Status Start(int width, int height, int quality) noexcept override;
  RowSink* plane(int plane) noexcept override;
  Status Finish() noexcept override;

 private:
  // One plane: the rows it has been given, in a ring of three groups, each row padded to whole
  // blocks by repeating its last pixel.
  class Plane final : public RowSink {
   public:
    void Row(uint8_t* row) noexcept override;
    JpegPlaneEncoder* owner = nullptr;
    int width = 0;
    int height = 0;
    int group_rows = 0;
    size_t stride = 0;
    std::unique_ptr<uint8_t[]> ring;
    int received = 0;
    // The ring's row for row `y` of the plane.
    uint8_t* RingRow(int y) const { return ring.get() + (y % (3 * group_rows)) * stride; }
  };
  enum class Progress { kIdle, kRows, kFailed, kDone };
  // Writes every group that each plane has all rows of.
  void WriteGroups() noexcept;

  ByteSink* out_;
  std::unique_ptr<JpegEncoderState> state_;
  Plane planes_[3];
  int group_ = 0;
  int groups_ = 0;
  Progress progress_ = Progress::kIdle;
  Status failure_;  // Why, at kFailed.
};

}  // namespace rasterkit
