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

// PROVISIONAL, not yet measured: WebP's quality taken as JPEG's number, the AVIF quantizer
// falling from 63 to 0 in a guessed curve. The measured table replaces it. Rows in rising JPEG
// quality from 1 to 100; settings never worse from one row to the next.
constexpr QualityRow kRows[] = {
    {1, 1.0f, 63}, {50, 50.0f, 38}, {75, 75.0f, 28}, {90, 90.0f, 16}, {100, 100.0f, 0},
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
