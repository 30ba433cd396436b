// The JPEG saver: baseline, 4:2:0, optimised Huffman tables, into memory, row by row.
#include "formats/jpeg_save.h"

#include <new>

#include "formats/jpeg_common.h"

namespace rasterkit {
namespace {

constexpr size_t kChunkBytes = 16 * 1024;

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

extern "C" boolean JpegEmptyOutputBuffer(j_compress_ptr cinfo) {
  auto* dest = reinterpret_cast<JpegSinkManager*>(cinfo->dest);
  if (!dest->sink->Append(dest->buffer, kChunkBytes)) ERREXIT(cinfo, JERR_FILE_WRITE);
  dest->pub.next_output_byte = dest->buffer;
  dest->pub.free_in_buffer = kChunkBytes;
  return TRUE;
}

extern "C" void JpegTermDestination(j_compress_ptr cinfo) {
  auto* dest = reinterpret_cast<JpegSinkManager*>(cinfo->dest);
  if (!dest->sink->Append(dest->buffer, kChunkBytes - dest->pub.free_in_buffer)) {
    ERREXIT(cinfo, JERR_FILE_WRITE);
  }
}

}  // namespace

struct JpegEncoderState {
  jpeg_compress_struct cinfo;
  JpegErrorManager err;
  JpegSinkManager dest;
  bool created;
};

namespace {

// C-only steps of the compression, each landing on its own setjmp on any libjpeg error.
bool StartCompress(JpegEncoderState* s, int width, int height, int channels, int quality) {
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
  cinfo.input_components = channels;
  cinfo.in_color_space = channels == 1 ? JCS_GRAYSCALE : JCS_RGB;
  jpeg_set_defaults(&cinfo);  // 4:2:0 for colour.
  jpeg_set_quality(&cinfo, quality, TRUE);
  cinfo.optimize_coding = TRUE;
  jpeg_start_compress(&cinfo, TRUE);
  return true;
}

bool WriteRow(JpegEncoderState* s, uint8_t* row) {
  if (setjmp(s->err.jump)) return false;
  JSAMPROW rows[1] = {row};
  return jpeg_write_scanlines(&s->cinfo, rows, 1) == 1;
}

bool FinishCompress(JpegEncoderState* s) {
  if (setjmp(s->err.jump)) return false;
  jpeg_finish_compress(&s->cinfo);
  return true;
}

}  // namespace

JpegRowEncoder::JpegRowEncoder(ByteSink* out) noexcept : out_(out) {}

JpegRowEncoder::~JpegRowEncoder() {
  if (state_ && state_->created) jpeg_destroy_compress(&state_->cinfo);
}

bool JpegRowEncoder::Start(int width, int height, int channels, int quality) noexcept {
  if (progress_ != Progress::kIdle || width < 1 || height < 1 || (channels != 1 && channels != 3)) {
    return false;
  }
  state_.reset(new (std::nothrow) JpegEncoderState());
  if (!state_) return false;
  state_->dest.sink = out_;
  if (!StartCompress(state_.get(), width, height, channels, quality)) {
    progress_ = Progress::kFailed;
    return false;
  }
  progress_ = Progress::kRows;
  return true;
}

void JpegRowEncoder::Row(uint8_t* row) noexcept {
  if (progress_ != Progress::kRows) return;
  if (!WriteRow(state_.get(), row)) {
    progress_ = Progress::kFailed;
    return;
  }
  if (state_->cinfo.next_scanline >= state_->cinfo.image_height) progress_ = Progress::kDone;
}

bool JpegRowEncoder::Finish() noexcept {
  if (progress_ != Progress::kDone) return false;
  return FinishCompress(state_.get()) && !out_->failed();
}

bool EncodeJpeg(const Pixmap& image, int quality, ByteSink* out) {
  JpegRowEncoder encoder(out);
  if (!encoder.Start(image.width, image.height, image.channels, quality)) return false;
  for (int y = 0; y < image.height; ++y) encoder.Row(image.Row(y));
  return encoder.Finish();
}

}  // namespace rasterkit
