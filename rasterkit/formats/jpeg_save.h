// The JPEG saver's streaming input: rows go into the encoder as they are made, so the image it
// encodes need not exist whole.
#pragma once

#include <memory>

#include "core/codec.h"
#include "formats/format.h"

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
  // False when the arguments or the encoder fail.
  bool Start(int width, int height, int channels, int quality) noexcept override;
  // Takes the next row (width * channels bytes); ignored once the encoder has failed or has
  // every row.
  void Row(uint8_t* row) noexcept override;
  // Completes the file: true when every row was given and the encoder and `out` never failed.
  bool Finish() noexcept override;

 private:
  enum class Progress { kIdle, kRows, kFailed, kDone };
  ByteSink* out_;
  std::unique_ptr<JpegEncoderState> state_;
  Progress progress_ = Progress::kIdle;
};

}  // namespace rasterkit
