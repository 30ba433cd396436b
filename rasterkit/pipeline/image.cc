// The deferred pipeline: decode at the smallest useful size, resample, orient, convert, encode.
#include "pipeline/image.h"

#include <strings.h>

#include <algorithm>
#include <cstring>
#include <new>

#include "convert/colour.h"
#include "convert/orientation.h"
#include "convert/palette.h"
#include "core/file_io.h"
#include "core/work_bound.h"
#include "pipeline/route.h"
#include "resample/resample.h"
#include "resample/scale_policy.h"

namespace rasterkit {

// The per-thread working memory of one Encode: reused, so big buffers are not faulted in anew
// for every image, and trimmed afterwards so that a huge image does not pin its memory.
struct Scratch {
  DecodeBuffers decode;
  PixelBuffer collected;  // A decoded image kept whole (at the output's size).
  PixelBuffer row;        // An input row being premultiplied.
  ResampleBuffers resample;
  ResampleBuffers chroma[2];  // The chroma planes', where the planes are resampled apart.
  PixelBuffer output;         // The output-size image, where one is needed whole.
  PixelBuffer output_row;     // One output row converted for the encoder.
  PixelBuffer srgb_row;       // One output row brought to sRGB on its way to the encoder.
  PixelBuffer oriented;
  PixelBuffer converted;
  void Trim() {
    decode.Trim();
    collected.Trim();
    row.Trim();
    resample.Trim();
    for (ResampleBuffers& plane : chroma) plane.Trim();
    output.Trim();
    output_row.Trim();
    srgb_row.Trim();
    oriented.Trim();
    converted.Trim();
  }
};

namespace {

constexpr int kDefaultQuality = 75;

// An encoder fails only when its output cannot grow (or it was handed what it does not take,
// which the recipe never does).
Status EncoderFailed() { return Status::OutOfMemory("the encoder's output"); }
// Rows the whole-image steps go through between two looks at the work's bound.
constexpr int kBandRows = 16;

class TrimOnExit {
 public:
  explicit TrimOnExit(Scratch* scratch) : scratch_(scratch) {}
  TrimOnExit(const TrimOnExit&) = delete;
  TrimOnExit& operator=(const TrimOnExit&) = delete;
  ~TrimOnExit() { scratch_->Trim(); }

 private:
  Scratch* scratch_;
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

// The last stage of the rows: takes each output row (alpha premultiplied where the resampler
// made it), and either collects it or converts it for the row encoder (brought to sRGB, alpha
// composed over white, grey made colour where the depth asks for it) and hands it on.
class OutputStage final : public RowSink {
 public:
  // `encoder` (kEncodeRows only) is started at Begin with `quality`; the rows it is handed are
  // brought to sRGB from the colours of `colours` (kEncodeRows only; null: they are sRGB), which
  // must outlive the stage and must not be inks.
  OutputStage(Route route, bool colour, Scratch* scratch, RowEncoder* encoder, int quality,
              const ImageInfo* colours = nullptr)
      : route_(route),
        colour_(colour),
        scratch_(scratch),
        encoder_(encoder),
        quality_(quality),
        colours_(colours) {}

  // The output's size and channels; `premultiplied` when the rows will come premultiplied.
  bool Begin(int width, int height, int channels, bool premultiplied) noexcept {
    premultiplied_ = premultiplied && channels == 4;
    if (route_ == Route::kCollect) {
      return image_.Allocate(&scratch_->output, width, height, channels);
    }
    image_ = Pixmap{width, height, channels, static_cast<size_t>(width) * channels, nullptr};
    encoded_channels_ = channels == 4 || (colour_ && channels == 1) ? 3 : channels;
    to_srgb_ = colours_ != nullptr && srgb_.Start(*colours_, channels);
    if (to_srgb_ && !srgb_row_.Allocate(&scratch_->srgb_row, width, 1, channels)) return false;
    return encoder_->Start(width, height, encoded_channels_, quality_);
  }

  // A row the stage may change in place.
  void Row(uint8_t* row) noexcept override {
    if (premultiplied_) UnpremultiplyRow(row, image_.width);
    if (to_srgb_ && rows_ < image_.height) srgb_.Convert(row, image_.width);
    Pass(row);
  }

