// The JPEG loader: header and EXIF at open, DCT-scaled decoding, progressive thumbnails from the
// first scans alone.
#include <array>
#include <cstring>
#include <limits>
#include <memory>
#include <new>

#include "codec.h"
#include "exif.h"
#include "jpeg_common.h"
#include "jpeg_load.h"

namespace rasterkit {
namespace {

constexpr size_t kChunkBytes = 64 * 1024;
// A progressive file may legally have many scans; beyond this it is an attack on our time.
constexpr int kMaxScans = 1000;
// The decoded image is kept at least this many times the target in each direction, so that the
// resampler, not the DCT scaling, sets the thumbnail's sharpness.
constexpr int kShrinkMargin = 2;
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

// What a reduced array keeps of each block, by the size of its component's inverse DCT:
// libjpeg's 1 x 1 reads the DC alone, its 2 x 2 rows and columns 0, 1, 3, 5 and 7, larger sizes
// everything. `read` lists those coefficients (natural, row-major positions); the store keeps
// the rows that hold them whole, each one move of eight coefficients, or the DC alone.
struct KeptCoefficients {
  int count;
  std::array<uint8_t, DCTSIZE2> read;
  int rows;  // 0: the DC alone.
  std::array<uint8_t, DCTSIZE> row;

  constexpr int stored() const { return rows == 0 ? 1 : rows * DCTSIZE; }
};

constexpr KeptCoefficients KeptFor(int scaled_size) {
  const auto reads = [scaled_size](int i) {
    return scaled_size > 2 || i == 0 || (scaled_size == 2 && i % 2 == 1);
  };
  KeptCoefficients kept{0, {}, 0, {}};
  for (int row = 0; row < DCTSIZE; ++row) {
    if (!reads(row)) continue;
    for (int column = 0; column < DCTSIZE; ++column) {
      if (reads(column)) kept.read[kept.count++] = static_cast<uint8_t>(row * DCTSIZE + column);
    }
    if (scaled_size > 1) kept.row[kept.rows++] = static_cast<uint8_t>(row);
  }
  return kept;
}

constexpr std::array<KeptCoefficients, 3> kKept = {KeptFor(1), KeptFor(2), KeptFor(DCTSIZE)};

constexpr int kDcAlone = 0, kOddRows = 1, kWhole = 2;  // Indices into kKept.

// What a component keeps: the DC alone at 1 x 1; the odd rows for subsampled colour at 2 x 2,
// shown at half the output's resolution, whose refinements are left out; else whole blocks, so
// that the refinement scans that bring them to within a bit of full precision can be decoded
// (they read every coefficient of their band).
int KeptSetFor(const jpeg_decompress_struct& cinfo, const jpeg_component_info& component) {
  if (component.DCT_scaled_size == 1) return kDcAlone;
  const bool subsampled = component.h_samp_factor < cinfo.max_h_samp_factor ||
                          component.v_samp_factor < cinfo.max_v_samp_factor;
  return component.DCT_scaled_size == 2 && subsampled ? kOddRows : kWhole;
}

// Moves the kept coefficients of a row of blocks from the window to the store (`keep`), or back.
template <int kSet>
void MoveRow(JBLOCK* blocks, JDIMENSION count, JCOEF* kept, bool keep) {
  constexpr KeptCoefficients set = kKept[kSet];
  for (JDIMENSION b = 0; b < count; ++b, kept += set.stored()) {
    if constexpr (set.rows == 0) {
      if (keep) {
        kept[0] = blocks[b][0];
      } else {
        blocks[b][0] = kept[0];
      }
    } else {
      for (int j = 0; j < set.rows; ++j) {
        JCOEF* in_block = &blocks[b][set.row[j] * DCTSIZE];
        JCOEF* in_store = kept + j * DCTSIZE;
        std::memcpy(keep ? in_store : in_block, keep ? in_block : in_store,
                    DCTSIZE * sizeof(JCOEF));
      }
    }
  }
}

void MoveRow(int set, JBLOCK* blocks, JDIMENSION count, JCOEF* kept, bool keep) {
  switch (set) {
    case kDcAlone:
      MoveRow<kDcAlone>(blocks, count, kept, keep);
      break;
    case kOddRows:
      MoveRow<kOddRows>(blocks, count, kept, keep);
      break;
    default:
      MoveRow<kWhole>(blocks, count, kept, keep);
      break;
  }
}

// Zigzag (scan) position of each natural position: the index of libjpeg's coef_bits.
constexpr std::array<uint8_t, DCTSIZE2> kZigzagOf = [] {
  std::array<uint8_t, DCTSIZE2> zigzag{};
  int k = 0;
  for (int diagonal = 0; diagonal < 2 * DCTSIZE - 1; ++diagonal) {
    for (int i = 0; i <= diagonal; ++i) {
      // Even diagonals run up and to the right, odd ones down and to the left.
      const int row = diagonal % 2 == 0 ? diagonal - i : i;
      const int column = diagonal - row;
      if (row < DCTSIZE && column < DCTSIZE)
        zigzag[row * DCTSIZE + column] = static_cast<uint8_t>(k++);
    }
  }
  return zigzag;
}();

// A progressive image shown at 1/8 or 1/4 needs little of each block: the DC of the components
// decoded at 1 x 1, the odd rows of subsampled colour scaled up to 2 x 2 (whose inverse DCT
// stands in for upsampling), and for the rest their coefficients to within a bit of full
// precision. This stands in for a virtual block array, libjpeg's whole-image buffer of 64
// coefficients a block (zeroed and faulted in: much of the time of such a decode): what is kept
// of every block, and a window of the rows libjpeg is working on.
struct ReducedBlockArray {
  int component;  // Arrays are requested in the components' order.
  JDIMENSION blocks_per_row;
  JDIMENSION rows;
  JDIMENSION max_access;
  int kept_set;         // Index into kKept.
  JCOEF* coefficients;  // kKept[kept_set].stored() per block.
  JBLOCKARRAY window;
  JDIMENSION window_start;
  JDIMENSION window_rows;
  boolean window_dirty;
};

// Everything libjpeg touches, in one block that outlives every longjmp into it.
struct JpegDecoderState {
  jpeg_decompress_struct cinfo;
  JpegErrorManager err;
  JpegSourceManager src;
  bool created;
  ReducedBlockArray* array_of[MAX_COMPONENTS];  // By component, as libjpeg requests them.
  int arrays_requested;
  void (*realize_virt_arrays)(j_common_ptr);
};

JpegDecoderState* StateOf(j_common_ptr cinfo) {
  return static_cast<JpegDecoderState*>(cinfo->client_data);
}

extern "C" jvirt_barray_ptr ReducedRequestBlockArray(j_common_ptr cinfo, int pool, boolean,
                                                     JDIMENSION blocks_per_row, JDIMENSION rows,
                                                     JDIMENSION max_access) {
  JpegDecoderState* state = StateOf(cinfo);
  // libjpeg asks for one array per component.
  if (state->arrays_requested >= MAX_COMPONENTS) ERREXIT(cinfo, JERR_BAD_VIRTUAL_ACCESS);
  auto* array = static_cast<ReducedBlockArray*>(
      cinfo->mem->alloc_small(cinfo, pool, sizeof(ReducedBlockArray)));
  *array = ReducedBlockArray{};
  array->component = state->arrays_requested;
  array->blocks_per_row = blocks_per_row;
  array->rows = rows;
  array->max_access = max_access;
  state->array_of[state->arrays_requested++] = array;
  return reinterpret_cast<jvirt_barray_ptr>(array);
}

extern "C" void ReducedRealizeArrays(j_common_ptr cinfo) {
  JpegDecoderState* state = StateOf(cinfo);
  state->realize_virt_arrays(cinfo);
  const jpeg_decompress_struct& d = state->cinfo;
  for (int i = 0; i < state->arrays_requested; ++i) {
    ReducedBlockArray* a = state->array_of[i];
    // The scaled size is known by now: jpeg_start_decompress has worked out the output.
    a->kept_set =
        a->component < d.num_components ? KeptSetFor(d, d.comp_info[a->component]) : kWhole;
    const size_t count =
        static_cast<size_t>(a->blocks_per_row) * a->rows * kKept[a->kept_set].stored();
    a->coefficients =
        static_cast<JCOEF*>(cinfo->mem->alloc_large(cinfo, JPOOL_IMAGE, count * sizeof(JCOEF)));
    std::memset(a->coefficients, 0, count * sizeof(JCOEF));
    a->window = cinfo->mem->alloc_barray(cinfo, JPOOL_IMAGE, a->blocks_per_row, a->max_access);
    for (JDIMENSION r = 0; r < a->max_access; ++r) {
      std::memset(a->window[r], 0, sizeof(JBLOCK) * a->blocks_per_row);
    }
  }
}

// Stores the kept coefficients of the rows that libjpeg may have written in the window.
void FlushWindow(ReducedBlockArray* a) {
  if (!a->window_dirty) return;
  const size_t row_kept = static_cast<size_t>(a->blocks_per_row) * kKept[a->kept_set].stored();
  for (JDIMENSION r = 0; r < a->window_rows; ++r) {
    MoveRow(a->kept_set, a->window[r], a->blocks_per_row,
            a->coefficients + (a->window_start + r) * row_kept, true);
  }
  a->window_dirty = FALSE;
}

extern "C" JBLOCKARRAY ReducedAccessBlockArray(j_common_ptr cinfo, jvirt_barray_ptr ptr,
                                               JDIMENSION start_row, JDIMENSION num_rows,
                                               boolean writable) {
  auto* a = reinterpret_cast<ReducedBlockArray*>(ptr);
  if (a->coefficients == nullptr || num_rows > a->max_access || start_row > a->rows ||
      num_rows > a->rows - start_row) {
    ERREXIT(cinfo, JERR_BAD_VIRTUAL_ACCESS);
    return nullptr;  // Not reached: the error exit does not return.
  }
  FlushWindow(a);
  const size_t row_kept = static_cast<size_t>(a->blocks_per_row) * kKept[a->kept_set].stored();
  for (JDIMENSION r = 0; r < num_rows; ++r) {
    MoveRow(a->kept_set, a->window[r], a->blocks_per_row,
            a->coefficients + (start_row + r) * row_kept, false);
  }
  a->window_start = start_row;
  a->window_rows = num_rows;
  a->window_dirty = writable;
  return a->window;
}

// Routes the decoder's block arrays to ReducedBlockArray; before jpeg_start_decompress.
void UseReducedArrays(JpegDecoderState* s) {
  s->cinfo.client_data = s;
  s->realize_virt_arrays = s->cinfo.mem->realize_virt_arrays;
  s->cinfo.mem->request_virt_barray = ReducedRequestBlockArray;
  s->cinfo.mem->realize_virt_arrays = ReducedRealizeArrays;
  s->cinfo.mem->access_virt_barray = ReducedAccessBlockArray;
  s->cinfo.do_block_smoothing = FALSE;
}

// The C-only steps: each sets its own landing point, and holds nothing with a destructor.
bool CreateAndReadHeader(JpegDecoderState* s, bool keep_exif) {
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
  if (keep_exif) jpeg_save_markers(&s->cinfo, JPEG_APP0 + 1, 0xFFFF);
  return jpeg_read_header(&s->cinfo, TRUE) == JPEG_HEADER_OK && !s->src.hit_end;
}

bool StartDecode(JpegDecoderState* s, int denominator, bool buffered, bool reduced) {
  if (setjmp(s->err.jump)) return false;
  jpeg_decompress_struct& cinfo = s->cinfo;
  if (reduced) UseReducedArrays(s);
  cinfo.scale_num = 1;
  cinfo.scale_denom = static_cast<unsigned>(denominator);
  switch (cinfo.jpeg_color_space) {
    case JCS_GRAYSCALE:
      cinfo.out_color_space = JCS_GRAYSCALE;
      break;
    case JCS_CMYK:
    case JCS_YCCK:
      cinfo.out_color_space = JCS_CMYK;
      break;
    default:
      cinfo.out_color_space = JCS_RGB;
      break;
  }
  cinfo.buffered_image = buffered ? TRUE : FALSE;
  return jpeg_start_decompress(&cinfo) == TRUE;
}

// Whether every coefficient that the output reads has arrived: whole blocks to within their
// last bit, the others at any precision (their refinements are skipped).
bool KeptCoefficientsPresent(const JpegDecoderState& s) {
  const jpeg_decompress_struct& cinfo = s.cinfo;
  for (int c = 0; c < cinfo.num_components; ++c) {
    const int set = KeptSetFor(cinfo, cinfo.comp_info[c]);
    const int coarsest = set == kWhole ? 1 : std::numeric_limits<int>::max();
    const KeptCoefficients& kept = kKept[set];
    for (int k = 0; k < kept.count; ++k) {
      const int bits = cinfo.coef_bits[c][kZigzagOf[kept.read[k]]];
      if (bits < 0 || bits > coarsest) return false;
    }
  }
  return true;
}

// Whether the reduced output can do without the scan libjpeg has just begun: one that carries
// only AC coefficients that no inverse DCT of it reads (the finer luma coefficients, at 1/8); a
// refinement of coefficients not kept whole, which only adds their low bits (and which could not
// be decoded without the history of the coefficients left out); or a refinement of the very
// last bit.
bool ScanSkipped(const jpeg_decompress_struct& cinfo) {
  if (cinfo.Ss == 0) return false;
  if (cinfo.Ah != 0) {
    for (int i = 0; i < cinfo.comps_in_scan; ++i) {
      if (KeptSetFor(cinfo, *cinfo.cur_comp_info[i]) != kWhole) return true;
    }
    return cinfo.Al == 0;
  }
  for (int i = 0; i < cinfo.comps_in_scan; ++i) {
    const KeptCoefficients& kept = kKept[KeptSetFor(cinfo, *cinfo.cur_comp_info[i])];
    for (int k = 0; k < kept.count; ++k) {
      const int zigzag = kZigzagOf[kept.read[k]];
      if (zigzag >= cinfo.Ss && zigzag <= cinfo.Se) return false;
    }
  }
  return true;
}

// libjpeg decodes the first block of a skipped scan from a few bits' worth of zeros before it
// finds the data missing; that block's kept coefficients are put back once the scan is over.
struct FirstBlocks {
  int count;
  ReducedBlockArray* arrays[MAX_COMPS_IN_SCAN];
  JCOEF kept[MAX_COMPS_IN_SCAN][DCTSIZE2];
};

void SaveFirstBlocks(JpegDecoderState* s, FirstBlocks* saved) {
  saved->count = 0;
  for (int i = 0; i < s->cinfo.comps_in_scan && i < MAX_COMPS_IN_SCAN; ++i) {
    const int c = s->cinfo.cur_comp_info[i]->component_index;
    ReducedBlockArray* a = c >= 0 && c < s->arrays_requested ? s->array_of[c] : nullptr;
    if (a == nullptr || a->coefficients == nullptr) continue;
    FlushWindow(a);
    std::memcpy(saved->kept[saved->count], a->coefficients,
                kKept[a->kept_set].stored() * sizeof(JCOEF));
    saved->arrays[saved->count++] = a;
  }
}

void RestoreFirstBlocks(FirstBlocks* saved) {
  for (int i = 0; i < saved->count; ++i) {
    ReducedBlockArray* a = saved->arrays[i];
    FlushWindow(a);
    std::memcpy(a->coefficients, saved->kept[i], kKept[a->kept_set].stored() * sizeof(JCOEF));
  }
  saved->count = 0;
}

// Buffered-image mode: absorbs scans until the end, or, with reduced arrays, only until the
// coefficients that the reduced output reads have arrived as far as it needs them (later scans
// add only their low bits), skipping the data of scans it does without.
bool ConsumeScans(JpegDecoderState* s, bool reduced) {
  if (setjmp(s->err.jump)) return false;
  FirstBlocks skipped{};
  int scans = 0;
  for (;;) {
    int result = jpeg_consume_input(&s->cinfo);
    if (s->src.hit_end) return false;
    if (result == JPEG_REACHED_EOI || result == JPEG_SUSPENDED) break;
    if (result == JPEG_REACHED_SOS) {
      if (++scans > kMaxScans) return false;
      if (reduced && ScanSkipped(s->cinfo)) {
        SaveFirstBlocks(s, &skipped);
        SkipToNextMarker(&s->src);
      }
    }
    if (result == JPEG_SCAN_COMPLETED) {
      RestoreFirstBlocks(&skipped);
      if (reduced && KeptCoefficientsPresent(*s)) break;
    }
  }
  return true;
}

// Begins the output pass (of the scans read so far, in buffered-image mode).
bool StartRows(JpegDecoderState* s, bool buffered) {
  if (setjmp(s->err.jump)) return false;
  return !buffered || jpeg_start_output(&s->cinfo, s->cinfo.input_scan_number);
}

// Reads the next band of up to kRowsPerRead rows into `data`; its row count into *count.
bool ReadBand(JpegDecoderState* s, uint8_t* data, size_t stride, int* count) {
  if (setjmp(s->err.jump)) return false;
  jpeg_decompress_struct& cinfo = s->cinfo;
  JSAMPROW rows[kRowsPerRead];
  JDIMENSION wanted = cinfo.output_height - cinfo.output_scanline;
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

int DivideUp(int value, int by) { return (value + by - 1) / by; }

// Adobe's CMYK and YCCK store inverted inks, so C*K/255 is already the red of the pixel.
void CmykToRgb(Pixmap* image, bool inverted) {
  for (int y = 0; y < image->height; ++y) {
    uint8_t* row = image->Row(y);
    const uint8_t* in = row;
    uint8_t* out = row;
    for (int x = 0; x < image->width; ++x, in += 4, out += 3) {
      int c = in[0], m = in[1], ye = in[2], k = in[3];
      if (!inverted) {
        c = 255 - c;
        m = 255 - m;
        ye = 255 - ye;
        k = 255 - k;
      }
      out[0] = static_cast<uint8_t>((c * k + 127) / 255);
      out[1] = static_cast<uint8_t>((m * k + 127) / 255);
      out[2] = static_cast<uint8_t>((ye * k + 127) / 255);
    }
  }
  image->channels = 3;
}

}  // namespace

int JpegScaleDenominator(int width, int height, DecodeTarget target) {
  if (target.width <= 0 || target.height <= 0) return 1;
  for (int d : {8, 4, 2}) {
    if (DivideUp(width, d) >= kShrinkMargin * target.width &&
        DivideUp(height, d) >= kShrinkMargin * target.height) {
      return d;
    }
  }
  return 1;
}

namespace {

bool RecogniseJpeg(const uint8_t* head, size_t size) {
  return size >= 3 && head[0] == 0xFF && head[1] == 0xD8 && head[2] == 0xFF;
}

bool ReadJpegHeader(Source& source, const Limits& limits, ImageInfo* info) {
  JpegDecoder decoder(source);
  JpegDecoderState* s = decoder.state();
  if (!CreateAndReadHeader(s, true)) return false;
  const jpeg_decompress_struct& cinfo = s->cinfo;
  if (!limits.AllowsSize(cinfo.image_width, cinfo.image_height)) return false;
  info->width = static_cast<int>(cinfo.image_width);
  info->height = static_cast<int>(cinfo.image_height);
  info->grey = cinfo.jpeg_color_space == JCS_GRAYSCALE;
  info->bits = info->grey ? 8 : 24;
  info->has_alpha = false;
  info->cmyk = cinfo.jpeg_color_space == JCS_CMYK || cinfo.jpeg_color_space == JCS_YCCK;
  info->inverted_inks = info->cmyk && cinfo.saw_Adobe_marker;
  info->orientation = 1;
  for (jpeg_saved_marker_ptr m = cinfo.marker_list; m != nullptr; m = m->next) {
    if (m->marker == JPEG_APP0 + 1 && m->data_length >= 6 &&
        std::memcmp(m->data, "Exif\0\0", 6) == 0) {
      info->orientation = ExifOrientation(m->data, m->data_length);
      break;
    }
  }
  return true;
}

// Decodes the image at the DCT scale chosen for the target and hands it over in bands of rows
// (in buffers->image), so that the decoded image is never held whole.
bool DecodeJpeg(Source& source, const ImageInfo& info, const DecodeTarget& target,
                DecodeBuffers* buffers, PixelSink* sink) {
  JpegDecoder decoder(source);
  JpegDecoderState* s = decoder.state();
  if (!CreateAndReadHeader(s, false)) return false;
  const int denominator = JpegScaleDenominator(info.width, info.height, target);
  const bool progressive = s->cinfo.progressive_mode;
  // At 1/8 and 1/4 the inverse DCTs read few coefficients of each block, or need few bits.
  const bool reduced = progressive && denominator >= 4;
  if (!StartDecode(s, denominator, progressive, reduced)) return false;
  if (progressive && !ConsumeScans(s, reduced)) return false;
  const jpeg_decompress_struct& cinfo = s->cinfo;
  const int channels = cinfo.out_color_components;
  if (channels != 1 && channels != 3 && channels != 4) return false;
  const int width = static_cast<int>(cinfo.output_width);
  const int height = static_cast<int>(cinfo.output_height);
  Pixmap band;
  if (!target.limits.AllowsSize(width, height) ||
      !band.Allocate(&buffers->image, width, kRowsPerRead, channels) ||
      !StartRows(s, progressive) || !sink->Begin(width, height, channels == 4 ? 3 : channels)) {
    return false;
  }
  for (int y = 0; y < height;) {
    int count = 0;
    if (!ReadBand(s, band.data, band.stride, &count)) return false;
    Pixmap rows = band;
    rows.height = count;
    if (channels == 4) CmykToRgb(&rows, cinfo.saw_Adobe_marker);
    if (!sink->Rows(rows.data, rows.stride, count)) return false;
    y += count;
  }
  return true;
}

}  // namespace

const Codec kJpegCodec = {"JPEG", RecogniseJpeg, ReadJpegHeader, DecodeJpeg};

}  // namespace rasterkit
