// The reduced coefficient store: what a progressive JPEG decoded at a small scale keeps of
// each block, in place of libjpeg's whole-image coefficient buffer, and which scans it skips.
#pragma once

#include <cstdint>

#include "formats/jpeg_common.h"

namespace rasterkit {

// Whether the reduced store serves a decode at eighths/8 (see ReducedCoefficientStore): 1/8 to
// 3/8. From 2/8 up every spectral band is read, so the only scans left out are the refinements
// of the last bit; what that saves and costs was measured with `scripts/bench decode-scales` over
// the wallpapers' progressive copies (decode time against libjpeg decoding every scan; loss of the
// delivered thumbnail, JPEG q80, against the baseline copy's at the same scale, over every box
// that scale serves):
//   scale  time      mean loss  worst loss
//   1/8    0.01-0.17 0.007 dB   0.16 dB
//   2/8    0.32-0.69 0.036 dB   0.38 dB
//   3/8    0.41-0.68 0.059 dB   0.44 dB
//   4/8    0.33-0.81 0.115 dB   1.6 dB   not served: more than 0.1 dB on average
// and from 5/8 up, where each pixel stands for less of the picture still, up to 1.2 dB.
bool ReducedStoreServes(int eighths);

struct ReducedBlockArray;

// A progressive image shown at a small scale needs little of each block: the DC of the
// components decoded at 1 x 1, the odd rows of subsampled colour scaled up to 2 x 2 (whose
// inverse DCT stands in for upsampling), and for the rest their coefficients to within a bit of
// full precision. The store stands in for libjpeg's virtual block arrays (a whole-image buffer
// of 64 coefficients a block, zeroed and faulted in: much of the time of such a decode),
// keeping that much of every block and a window of the rows libjpeg is working on; and it
// tells which scans the output can do without (their data is then skipped, not decoded).
//
// Use, all within the decoder's setjmp: Install before jpeg_start_decompress in buffered-image
// mode, with the scale set; while consuming input, at each JPEG_REACHED_SOS ask SkipsScan and,
// when it says so, call BeginSkip and move the source past the scan's entropy-coded data; at
// each JPEG_SCAN_COMPLETED call EndSkip, and stop consuming once Complete. Then output from the
// last input scan as usual. The pixels are those of the full decode at the same scale to within
// what the skipped low bits carry.
//
// Ownership: plain data with no destructor, so a longjmp may abandon it; the arrays live in
// libjpeg's image pool and go with the decompressor. It must keep its address while the
// decompressor lives (client_data points at it) and be zero-initialised before Install.
struct ReducedCoefficientStore {
  // Routes `cinfo`'s block arrays here and turns block smoothing off. Where they would take more
  // than `max_bytes`, jpeg_start_decompress fails (through the error manager) and over_budget
  // says why.
  void Install(j_decompress_ptr cinfo, uint64_t max_bytes);
  // Whether the scan libjpeg has just begun can be skipped: it carries only AC coefficients that
  // no inverse DCT of the output reads; or it refines coefficients not kept whole, which only
  // adds their low bits (and could not be decoded without the history of the coefficients left
  // out); or it refines the very last bit.
  bool SkipsScan(const jpeg_decompress_struct& cinfo) const;
  // libjpeg decodes the first block of a skipped scan from a few bits' worth of zeros before it
  // finds the data missing: BeginSkip saves those blocks' kept coefficients, EndSkip (at the end
  // of every scan; harmless when none was skipped) puts them back.
  void BeginSkip(const jpeg_decompress_struct& cinfo);
  void EndSkip();
  // Whether every coefficient the output reads has arrived: whole blocks to within their last
  // bit, the others at any precision (their refinements are skipped).
  bool Complete(const jpeg_decompress_struct& cinfo) const;

  // Set when the arrays were refused for taking more than the budget Install was given.
  bool over_budget;

  // The state libjpeg's callbacks reach (no user of the store touches it).
  uint64_t max_bytes;
  ReducedBlockArray* array_of[MAX_COMPONENTS];  // By component, as libjpeg requests them.
  int arrays_requested;
  void (*realize_virt_arrays)(j_common_ptr);
  struct {
    int count;
    ReducedBlockArray* arrays[MAX_COMPS_IN_SCAN];
    JCOEF kept[MAX_COMPS_IN_SCAN][DCTSIZE2];
  } first_blocks;
};

}  // namespace rasterkit
