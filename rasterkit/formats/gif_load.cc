// The GIF loader: the first frame on its logical screen, with its transparent entry.
#include <gif_lib.h>

#include <algorithm>
#include <cstring>

#include "core/work_bound.h"
#include "formats/c_owned.h"
#include "formats/codec.h"
#include "formats/gif_load.h"

namespace rasterkit {
namespace {

extern "C" int GifRead(GifFileType* gif, GifByteType* data, int length) {
  if (length <= 0) return 0;
  return static_cast<int>(static_cast<Cursor*>(gif->UserData)->Read(data, length));
}

void CloseGifReader(GifFileType* gif) {
  int error = 0;
  DGifCloseFile(gif, &error);
}

// Owns the giflib reader over `source`.
class GifReader {
 public:
  explicit GifReader(Source& source) {
    cursor_.source = &source;
    int error = 0;
    gif_.reset(DGifOpen(&cursor_, GifRead, &error));
  }
  GifReader(const GifReader&) = delete;
  GifReader& operator=(const GifReader&) = delete;
  GifFileType* gif() { return gif_.get(); }

 private:
  Cursor cursor_;
  COwned<GifFileType, CloseGifReader> gif_;
};

struct FirstFrame {
  int transparent = -1;
  const ColorMapObject* colours = nullptr;
  int left = 0, top = 0, width = 0, height = 0;
  bool interlaced = false;
  int canvas_width = 0, canvas_height = 0;
};

// Reads records up to the first image descriptor, keeping its graphics control extension.
Status FindFirstFrame(GifFileType* gif, const Limits& limits, FirstFrame* frame) {
  // A file may hold any number of extension records before its first frame.
  constexpr int kRecordsPerLook = 256;
  for (int records = 1;; ++records) {
    if (records % kRecordsPerLook == 0 && WorkCancelled()) return WorkStopped();
    GifRecordType type;
    if (DGifGetRecordType(gif, &type) != GIF_OK) return Status::Corrupt("the GIF's records");
    if (type == TERMINATE_RECORD_TYPE) return Status::Corrupt("the GIF's records");
    if (type == EXTENSION_RECORD_TYPE) {
      int code = 0;
      GifByteType* block = nullptr;
      if (DGifGetExtension(gif, &code, &block) != GIF_OK)
        return Status::Corrupt("the GIF's records");
      if (code == GRAPHICS_EXT_FUNC_CODE && block != nullptr && block[0] == 4) {
        GraphicsControlBlock gcb;
        if (DGifExtensionToGCB(4, block + 1, &gcb) == GIF_OK) {
          frame->transparent = gcb.TransparentColor;
        }
      }
      while (block != nullptr) {
        if (DGifGetExtensionNext(gif, &block) != GIF_OK)
          return Status::Corrupt("the GIF's records");
      }
      continue;
    }
    if (type != IMAGE_DESC_RECORD_TYPE || DGifGetImageDesc(gif) != GIF_OK)
      return Status::Corrupt("the GIF's records");
    const GifImageDesc& d = gif->Image;
    frame->colours = d.ColorMap != nullptr ? d.ColorMap : gif->SColorMap;
    if (frame->colours == nullptr || frame->colours->Colors == nullptr)
      return Status::Corrupt("the GIF's records");
    if (frame->transparent >= frame->colours->ColorCount) frame->transparent = -1;
    if (d.Width <= 0 || d.Height <= 0 || d.Left < 0 || d.Top < 0)
      return Status::Corrupt("the GIF's records");
    frame->left = d.Left;
    frame->top = d.Top;
    frame->width = d.Width;
    frame->height = d.Height;
    frame->interlaced = d.Interlace;
    // A frame that overhangs the logical screen widens it, as browsers do.
    frame->canvas_width = std::max(gif->SWidth, d.Left + d.Width);
    frame->canvas_height = std::max(gif->SHeight, d.Top + d.Height);
    return limits.AllowsSize(frame->canvas_width, frame->canvas_height) ? Status::Ok() : TooLarge();
  }
}

bool CoversCanvas(const FirstFrame& f) {
  return f.left == 0 && f.top == 0 && f.width == f.canvas_width && f.height == f.canvas_height;
}

bool RecogniseGif(const uint8_t* head, size_t size) {
  return size >= 6 && (std::memcmp(head, "GIF87a", 6) == 0 || std::memcmp(head, "GIF89a", 6) == 0);
}

Status ReadGifHeader(Source& source, const Limits& limits, ImageInfo* info) {
  GifReader reader(source);
  FirstFrame frame;
  if (reader.gif() == nullptr) return Status::Corrupt("the GIF header");
  RASTERKIT_RETURN_IF_FAILED(FindFirstFrame(reader.gif(), limits, &frame));
  const int depth = frame.colours->BitsPerPixel;
  info->width = frame.canvas_width;
  info->height = frame.canvas_height;
  info->orientation = 1;
  info->bits = depth <= 1 ? 1 : depth <= 4 ? 4 : 8;
  info->grey = false;
  info->has_alpha = frame.transparent >= 0 || !CoversCanvas(frame);
  return Status::Ok();
}

// Screen rows composed and handed over at a time.
constexpr int kBandRows = 16;

// The first frame's rows of palette indices, top to bottom: read as they come, or, for an
// interlaced frame, all read first into `whole`.
class FrameRows {
 public:
  FrameRows(GifFileType* gif, const FirstFrame& frame, uint8_t* line, uint8_t* whole)
      : gif_(gif), frame_(frame), line_(line), whole_(whole) {}

