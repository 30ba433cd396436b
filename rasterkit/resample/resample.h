// Resampling to an exact size: an integer box pre-shrink for large factors, then a separable
// Lanczos-3 filter in fixed point, streamed: rows go in as they are decoded and come out as soon
// as the filter has seen every input row it needs (give or take one: the rows are filtered in
// pairs), so no image is held whole.
#pragma once

#include <cstdint>
#include <vector>

#include "core/decode_scale.h"
#include "core/pixmap.h"
#include "core/sinks.h"

namespace rasterkit {

// The instruction sets the filter's inner loops are built for (kAvxVnni: AVX2 and AVX-VNNI's
// dot product). Every level gives the same bytes (the arithmetic is exact integer arithmetic);
// the best the CPU has is chosen at run time.
enum class SimdLevel { kScalar, kSse2, kAvx2, kAvxVnni };

// The best level this CPU runs (kScalar off x86).
SimdLevel BestSimdLevel() noexcept;

// How much of the picture a pixmap's pixels show, in its own pixels: its width and height, less
// what its last column and row lack when it was shrunk by a factor that does not divide the
// full size (three rows of 1600 boxed by 3 fill 533.33 of 534 rows). More than one pixel less
// than the pixmap's size, and no more than it.
struct Extent {
  double width = 0;
  double height = 0;
};

// What a decoder's width x height pixels cover when it was asked for `scale`: the scale's extent
// where it decoded at that scale, else all of its pixels.
Extent DecodedExtent(const DecodeScale& scale, int width, int height);

// The fixed-point filter of one direction: for each output position, the first input index and
// `window` weights (scaled by 2^14, summing to exactly 2^14), the real taps plus zero padding so
// that the vector loops read whole groups without leaving the input (a window wider than the
// input reaches past its end with zero weights).
struct FilterTaps {
  int in_size = 0;
  int window = 0;
  std::vector<int> first;
  std::vector<int> last;  // The last input index with a non-padding weight.
  std::vector<int16_t> weights;
  // The weights again, two by two (first in the low half), for madd on interleaved pairs:
  // pair_stride per output position, the last padded with a zero weight.
  int pair_stride = 0;
  std::vector<int32_t> pairs;
  // Builds the filter from in_size to out_size, `scale` input pixels to each output pixel from
  // the first input pixel's leading edge (less than in_size / out_size where the last input pixel
  // stands for less than a whole one), its window a multiple of `group`.
  void Make(int in_size, int out_size, double scale, int group);
};

// The working memory of resizing; a thread keeps its own and reuses it across images. All but
// `out` are a few rows, whatever the image's size.
struct ResampleBuffers {
  PixelBuffer sums;     // Box pre-shrink: column sums of the current band.
  PixelBuffer reduced;  // Box pre-shrink: the band's reduced row.
  PixelBuffer held;     // An input row waiting for the next, to be filtered with it.
  PixelBuffer columns;  // A band of rows turned into byte columns (AVX2).
  PixelBuffer pairs;    // The band's values paired with the next pixel's (AVX2).
  PixelBuffer ring;     // The horizontally filtered rows the vertical pass still needs.
  PixelBuffer row;      // One output row.
  PixelBuffer out;      // Resize's whole output image.
  void Trim() noexcept;
};

// Box-averages rows as they arrive, kx x ky input pixels to each output pixel (the last in a row
// or column take what is left), one reduced row per band of ky input rows. Channels are treated
// alike. Never throws.
class BoxRows {
 public:
  // Sizes the column sums in `sum_buffer` and the reduced row in `row_buffer`; false on
  // allocation failure or bad arguments.
  bool Start(int width, int height, int channels, int kx, int ky, PixelBuffer* sum_buffer,
             PixelBuffer* row_buffer) noexcept;
  // Adds the next input row (width * channels bytes); returns the reduced row when this row
  // completes a band (valid until the next call), else null.
  const uint8_t* AddRow(const uint8_t* row) noexcept;
  int reduced_width() const { return (width_ + kx_ - 1) / kx_; }
  int reduced_height() const { return (height_ + ky_ - 1) / ky_; }