  // A row to read only.
  void Take(const uint8_t* row) noexcept {
    if (to_srgb_ && rows_ < image_.height) {
      std::memcpy(srgb_row_.data, row, srgb_row_.stride);
      srgb_.Convert(srgb_row_.data, image_.width);
      row = srgb_row_.data;
    }
    Pass(row);
  }

  bool complete() const { return rows_ == image_.height && image_.height > 0; }
  // The collected image (kCollect), straight alpha.
  const Pixmap& pixels() const { return image_; }

 private:
  // A row in sRGB, to collect or to encode.
  void Pass(const uint8_t* row) noexcept {
    if (rows_ >= image_.height) return;
    if (route_ == Route::kCollect) {
      std::memcpy(image_.Row(rows_++), row, static_cast<size_t>(image_.width) * image_.channels);
      return;
    }
    ++rows_;
    if (encoded_channels_ == image_.channels) {
      // libjpeg's input rows are not const, but it only reads them.
      encoder_->Row(const_cast<uint8_t*>(row));
      return;
    }
    const Pixmap in{image_.width, 1, image_.channels, image_.stride, const_cast<uint8_t*>(row)};
    Pixmap rgb;
    // Should the row buffer fail, the encoder is a row short and fails at its end.
    if (ToRgb(in, &scratch_->output_row, &rgb)) encoder_->Row(rgb.data);
  }

  Route route_;
  bool colour_;
  Scratch* scratch_;
  RowEncoder* encoder_;
  int quality_;
  const ImageInfo* colours_;
  SrgbRows srgb_;
  bool to_srgb_ = false;
  Pixmap srgb_row_;
  Pixmap image_;
  int encoded_channels_ = 0;
  bool premultiplied_ = false;
  int rows_ = 0;
};

// Takes the decoder's bands. Rows bound for another size go through the resampler as they come
// (premultiplied first where they carry alpha); rows at the output's size go straight to the
// output stage, or, when they are to be collected anyway, are kept where the decoder left them.
class DecodedSink final : public PixelSink {
 public:
  DecodedSink(const DecodeTarget& target, const ImageInfo& info, Route route, Scratch* scratch,
              OutputStage* output)
      : target_(target),
        info_(info),
        route_(route),
        scratch_(scratch),
        output_(output),
        collector_(target.limits, &scratch->decode, &scratch->collected) {}

  bool Begin(int width, int height, int channels) noexcept override {
    if (!target_.limits.AllowsSize(width, height)) {
      failure_ = TooLarge();
      return false;
    }
    if (!Start(width, height, channels)) {
      failure_ = Status::OutOfMemory("the pipeline's buffers");
      return false;
    }
    return true;
  }

  bool Rows(const uint8_t* first, size_t stride, int count) noexcept override {
    // Each band is a step of the decoder, the resampler and a streaming encoder at once.
    if (WorkCancelled()) {
      failure_ = WorkStopped();
      return false;
    }
    if (TakeRows(first, stride, count)) return true;
    failure_ = Status::Corrupt("the decoder delivered rows the image does not have");
    return false;
  }

  bool complete() const {
    return way_ == RowWay::kKeep ? collector_.complete() : output_->complete();
  }
  // Why the sink refused the decoder's pixels; ok when it did not.
  const Status& failure() const { return failure_; }
  // The whole image at the output's size (kCollect), straight alpha.
  const Pixmap& pixels() const {
    return way_ == RowWay::kKeep ? collector_.pixels() : output_->pixels();
  }

 private:
  // Prepares the way the rows take; false when a buffer cannot be had.
  bool Start(int width, int height, int channels) noexcept {
    height_ = height;
    const bool resize = target_.width > 0 && (width != target_.width || height != target_.height);
    if (!resize) {
      way_ = route_ == Route::kCollect ? RowWay::kKeep : RowWay::kPass;
      return way_ == RowWay::kKeep ? collector_.Begin(width, height, channels)
                                   : output_->Begin(width, height, channels, false);
    }
    way_ = RowWay::kResize;
    const bool alpha = channels == 4 && info_.alpha_channel();
    return output_->Begin(target_.width, target_.height, channels, alpha) &&
           resizer_.Start(width, height, channels, DecodedExtent(target_.scale, width, height),
                          target_.width, target_.height, &scratch_->resample, output_) &&
           (!alpha || row_.Allocate(&scratch_->row, width, 1, channels));
  }