  // Reads an interlaced frame's passes into `whole`; Corrupt or Cancelled on failure.
  Status ReadInterlaced() {
    static constexpr int kStart[] = {0, 4, 2, 1};
    static constexpr int kStep[] = {8, 8, 4, 2};
    int read = 0;
    for (int pass = 0; pass < 4; ++pass) {
      for (int row = kStart[pass]; row < frame_.height; row += kStep[pass]) {
        if (++read % kBandRows == 0 && WorkCancelled()) return WorkStopped();
        if (DGifGetLine(gif_, whole_ + static_cast<size_t>(row) * frame_.width, frame_.width) !=
            GIF_OK) {
          return Status::Corrupt("the GIF's image data");
        }
      }
    }
    return Status::Ok();
  }

  // The frame's next row, or null when the file ends early.
  const uint8_t* Next() {
    const int row = next_++;
    if (frame_.interlaced) return whole_ + static_cast<size_t>(row) * frame_.width;
    return DGifGetLine(gif_, line_, frame_.width) == GIF_OK ? line_ : nullptr;
  }

 private:
  GifFileType* gif_;
  const FirstFrame& frame_;
  uint8_t* line_;
  uint8_t* whole_;
  int next_ = 0;
};

// Composes the first frame on its screen a band of rows at a time, in buffers->image, and hands
// each band over: only the frame's own indices are held (all of them where it is interlaced),
// never the whole screen, which may be far larger than the frame.
Status DecodeGif(Source& source, const ImageInfo& info, const DecodeTarget& target,
                 DecodeBuffers* buffers, PixelSink* sink) {
  GifReader reader(source);
  FirstFrame frame;
  if (reader.gif() == nullptr) return Status::Corrupt("the GIF header");
  RASTERKIT_RETURN_IF_FAILED(FindFirstFrame(reader.gif(), target.limits, &frame));
  if (frame.canvas_width != info.width || frame.canvas_height != info.height) {
    return Status::Corrupt("the GIF header changed since it was read");
  }
  const int channels = info.has_alpha ? 4 : 3;
  const int band_rows = std::min(kBandRows, info.height);
  const uint64_t indices = frame.interlaced ? uint64_t{1} * frame.width * frame.height : 0;
  RASTERKIT_RETURN_IF_FAILED(target.limits.AdmitMemory(
      MemoryNeed()
          .Buffer({static_cast<uint64_t>(info.width), static_cast<uint64_t>(band_rows),
                   static_cast<uint64_t>(channels)})
          .Buffer({static_cast<uint64_t>(frame.width), 1})
          .Buffer({indices}),
      "the GIF's screen rows and frame"));
  Pixmap band;
  uint8_t* line = buffers->work.Reserve(frame.width + indices);
  if (line == nullptr || !band.Allocate(&buffers->image, info.width, band_rows, channels)) {
    return NoMemory();
  }
  FrameRows rows(reader.gif(), frame, line, line + frame.width);
  if (frame.interlaced) RASTERKIT_RETURN_IF_FAILED(rows.ReadInterlaced());
  RASTERKIT_RETURN_IF_FAILED(sink->Begin(info.width, info.height, channels));
  const GifColorType* colours = frame.colours->Colors;
  const int count = frame.colours->ColorCount;
  const int frame_end = frame.top + frame.height;
  for (int y = 0; y < info.height; y += band_rows) {
    const int rows_here = std::min(band_rows, info.height - y);
    for (int r = 0; r < rows_here; ++r) {
      // Uncovered screen and out-of-map indices stay transparent black (black when opaque).
      uint8_t* out = band.Row(r);
      std::memset(out, 0, band.stride);
      if (y + r < frame.top || y + r >= frame_end) continue;
      const uint8_t* index = rows.Next();
      if (index == nullptr) return Status::Corrupt("the GIF's image data");
      uint8_t* dst = out + static_cast<size_t>(frame.left) * channels;
      for (int x = 0; x < frame.width; ++x, dst += channels) {
        if (index[x] == frame.transparent || index[x] >= count) continue;
        dst[0] = colours[index[x]].Red;
        dst[1] = colours[index[x]].Green;
        dst[2] = colours[index[x]].Blue;
        if (channels == 4) dst[3] = 255;
      }
    }
    RASTERKIT_RETURN_IF_FAILED(sink->Rows(band.data, band.stride, rows_here));
  }
  return Status::Ok();
}

}  // namespace

const Codec kGifCodec = {"GIF", RecogniseGif, ReadGifHeader, DecodeGif};

}  // namespace rasterkit