 private:
  uint32_t* sums_ = nullptr;
  uint8_t* reduced_ = nullptr;
  int width_ = 0, height_ = 0, channels_ = 0, kx_ = 1, ky_ = 1;
  int row_ = 0;  // Input rows added so far.
};

// Box-averages a whole image row by row as it arrives (see BoxRows) into one reduced image.
class BoxReducer {
 public:
  // Sizes the output in `out_buffer` and the column sums in `sum_buffer`; false on allocation
  // failure or bad arguments.
  bool Start(int width, int height, int channels, int kx, int ky, PixelBuffer* out_buffer,
             PixelBuffer* sum_buffer) noexcept;
  // Adds the next input row: width * channels bytes.
  void AddRow(const uint8_t* row) noexcept;
  // The reduced image, complete once every input row has been added.
  const Pixmap& result() const { return out_; }

 private:
  BoxRows box_;
  PixelBuffer row_buffer_;
  Pixmap out_;
  int rows_ = 0;  // Reduced rows written.
};

// Two rows going through the horizontal pass together, so that they share the weights' loads:
// in[r] (the input bytes) is filtered into the ring slot `out`, the two rows' values interleaved
// (value i of row r at out[2 * i + r]) as the vertical pass's madd takes them. One row alone
// comes as both (in[0] == in[1]); the slot's second half is then not used.
struct RowPair {
  const uint8_t* in[2];
  int16_t* out;
};

namespace kernels {
struct RowBand;
}  // namespace kernels

// Resamples a stream of rows: width x height x channels in, out_width x out_height out. Channels
// are treated alike, so four-channel input should be premultiplied. Never throws.
class RowResizer {
 public:
  // The inner loops' signatures (kernels.h has them, one set per instruction-set level).
  using HorizontalFn = void (*)(const RowPair& rows, int channels, const FilterTaps& taps,
                                int out_width, int vector_end);
  using VerticalFn = void (*)(const int16_t* const* slots, const int32_t* pairs, int pair_count,
                              size_t values, uint8_t* out);
  using BandFn = void (*)(const kernels::RowBand& band, int channels, const FilterTaps& taps,
                          int out_width, uint8_t* columns, int16_t* pairs);

  // Prepares the box pre-shrink (its factors from the decode scale policy's box rule), the
  // filters for input that shows `extent` of the picture (see Extent), and the buffers (from
  // `buffers`, which must outlive the resizer); output rows go to `sink`, top to bottom, each
  // valid only during the call and free to be changed in place. False on bad sizes or extent,
  // channel counts other than 1, 3 and 4, or allocation failure.
  bool Start(int width, int height, int channels, Extent extent, int out_width, int out_height,
             ResampleBuffers* buffers, RowSink* sink, SimdLevel level = BestSimdLevel()) noexcept;
  // As Start, for output whose pixels show `shown` of the picture (see Extent): a chroma plane
  // half the size of an odd-sized image, whose last samples stand for one pixel of two.
  bool StartShowing(int width, int height, int channels, Extent extent, int out_width,
                    int out_height, Extent shown, ResampleBuffers* buffers, RowSink* sink,
                    SimdLevel level = BestSimdLevel()) noexcept;
  // Takes the next input row (width * channels bytes); emits every output row whose input rows
  // have all been through the horizontal pass. That pass takes rows two by two, so an output row
  // may wait for one more input row than it needs (the last input row completes every one).
  // Rows past the last are ignored.
  void AddRow(const uint8_t* row) noexcept;
  // Takes the next `count` input rows, `stride` bytes apart, as AddRow would one by one; rows
  // that come together need not be copied while they wait for a partner (see RowPair), and with
  // AVX2 (or AVX-VNNI) and one or three channels go through the horizontal pass eight at a time
  // (see kernels::RowBand).
  void AddRows(const uint8_t* first, size_t stride, int count) noexcept;
  // True once every output row has been emitted.
  bool done() const { return out_row_ == out_height_; }

