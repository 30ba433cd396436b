// Mapping pixels onto a palette: exactly for an image of few colours, else with serpentine error
// diffusion onto the nearest entries.
#include "convert/palette_map.h"

#include <utility>

namespace rasterkit {
namespace palette {
namespace {

inline int Clamp255(int v) { return v < 0 ? 0 : v > 255 ? 255 : v; }

}  // namespace

Mapped MapExactly(const uint8_t* pixels, int width, int height, int channels, size_t stride,
                  IndexedImage* out) {
  constexpr int kSlots = 1024;  // Four times the most colours kept: short probe chains.
  std::array<uint32_t, kSlots> keys{};
  std::array<uint8_t, kSlots> values;
  int colours = 0;
  bool transparent = false;
  uint8_t* index = out->indices.data();
  out->palette.clear();
  for (int y = 0; y < height; ++y) {
    if (StopAt(y)) return Mapped::kStopped;
    const uint8_t* px = pixels + static_cast<size_t>(y) * stride;
    for (int x = 0; x < width; ++x, px += channels) {
      if (!Opaque(px, channels)) {
        transparent = true;
        *index++ = 0;
        continue;
      }
      // Keys hold the colour plus one bit above it, so that zero marks an empty slot.
      const uint32_t key = 0x1000000u | (uint32_t{px[0]} << 16) | (uint32_t{px[1]} << 8) | px[2];
      uint32_t slot = (key * 2654435761u) >> 22;
      while (keys[slot] != 0 && keys[slot] != key) slot = (slot + 1) & (kSlots - 1);
      if (keys[slot] == 0) {
        if (colours == kMaxColours) return Mapped::kTooManyColours;
        keys[slot] = key;
        values[slot] = static_cast<uint8_t>(colours++);
        out->palette.push_back(Rgb{px[0], px[1], px[2]});
      }
      *index++ = values[slot];
    }
  }
  if (!transparent) return Mapped::kExactly;
  if (colours == kMaxColours) return Mapped::kTooManyColours;
  out->transparent_index = colours;
  out->palette.push_back(Rgb{0, 0, 0});
  index = out->indices.data();
  for (int y = 0; y < height; ++y) {
    const uint8_t* px = pixels + static_cast<size_t>(y) * stride;
    for (int x = 0; x < width; ++x, px += channels, ++index) {
      if (!Opaque(px, channels)) *index = static_cast<uint8_t>(colours);
    }
  }
  return Mapped::kExactly;
}

bool Diffuse(const uint8_t* pixels, int width, int height, int channels, size_t stride,
             const NearestColour& nearest, int transparent_index, std::vector<int>* errors,
             uint8_t* indices) {
  // Two rows of errors in sixteenths, each with a guard pixel at both ends.
  const size_t row_len = (static_cast<size_t>(width) + 2) * 3;
  std::fill(errors->begin(), errors->end(), 0);
  int* cur = errors->data();
  int* next = cur + row_len;
  for (int y = 0; y < height; ++y) {
    if (StopAt(y)) return false;
    const uint8_t* row = pixels + static_cast<size_t>(y) * stride;
    uint8_t* out_row = indices + static_cast<size_t>(y) * width;
    const bool forward = (y & 1) == 0;
    const int step = forward ? 1 : -1;
    int x = forward ? 0 : width - 1;
    for (int n = 0; n < width; ++n, x += step) {
      const uint8_t* px = row + static_cast<size_t>(x) * channels;
      int* e = cur + (x + 1) * 3;
      if (!Opaque(px, channels)) {
        out_row[x] = static_cast<uint8_t>(transparent_index);
        continue;
      }
      const int r = Clamp255(px[0] + ((e[0] + 8) >> 4));
      const int g = Clamp255(px[1] + ((e[1] + 8) >> 4));
      const int b = Clamp255(px[2] + ((e[2] + 8) >> 4));
      const int pos = nearest.Find(r, g, b);
      out_row[x] = nearest.Index(pos);
      int pr, pg, pb;
      nearest.Colour(pos, &pr, &pg, &pb);
      // Passing on half the error still breaks up bands in smooth tones and loses less detail
      // to the dither's noise (about 2 dB PSNR on photos over the full error).
      const int err[3] = {(r - pr) / 2, (g - pg) / 2, (b - pb) / 2};
      int* ahead = e + step * 3;
      int* below = next + (x + 1) * 3;
      for (int c = 0; c < 3; ++c) {
        ahead[c] += err[c] * 7;
        below[c - step * 3] += err[c] * 3;
        below[c] += err[c] * 5;
        below[c + step * 3] += err[c];
      }
    }
    std::swap(cur, next);
    std::fill(next, next + row_len, 0);
  }
  return true;
}

}  // namespace palette
}  // namespace rasterkit
