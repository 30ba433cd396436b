// The recipe behind a handle: which route the pixels take, and the steps that run it.
#include "pipeline/image.h"

#include <algorithm>
#include <cmath>
#include <cstring>

#include "convert/backdrop.h"
#include "convert/colour.h"
#include "convert/orientation.h"
#include "convert/palette.h"
#include "core/file_io.h"
#include "core/work_bound.h"
#include "pipeline/route.h"
#include "pipeline/scratch.h"
#include "pipeline/stages.h"
#include "pipeline/subject.h"
#include "resample/scale_policy.h"

namespace rasterkit {
namespace {

constexpr int kDefaultQuality = 75;

// Rows the whole-image steps go through between two looks at the work's bound.
constexpr int kBandRows = 16;

// The longest side of the copy the subject is measured on: enough to tell a subject from its
// ground, small enough that the measure costs next to nothing.
constexpr int kSubjectSide = 160;

// The working memory of a thread's Encode and FindSubject.
Scratch& ThreadScratch() {
  thread_local Scratch scratch;
  return scratch;
}

// Pixel (x, y) of the upright image stored with orientation `o` as a stored_width x
// stored_height image: where it lies as stored (see OrientRow).
void StoredPixel(int o, int x, int y, int stored_width, int stored_height, int* sx, int* sy) {
  const int last_x = stored_width - 1, last_y = stored_height - 1;
  switch (o) {
    case 2:
      *sx = last_x - x;
      *sy = y;
      break;
    case 3:
      *sx = last_x - x;
      *sy = last_y - y;
      break;
    case 4:
      *sx = x;
      *sy = last_y - y;
      break;
    case 5:
      *sx = y;
      *sy = x;
      break;
    case 6:
      *sx = y;
      *sy = last_y - x;
      break;
    case 7:
      *sx = last_x - y;
      *sy = last_y - x;
      break;
    case 8:
      *sx = last_x - y;
      *sy = x;
      break;
    default:
      *sx = x;
      *sy = y;
      break;
  }
}

// Whether a codec delivers the scale it is asked for as it is (so its pixels can stand for a
// decode at that scale later).
bool DeliversItsScale(ShrinkKind kind) {
  return kind == ShrinkKind::kEighths || kind == ShrinkKind::kProgressiveEighths ||
         kind == ShrinkKind::kAnySize;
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
  image->window_ = Window{0, 0, image->width_, image->height_};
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

bool Image::Crop(int left, int top, int width, int height) {
  if (stretched_ || width < 1 || height < 1 || left < 0 || top < 0 || left > width_ - width ||
      top > height_ - height) {
    return false;
  }
  window_ = Window{window_.left + left, window_.top + top, width, height};
  width_ = width;
  height_ = height;
  cropped_ = true;
  return true;
}

Status Image::FindSubject(int width, int height, int* left, int* top) {
  Status status;
  if (stretched_ || cropped_) {
    status = Status::BadArgument("the subject is found before any crop or stretch");
  } else if (width < 1 || height < 1 || width > width_ || height > height_) {
    status = Status::BadArgument("the window is not inside the image");
  } else {
    PixelBuffer buffer;
    Pixmap upright;
    status = DecodeReduced(&buffer, &upright);
    if (status.ok()) {
      const Window placed = PlaceOnSubject(upright, width_, height_, width, height);
      *left = placed.left;
      *top = placed.top;
    }
  }
  return Traced(status, "find the subject");
}

Status Image::DecodeReduced(PixelBuffer* buffer, Pixmap* upright) {
  Scratch& scratch = ThreadScratch();
  TrimOnExit trim(&scratch);
  // The smallest decode the codec makes cheaply for a copy of kSubjectSide: its own scaled decode
  // kept as it comes where it has one (Save may use it), else resampled to that size.
  const int longest = std::max(info_.width, info_.height);
  const int small_width =
      std::max(1, static_cast<int>(int64_t{info_.width} * kSubjectSide / longest));
  const int small_height =
      std::max(1, static_cast<int>(int64_t{info_.height} * kSubjectSide / longest));
  DecodeTarget target;
  target.limits = limits_;
  target.scale =
      ChooseDecodeScale(info_.shrink, info_.width, info_.height, small_width, small_height);
  const bool keep = longest <= kSubjectSide || (DeliversItsScale(info_.shrink) &&
                                                target.scale.Shrinks(info_.width, info_.height));
  target.width = keep ? target.scale.width : std::min(small_width, info_.width);
  target.height = keep ? target.scale.height : std::min(small_height, info_.height);
  OutputStage output(Route::kCollect, false, &scratch, nullptr, quality_, &info_);
  DecodedSink decoded(target, info_, Route::kCollect, &scratch, &output);
  RASTERKIT_RETURN_IF_FAILED(
      info_.codec->decode(*source_, info_, target, &scratch.decode, &decoded));
  if (!decoded.complete()) return Status::Corrupt("the decoder delivered too few rows");
  if (WorkCancelled()) return WorkStopped();
  const Pixmap& pixels = decoded.pixels();
  const bool kept =
      keep && pixels.width == target.scale.width && pixels.height == target.scale.height;
  std::vector<uint8_t> bytes(static_cast<size_t>(pixels.width) * pixels.height * pixels.channels);
  Pixmap copy{pixels.width, pixels.height, pixels.channels,
              static_cast<size_t>(pixels.width) * pixels.channels, bytes.data()};
  for (int y = 0; y < pixels.height; ++y) std::memcpy(copy.Row(y), pixels.Row(y), copy.stride);
  if (kept) {
    reduced_bytes_ = bytes;
    reduced_ = copy;
    reduced_.data = reduced_bytes_.data();
    reduced_scale_ = target.scale;
  }
  // The measure's copy: sRGB, alpha over white, upright.
  ConvertToSrgb(info_, &copy);
  Pixmap rgb;
  if (!ToRgb(copy, &scratch.converted, &rgb)) return NoMemory();
  if (info_.orientation == 1) {
    if (!upright->Allocate(buffer, rgb.width, rgb.height, 3)) return NoMemory();
    for (int y = 0; y < rgb.height; ++y) std::memcpy(upright->Row(y), rgb.Row(y), upright->stride);
    return Status::Ok();
  }
  return Orient(rgb, info_.orientation, buffer, upright) ? Status::Ok() : NoMemory();
}

bool Image::ReusesReduced(const DecodeTarget& target) const {
  return reduced_.data != nullptr && target.scale.width == reduced_scale_.width &&
         target.scale.height == reduced_scale_.height &&
         target.scale.eighths == reduced_scale_.eighths;
}

Status Image::DecodeInto(const DecodeTarget& target, Scratch* scratch, PixelSink* sink) const {
  if (ReusesReduced(target)) return DeliverWhole(reduced_, sink);
  return info_.codec->decode(*source_, info_, target, &scratch->decode, sink);
}

Status Image::Encode(OutputFormat format, std::vector<uint8_t>* out) const {
  return Traced(EncodeSteps(format, out), "encode");
}

Status Image::EncodeSteps(OutputFormat format, std::vector<uint8_t>* out) const {
  Scratch& scratch = ThreadScratch();
  TrimOnExit trim(&scratch);
  // The recipe: pick the saver's row and the pixels' route; then decode the planes into the
  // saver's plane encoder, or decode (rows streaming into the saver where it takes them and no
  // step needs the image whole), convert the pixels to what the saver accepts, and feed them to
  // it.
  const Saver& saver = SaverFor(format);
  const DecodeTarget target = Target();
  Route route = ChooseRoute(info_, saver, target);
  // The reduced copy already decoded has no planes.
  if (route == Route::kEncodePlanes && ReusesReduced(target)) route = Route::kEncodeRows;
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
  if (!stretched_ && !cropped_) return target;
  const int out_width = swap ? height_ : width_;
  const int out_height = swap ? width_ : height_;
  if (!cropped_) {
    target.width = out_width;
    target.height = out_height;
  } else {
    // The codec decodes the whole picture at the scale the window's output needs.
    target.window = StoredWindow();
    target.window_width = out_width;
    target.window_height = out_height;
    auto whole = [](int out, int full, int window) {
      const double size = std::ceil(static_cast<double>(out) * full / window);
      return static_cast<int>(std::min(size, 1073741824.0));
    };
    target.width = whole(out_width, info_.width, target.window.width);
    target.height = whole(out_height, info_.height, target.window.height);
  }
  target.scale =
      ChooseDecodeScale(info_.shrink, info_.width, info_.height, target.width, target.height);
  return target;
}

Window Image::StoredWindow() const {
  int x0, y0, x1, y1;
  StoredPixel(info_.orientation, window_.left, window_.top, info_.width, info_.height, &x0, &y0);
  StoredPixel(info_.orientation, window_.left + window_.width - 1, window_.top + window_.height - 1,
              info_.width, info_.height, &x1, &y1);
  return Window{std::min(x0, x1), std::min(y0, y1), std::abs(x1 - x0) + 1, std::abs(y1 - y0) + 1};
}

Status Image::EncodePlanes(const DecodeTarget& target, PlaneEncoder* planes,
                           Scratch* scratch) const {
  PlanesSink sink(target, scratch, planes, quality_);
  RASTERKIT_RETURN_IF_FAILED(
      info_.codec->decode_planes(*source_, info_, target, &scratch->decode, &sink));
  if (!sink.complete()) return Status::Corrupt("the decoder delivered too few rows");
  return planes->Finish();
}

Status Image::Decode(const DecodeTarget& target, Route route, RowEncoder* rows, Scratch* scratch,
                     Pixmap* pixels) const {
  OutputStage output(route, depth_ == Depth::kColour, scratch, rows, quality_, &info_);
  DecodedSink decoded(target, info_, route, scratch, &output);
  RASTERKIT_RETURN_IF_FAILED(DecodeInto(target, scratch, &decoded));
  if (!decoded.complete()) return Status::Corrupt("the decoder delivered too few rows");
  if (route == Route::kEncodeRows) return rows->Finish();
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
    RASTERKIT_RETURN_IF_FAILED(stage.Begin(upright_width, upright_height, pixels.channels, false));
    if (!row.Allocate(&scratch->row, upright_width, 1, pixels.channels)) {
      return NoPipelineBuffers();
    }
    for (int y = 0; y < upright_height; ++y) {
      if (y % kBandRows == 0 && WorkCancelled()) return WorkStopped();
      OrientRow(pixels, info_.orientation, y, row.data);
      stage.Take(row.data);
    }
    return rows->Finish();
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
    return saver.encode_colour(pixels, {grey_bits, quality_}, encoded);
  }
  if (pixels.channels == 1) {
    Pixmap rgb;
    if (!ToRgb(pixels, &scratch->converted, &rgb)) return NoMemory();
    pixels = rgb;
  }
  SettlePartialAlpha(&pixels);
  IndexedImage indexed;
  RASTERKIT_RETURN_IF_FAILED(
      Quantize(pixels.data, pixels.width, pixels.height, pixels.channels, pixels.stride, &indexed));
  if (WorkCancelled()) return WorkStopped();
  return saver.encode_palette(indexed, encoded);
}

Status Image::Save(const char* path) const {
  if (path == nullptr) return Traced(Status::InputOutput("no path"), "save");
  std::vector<uint8_t> bytes;
  Status status = EncodeSteps(OutputFormatForPath(path), &bytes);
  if (status.ok()) status = WriteFileReplacing(path, bytes.data(), bytes.size());
  return Traced(status, "save");
}

}  // namespace rasterkit