  // Passes a band on; false when it holds rows past the image's last.
  bool TakeRows(const uint8_t* first, size_t stride, int count) noexcept {
    if (way_ == RowWay::kKeep) return collector_.Rows(first, stride, count);
    if (count <= 0 || count > height_ - rows_) return false;
    if (way_ == RowWay::kResize && row_.data == nullptr) {
      // The band as it is: the resampler filters rows that come together two by two.
      resizer_.AddRows(first, stride, count);
      rows_ += count;
      return true;
    }
    for (int i = 0; i < count; ++i, ++rows_) {
      const uint8_t* row = first + stride * i;
      if (way_ == RowWay::kPass) {
        output_->Take(row);
        continue;
      }
      if (row_.data != nullptr) {
        std::memcpy(row_.data, row, row_.stride);
        PremultiplyRow(row_.data, row_.width);
        row = row_.data;
      }
      resizer_.AddRow(row);
    }
    return true;
  }

  // kKeep: collected as decoded; kPass: each row to the output; kResize: through the resampler.
  enum class RowWay { kNone, kKeep, kPass, kResize };
  DecodeTarget target_;
  const ImageInfo& info_;
  Route route_;
  Scratch* scratch_;
  OutputStage* output_;
  PixmapSink collector_;
  RowResizer resizer_;
  Pixmap row_;
  RowWay way_ = RowWay::kNone;
  int height_ = 0;
  int rows_ = 0;
  Status failure_;
};

// Takes the decoder's planes and resamples each as it comes, the luma plane to the output's size
// and the chroma planes to half of it (rounded up), straight into a plane encoder (4:2:0).
class PlanesSink final : public PlaneSink {
 public:
  PlanesSink(const DecodeTarget& target, Scratch* scratch, PlaneEncoder* encoder, int quality)
      : target_(target), scratch_(scratch), encoder_(encoder), quality_(quality) {}

  bool Begin(int width, int height, bool halved_chroma) noexcept override {
    if (!target_.limits.AllowsSize(width, height)) {
      failure_ = TooLarge();
      return false;
    }
    // A halved chroma plane's samples each stand for two luma samples each way.
    const Extent extent = DecodedExtent(target_.scale, width, height);
    const int shift = halved_chroma ? 1 : 0;
    const Extent chroma{extent.width / (1 << shift), extent.height / (1 << shift)};
    const int out_width = target_.width, out_height = target_.height;
    bool started = encoder_->Start(out_width, out_height, quality_) &&
                   resizers_[0].Start(width, height, 1, extent, out_width, out_height,
                                      &scratch_->resample, encoder_->plane(0));
    // The encoder's chroma samples each stand for two output pixels each way: an odd-sized
    // output's last ones for one, outside the picture for the other.
    const Extent shown{out_width / 2.0, out_height / 2.0};
    for (int p = 1; p < 3 && started; ++p) {
      started = resizers_[p].StartShowing((width + shift) >> shift, (height + shift) >> shift, 1,
                                          chroma, (out_width + 1) / 2, (out_height + 1) / 2, shown,
                                          &scratch_->chroma[p - 1], encoder_->plane(p));
    }
    if (!started) failure_ = Status::OutOfMemory("the pipeline's buffers");
    begun_ = started;
    return started;
  }

  bool Rows(int plane, const uint8_t* first, size_t stride, int count) noexcept override {
    // Each band is a step of the decoder, the resampler and the encoder at once.
    if (WorkCancelled()) {
      failure_ = WorkStopped();
      return false;
    }
    if (plane < 0 || plane > 2 || count <= 0) {
      failure_ = Status::Corrupt("the decoder delivered planes the image does not have");
      return false;
    }
    resizers_[plane].AddRows(first, stride, count);
    return true;
  }

  bool complete() const {
    return begun_ && resizers_[0].done() && resizers_[1].done() && resizers_[2].done();
  }
  // Why the sink refused the decoder's planes; ok when it did not.
  const Status& failure() const { return failure_; }

