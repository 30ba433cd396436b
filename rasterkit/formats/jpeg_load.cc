// The JPEG loader: header and EXIF at open, DCT-scaled decoding, progressive thumbnails from the
// scans they need (through the reduced coefficient store).
#include <algorithm>
#include <array>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <new>
#include <vector>

#include "convert/orientation.h"
#include "core/work_bound.h"
#include "formats/codec.h"
#include "formats/jpeg_common.h"
#include "formats/jpeg_load.h"
#include "formats/jpeg_reduced.h"

namespace rasterkit {
namespace {

constexpr size_t kChunkBytes = 64 * 1024;
// A progressive file may legally have many scans; beyond this it is an attack on our time.
constexpr int kMaxScans = 1000;
constexpr int kRowsPerRead = 16;

struct JpegSourceManager {
  jpeg_source_mgr pub;
  Cursor cursor;
  bool hit_end;
  JOCTET buffer[kChunkBytes];
};

extern "C" void JpegInitSource(j_decompress_ptr) {}
extern "C" void JpegTermSource(j_decompress_ptr) {}

extern "C" boolean JpegFillInputBuffer(j_decompress_ptr cinfo) {
  auto* src = reinterpret_cast<JpegSourceManager*>(cinfo->src);
  size_t got = src->cursor.Read(src->buffer, kChunkBytes);
  if (got == 0) {
    // Ends the data as libjpeg's own sources do; the decode is failed afterwards.
    src->hit_end = true;
    src->buffer[0] = 0xFF;
    src->buffer[1] = JPEG_EOI;
    got = 2;
  }
  src->pub.next_input_byte = src->buffer;
  src->pub.bytes_in_buffer = got;
  return TRUE;
}

extern "C" void JpegSkipInputData(j_decompress_ptr cinfo, long count) {
  if (count <= 0) return;
  auto* src = reinterpret_cast<JpegSourceManager*>(cinfo->src);
  size_t skip = static_cast<size_t>(count);
  if (skip <= src->pub.bytes_in_buffer) {
    src->pub.next_input_byte += skip;
    src->pub.bytes_in_buffer -= skip;
    return;
  }
  src->cursor.position += skip - src->pub.bytes_in_buffer;
  src->pub.next_input_byte = src->buffer;
  src->pub.bytes_in_buffer = 0;
}

// Moves the source to the next marker, past the entropy-coded data of the scan libjpeg has just
// begun: libjpeg then finds no data for the scan and leaves its coefficients as they were (the
// first block may take a few bits' worth of zeros). Markers inside the data are RSTn only, and
// stuffed 0xFF 0x00 or fill 0xFF bytes are data. At the end of the input, leaves it empty.
void SkipToNextMarker(JpegSourceManager* src) {
  const JOCTET* p = src->pub.next_input_byte;
  size_t left = src->pub.bytes_in_buffer;
  for (;;) {
    const JOCTET* end = p + left;
    while (p < end) {
      const auto* ff = static_cast<const JOCTET*>(std::memchr(p, 0xFF, end - p));
      if (ff == nullptr) break;
      if (ff + 1 == end) {
        // The byte after this 0xFF is in the next chunk: keep the 0xFF in front of it.
        src->buffer[0] = 0xFF;
        const size_t got = src->cursor.Read(src->buffer + 1, kChunkBytes - 1);
        if (got == 0) break;
        p = src->buffer;
        left = got + 1;
        end = p + left;
        continue;
      }
      const JOCTET next = ff[1];
      if (next != 0 && next != 0xFF && (next < JPEG_RST0 || next > JPEG_RST0 + 7)) {
        src->pub.next_input_byte = ff;
        src->pub.bytes_in_buffer = static_cast<size_t>(end - ff);
        return;
      }
      p = ff + 1;
    }
    const size_t got = src->cursor.Read(src->buffer, kChunkBytes);
    if (got == 0) {
      src->pub.next_input_byte = src->buffer;
      src->pub.bytes_in_buffer = 0;
      return;
    }
    p = src->buffer;
    left = got;
  }
}

// libjpeg's progress monitor, with what it found: libjpeg calls it as it reads a file whose scans
// it absorbs whole inside jpeg_start_decompress.
struct JpegProgress {
  jpeg_progress_mgr pub;
  bool stopped;  // The work's bound stopped the decode.
};

// Everything libjpeg touches, in one block that outlives every longjmp into it.
struct JpegDecoderState {
  jpeg_decompress_struct cinfo;
  JpegErrorManager err;
  JpegSourceManager src;
  JpegProgress progress;
  bool created;
  bool multiple_scans;  // Whether the file has more than one scan (known with the header).
  ReducedCoefficientStore reduced;
};

// Asks the work's bound, and leaves libjpeg (as its errors do) when it says stop.
extern "C" void JpegAskBound(j_common_ptr cinfo) {
  if (!WorkCancelled()) return;
  reinterpret_cast<JpegProgress*>(cinfo->progress)->stopped = true;
  longjmp(reinterpret_cast<JpegErrorManager*>(cinfo->err)->jump, 1);
}

// Why a C-only step of the decode failed: the work's bound, the memory budget of the reduced
// store, or else the file, `what` naming the step.
Status StepFailed(const JpegDecoderState& s, const char* what) {
  if (s.progress.stopped) return WorkStopped();
  if (s.reduced.over_budget) return Status::OverBudget("the JPEG's reduced coefficient store");
  return Status::Corrupt(what);
}

// The coefficients libjpeg keeps of a file it must read whole before its first row (progressive,
// or its components in scans of their own): 64 of every block, in whole iMCU rows and columns.
uint64_t CoefficientBytes(const jpeg_decompress_struct& cinfo) {
  MemoryNeed need;
  for (int c = 0; c < cinfo.num_components; ++c) {
    const jpeg_component_info& component = cinfo.comp_info[c];
    const uint64_t h = component.h_samp_factor, v = component.v_samp_factor;
    need.Buffer({(component.width_in_blocks + h - 1) / h * h,
                 (component.height_in_blocks + v - 1) / v * v, sizeof(JBLOCK)});
  }
  return need.bytes();
}

// The C-only steps: each sets its own landing point, and holds nothing with a destructor.
bool CreateAndReadHeader(JpegDecoderState* s, bool keep_markers) {
  s->cinfo.err = InitJpegErrors(&s->err);
  if (setjmp(s->err.jump)) return false;
  jpeg_create_decompress(&s->cinfo);
  s->created = true;
  s->src.pub.init_source = JpegInitSource;
  s->src.pub.fill_input_buffer = JpegFillInputBuffer;
  s->src.pub.skip_input_data = JpegSkipInputData;
  s->src.pub.resync_to_restart = jpeg_resync_to_restart;
  s->src.pub.term_source = JpegTermSource;
  s->cinfo.src = &s->src.pub;
  if (keep_markers) {
    jpeg_save_markers(&s->cinfo, JPEG_APP0 + 1, 0xFFFF);
    jpeg_save_markers(&s->cinfo, JPEG_APP0 + 2, 0xFFFF);
  }
  if (jpeg_read_header(&s->cinfo, TRUE) != JPEG_HEADER_OK || s->src.hit_end) return false;
  s->multiple_scans = jpeg_has_multiple_scans(&s->cinfo);
  return true;
}

// Whether the frame is YCbCr with both chroma planes at half the luma's width and height.
bool HalvedChroma(const jpeg_decompress_struct& cinfo) {
  if (cinfo.num_components != 3 || cinfo.jpeg_color_space != JCS_YCbCr) return false;
  const jpeg_component_info* c = cinfo.comp_info;
  return c[0].h_samp_factor == 2 && c[0].v_samp_factor == 2 && c[1].h_samp_factor == 1 &&
         c[1].v_samp_factor == 1 && c[2].h_samp_factor == 1 && c[2].v_samp_factor == 1;
}

// How the decoded pixels come out: colour rows, or the planes as stored.
enum class Output { kRows, kPlanes };

// The colour space colour rows decode to: grey, inks (CMYK, also from YCCK), else RGB.
J_COLOR_SPACE RowColourSpace(J_COLOR_SPACE stored) {
  switch (stored) {
    case JCS_GRAYSCALE:
      return JCS_GRAYSCALE;
    case JCS_CMYK:
    case JCS_YCCK:
      return JCS_CMYK;
    default:
      return JCS_RGB;
  }
}

// Starts the decode at eighths/8 of the size, the reduced store (where `reduced`) held to
// `max_bytes`. A file read whole here (several scans, not buffered) asks the work's bound as it
// is read.
bool StartDecode(JpegDecoderState* s, int eighths, bool buffered, bool reduced, Output output,
                 uint64_t max_bytes) {
  if (setjmp(s->err.jump)) return false;
  jpeg_decompress_struct& cinfo = s->cinfo;
  if (reduced) s->reduced.Install(&cinfo, max_bytes);
  if (!buffered && s->multiple_scans) {
    s->progress.pub.progress_monitor = JpegAskBound;
    cinfo.progress = &s->progress.pub;
  }
  cinfo.scale_num = static_cast<unsigned>(eighths);
  cinfo.scale_denom = 8;
  if (output == Output::kPlanes) {
    cinfo.raw_data_out = TRUE;
    cinfo.out_color_space = JCS_YCbCr;
  } else {
    cinfo.out_color_space = RowColourSpace(cinfo.jpeg_color_space);
  }
  cinfo.buffered_image = buffered ? TRUE : FALSE;
  return jpeg_start_decompress(&cinfo) == TRUE;
}

// Buffered-image mode: absorbs scans until the end, or, with reduced arrays, only until the
// coefficients that the reduced output reads have arrived as far as it needs them (later scans
// add only their low bits), skipping the data of scans it does without. Asks the work's bound at
// every step (an iMCU row, or a skipped scan).
bool ConsumeScans(JpegDecoderState* s, bool reduced) {
  if (setjmp(s->err.jump)) return false;
  int scans = 0;
  for (;;) {
    if (WorkCancelled()) {
      s->progress.stopped = true;
      return false;
    }
    int result = jpeg_consume_input(&s->cinfo);
    if (s->src.hit_end) return false;
    if (result == JPEG_REACHED_EOI || result == JPEG_SUSPENDED) break;
    if (result == JPEG_REACHED_SOS) {
      if (++scans > kMaxScans) return false;
      if (reduced && s->reduced.SkipsScan(s->cinfo)) {
        s->reduced.BeginSkip(s->cinfo);
        SkipToNextMarker(&s->src);
      }
    }
    if (result == JPEG_SCAN_COMPLETED) {
      if (reduced) {
        s->reduced.EndSkip();
        if (s->reduced.Complete(s->cinfo)) break;
      }
    }
  }
  return true;
}

// Begins the output pass (of the scans read so far, in buffered-image mode).
bool StartRows(JpegDecoderState* s, bool buffered) {
  if (setjmp(s->err.jump)) return false;
  return !buffered || jpeg_start_output(&s->cinfo, s->cinfo.input_scan_number);
}

// Narrows a sequential decode's rows to columns *left to *left + *width - 1 of its output, before
// the first row is read: libjpeg widens them to whole iMCU columns (*left and *width then say
// which it keeps). It still reads every block, but transforms and converts only these.
bool CropColumns(JpegDecoderState* s, JDIMENSION* left, JDIMENSION* width) {
  if (setjmp(s->err.jump)) return false;
  jpeg_crop_scanline(&s->cinfo, left, width);
  return true;
}

// The output rows of one iMCU row of a started decode.
int RowsPerImcuRow(const jpeg_decompress_struct& cinfo) {
  return std::max(cinfo.max_v_samp_factor * cinfo.min_DCT_scaled_size, 1);
}

// Moves a sequential decode on to output row `row` (the first of an iMCU row) without producing
// the rows between, some iMCU rows at a time so that the work's bound is asked about as often as
// a band's rows are.
bool SkipRows(JpegDecoderState* s, JDIMENSION row) {
  if (setjmp(s->err.jump)) return false;
  const auto imcu_rows = static_cast<JDIMENSION>(RowsPerImcuRow(s->cinfo));
  const JDIMENSION kSkipRows = std::max<JDIMENSION>(64 / imcu_rows, 1) * imcu_rows;
  while (s->cinfo.output_scanline < row) {
    if (WorkCancelled()) {
      s->progress.stopped = true;
      return false;
    }
    const JDIMENSION step = std::min(kSkipRows, row - s->cinfo.output_scanline);
    if (jpeg_skip_scanlines(&s->cinfo, step) != step || s->src.hit_end) return false;
  }
  return true;
}

// Reads the next band of up to kRowsPerRead rows, none at or below `end`, into `data`; its row
// count into *count.
bool ReadBand(JpegDecoderState* s, JDIMENSION end, uint8_t* data, size_t stride, int* count) {
  if (setjmp(s->err.jump)) return false;
  jpeg_decompress_struct& cinfo = s->cinfo;
  JSAMPROW rows[kRowsPerRead];
  JDIMENSION wanted = end - cinfo.output_scanline;
  if (wanted > kRowsPerRead) wanted = kRowsPerRead;
  for (JDIMENSION i = 0; i < wanted; ++i) rows[i] = data + stride * i;
  JDIMENSION got = 0;
  while (got < wanted) {
    const JDIMENSION n = jpeg_read_scanlines(&cinfo, rows + got, wanted - got);
    if (n == 0) return false;
    got += n;
  }
  *count = static_cast<int>(got);
  return !s->src.hit_end;
}

// Reads the next iMCU row of the three planes into the rows `planes` points to (as many rows of
// each as the row has).
bool ReadPlanes(JpegDecoderState* s, JSAMPARRAY planes[3]) {
  if (setjmp(s->err.jump)) return false;
  jpeg_decompress_struct& cinfo = s->cinfo;
  const auto rows = static_cast<JDIMENSION>(cinfo.max_v_samp_factor * cinfo.min_DCT_scaled_size);
  return jpeg_read_raw_data(&cinfo, planes, rows) == rows && !s->src.hit_end;
}

// Owns the libjpeg decompressor.
class JpegDecoder {
 public:
  explicit JpegDecoder(Source& source) : state_(new JpegDecoderState()) {
    state_->src.cursor.source = &source;
  }
  JpegDecoder(const JpegDecoder&) = delete;
  JpegDecoder& operator=(const JpegDecoder&) = delete;
  ~JpegDecoder() {
    if (state_->created) jpeg_destroy_decompress(&state_->cinfo);
  }
  JpegDecoderState* state() { return state_.get(); }

