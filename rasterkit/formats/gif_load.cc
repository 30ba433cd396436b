// The GIF loader: the first frame on its logical screen, with its transparent entry.
#include <gif_lib.h>

#include <algorithm>
#include <cstring>
#include <vector>

#include "core/codec.h"
#include "formats/c_owned.h"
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
  for (;;) {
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

// Composes the first frame on its screen in buffers->image and hands that over as one band.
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
  Pixmap out;
  if (!out.Allocate(&buffers->image, info.width, info.height, channels)) return NoMemory();
  // Uncovered screen and out-of-map indices stay transparent black (black when opaque).
  for (int y = 0; y < out.height; ++y) std::memset(out.Row(y), 0, out.stride);
  std::vector<GifPixelType> line(frame.width);
  const GifColorType* colours = frame.colours->Colors;
  const int count = frame.colours->ColorCount;
  auto put_row = [&](int row) {
    uint8_t* dst = out.Row(frame.top + row) + static_cast<size_t>(frame.left) * channels;
    for (int x = 0; x < frame.width; ++x, dst += channels) {
      int index = line[x];
      if (index == frame.transparent || index >= count) continue;
      dst[0] = colours[index].Red;
      dst[1] = colours[index].Green;
      dst[2] = colours[index].Blue;
      if (channels == 4) dst[3] = 255;
    }
  };
  static constexpr int kStart[] = {0, 4, 2, 1};
  static constexpr int kStep[] = {8, 8, 4, 2};
  const int passes = frame.interlaced ? 4 : 1;
  for (int pass = 0; pass < passes; ++pass) {
    const int start = frame.interlaced ? kStart[pass] : 0;
    const int step = frame.interlaced ? kStep[pass] : 1;
    for (int row = start; row < frame.height; row += step) {
      if (DGifGetLine(reader.gif(), line.data(), frame.width) != GIF_OK) {
        return Status::Corrupt("the GIF's image data");
      }
      put_row(row);
    }
  }
  return DeliverWhole(out, sink);
}

}  // namespace

const Codec kGifCodec = {"GIF", RecogniseGif, ReadGifHeader, DecodeGif};

}  // namespace rasterkit
