// The deferred pipeline: decode at the smallest useful size, resample, orient, convert, encode.
#include "image.h"

#include <strings.h>

#include <algorithm>
#include <cstring>
#include <new>

#include "colour.h"
#include "exif.h"
#include "file_io.h"
#include "gif_save.h"
#include "palette.h"
#include "resample.h"

namespace rasterkit {
namespace {

constexpr int kDefaultQuality = 75;

// The per-thread working memory of one Encode: reused, so big buffers are not faulted in anew
// for every image, and trimmed afterwards so that a huge image does not pin its memory.
struct Scratch {
  DecodeBuffers decode;
  PixelBuffer collected;
  PixelBuffer row;
  PixelBuffer reduced;
  ResampleBuffers resample;
  PixelBuffer oriented;
  PixelBuffer converted;
  void Trim() {
    decode.Trim();
    collected.Trim();
    row.Trim();
    reduced.Trim();
    resample.box.Trim();
    resample.sums.Trim();
    resample.rows.Trim();
    resample.out.Trim();
    oriented.Trim();
    converted.Trim();
  }
};

class TrimOnExit {
 public:
  explicit TrimOnExit(Scratch* scratch) : scratch_(scratch) {}
  TrimOnExit(const TrimOnExit&) = delete;
  TrimOnExit& operator=(const TrimOnExit&) = delete;
  ~TrimOnExit() { scratch_->Trim(); }

 private:
  Scratch* scratch_;
};

// Takes the decoder's pixels. An image far larger than the target is box-averaged as its rows
// arrive (those with alpha premultiplied first), so that a decoder that hands over rows never
// has it held whole; any other is collected as it is.
class DecodedSink final : public PixelSink {
 public:
  DecodedSink(const ImageInfo& info, const DecodeTarget& target, Scratch* scratch)
      : alpha_(info.alpha_channel()),
        target_(target),
        scratch_(scratch),
        collector_(target.limits, &scratch->decode, &scratch->collected) {}

  bool Begin(int width, int height, int channels) noexcept override {
    // What the decoded pixels cover: the scale's extent where the codec decoded at it.
    const DecodeScale& scale = target_.scale;
    extent_ = width == scale.width && height == scale.height
                  ? Extent{scale.covered_width, scale.covered_height}
                  : Extent{static_cast<double>(width), static_cast<double>(height)};
    const DecodeScale box =
        ChooseDecodeScale(ShrinkKind::kBox, width, height, target_.width, target_.height);
    const int kx = box.box_x, ky = box.box_y;
    if (kx == 1 && ky == 1) return collector_.Begin(width, height, channels);
    extent_.width /= kx;
    extent_.height /= ky;
    if (!target_.limits.AllowsSize(width, height) ||
        !reducer_.Start(width, height, channels, kx, ky, &scratch_->reduced,
                        &scratch_->resample.sums)) {
      return false;
    }
    reducing_ = true;
    height_ = height;
    return channels != 4 || !alpha_ || row_.Allocate(&scratch_->row, width, 1, channels);
  }

  bool Rows(const uint8_t* first, size_t stride, int count) noexcept override {
    if (!reducing_) return collector_.Rows(first, stride, count);
    if (count <= 0 || count > height_ - rows_) return false;
    for (int i = 0; i < count; ++i, ++rows_) {
      const uint8_t* row = first + stride * i;
      if (row_.data != nullptr) {
        std::memcpy(row_.data, row, row_.stride);
        Premultiply(&row_);
        row = row_.data;
      }
      reducer_.AddRow(row);
    }
    return true;
  }

  bool complete() const { return reducing_ ? rows_ == height_ : collector_.complete(); }
  const Pixmap& pixels() const { return reducing_ ? reducer_.result() : collector_.pixels(); }
  // Whether pixels() with alpha are premultiplied already.
  bool premultiplied() const { return reducing_; }
  // How much of the picture pixels() show (see Extent).
  Extent extent() const { return extent_; }

