// The GIF writer over giflib's streaming encoder, writing through a memory callback.
#include "formats/gif_save.h"

#include <gif_lib.h>

#include <algorithm>
#include <cstring>
#include <memory>
#include <new>

#include "core/work_bound.h"
#include "formats/c_owned.h"

namespace rasterkit {
namespace {

// giflib compresses the pixels as they are put, so putting them a band of rows at a time and
// asking the work's bound between bands bounds the compression.
constexpr int kBandRows = 16;

// giflib calls this with each piece of the file; no exception may leave it.
int AppendOutput(GifFileType* gif, const GifByteType* data, int length) {
  auto* out = static_cast<std::vector<uint8_t>*>(gif->UserData);
  try {
    out->insert(out->end(), data, data + length);
  } catch (...) {
    return 0;
  }
  return length;
}

void CloseGifWriter(GifFileType* gif) {
  int error = 0;
  EGifCloseFile(gif, &error);
}
using GifWriter = COwned<GifFileType, CloseGifWriter>;
using ColorMap = COwned<ColorMapObject, GifFreeMapObject>;

bool Consistent(const IndexedImage& image) {
  const size_t colours = image.palette.size();
  if (image.width < 1 || image.height < 1 || image.width > 65535 || image.height > 65535 ||
      colours == 0 || colours > 256) {
    return false;
  }
  if (image.indices.size() !=
      static_cast<size_t>(image.width) * static_cast<size_t>(image.height)) {
    return false;
  }
  if (image.transparent_index >= static_cast<int>(colours)) return false;
  for (uint8_t index : image.indices) {
    if (index >= colours) return false;
  }
  return true;
}

// Why giflib failed, by its error code: its appends fail only when the output cannot grow.
Status GifFailure(int error) {
  if (error == E_GIF_ERR_NOT_ENOUGH_MEM) return Status::OutOfMemory("giflib's memory");
  if (error == E_GIF_ERR_WRITE_FAILED) return Status::OutOfMemory("the encoded bytes");
  return Status::EncoderRefused("giflib refused the image");
}

}  // namespace

Status EncodeGif(const IndexedImage& image, std::vector<uint8_t>* out) {
  if (out == nullptr || !Consistent(image)) {
    return Status::EncoderRefused("a palette image that GIF cannot hold");
  }
  try {
    out->clear();
    int bits = 1;
    while ((size_t{1} << bits) < image.palette.size()) ++bits;
    ColorMap map(GifMakeMapObject(1 << bits, nullptr));
    if (!map) return Status::OutOfMemory("giflib's colour map");
    std::memset(map->Colors, 0, sizeof(GifColorType) * (size_t{1} << bits));
    for (size_t i = 0; i < image.palette.size(); ++i) {
      map->Colors[i] = GifColorType{image.palette[i].r, image.palette[i].g, image.palette[i].b};
    }
    // giflib masks the pixels it is given in place, so it gets a copy.
    std::vector<GifPixelType> pixels(image.indices.begin(), image.indices.end());

    int error = 0;
    GifWriter gif(EGifOpen(out, AppendOutput, &error));
    if (!gif) return GifFailure(error);
    EGifSetGifVersion(gif.get(), true);
    if (EGifPutScreenDesc(gif.get(), image.width, image.height, 8, 0, map.get()) == GIF_ERROR) {
      return GifFailure(gif->Error);
    }
    if (image.transparent_index >= 0) {
      GraphicsControlBlock control{};
      control.DisposalMode = DISPOSAL_UNSPECIFIED;
      control.UserInputFlag = false;
      control.DelayTime = 0;
      control.TransparentColor = image.transparent_index;
      GifByteType extension[4];
      const size_t length = EGifGCBToExtension(&control, extension);
      if (EGifPutExtension(gif.get(), GRAPHICS_EXT_FUNC_CODE, static_cast<int>(length),
                           extension) == GIF_ERROR) {
        return GifFailure(gif->Error);
      }
    }
    if (EGifPutImageDesc(gif.get(), 0, 0, image.width, image.height, false, nullptr) == GIF_ERROR) {
      return GifFailure(gif->Error);
    }
    const size_t width = static_cast<size_t>(image.width);
    for (int y = 0; y < image.height; y += kBandRows) {
      if (WorkCancelled()) return WorkStopped();
      // A band of 65535-pixel rows stays well within giflib's int count.
      const int rows = std::min(kBandRows, image.height - y);
      if (EGifPutLine(gif.get(), pixels.data() + width * y, static_cast<int>(width * rows)) ==
          GIF_ERROR) {
        return GifFailure(gif->Error);
      }
    }
    // Closing writes the trailer but does not report a failed write of it: look for it.
    if (EGifCloseFile(gif.release(), &error) == GIF_ERROR) return GifFailure(error);
    if (out->empty() || out->back() != ';') return Status::OutOfMemory("the encoded bytes");
    return Status::Ok();
  } catch (...) {
    // Only the copies of the output and the pixels throw, for want of memory.
    return Status::OutOfMemory("the GIF's bytes");
  }
}

}  // namespace rasterkit