 private:
  DecodeTarget target_;
  Scratch* scratch_;
  PlaneEncoder* encoder_;
  int quality_;
  RowResizer resizers_[3];
  bool begun_ = false;
  Status failure_;
};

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

Status Image::Open(const char* path, std::unique_ptr<Image>* image) {
  if (path == nullptr) return Traced(Status::InputOutput("no path"), "open");
  const Limits limits = Limits::FromEnvironment();
  std::unique_ptr<Source> source;
  Status status = OpenFileSource(path, limits.max_file_bytes, &source);
  if (status.ok()) status = FromSource(std::move(source), limits, image);
  return Traced(status, "open");
}

Status Image::FromMemory(const uint8_t* data, size_t size, std::unique_ptr<Image>* image) {
  const Limits limits = Limits::FromEnvironment();
  Status status;
  if (data == nullptr || size == 0) {
    status = Status::NotRecognised("no bytes");
  } else if (size > limits.max_file_bytes) {
    status = Status::OverLimits("the file is larger than allowed");
  } else {
    status = FromSource(std::make_unique<MemorySource>(data, size), limits, image);
  }
  return Traced(status, "open");
}

Status Image::FromSource(std::unique_ptr<Source> source, const Limits& limits,
                         std::unique_ptr<Image>* opened) {
  ImageInfo info;
  RASTERKIT_RETURN_IF_FAILED(ReadHeader(*source, limits, &info));
  std::unique_ptr<Image> image(new Image(std::move(source)));
  image->info_ = std::move(info);
  image->limits_ = limits;
  const ImageInfo& facts = image->info_;
  const bool swap = SwapsAxes(facts.orientation);
  image->width_ = swap ? facts.height : facts.width;
  image->height_ = swap ? facts.width : facts.height;
  image->bits_ = facts.bits;
  image->alpha_ = facts.has_alpha;
  *opened = std::move(image);
  return Status::Ok();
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

Status Image::Encode(OutputFormat format, std::vector<uint8_t>* out) const {
  return Traced(EncodeSteps(format, out), "encode");
}

Status Image::EncodeSteps(OutputFormat format, std::vector<uint8_t>* out) const {
  thread_local Scratch scratch;
  TrimOnExit trim(&scratch);
  // The recipe: pick the saver's row and the pixels' route; then decode the planes into the
  // saver's plane encoder, or decode (rows streaming into the saver where it takes them and no
  // step needs the image whole), convert the pixels to what the saver accepts, and feed them to
  // it.
  const Saver& saver = SaverFor(format);
  const DecodeTarget target = Target();
  const Route route = ChooseRoute(info_, saver, target);
  ByteSink encoded;
  if (route == Route::kEncodePlanes) {
    std::unique_ptr<PlaneEncoder> planes = saver.plane_encoder(&encoded);
    if (!planes) return Status::OutOfMemory("the plane encoder");
    RASTERKIT_RETURN_IF_FAILED(EncodePlanes(target, planes.get(), &scratch));
  } else {
    std::unique_ptr<RowEncoder> rows;
    if (saver.feed == SaverFeed::kRows) {
      rows = saver.row_encoder(&encoded);
      if (!rows) return Status::OutOfMemory("the row encoder");
    }
    Pixmap pixels;
    RASTERKIT_RETURN_IF_FAILED(Decode(target, route, rows.get(), &scratch, &pixels));
    if (route == Route::kCollect) {
      RASTERKIT_RETURN_IF_FAILED(Feed(saver, pixels, rows.get(), &scratch, &encoded));
    }
  }
  out->assign(encoded.data(), encoded.data() + encoded.size());
  return Status::Ok();
}

DecodeTarget Image::Target() const {
  const bool swap = SwapsAxes(info_.orientation);
  DecodeTarget target;
  target.limits = limits_;
  if (stretched_) {
    target.width = swap ? height_ : width_;
    target.height = swap ? width_ : height_;
    target.scale =
        ChooseDecodeScale(info_.shrink, info_.width, info_.height, target.width, target.height);
  }
  return target;
}

Status Image::EncodePlanes(const DecodeTarget& target, PlaneEncoder* planes,
                           Scratch* scratch) const {
  PlanesSink sink(target, scratch, planes, quality_);
  const Status status =
      info_.codec->decode_planes(*source_, info_, target, &scratch->decode, &sink);
  // Where the pipeline refused the planes, it knows why better than the decoder.
  if (!sink.failure().ok()) return sink.failure();
  RASTERKIT_RETURN_IF_FAILED(status);
  if (!sink.complete()) return Status::Corrupt("the decoder delivered too few rows");
  return planes->Finish() ? Status::Ok() : EncoderFailed();
}

Status Image::Decode(const DecodeTarget& target, Route route, RowEncoder* rows, Scratch* scratch,
                     Pixmap* pixels) const {
  OutputStage output(route, depth_ == Depth::kColour, scratch, rows, quality_, &info_);
  DecodedSink decoded(target, info_, route, scratch, &output);
  const Status status = info_.codec->decode(*source_, info_, target, &scratch->decode, &decoded);
  // Where the pipeline refused the pixels, it knows why better than the decoder.
  if (!decoded.failure().ok()) return decoded.failure();
  RASTERKIT_RETURN_IF_FAILED(status);
  if (!decoded.complete()) return Status::Corrupt("the decoder delivered too few rows");
  if (route == Route::kEncodeRows) return rows->Finish() ? Status::Ok() : EncoderFailed();
  if (WorkCancelled()) return WorkStopped();
  *pixels = decoded.pixels();
  ConvertToSrgb(info_, pixels);
  return Status::Ok();
}

Status Image::Feed(const Saver& saver, Pixmap pixels, RowEncoder* rows, Scratch* scratch,
                   ByteSink* encoded) const {
  if (saver.feed == SaverFeed::kRows) {
    // Upright rows go to the encoder one at a time (alpha composed over white, grey made colour
    // where the depth asks): the image is held once, as it was stored.
    OutputStage stage(Route::kEncodeRows, depth_ == Depth::kColour, scratch, rows, quality_);
    const bool swap = SwapsAxes(info_.orientation);
    const int upright_width = swap ? pixels.height : pixels.width;
    const int upright_height = swap ? pixels.width : pixels.height;
    Pixmap row;
    if (!stage.Begin(upright_width, upright_height, pixels.channels, false) ||
        !row.Allocate(&scratch->row, upright_width, 1, pixels.channels)) {
      return EncoderFailed();
    }
    for (int y = 0; y < upright_height; ++y) {
      if (y % kBandRows == 0 && WorkCancelled()) return WorkStopped();
      OrientRow(pixels, info_.orientation, y, row.data);
      stage.Take(row.data);
    }
    return rows->Finish() ? Status::Ok() : EncoderFailed();
  }
  if (info_.orientation != 1) {
    Pixmap upright;
    if (!Orient(pixels, info_.orientation, &scratch->oriented, &upright)) return NoMemory();
    pixels = upright;
  }
  // Alpha goes (composed over white) once the depth has become 24.
  if ((!alpha_ && pixels.channels == 4) || (depth_ == Depth::kColour && pixels.channels == 1)) {
    Pixmap rgb;
    if (!ToRgb(pixels, &scratch->converted, &rgb)) return NoMemory();
    pixels = rgb;
  }
  // A palette where the saver takes nothing else, where the depth asks for one, or where the
  // image was stored with one.
  const bool palette =
      saver.palette && (!saver.colour || depth_ == Depth::kPalette ||
                        (depth_ == Depth::kStored && info_.bits <= 8 && !info_.grey));
  if (WorkCancelled()) return WorkStopped();
  if (!palette) {
    const int grey_bits = info_.grey && depth_ == Depth::kStored ? info_.bits : 8;
    return saver.encode_colour(pixels, grey_bits, encoded) ? Status::Ok() : EncoderFailed();
  }
  if (pixels.channels == 1) {
    Pixmap rgb;
    if (!ToRgb(pixels, &scratch->converted, &rgb)) return NoMemory();
    pixels = rgb;
  }
  SettlePartialAlpha(&pixels);
  IndexedImage indexed;
  if (!Quantize(pixels.data, pixels.width, pixels.height, pixels.channels, pixels.stride,
                &indexed)) {
    return Status::OutOfMemory("the palette");
  }
  if (WorkCancelled()) return WorkStopped();
  return saver.encode_palette(indexed, encoded) ? Status::Ok() : EncoderFailed();
}

Status Image::Save(const char* path) const {
  if (path == nullptr) return Traced(Status::InputOutput("no path"), "save");
  std::vector<uint8_t> bytes;
  Status status = EncodeSteps(OutputFormatForPath(path), &bytes);
  if (status.ok()) status = WriteFileReplacing(path, bytes.data(), bytes.size());
  return Traced(status, "save");
}

}  // namespace rasterkit
