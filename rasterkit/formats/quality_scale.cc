// The quality table: for a JPEG quality, the WebP quality and AVIF quantizer that match it.
#include "formats/quality_scale.h"

#include <algorithm>
#include <cmath>
#include <iterator>

namespace rasterkit {
namespace {

// One row: at JPEG quality `jpeg`, the settings that look as good.
struct QualityRow {
  int jpeg;
  float webp_quality;
  int avif_quantizer;
};

// Measured by `scripts/bench quality-scale scale` (bench/quality_scale.cc; run as
// `nice -n 10 build-bench/bench/quality_scale scale`): 8 mate-backgrounds photos of different kinds
// fitted into 120x90, 400x300, 800x600 and 1600x1200 by rasterkit, each encoded at every setting
// of a grid (JPEG 1, 5..100 by 5; WebP quality 0..100 by 5; AVIF quantizer 63..0 by 3) with the
// method, speed and chroma below (WebP method 3; AVIF speed 6, 4:2:0), and scored by SSIM against
// the one-step Lanczos reference. A row holds, for a JPEG quality, the WebP quality and AVIF
// quantizer whose median SSIM over the 32 thumbnails equals JPEG's there (interpolated; WebP below
// 0 is 0). Rows in rising JPEG quality from 1 to 100; settings never worse from one row to the
// next.
constexpr QualityRow kRows[] = {
    {1, 0.0f, 63},    {5, 0.0f, 63},   {10, 1.9f, 58},  {15, 4.5f, 54},  {20, 17.9f, 47},
    {25, 27.1f, 43},  {30, 37.1f, 40}, {35, 42.7f, 39}, {40, 51.8f, 36}, {45, 65.3f, 34},
    {50, 70.6f, 32},  {55, 74.9f, 31}, {60, 76.9f, 29}, {65, 79.3f, 27}, {70, 81.7f, 24},
    {75, 83.5f, 22},  {80, 85.2f, 20}, {85, 87.2f, 18}, {90, 89.9f, 13}, {95, 95.4f, 7},
    {100, 100.0f, 1},
};
// The effort and chroma every quality gets: the fastest within 5 % of the bytes of the slowest
// sensible setting at equal SSIM, in every box, at qualities 75 and 80 (`nice -n 10 scripts/bench
// quality-scale settings`, over the thumbnails above). WebP (against method 6): methods 3 and 4
// are as small as 6 (within 1 %) at 55 % of its time; methods 0..2 cost 7..46 % more bytes.
// AVIF: an AV1 encode cannot be stopped inside, so the slowest sensible speed is the slowest whose
// encode at 1600x1200 stays well under a second, speed 6 (0.35..0.6 s of processor time). Speeds 4
// and 5 would save 7..19 % of the bytes but take 2..6 s there, each second beyond the work bound;
// speeds 7 and 8 cost 7..35 % more bytes than 6, 9 and 10 more still, and 4:4:4 (chroma that SSIM
// on luma does not see) 20..96 % more than 4:2:0 at every speed.
// libwebp's other tools stay at its defaults (noise shaping 50, filter strength 60, no
// autofilter): at the JPEG's look (`scripts/bench quality-scale curves`, 8 mate-backgrounds photos
// into the four boxes at qualities 50, 80 and 90, 44 to 47 thumbnails), noise shaping off saves
// 0.6 % of the bytes in the median and costs up to 12 % more on some; halved, 0.9 %; filter
// strength 30 costs 1 % more; autofilter saves 2.8 % (with noise shaping off, 4.4 %) at 4.5 times
// the encode's processor time.
constexpr int kWebpMethod = 3;
constexpr int kAvifSpeed = 6;
constexpr AvifChroma kAvifChroma = AvifChroma::k420;

static_assert(kRows[0].jpeg == 1 && std::size(kRows) >= 2 &&
              kRows[std::size(kRows) - 1].jpeg == 100);

// The two rows around `quality` and how far it lies between them, 0..1.
struct Between {
  const QualityRow* low;
  const QualityRow* high;
  float t;
};

Between Locate(int quality) {
  quality = std::clamp(quality, 1, 100);
  size_t i = 1;
  while (i + 1 < std::size(kRows) && kRows[i].jpeg < quality) ++i;
  const QualityRow& low = kRows[i - 1];
  const QualityRow& high = kRows[i];
  return {&low, &high, static_cast<float>(quality - low.jpeg) / (high.jpeg - low.jpeg)};
}

}  // namespace

WebpSettings WebpSettingsFor(int quality) {
  const Between at = Locate(quality);
  const float value = at.low->webp_quality + at.t * (at.high->webp_quality - at.low->webp_quality);
  return {std::clamp(value, 0.0f, 100.0f), kWebpMethod};
}

AvifSettings AvifSettingsFor(int quality) {
  const Between at = Locate(quality);
  const float value =
      at.low->avif_quantizer + at.t * (at.high->avif_quantizer - at.low->avif_quantizer);
  return {std::clamp(static_cast<int>(std::lround(value)), 0, 63), kAvifSpeed, kAvifChroma};
}

}  // namespace rasterkit
