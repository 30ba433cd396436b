// The JPEG saver: baseline, 4:2:0, optimised Huffman tables, into memory, row by row.
#include "formats/jpeg_save.h"

#include <algorithm>
#include <cstring>
#include <new>

#include "formats/jpeg_common.h"

namespace rasterkit {
namespace {

// Size of the buffer handed to libjpeg; each time it fills, the whole 16 KiB goes to the sink in
// one Append.
constexpr size_t kChunkBytes = 16 * 1024;

// `pub` must stay the first member: the callbacks get only `cinfo->dest`, a pointer to `pub`, and
// cast it back to the whole manager.
struct JpegSinkManager {
  jpeg_destination_mgr pub;
  ByteSink* sink;
  JOCTET buffer[kChunkBytes];
};

extern "C" void JpegInitDestination(j_compress_ptr cinfo) {
  auto* dest = reinterpret_cast<JpegSinkManager*>(cinfo->dest);
  dest->pub.next_output_byte = dest->buffer;
  dest->pub.free_in_buffer = kChunkBytes;
}

// libjpeg calls this only when the buffer is full, so the whole chunk is appended regardless of
// `free_in_buffer`. A sink failure raises a write error through ERREXIT, which longjmps to
// whichever step's setjmp is active.
extern "C" boolean JpegEmptyOutputBuffer(j_compress_ptr cinfo) {
  auto* dest = reinterpret_cast<JpegSinkManager*>(cinfo->dest);
  if (!dest->sink->Append(dest->buffer, kChunkBytes).ok()) ERREXIT(cinfo, JERR_FILE_WRITE);
  dest->pub.next_output_byte = dest->buffer;
  dest->pub.free_in_buffer = kChunkBytes;
  return TRUE;
}

// Only the used part goes out: with 1000 bytes still free, 16384 - 1000 = 15384 bytes are
// appended.
extern "C" void JpegTermDestination(j_compress_ptr cinfo) {
  auto* dest = reinterpret_cast<JpegSinkManager*>(cinfo->dest);
  if (!dest->sink->Append(dest->buffer, kChunkBytes - dest->pub.free_in_buffer).ok()) {
    ERREXIT(cinfo, JERR_FILE_WRITE);
  }
}

}  // namespace

// Kept on the heap so `cinfo`, `err` and `dest` keep their addresses for libjpeg. `created` tells
// the destructors whether jpeg_create_compress ran, so they never destroy a struct that was never
// made.
struct JpegEncoderState {
  jpeg_compress_struct cinfo;
  JpegErrorManager err;
  JpegSinkManager dest;
  bool created;
};

namespace {

// What the compressor is given: grey or RGB rows, or 4:2:0 YCbCr planes.
enum class Input { kGrey, kRgb, kPlanes };

// C-only steps of the compression, each landing on its own setjmp on any libjpeg error.
bool StartCompress(JpegEncoderState* s, int width, int height, Input input, int quality) {
  // The error manager must be installed before creation so a failure inside jpeg_create_compress
  // also lands on the setjmp below.
  s->cinfo.err = InitJpegErrors(&s->err);
  if (setjmp(s->err.jump)) return false;
  jpeg_create_compress(&s->cinfo);
  s->created = true;
  jpeg_compress_struct& cinfo = s->cinfo;
  s->dest.pub.init_destination = JpegInitDestination;
  s->dest.pub.empty_output_buffer = JpegEmptyOutputBuffer;
  s->dest.pub.term_destination = JpegTermDestination;
  cinfo.dest = &s->dest.pub;
  cinfo.image_width = static_cast<JDIMENSION>(width);
  cinfo.image_height = static_cast<JDIMENSION>(height);
  cinfo.input_components = input == Input::kGrey ? 1 : 3;
  cinfo.in_color_space = input == Input::kGrey  ? JCS_GRAYSCALE
                         : input == Input::kRgb ? JCS_RGB
                                                : JCS_YCbCr;
  // jpeg_set_defaults reads `in_color_space`, so the colour space must be set first; settings
  // after it override its defaults.
  jpeg_set_defaults(&cinfo);  // 4:2:0 for colour.
  jpeg_set_quality(&cinfo, quality, TRUE);
  cinfo.optimize_coding = TRUE;
  // With raw data, libjpeg takes the planes already downsampled to the default factors (luma 2 x
  // 2, chroma 1 x 1) and does no conversion.
  cinfo.raw_data_in = input == Input::kPlanes ? TRUE : FALSE;
  jpeg_start_compress(&cinfo, TRUE);
  return true;
}

// Each step has its own setjmp and only C-type locals, so a longjmp from libjpeg skips no
// destructors.
bool WriteRow(JpegEncoderState* s, uint8_t* row) {
  if (setjmp(s->err.jump)) return false;
  JSAMPROW rows[1] = {row};
  return jpeg_write_scanlines(&s->cinfo, rows, 1) == 1;
}

// Writes one group of rows of the three planes: 16 luma rows, 8 of each chroma plane.
bool WriteGroup(JpegEncoderState* s, JSAMPARRAY planes[3]) {
  if (setjmp(s->err.jump)) return false;
  // 16 rows is one MCU row at 4:2:0: two luma block rows, one of each chroma.
  return jpeg_write_raw_data(&s->cinfo, planes, 16) == 16;
}

bool FinishCompress(JpegEncoderState* s) {
  if (setjmp(s->err.jump)) return false;
  jpeg_finish_compress(&s->cinfo);
  return true;
}

// Why a step of the compression failed: the output's own failure where it could not grow (its
// callbacks end libjpeg's work with a write error), libjpeg's memory, else libjpeg's refusal (a
// side over 65500, say).
Status CompressFailure(const JpegEncoderState& s) {
  // The sink is checked first because its failure reaches libjpeg as JERR_FILE_WRITE and would
  // otherwise be reported as a refusal.
  RASTERKIT_RETURN_IF_FAILED(s.dest.sink->failure());
  if (s.err.pub.msg_code == JERR_OUT_OF_MEMORY) return Status::OutOfMemory("libjpeg's memory");
  return Status::EncoderRefused("libjpeg refused the image");
}

// What Finish answers for an encoder that did not get every row (or was never started).
Status RowsMissing() { return Status::EncoderRefused("the encoder was not given every row"); }

}  // namespace

JpegRowEncoder::JpegRowEncoder(ByteSink* out) noexcept : out_(out) {}

JpegRowEncoder::~JpegRowEncoder() {
  if (state_ && state_->created) jpeg_destroy_compress(&state_->cinfo);
}

Status JpegRowEncoder::Start(int width, int height, int channels, int quality) noexcept {
  // A second Start, even after a failure, is refused; `progress_` is never reset.
  if (progress_ != Progress::kIdle || width < 1 || height < 1 || (channels != 1 && channels != 3)) {
    return Status::EncoderRefused("JPEG takes one start of 1 or 3 channels");
  }
  state_.reset(new (std::nothrow) JpegEncoderState());
  if (!state_) return Status::OutOfMemory("the JPEG encoder");
  state_->dest.sink = out_;
  if (!StartCompress(state_.get(), width, height, channels == 1 ? Input::kGrey : Input::kRgb,
                     quality)) {
    progress_ = Progress::kFailed;
    failure_ = CompressFailure(*state_);
    return failure_;
  }
  progress_ = Progress::kRows;
  return Status::Ok();
}

void JpegRowEncoder::Row(uint8_t* row) noexcept {
  if (progress_ != Progress::kRows) return;
  if (!WriteRow(state_.get(), row)) {
    progress_ = Progress::kFailed;
    failure_ = CompressFailure(*state_);
    return;
  }
  // Once `next_scanline` reaches the height, further rows are ignored and Finish may complete the
  // file.
  if (state_->cinfo.next_scanline >= state_->cinfo.image_height) progress_ = Progress::kDone;
}

Status JpegRowEncoder::Finish() noexcept {
  if (progress_ == Progress::kFailed) return failure_;
  if (progress_ != Progress::kDone) return RowsMissing();
  // jpeg_finish_compress flushes the last partial buffer through JpegTermDestination; the sink's
  // own failure state is then the answer.
  if (!FinishCompress(state_.get())) return CompressFailure(*state_);
  return out_->failure();
}

JpegPlaneEncoder::JpegPlaneEncoder(ByteSink* out) noexcept : out_(out) {}

JpegPlaneEncoder::~JpegPlaneEncoder() {
  if (state_ && state_->created) jpeg_destroy_compress(&state_->cinfo);
}

Status JpegPlaneEncoder::Start(int width, int height, int quality) noexcept {
  if (progress_ != Progress::kIdle || width < 1 || height < 1) {
    return Status::EncoderRefused("JPEG planes take one start of a size of at least 1 x 1");
  }
  state_.reset(new (std::nothrow) JpegEncoderState());
  if (!state_) return Status::OutOfMemory("the JPEG encoder");
  state_->dest.sink = out_;
  // The luma plane in groups of 16 rows and rows of whole pairs of blocks; the chroma planes,
  // half the size, in groups of 8 rows and rows of whole blocks.
  for (int p = 0; p < 3; ++p) {
    Plane& plane = planes_[p];
    const int shift = p == 0 ? 0 : 1;
    plane.owner = this;
    // Chroma sizes round up: width 5 gives 3.
    plane.width = (width + shift) >> shift;
    plane.height = (height + shift) >> shift;
    plane.group_rows = 16 >> shift;
    // Width rounded up to whole groups: luma 100 becomes 112, chroma 50 becomes 56, so libjpeg
    // reads only padded bytes past the real row.
    plane.stride = (static_cast<size_t>(plane.width) + plane.group_rows - 1) / plane.group_rows *
                   plane.group_rows;
    // Three groups of rows per plane: the group being written plus two ahead.
    plane.ring.reset(new (std::nothrow) uint8_t[plane.stride * 3 * plane.group_rows]);
    if (!plane.ring) return Status::OutOfMemory("the JPEG encoder's plane rows");
  }
  // Groups of 16 luma rows, rounding up: height 33 gives 3.
  groups_ = (height + 15) / 16;
  if (!StartCompress(state_.get(), width, height, Input::kPlanes, quality)) {
    progress_ = Progress::kFailed;
    failure_ = CompressFailure(*state_);
    return failure_;
  }
  progress_ = Progress::kRows;
  return Status::Ok();
}

RowSink* JpegPlaneEncoder::plane(int plane) noexcept {
  return plane >= 0 && plane < 3 ? &planes_[plane] : nullptr;
}

void JpegPlaneEncoder::Plane::Row(uint8_t* row) noexcept {
  if (owner->progress_ != Progress::kRows || received >= height) return;
  // Another row would overwrite a ring slot of the group not yet written. For luma at group 0,
  // rows 0..47 fit; row 48 fails the encoder.
  if (received - owner->group_ * group_rows >= 3 * group_rows) {
    owner->progress_ = Progress::kFailed;
    owner->failure_ = Status::EncoderRefused("a plane came too far ahead of another");
    return;
  }
  uint8_t* copy = RingRow(received);
  std::memcpy(copy, row, static_cast<size_t>(width));
  // Padding repeats the last pixel; Start guarantees a width of at least 1, so `row[width - 1]`
  // exists.
  std::memset(copy + width, row[width - 1], stride - static_cast<size_t>(width));
  ++received;
  // Every accepted row may complete a group, so writing is attempted after each one.
  owner->WriteGroups();
}

void JpegPlaneEncoder::WriteGroups() noexcept {
  while (progress_ == Progress::kRows) {
    for (const Plane& plane : planes_) {
      // A group waits until each plane has all its rows; for the last group that means up to its
      // height.
      if (plane.received < std::min(plane.height, (group_ + 1) * plane.group_rows)) return;
    }
    // Rows past a plane's last repeat it.
    JSAMPROW rows[3][16];
    JSAMPARRAY arrays[3];
    for (int p = 0; p < 3; ++p) {
      const Plane& plane = planes_[p];
      for (int i = 0; i < plane.group_rows; ++i) {
        // For chroma height 17 at group 2, rows 16..23 all map to row 16.
        rows[p][i] = plane.RingRow(std::min(group_ * plane.group_rows + i, plane.height - 1));
      }
      arrays[p] = rows[p];
    }
    if (!WriteGroup(state_.get(), arrays)) {
      progress_ = Progress::kFailed;
      failure_ = CompressFailure(*state_);
      return;
    }
    // After the last group libjpeg has every row, so Finish may complete the file.
    if (++group_ == groups_) progress_ = Progress::kDone;
  }
}

Status JpegPlaneEncoder::Finish() noexcept {
  if (progress_ == Progress::kFailed) return failure_;
  if (progress_ != Progress::kDone) return RowsMissing();
  if (!FinishCompress(state_.get())) return CompressFailure(*state_);
  return out_->failure();
}

Status EncodeJpeg(const Pixmap& image, int quality, ByteSink* out) {
  JpegRowEncoder encoder(out);
  RASTERKIT_RETURN_IF_FAILED(encoder.Start(image.width, image.height, image.channels, quality));
  // Rows keep being offered after a failure; Row ignores them and Finish reports the first
  // failure.
  for (int y = 0; y < image.height; ++y) encoder.Row(image.Row(y));
  return encoder.Finish();
}

}  // namespace rasterkit
