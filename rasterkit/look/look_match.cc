// The look match: the JPEG at the request's number sets the target SSIM on this image; the other
// format's setting is searched for it from the quality table's guess.
#include "look/look_match.h"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <memory>
#include <vector>

#include "convert/backdrop.h"
#include "core/limits.h"
#include "core/work_bound.h"
#include "formats/avif_save.h"
#include "formats/quality_scale.h"
#include "formats/saver.h"
#include "formats/webp_save.h"
#include "look/look_decode.h"
#include "look/ssim.h"

namespace rasterkit {
namespace {

// A trial this near the JPEG's SSIM ends the search; the answer is the smallest trial this near.
// Over mate-backgrounds' thumbnails at qualities 50, 80 and 90, 0.0035 ends two in three WebP
// searches and AVIF's at the first trial, and keeps every answer within 0.005 of the JPEG's SSIM
// against the one-step reference (0.002 takes one trial more in the median).
constexpr double kNear = 0.0035;
// A thumbnail of at most this many pixels (1600x1200 and below) is searched whole, each trial a
// possible answer. A larger one is searched on a mosaic of tiles spread evenly over it, of at most
// a quarter of its pixels (at most kMostTilesAcross tiles each way of kTileSide a side), and then
// encoded whole once, so that a full-size answer costs a few megapixels of trials, not a few
// times its own encode. Searched on a mosaic of 16 tiles of 128 pixels, 800x600 and 1600x1200
// thumbnails cost a tenth less in the median but missed the JPEG's look by up to 0.011 on
// pictures whose tiles are not alike (`scripts/bench formats look`).
constexpr int64_t kWholeLookPixels = 2'100'000;
constexpr int kTileSide = 256;
constexpr int kMostTilesAcross = 4;

// One format's side of the search. Its level runs from `worst` to `best`, a higher level looking
// better; `slope` is a typical d log(1 - SSIM) / d level, for the first step.
struct LookFormat {
  double worst;
  double best;
  bool whole_levels;
  double slope;
  double most_step;  // The farthest a step from the nearest trial goes.
  int most_trials;
  double (*start)(int quality);
  Status (*encode)(const Pixmap& image, double level, ByteSink* out);
  Status (*decode)(const uint8_t* data, size_t size, LumaPlane* luma);
};

double WebpStart(int quality) { return WebpSettingsFor(quality).quality; }

Status WebpAt(const Pixmap& image, double level, ByteSink* out) {
  WebpSettings settings = WebpSettingsFor(100);
  settings.quality = static_cast<float>(level);
  return EncodeWebp(image, settings, out);
}

// AVIF's level is the quantizer turned round: 63 - quantizer.
double AvifStart(int quality) { return 63 - AvifSettingsFor(quality).quantizer; }

Status AvifAt(const Pixmap& image, double level, ByteSink* out) {
  AvifSettings settings = AvifSettingsFor(100);
  settings.quantizer = 63 - static_cast<int>(std::lround(level));
  return EncodeAvif(image, settings, out);
}

// The slopes are the medians of mate-backgrounds' thumbnails between the table's settings for
// qualities 50 and 90 (`scripts/bench quality-scale curves`). An AV1 encode costs ten JPEGs, so
// AVIF tries at most twice and WebP three times.
constexpr LookFormat kWebpLook = {0, 100, false, -0.026, 25, 5, WebpStart, WebpAt, DecodeWebpLuma};
constexpr LookFormat kAvifLook = {0, 63, true, -0.052, 12, 4, AvifStart, AvifAt, DecodeAvifLuma};

// One encode of the search: its level, its bytes and how it looks.
struct Trial {
  double level = 0;
  double ssim = 0;
  std::unique_ptr<ByteSink> bytes;
};

double Distortion(double ssim) { return std::log(std::max(1 - ssim, 1e-6)); }

// The level the next trial takes: a secant (in log(1 - SSIM)) through the two trials nearest the
// target on either side where there are such; else through the two nearest it, or from the one
// trial by the format's typical slope, the step held within the format's farthest.
double NextLevel(const LookFormat& format, const std::vector<Trial>& trials, double target) {
  const Trial* below = nullptr;  // The best-looking trial under the target.
  const Trial* above = nullptr;  // The worst-looking trial over it.
  for (const Trial& trial : trials) {
    if (trial.ssim < target && (below == nullptr || trial.ssim > below->ssim)) below = &trial;
    if (trial.ssim >= target && (above == nullptr || trial.ssim < above->ssim)) above = &trial;
  }
  const double goal = Distortion(target);
  double level;
  if (below != nullptr && above != nullptr && above->ssim > below->ssim) {
    // Within the bracket, never in its outer fifths; halved where the last two trials fell on
    // the same side (a curve bent near one end has the secant creep towards it).
    const double t =
        (goal - Distortion(below->ssim)) / (Distortion(above->ssim) - Distortion(below->ssim));
    const size_t n = trials.size();
    const bool creeping = n >= 2 && (trials[n - 1].ssim < target) == (trials[n - 2].ssim < target);
    level =
        below->level + (creeping ? 0.5 : std::clamp(t, 0.2, 0.8)) * (above->level - below->level);
  } else {
    // All on one side: the nearest, and the next nearest where it tells a slope of the right sign.
    const Trial& nearest = below != nullptr ? *below : *above;
    double slope = format.slope;
    for (const Trial& other : trials) {
      if (&other == &nearest || other.level == nearest.level) continue;
      const double seen =
          (Distortion(other.ssim) - Distortion(nearest.ssim)) / (other.level - nearest.level);
      if (seen < 0) slope = seen;
    }
    const double step = (goal - Distortion(nearest.ssim)) / slope;
    level = nearest.level + std::clamp(step, -format.most_step, format.most_step);
  }
  level = std::clamp(level, format.worst, format.best);
  return format.whole_levels ? std::round(level) : level;
}

// The JPEG's look at `quality` on `image`: the SSIM of its decoded luma against `reference`.
Status JpegLook(const Pixmap& image, int quality, const LumaPlane& reference, double* ssim) {
  PixelBuffer buffer;
  Pixmap rgb = image;
  if (image.channels == 4 && !ToRgb(image, &buffer, &rgb))
    return Status::OutOfMemory("the look's planes");
  ByteSink jpeg;
  RASTERKIT_RETURN_IF_FAILED(EncodeJpeg(rgb, quality, &jpeg));
  LumaPlane decoded;
  RASTERKIT_RETURN_IF_FAILED(DecodeJpegLuma(jpeg.data(), jpeg.size(), &decoded));
  *ssim = Ssim(reference, decoded);
  return *ssim < 0 ? Status::OutOfMemory("the look's planes") : Status::Ok();
}

// Points *seen at a mosaic of `image`'s tiles (in `buffer`): up to kMostTilesAcross tiles each
// way, of kTileSide a side (the image's side where it is shorter), taken at the centres of an
// even grid over the image, as many as a quarter of its pixels holds. False when the buffer cannot
// be had.
bool Mosaic(const Pixmap& image, PixelBuffer* buffer, Pixmap* seen) {
  const int tile_width = std::min(kTileSide, image.width);
  const int tile_height = std::min(kTileSide, image.height);
  int across = std::clamp(image.width / tile_width, 1, kMostTilesAcross);
  int down = std::clamp(image.height / tile_height, 1, kMostTilesAcross);
  const int64_t most = int64_t{image.width} * image.height / 4;
  while (int64_t{across} * down * tile_width * tile_height > most && across * down > 1) {
    (across >= down ? across : down) -= 1;
  }
  if (!seen->Allocate(buffer, across * tile_width, down * tile_height, image.channels)) {
    return false;
  }
  const size_t row_bytes = static_cast<size_t>(tile_width) * image.channels;
  for (int ty = 0; ty < down; ++ty) {
    const int top = std::clamp(
        static_cast<int>((2 * ty + 1) * int64_t{image.height} / (2 * down)) - tile_height / 2, 0,
        image.height - tile_height);
    for (int tx = 0; tx < across; ++tx) {
      const int left = std::clamp(
          static_cast<int>((2 * tx + 1) * int64_t{image.width} / (2 * across)) - tile_width / 2, 0,
          image.width - tile_width);
      for (int y = 0; y < tile_height; ++y) {
        std::memcpy(seen->Row(ty * tile_height + y) + static_cast<size_t>(tx) * row_bytes,
                    image.Row(top + y) + static_cast<size_t>(left) * image.channels, row_bytes);
      }
    }
  }
  return true;
}

Status MatchLook(const Pixmap& image, int quality, const LookFormat& format, ByteSink* out) {
  // What no encoder takes is refused as the encoders refuse it, before any look is measured.
  if (out == nullptr || image.data == nullptr ||
      (image.channels != 1 && image.channels != 3 && image.channels != 4) || image.width < 1 ||
      image.height < 1 || image.stride < static_cast<size_t>(image.width) * image.channels) {
    return Status::EncoderRefused("the look's encoders take 1, 3 or 4 channels");
  }
  // What the search looks at: the whole image, or a mosaic of its tiles on a large one.
  const bool whole = int64_t{image.width} * image.height <= kWholeLookPixels;
  PixelBuffer mosaic;
  Pixmap seen = image;
  if (!whole && !Mosaic(image, &mosaic, &seen)) return Status::OutOfMemory("the look's mosaic");
  const uint64_t w = seen.width, h = seen.height;
  RASTERKIT_RETURN_IF_FAILED(Limits::FromEnvironment().AdmitMemory(
      MemoryNeed().Buffer({w, h, 4}).Buffer({w, h, 4}).Buffer({w, h, 3}), "the look's trials"));
  LumaPlane reference;
  if (!LumaOf(seen, &reference)) return Status::OutOfMemory("the look's planes");
  double target = 0;
  RASTERKIT_RETURN_IF_FAILED(JpegLook(seen, quality, reference, &target));

  std::vector<Trial> trials;
  double level = format.start(quality);
  for (int n = 0; n < format.most_trials; ++n) {
    if (WorkCancelled()) return WorkStopped();
    Trial trial;
    trial.level = level;
    trial.bytes = std::make_unique<ByteSink>();
    RASTERKIT_RETURN_IF_FAILED(format.encode(seen, level, trial.bytes.get()));
    LumaPlane decoded;
    RASTERKIT_RETURN_IF_FAILED(format.decode(trial.bytes->data(), trial.bytes->size(), &decoded));
    trial.ssim = Ssim(reference, decoded);
    if (trial.ssim < 0) return Status::OutOfMemory("the look's planes");
    trials.push_back(std::move(trial));
    if (std::abs(trials.back().ssim - target) <= kNear) break;
    level = NextLevel(format, trials, target);
    const bool tried = std::any_of(trials.begin(), trials.end(),
                                   [level](const Trial& t) { return t.level == level; });
    if (tried) break;
  }
  // The answer: the smallest trial near the target; else the nearest to it.
  const Trial* chosen = nullptr;
  for (const Trial& trial : trials) {
    if (std::abs(trial.ssim - target) > kNear) continue;
    if (chosen == nullptr || trial.bytes->size() < chosen->bytes->size()) chosen = &trial;
  }
  if (chosen == nullptr) {
    for (const Trial& trial : trials) {
      if (chosen == nullptr || std::abs(trial.ssim - target) < std::abs(chosen->ssim - target)) {
        chosen = &trial;
      }
    }
  }
  if (WorkCancelled()) return WorkStopped();
  if (!whole) return format.encode(image, chosen->level, out);
  return out->Append(chosen->bytes->data(), chosen->bytes->size());
}

}  // namespace

Status EncodeWebpAtJpegLook(const Pixmap& image, int quality, ByteSink* out) {
  return MatchLook(image, quality, kWebpLook, out);
}

Status EncodeAvifAtJpegLook(const Pixmap& image, int quality, ByteSink* out) {
  return MatchLook(image, quality, kAvifLook, out);
}

}  // namespace rasterkit
