// The row resizer: the box pre-shrink, then the horizontal pass on rows two by two into a ring,
// then the vertical pass out of it, on the loops of the best instruction set; and the whole-image
// Resize and alpha premultiplication around it.
#include <algorithm>
#include <cstring>
#include <iterator>

#include "resample/kernels.h"
#include "resample/resample.h"
#include "resample/scale_policy.h"

#ifdef RASTERKIT_X86
#include <cpuid.h>
#endif

namespace rasterkit {
namespace {

using kernels::HorizontalScalar;
using kernels::VerticalScalar;
using kernels::WeightPair;
#ifdef RASTERKIT_X86
using kernels::HorizontalAvx2;
using kernels::HorizontalAvxVnni;
using kernels::HorizontalBandAvx2;
using kernels::HorizontalBandAvxVnni;
using kernels::HorizontalSse2;
using kernels::VerticalAvx2;
using kernels::VerticalAvxVnni;
using kernels::VerticalSse2;
#endif

// int16 values of slack after each ring row, for the three-channel loop's whole-group stores.
constexpr size_t kRingPad = 8;

// The multiple of taps each level's horizontal loop reads at once: the one-channel SSE2 loop
// eight, with its rest one by one where the band loop (AVX2 on) wants pairs.
int HorizontalGroup(SimdLevel level, int channels) {
  if (level == SimdLevel::kScalar) return 1;
  return channels == 1 && level == SimdLevel::kSse2 ? 8 : 2;
}

// Each level's loops, by SimdLevel (off x86 only the plain ones, the only level there). The band
// loop is for one and three channels, and null where a level has none.
struct Loops {
  RowResizer::HorizontalFn horizontal;
  RowResizer::VerticalFn vertical;
  RowResizer::BandFn band;
};
constexpr Loops kLoops[] = {
    {HorizontalScalar, VerticalScalar, nullptr},
#ifdef RASTERKIT_X86
    {HorizontalSse2, VerticalSse2, nullptr},
    {HorizontalAvx2, VerticalAvx2, HorizontalBandAvx2},
    {HorizontalAvxVnni, VerticalAvxVnni, HorizontalBandAvxVnni},
#endif
};
#ifdef RASTERKIT_X86
static_assert(std::size(kLoops) == static_cast<size_t>(SimdLevel::kAvxVnni) + 1);
#endif

}  // namespace

SimdLevel BestSimdLevel() noexcept {
#ifdef RASTERKIT_X86
  if (!__builtin_cpu_supports("avx2")) return SimdLevel::kSse2;
  // AVX-VNNI: leaf 7, subleaf 1, EAX bit 4 (the compilers' feature tests do not all know it).
  unsigned eax = 0, ebx = 0, ecx = 0, edx = 0;
  if (__get_cpuid_count(7, 1, &eax, &ebx, &ecx, &edx) != 0 && (eax & (1u << 4)) != 0) {
    return SimdLevel::kAvxVnni;
  }
  return SimdLevel::kAvx2;
#else
  return SimdLevel::kScalar;
#endif
}

void ResampleBuffers::Trim() noexcept {
  sums.Trim();
  reduced.Trim();
  held.Trim();
  columns.Trim();
  pairs.Trim();
  ring.Trim();
  row.Trim();
  out.Trim();
}

bool RowResizer::Start(int width, int height, int channels, Extent extent, int out_width,
                       int out_height, ResampleBuffers* buffers, RowSink* sink,
                       SimdLevel level) noexcept {
  return StartShowing(width, height, channels, extent, out_width, out_height,
                      Extent{static_cast<double>(out_width), static_cast<double>(out_height)},
                      buffers, sink, level);
}

bool RowResizer::StartShowing(int width, int height, int channels, Extent extent, int out_width,
                              int out_height, Extent shown, ResampleBuffers* buffers, RowSink* sink,
                              SimdLevel level) noexcept {
  if (width < 1 || height < 1 || out_width < 1 || out_height < 1) return false;
  if (channels != 1 && channels != 3 && channels != 4) return false;
  auto fits = [](Extent e, int w, int h) {
    return e.width > w - 1 && e.width <= w && e.height > h - 1 && e.height <= h;
  };
  if (!fits(extent, width, height) || !fits(shown, out_width, out_height)) return false;
  // A level the CPU lacks falls back to the best it has.
  if (level > BestSimdLevel()) level = BestSimdLevel();
  sink_ = sink;
  width_ = width;
  height_ = height;
  channels_ = channels;
  out_width_ = out_width;
  out_height_ = out_height;
  in_row_ = filtered_ = out_row_ = 0;
  holding_ = false;
  // Far larger than the output: box-averaged first, by the policy's factors, which leaves the
  // filter about twice the output to work from (as good, and far fewer taps). The last box of a
  // factor that does not divide the size covers less than a whole one.
  const DecodeScale box = ChooseDecodeScale(ShrinkKind::kBox, width, height, out_width, out_height);
  boxing_ = box.box_x > 1 || box.box_y > 1;
  box_width_ = boxing_ ? box.width : width;
  box_height_ = boxing_ ? box.height : height;
  if (boxing_ && !box_.Start(width, height, channels, box.box_x, box.box_y, &buffers->sums,
                             &buffers->reduced)) {
    return false;
  }
  try {
    horizontal_.Make(box_width_, out_width, extent.width / box.box_x / shown.width,
                     HorizontalGroup(level, channels));
    vertical_.Make(box_height_, out_height, extent.height / box.box_y / shown.height, 1);
    // Enough slots for a vertical window of rows from an even row, and the pair (or band)
    // coming in while an output row still needs the row a whole window before it.
    ring_slots_ = vertical_.window / 2 + 2 + kernels::kBandRows / 2;
    slot_stride_ = 2 * (static_cast<size_t>(out_width) * channels + kRingPad);
    // The vertical weights two by two from the even row at or before each output row's first,
    // a weight of 0 for the rows of a pair outside its taps.
    slot_pair_stride_ = vertical_.window / 2 + 1;
    slot_pairs_.assign(static_cast<size_t>(out_height) * slot_pair_stride_, 0);
    for (int y = 0; y < out_height; ++y) {
      const int first = vertical_.first[y], last = vertical_.last[y];
      auto weight = [&](int row) {
        return row >= first && row <= last
                   ? vertical_.weights[static_cast<size_t>(y) * vertical_.window + (row - first)]
                   : int16_t{0};
      };
      for (int row = first & ~1, k = 0; row <= last; row += 2, ++k) {
        slot_pairs_[static_cast<size_t>(y) * slot_pair_stride_ + k] =
            WeightPair(weight(row), weight(row + 1));
      }
    }
    slot_pointers_.resize(slot_pair_stride_);
  } catch (...) {
    return false;
  }
  ring_ = reinterpret_cast<int16_t*>(
      buffers->ring.Reserve(slot_stride_ * ring_slots_ * sizeof(int16_t)));
  out_ = buffers->row.Reserve(static_cast<size_t>(out_width) * channels);
  held_ = buffers->held.Reserve(static_cast<size_t>(box_width_) * channels);
  if (ring_ == nullptr || out_ == nullptr || held_ == nullptr) return false;
  // The second half of the last row's slot, when it has no partner, is read with a weight of 0.
  std::fill_n(ring_, slot_stride_ * ring_slots_, int16_t{0});

  // The vector loop reads whole windows, and a few bytes past them for three channels.
  const size_t readable = static_cast<size_t>(box_width_) * channels;
  const size_t overread = level >= SimdLevel::kAvx2 ? (channels == 3 ? 4 : 0)
                          : channels == 1           ? 0
                                                    : 8 - channels;
  vector_end_ = 0;
  while (vector_end_ < out_width &&
         (static_cast<size_t>(horizontal_.first[vector_end_]) + horizontal_.window) * channels +
                 overread <=
             readable) {
    ++vector_end_;
  }
  const Loops& loops = kLoops[static_cast<int>(level)];
  horizontal_fn_ = loops.horizontal;
  vertical_fn_ = loops.vertical;
  band_fn_ = kernels::BandTakes(channels) ? loops.band : nullptr;
  // Rows that come eight at a time take the band loop where there is one, with its scratch.
  band_columns_ = nullptr;
  band_pairs_ = nullptr;
  if (band_fn_ != nullptr) {
    const int span = kernels::BandSpan(horizontal_);
    band_columns_ = buffers->columns.Reserve(kernels::BandColumnBytes(span, channels));
    band_pairs_ = reinterpret_cast<int16_t*>(
        buffers->pairs.Reserve(kernels::BandPairValues(span, channels) * sizeof(int16_t)));
    if (band_columns_ == nullptr || band_pairs_ == nullptr) return false;
  }
  return true;
}

void RowResizer::AddRow(const uint8_t* row) noexcept {
  if (in_row_ >= height_) return;
  ++in_row_;
  if (!boxing_) {
    Filter(row);
    return;
  }
  const uint8_t* reduced = box_.AddRow(row);
  if (reduced != nullptr) Filter(reduced);
}

void RowResizer::AddRows(const uint8_t* first, size_t stride, int count) noexcept {
  for (int i = 0; i < count && in_row_ < height_;) {
    const uint8_t* row = first + stride * i;
    // Unboxed rows go straight to the filter, so rows that arrive together need no copy.
    if (!boxing_ && !holding_ && band_fn_ != nullptr && i + kernels::kBandRows <= count &&
        in_row_ + kernels::kBandRows <= height_) {
      in_row_ += kernels::kBandRows;
      FilterBand(row, stride);
      i += kernels::kBandRows;
    } else if (!boxing_ && !holding_ && i + 1 < count && in_row_ + 1 < height_) {
      in_row_ += 2;
      FilterPair(row, row + stride);
      i += 2;
    } else {
      AddRow(row);
      ++i;
    }
  }
}

void RowResizer::Filter(const uint8_t* row) noexcept {
  if (filtered_ >= box_height_) return;
  if (holding_) {
    holding_ = false;
    FilterPair(held_, row);
  } else if (filtered_ + 1 == box_height_) {
    horizontal_fn_(RowPair{{row, row}, RingSlot(filtered_ / 2)}, channels_, horizontal_, out_width_,
                   vector_end_);
    ++filtered_;
    EmitRows();
  } else {
    std::memcpy(held_, row, static_cast<size_t>(box_width_) * channels_);
    holding_ = true;
  }
}

void RowResizer::FilterPair(const uint8_t* first, const uint8_t* second) noexcept {
  horizontal_fn_(RowPair{{first, second}, RingSlot(filtered_ / 2)}, channels_, horizontal_,
                 out_width_, vector_end_);
  filtered_ += 2;
  EmitRows();
}

void RowResizer::FilterBand(const uint8_t* first, size_t stride) noexcept {
  kernels::RowBand band{};
  for (int r = 0; r < kernels::kBandRows; ++r) band.in[r] = first + stride * r;
  for (int s = 0; s < kernels::kBandRows / 2; ++s) band.out[s] = RingSlot(filtered_ / 2 + s);
  band_fn_(band, channels_, horizontal_, out_width_, band_columns_, band_pairs_);
  filtered_ += kernels::kBandRows;
  EmitRows();
}

void RowResizer::EmitRows() noexcept {
  const size_t values = static_cast<size_t>(out_width_) * channels_;
  while (out_row_ < out_height_ && vertical_.last[out_row_] < filtered_) {
    // The slots of the output row's taps, from the even row at or before its first.
    const int first_pair = vertical_.first[out_row_] / 2;
    const int count = vertical_.last[out_row_] / 2 - first_pair + 1;
    for (int k = 0; k < count; ++k) slot_pointers_[k] = RingSlot(first_pair + k);
    vertical_fn_(slot_pointers_.data(),
                 &slot_pairs_[static_cast<size_t>(out_row_) * slot_pair_stride_], count, values,
                 out_);
    sink_->Row(out_);
    ++out_row_;
  }
}

void PixmapRowSink::Row(uint8_t* row) noexcept {
  if (rows_ >= target_.height) return;
  std::memcpy(target_.Row(rows_), row, static_cast<size_t>(target_.width) * target_.channels);
  ++rows_;
}

bool Resize(const Pixmap& in, Extent extent, int width, int height, ResampleBuffers* buffers,
            Pixmap* out, SimdLevel level) {
  if (width <= 0 || height <= 0 || in.width <= 0 || in.height <= 0) return false;
  if (!out->Allocate(&buffers->out, width, height, in.channels)) return false;
  PixmapRowSink sink(*out);
  RowResizer resizer;
  if (!resizer.Start(in.width, in.height, in.channels, extent, width, height, buffers, &sink,
                     level)) {
    return false;
  }
  resizer.AddRows(in.data, in.stride, in.height);
  return resizer.done();
}

bool Resize(const Pixmap& in, int width, int height, ResampleBuffers* buffers, Pixmap* out,
            SimdLevel level) {
  return Resize(in, Extent{static_cast<double>(in.width), static_cast<double>(in.height)}, width,
                height, buffers, out, level);
}

void PremultiplyRow(uint8_t* p, int width) noexcept {
  for (int x = 0; x < width; ++x, p += 4) {
    const int a = p[3];
    for (int c = 0; c < 3; ++c) p[c] = static_cast<uint8_t>((p[c] * a + 127) / 255);
  }
}

void UnpremultiplyRow(uint8_t* p, int width) noexcept {
  for (int x = 0; x < width; ++x, p += 4) {
    const int a = p[3];
    for (int c = 0; c < 3; ++c) {
      p[c] = a == 0 ? 0 : static_cast<uint8_t>(std::min(255, (p[c] * 255 + a / 2) / a));
    }
  }
}

void Premultiply(Pixmap* image) {
  if (image->channels != 4) return;
  for (int y = 0; y < image->height; ++y) PremultiplyRow(image->Row(y), image->width);
}

void Unpremultiply(Pixmap* image) {
  if (image->channels != 4) return;
  for (int y = 0; y < image->height; ++y) UnpremultiplyRow(image->Row(y), image->width);
}

}  // namespace rasterkit