 private:
  std::unique_ptr<JpegDecoderState> state_;
};

// C-only: the ICC profile assembled from the APP2 markers read with the header, if any.
bool ReadIccMarkers(JpegDecoderState* s, JOCTET** data, unsigned* length) {
  if (setjmp(s->err.jump)) return false;
  *data = nullptr;
  *length = 0;
  if (!jpeg_read_icc_profile(&s->cinfo, data, length)) {
    *data = nullptr;
    *length = 0;
  }
  return true;
}

// Copies the ICC profile into *profile (empty when there is none or it is malformed).
bool ReadIccProfile(JpegDecoderState* s, std::vector<uint8_t>* profile) {
  JOCTET* data = nullptr;
  unsigned length = 0;
  if (!ReadIccMarkers(s, &data, &length)) return false;
  std::unique_ptr<JOCTET, decltype(&std::free)> owned(data, &std::free);
  if (data != nullptr) profile->assign(data, data + length);
  return true;
}

}  // namespace

namespace {

bool RecogniseJpeg(const uint8_t* head, size_t size) {
  return size >= 3 && head[0] == 0xFF && head[1] == 0xD8 && head[2] == 0xFF;
}

Status ReadJpegHeader(Source& source, const Limits& limits, ImageInfo* info) {
  JpegDecoder decoder(source);
  JpegDecoderState* s = decoder.state();
  if (!CreateAndReadHeader(s, true)) return Status::Corrupt("the JPEG header");
  const jpeg_decompress_struct& cinfo = s->cinfo;
  if (!limits.AllowsSize(cinfo.image_width, cinfo.image_height)) return TooLarge();
  info->width = static_cast<int>(cinfo.image_width);
  info->height = static_cast<int>(cinfo.image_height);
  info->grey = cinfo.jpeg_color_space == JCS_GRAYSCALE;
  info->bits = info->grey ? 8 : 24;
  info->has_alpha = false;
  info->cmyk = cinfo.jpeg_color_space == JCS_CMYK || cinfo.jpeg_color_space == JCS_YCCK;
  info->inverted_inks = info->cmyk && cinfo.saw_Adobe_marker;
  info->shrink = cinfo.progressive_mode ? ShrinkKind::kProgressiveEighths : ShrinkKind::kEighths;
  info->halved_chroma = HalvedChroma(cinfo);
  info->orientation = 1;
  if (!ReadIccProfile(s, &info->icc_profile)) return Status::Corrupt("the JPEG's ICC profile");
  for (jpeg_saved_marker_ptr m = cinfo.marker_list; m != nullptr; m = m->next) {
    if (m->marker == JPEG_APP0 + 1 && m->data_length >= 6 &&
        std::memcmp(m->data, "Exif\0\0", 6) == 0) {
      info->orientation = ExifOrientation(m->data, m->data_length);
      break;
    }
  }
  return Status::Ok();
}

// Reads the header again and starts the decode at target.scale, with the output asked for;
// absorbs a progressive file's scans (as far as the scale needs them). Fails where the file no
// longer matches `info`, or its output size is over target.limits.
Status BeginDecode(JpegDecoderState* s, const ImageInfo& info, const DecodeTarget& target,
                   Output output) {
  const DecodeScale& scale = target.scale;
  if (!CreateAndReadHeader(s, false)) return Status::Corrupt("the JPEG header");
  if (static_cast<int>(s->cinfo.image_width) != info.width ||
      static_cast<int>(s->cinfo.image_height) != info.height || scale.eighths < 1 ||
      scale.eighths > 8 || (output == Output::kPlanes && !HalvedChroma(s->cinfo))) {
    return Status::Corrupt("the JPEG header changed since it was read");
  }
  const bool progressive = s->cinfo.progressive_mode;
  const bool reduced = progressive && ReducedStoreServes(scale.eighths);
  if (!reduced && (progressive || s->multiple_scans)) {
    RASTERKIT_RETURN_IF_FAILED(target.limits.AdmitMemory(
        MemoryNeed().Buffer({CoefficientBytes(s->cinfo)}), "the JPEG's coefficients"));
  }
  if (!StartDecode(s, scale.eighths, progressive, reduced, output, target.limits.max_image_bytes)) {
    return StepFailed(*s, "the JPEG decompressor refused to start");
  }
  if (progressive && !ConsumeScans(s, reduced)) return StepFailed(*s, "the JPEG's scans");
  if (!target.limits.AllowsSize(s->cinfo.output_width, s->cinfo.output_height)) return TooLarge();
  return Status::Ok();
}

// Chooses the part of a sequential decode's output (width x height, started, no row read) that
// holds `wanted`, and narrows the decode's columns to it. The part keeps a column of the picture
// on each side of `wanted` where there is one: libjpeg makes the edge columns of narrowed rows
// from their own chroma alone, as it does the picture's edges, which would change them.
Status PlanPart(JpegDecoderState* s, const Window& wanted, Window* part) {
  const int width = static_cast<int>(s->cinfo.output_width);
  const int height = static_cast<int>(s->cinfo.output_height);
  if (wanted.width < 1 || wanted.height < 1 || wanted.left < 0 || wanted.top < 0 ||
      wanted.left + wanted.width > width || wanted.top + wanted.height > height) {
    return Status::Corrupt("the decode's window is not inside the JPEG");
  }
  const int left = std::max(wanted.left - 1, 0);
  const int right = std::min(wanted.left + wanted.width + 1, width);
  auto first = static_cast<JDIMENSION>(left);
  auto columns = static_cast<JDIMENSION>(right - left);
  if (right - left < width && !CropColumns(s, &first, &columns)) {
    return StepFailed(*s, "the JPEG's columns");
  }
  if (static_cast<int>(first) > left ||
      static_cast<int>(first) + static_cast<int>(columns) < right ||
      static_cast<int>(first + columns) > width) {
    return Status::Corrupt("the JPEG's columns");
  }
  // Rows are skipped in whole iMCU rows only: libjpeg's skip into the middle of one gives rows
  // that differ from a full decode's at some scales (5/8 near the bottom, measured).
  const int imcu_rows = RowsPerImcuRow(s->cinfo);
  const int top = wanted.top / imcu_rows * imcu_rows;
  *part = Window{static_cast<int>(first), top, static_cast<int>(columns),
                 wanted.top + wanted.height - top};
  return Status::Ok();
}

// Decodes the image at target.scale (whole at 8/8) and hands it over in bands of rows (in
// buffers->image), so that the decoded image is never held whole; inks stay inks (four
// channels).
Status DecodeJpeg(Source& source, const ImageInfo& info, const DecodeTarget& target,
                  DecodeBuffers* buffers, PixelSink* sink) {
  JpegDecoder decoder(source);
  JpegDecoderState* s = decoder.state();
  RASTERKIT_RETURN_IF_FAILED(BeginDecode(s, info, target, Output::kRows));
  const jpeg_decompress_struct& cinfo = s->cinfo;
  const int channels = cinfo.out_color_components;
  if (channels != 1 && channels != 3 && channels != 4) {
    return Status::Corrupt("the JPEG's colour components");
  }
  const int width = static_cast<int>(cinfo.output_width);
  const int height = static_cast<int>(cinfo.output_height);
  Window part{0, 0, width, height};
  if (!s->multiple_scans) {
    // A sequential file's rows come as they are read: what lies outside the part the sink uses
    // is left out (columns left of it and right of it, rows above it not converted, rows below
    // it not read at all). Buffered files keep to the whole image.
    RASTERKIT_RETURN_IF_FAILED(PlanPart(s, sink->Wanted(width, height), &part));
  }
  Pixmap band;
  if (!band.Allocate(&buffers->image, part.width, kRowsPerRead, channels)) return NoMemory();
  if (!StartRows(s, cinfo.progressive_mode)) return StepFailed(*s, "the JPEG's rows");
  RASTERKIT_RETURN_IF_FAILED(sink->BeginPart(width, height, channels, part));
  if (!SkipRows(s, static_cast<JDIMENSION>(part.top))) return StepFailed(*s, "the JPEG's rows");
  const auto end = static_cast<JDIMENSION>(part.top + part.height);
  for (int y = part.top; y < part.top + part.height;) {
    int count = 0;
    if (!ReadBand(s, end, band.data, band.stride, &count)) {
      return StepFailed(*s, "the JPEG's rows");
    }
    RASTERKIT_RETURN_IF_FAILED(sink->Rows(band.data, band.stride, count));
    y += count;
  }
  return Status::Ok();
}

// Decodes a 4:2:0 image's planes at target.scale, in bands of kRowsPerRead luma rows (whole iMCU
// rows, in buffers->image), so that the resampler takes eight or more rows of each plane at once:
// no colour conversion.
Status DecodeJpegPlanes(Source& source, const ImageInfo& info, const DecodeTarget& target,
                        DecodeBuffers* buffers, PlaneSink* sink) {
  JpegDecoder decoder(source);
  JpegDecoderState* s = decoder.state();
  RASTERKIT_RETURN_IF_FAILED(BeginDecode(s, info, target, Output::kPlanes));
  const jpeg_decompress_struct& cinfo = s->cinfo;
  const int width = static_cast<int>(cinfo.output_width);
  const int height = static_cast<int>(cinfo.output_height);
  // The iMCU rows of a band; each plane's rows of one of them, and their bytes: whole blocks, and
  // a spare block for the luma's pairs of them.
  const int luma_rows = cinfo.max_v_samp_factor * cinfo.min_DCT_scaled_size;
  if (luma_rows < 1 || luma_rows > kRowsPerRead) return Status::Corrupt("the JPEG's planes");
  const int per_band = kRowsPerRead / luma_rows;
  int heights[3], rows[3];
  size_t strides[3], total = 0;
  for (int p = 0; p < 3; ++p) {
    const jpeg_component_info& c = cinfo.comp_info[p];
    heights[p] = static_cast<int>(c.downsampled_height);
    rows[p] = c.v_samp_factor * c.DCT_scaled_size;
    if (rows[p] < 1 || rows[p] > luma_rows) return Status::Corrupt("the JPEG's planes");
    strides[p] = (static_cast<size_t>(c.width_in_blocks) + 1) * c.DCT_scaled_size;
    total += strides[p] * rows[p] * per_band;
  }
  // At 8/8 the chroma planes are half the luma's size; a scaled decode makes them larger in its
  // inverse DCT where it can, up to the luma's size. Each plane is the size the sink is told.
  const bool halved = heights[1] != height;
  for (int p = 0; p < 3; ++p) {
    const int shift = p > 0 && halved ? 1 : 0;
    if (heights[p] != (height + shift) >> shift ||
        static_cast<int>(cinfo.comp_info[p].downsampled_width) != (width + shift) >> shift) {
      return Status::Corrupt("the JPEG's planes");
    }
  }
  uint8_t* memory = buffers->image.Reserve(total);
  if (memory == nullptr) return NoMemory();
  std::array<std::array<JSAMPROW, kRowsPerRead>, 3> pointers{};
  for (int p = 0; p < 3; ++p) {
    for (int r = 0; r < rows[p] * per_band; ++r) pointers[p][r] = memory + strides[p] * r;
    memory += strides[p] * rows[p] * per_band;
  }
  if (!StartRows(s, cinfo.progressive_mode)) return StepFailed(*s, "the JPEG's rows");
  RASTERKIT_RETURN_IF_FAILED(sink->Begin(width, height, halved));
  for (int done[3] = {0, 0, 0}; done[0] < height;) {
    int read = 0;
    for (; read < per_band && done[0] + read * luma_rows < height; ++read) {
      JSAMPARRAY planes[3];
      for (int p = 0; p < 3; ++p) planes[p] = pointers[p].data() + read * rows[p];
      if (!ReadPlanes(s, planes)) return StepFailed(*s, "the JPEG's rows");
    }
    for (int p = 0; p < 3; ++p) {
      const int count = std::min(rows[p] * read, heights[p] - done[p]);
      if (count > 0) RASTERKIT_RETURN_IF_FAILED(sink->Rows(p, pointers[p][0], strides[p], count));
      done[p] += count;
    }
  }
  return Status::Ok();
}

}  // namespace

const Codec kJpegCodec = {"JPEG",     RecogniseJpeg,        ReadJpegHeader,
                          DecodeJpeg, ShrinkKind::kEighths, DecodeJpegPlanes};

}  // namespace rasterkit
