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
// method, speed and chroma below, and scored by SSIM against the one-step Lanczos reference. A
// row holds, for a JPEG quality, the WebP quality and AVIF quantizer whose median SSIM over the 32
// thumbnails equals JPEG's there (interpolated; WebP below 0 is 0). Rows in rising JPEG quality
// from 1 to 100; settings never worse from one row to the next.
constexpr QualityRow kRows[] = {
    {1, 0.0f, 63},    {5, 0.0f, 63},   {10, 1.9f, 56},  {15, 4.5f, 51},  {20, 18.0f, 45},
    {25, 26.7f, 41},  {30, 36.3f, 38}, {35, 42.3f, 36}, {40, 52.9f, 34}, {45, 61.0f, 32},
    {50, 69.7f, 30},  {55, 74.3f, 29}, {60, 76.8f, 27}, {65, 79.3f, 25}, {70, 81.6f, 23},
    {75, 83.4f, 21},  {80, 85.0f, 19}, {85, 87.1f, 16}, {90, 89.9f, 12}, {95, 95.4f, 6},
    {100, 100.0f, 1},
};
// PROVISIONAL too: the effort and chroma every quality gets, until measured.
constexpr int kWebpMethod = 4;
constexpr int kAvifSpeed = 8;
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