 private:
  // The horizontal pass on the next (reduced) row: held until its partner comes, or alone when
  // it is the last.
  void Filter(const uint8_t* row) noexcept;
  // The horizontal pass on the next two (reduced) rows, then EmitRows.
  void FilterPair(const uint8_t* first, const uint8_t* second) noexcept;
  // The horizontal pass on the next eight rows, `stride` bytes apart, then EmitRows.
  void FilterBand(const uint8_t* first, size_t stride) noexcept;
  // The vertical pass on every output row whose input rows have all been filtered, to the sink.
  void EmitRows() noexcept;
  // The ring slot of input rows 2 * pair and 2 * pair + 1.
  int16_t* RingSlot(int pair) const {
    return ring_ + static_cast<size_t>(pair % ring_slots_) * slot_stride_;
  }

  RowSink* sink_ = nullptr;
  int width_ = 0, height_ = 0, channels_ = 0, out_width_ = 0, out_height_ = 0;
  // Box pre-shrink, when boxing_.
  bool boxing_ = false;
  BoxRows box_;
  int box_width_ = 0, box_height_ = 0;
  int in_row_ = 0;  // Rows added so far.
  // The Lanczos passes: horizontal on each (reduced) row into the ring, vertical from the ring.
  FilterTaps horizontal_, vertical_;
  int vector_end_ = 0;  // Output columns below it may use the vector horizontal loop.
  // Rows go through the horizontal pass two by two: the first of each pair is copied here
  // until the second arrives (the last row, when it has no partner, goes alone).
  uint8_t* held_ = nullptr;
  bool holding_ = false;
  // Eight rows that come together go through the band loop instead (band_fn_: AVX2 or AVX-VNNI,
  // one or three channels), with its scratch; null without it.
  uint8_t* band_columns_ = nullptr;
  int16_t* band_pairs_ = nullptr;
  int16_t* ring_ = nullptr;  // ring_slots_ slots of two rows each (see RowPair).
  size_t slot_stride_ = 0;   // int16 values per slot.
  int ring_slots_ = 0;
  // Per output row, the vertical weights two by two for its slots (slot_pair_stride_ each).
  std::vector<int32_t> slot_pairs_;
  int slot_pair_stride_ = 0;
  int filtered_ = 0;  // Rows through the horizontal pass.
  int out_row_ = 0;
  uint8_t* out_ = nullptr;
  std::vector<const int16_t*> slot_pointers_;
  HorizontalFn horizontal_fn_ = nullptr;
  VerticalFn vertical_fn_ = nullptr;
  BandFn band_fn_ = nullptr;
};

// Copies rows into a pixel map, one after another; for callers that need the image whole (at the
// output's size). Extra rows are ignored.
class PixmapRowSink final : public RowSink {
 public:
  explicit PixmapRowSink(const Pixmap& target) : target_(target) {}
  void Row(uint8_t* row) noexcept override;
  int rows() const { return rows_; }

 private:
  Pixmap target_;
  int rows_ = 0;
};

// Resamples `in`, which shows `extent` of the picture, to exactly width x height into `out`
// (allocated from buffers->out), so that the output's edges are the picture's. Channels are
// treated alike, so four-channel input should be premultiplied. False on allocation failure or
// an extent out of its range.
bool Resize(const Pixmap& in, Extent extent, int width, int height, ResampleBuffers* buffers,
            Pixmap* out, SimdLevel level = BestSimdLevel());
// Resize of a pixmap whose pixels all show whole pixels of the picture.
bool Resize(const Pixmap& in, int width, int height, ResampleBuffers* buffers, Pixmap* out,
            SimdLevel level = BestSimdLevel());

// Converts RGBA between straight and premultiplied alpha, in place: a whole map or one row.
void Premultiply(Pixmap* image);
void Unpremultiply(Pixmap* image);
void PremultiplyRow(uint8_t* row, int width) noexcept;
void UnpremultiplyRow(uint8_t* row, int width) noexcept;

}  // namespace rasterkit