 private:
  bool alpha_;  // Four channels are colour and alpha (not inks).
  DecodeTarget target_;
  Scratch* scratch_;
  PixmapSink collector_;
  BoxReducer reducer_;
  Pixmap row_;
  Extent extent_;
  bool reducing_ = false;
  int height_ = 0;
  int rows_ = 0;
};

// A colour channel of a pixel with `alpha` composed over white.
inline uint8_t OverWhite(int value, int alpha) {
  return static_cast<uint8_t>((value * alpha + 255 * (255 - alpha) + 127) / 255);
}

// Grey or RGBA (composed over white) to RGB; RGB is returned as it is.
bool ToRgb(const Pixmap& in, PixelBuffer* buffer, Pixmap* out) {
  if (in.channels == 3) {
    *out = in;
    return true;
  }
  if (!out->Allocate(buffer, in.width, in.height, 3)) return false;
  for (int y = 0; y < in.height; ++y) {
    const uint8_t* src = in.Row(y);
    uint8_t* dst = out->Row(y);
    for (int x = 0; x < in.width; ++x, dst += 3) {
      if (in.channels == 1) {
        dst[0] = dst[1] = dst[2] = src[x];
        continue;
      }
      const uint8_t* p = src + static_cast<size_t>(x) * 4;
      for (int c = 0; c < 3; ++c) dst[c] = OverWhite(p[c], p[3]);
    }
  }
  return true;
}

// A palette shows each pixel opaque or transparent; the thumbnails' backdrop is white (24 bits
// compose alpha over white). A partly transparent pixel becomes opaque in its colour over white,
// so that the palette image looks like the 24-bit one, unless it is mostly transparent and looks
// (nearly) white over white anyway: then it becomes transparent and lets any page show through.
// Cutting at half alpha alone turned the soft dark edges of cut-out shapes white (25 dB against
// the 24-bit thumbnail on a wallpaper with cut-out letters, 38 dB this way); making every
// partly transparent pixel opaque doubled the GIFs of mostly transparent wallpapers. In place:
// `pixels` is working memory.
void SettlePartialAlpha(Pixmap* pixels) {
  constexpr int kNearWhite = 32;  // Largest difference from white that still counts as white.
  if (pixels->channels != 4) return;
  for (int y = 0; y < pixels->height; ++y) {
    uint8_t* p = pixels->Row(y);
    for (int x = 0; x < pixels->width; ++x, p += 4) {
      if (p[3] == 255 || p[3] == 0) continue;
      uint8_t over[3];
      int off_white = 0;
      for (int c = 0; c < 3; ++c) {
        over[c] = OverWhite(p[c], p[3]);
        off_white = std::max(off_white, 255 - over[c]);
      }
      if (p[3] < kOpaqueAlpha && off_white < kNearWhite) {
        p[3] = 0;
        continue;
      }
      std::memcpy(p, over, 3);
      p[3] = 255;
    }
  }
}

}  // namespace

OutputFormat OutputFormatForPath(const char* path) {
  const size_t length = std::strlen(path);
  auto ends_with = [&](const char* ending) {
    const size_t n = std::strlen(ending);
    return length >= n && strcasecmp(path + length - n, ending) == 0;
  };
  if (ends_with(".jpg") || ends_with(".jpeg")) return OutputFormat::kJpeg;
  if (ends_with(".gif")) return OutputFormat::kGif;
  return OutputFormat::kPng;
}

std::unique_ptr<Image> Image::Open(const char* path) {
  if (path == nullptr) return nullptr;
  const Limits limits = Limits::FromEnvironment();
  std::unique_ptr<Source> source = OpenFileSource(path, limits.max_file_bytes);
  if (!source) return nullptr;
  return FromSource(std::move(source), limits);
}

std::unique_ptr<Image> Image::FromMemory(const uint8_t* data, size_t size) {
  const Limits limits = Limits::FromEnvironment();
  if (data == nullptr || size == 0 || size > limits.max_file_bytes) return nullptr;
  return FromSource(std::make_unique<MemorySource>(data, size), limits);
}

std::unique_ptr<Image> Image::FromSource(std::unique_ptr<Source> source, const Limits& limits) {
  ImageInfo info;
  if (!ReadHeader(*source, limits, &info)) return nullptr;
  std::unique_ptr<Image> image(new Image(std::move(source)));
  image->info_ = std::move(info);
  image->limits_ = limits;
  const ImageInfo& facts = image->info_;
  const bool swap = SwapsAxes(facts.orientation);
  image->width_ = swap ? facts.height : facts.width;
  image->height_ = swap ? facts.width : facts.height;
  image->bits_ = facts.bits;
  image->alpha_ = facts.has_alpha;
  return image;
}

bool Image::ChangeFormat(int bits) {
  if (bits == 24) {
    depth_ = Depth::kColour;
    alpha_ = false;
  } else if (bits == 8) {
    depth_ = Depth::kPalette;
  } else {
    return false;
  }
  bits_ = bits;
  return true;
}

void Image::SetQuality(int quality) {
  quality_ = quality <= 0 ? kDefaultQuality : quality > 100 ? 100 : quality;
}

bool Image::Stretch(int width, int height) {
  if (width < 1 || height < 1 || !limits_.AllowsSize(width, height)) return false;
  width_ = width;
  height_ = height;
  stretched_ = true;
  return true;
}

bool Image::Encode(OutputFormat format, std::vector<uint8_t>* out) const {
  thread_local Scratch scratch;
  TrimOnExit trim(&scratch);
  const bool swap = SwapsAxes(info_.orientation);
  const int stored_width = swap ? height_ : width_;
  const int stored_height = swap ? width_ : height_;
  DecodeTarget target;
  target.limits = limits_;
  if (stretched_) {
    target.width = stored_width;
    target.height = stored_height;
    target.scale = ChooseDecodeScale(info_.codec->shrink, info_.width, info_.height, target.width,
                                     target.height);
  }

  DecodedSink decoded(info_, target, &scratch);
  if (!info_.codec->decode(*source_, info_, target, &scratch.decode, &decoded) ||
      !decoded.complete()) {
    return false;
  }
  Pixmap pixels = decoded.pixels();
  bool premultiplied = decoded.premultiplied() && info_.alpha_channel();

  if (pixels.width != stored_width || pixels.height != stored_height) {
    if (!premultiplied && info_.alpha_channel()) Premultiply(&pixels);
    Pixmap resized;
    if (!Resize(pixels, decoded.extent(), stored_width, stored_height, &scratch.resample,
                &resized)) {
      return false;
    }
    pixels = resized;
    premultiplied = info_.alpha_channel();
  }
  if (premultiplied) Unpremultiply(&pixels);
  ConvertToSrgb(info_, &pixels);
  if (info_.orientation != 1) {
    Pixmap upright;
    if (!Orient(pixels, info_.orientation, &scratch.oriented, &upright)) return false;
    pixels = upright;
  }
  // Alpha goes (composed over white) for JPEG output and once the depth has become 24.
  const bool drop_alpha = !alpha_ || format == OutputFormat::kJpeg;
  if ((drop_alpha && pixels.channels == 4) || (depth_ == Depth::kColour && pixels.channels == 1)) {
    Pixmap rgb;
    if (!ToRgb(pixels, &scratch.converted, &rgb)) return false;
    pixels = rgb;
  }

  const bool palette = format == OutputFormat::kGif || depth_ == Depth::kPalette ||
                       (depth_ == Depth::kStored && info_.bits <= 8 && !info_.grey);
  if (format == OutputFormat::kJpeg || !palette) {
    ByteSink sink;
    const bool ok =
        format == OutputFormat::kJpeg
            ? EncodeJpeg(pixels, quality_, &sink)
            : EncodePng(pixels, info_.grey && depth_ == Depth::kStored ? info_.bits : 8, &sink);
    if (!ok) return false;
    out->assign(sink.data(), sink.data() + sink.size());
    return true;
  }
  if (pixels.channels == 1) {
    Pixmap rgb;
    if (!ToRgb(pixels, &scratch.converted, &rgb)) return false;
    pixels = rgb;
  }
  SettlePartialAlpha(&pixels);
  IndexedImage indexed;
  if (!Quantize(pixels.data, pixels.width, pixels.height, pixels.channels, pixels.stride,
                &indexed)) {
    return false;
  }
  if (format == OutputFormat::kGif) return EncodeGif(indexed, out);
  ByteSink sink;
  if (!EncodePalettePng(indexed, &sink)) return false;
  out->assign(sink.data(), sink.data() + sink.size());
  return true;
}

bool Image::Save(const char* path) const {
  if (path == nullptr) return false;
  std::vector<uint8_t> bytes;
  return Encode(OutputFormatForPath(path), &bytes) &&
         WriteFileReplacing(path, bytes.data(), bytes.size());
}

}  // namespace rasterkit
