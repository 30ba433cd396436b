// The recipe behind a handle: which route the pixels take, and the steps that run it.
#include "pipeline/image.h"

#include "convert/backdrop.h"
#include "convert/colour.h"
#include "convert/orientation.h"
#include "convert/palette.h"
#include "core/file_io.h"
#include "core/work_bound.h"
#include "pipeline/route.h"
#include "pipeline/scratch.h"
#include "pipeline/stages.h"
#include "resample/scale_policy.h"

namespace rasterkit {
namespace {

constexpr int kDefaultQuality = 75;

// Rows the whole-image steps go through between two looks at the work's bound.
constexpr int kBandRows = 16;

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
  RASTERKIT_RETURN_IF_FAILED(
      info_.codec->decode_planes(*source_, info_, target, &scratch->decode, &sink));
  if (!sink.complete()) return Status::Corrupt("the decoder delivered too few rows");
  return planes->Finish();
}

Status Image::Decode(const DecodeTarget& target, Route route, RowEncoder* rows, Scratch* scratch,
                     Pixmap* pixels) const {
  OutputStage output(route, depth_ == Depth::kColour, scratch, rows, quality_, &info_);
  DecodedSink decoded(target, info_, route, scratch, &output);
  RASTERKIT_RETURN_IF_FAILED(
      info_.codec->decode(*source_, info_, target, &scratch->decode, &decoded));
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
