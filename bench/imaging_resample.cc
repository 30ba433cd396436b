// The imaging benchmark's resample stage alone: the size sweep's cells and a full-HD frame, at
// every instruction-set level, with a hash of the output that every level shares.
#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <iterator>

#include "imaging_bench.h"

namespace bench::imaging {

// Each sweep photo is decoded once per box at the pipeline's scale. The Resize alone is then timed
// at all four SIMD levels, followed by a full-HD frame made from the first photo.
void RunResampleStage(const std::string& root, const std::string& dir) {
  constexpr rasterkit::SimdLevel kLevels[] = {
      rasterkit::SimdLevel::kAvxVnni, rasterkit::SimdLevel::kAvx2, rasterkit::SimdLevel::kSse2,
      rasterkit::SimdLevel::kScalar};
  std::printf(
      "\nResample stage (medians of 15 interleaved rounds, ms): the decoded image (at the scale "
      "the pipeline chooses) to the output size; fnv = a hash of the output, the same at every "
      "level (else \"DIFFERS\"); a level the CPU lacks runs as the best it has.\n\n");
  std::printf("%-32s %9s %9s %9s | %7s %7s %7s %7s | %8s\n", "photo", "box", "decoded", "out",
              "vnni", "avx2", "sse2", "scalar", "fnv");
  auto measure = [&](const std::string& label, const rasterkit::Pixmap& decoded,
                     rasterkit::Extent extent, Size box, Size out) {
    rasterkit::ResampleBuffers buffers;
    rasterkit::Pixmap resized;
    std::vector<std::vector<double>> times(std::size(kLevels));
    uint32_t hashes[std::size(kLevels)] = {};
    // Round -1 is the untimed warm-up, and it is also the one pass that hashes each level's
    // output. Rounds 0 to 14 are timed, with the levels interleaved so that outside load falls on
    // all of them alike.
    for (int round = -1; round < 15; ++round) {
      for (size_t i = 0; i < std::size(kLevels); ++i) {
        const double ms = TimeMs([&] {
          if (!rasterkit::Resize(decoded, extent, out.width, out.height, &buffers, &resized,
                                 kLevels[i])) {
            std::abort();
          }
        });
        if (round >= 0) {
          times[i].push_back(ms);
          continue;
        }
        // FNV-1a with its 32-bit offset basis and prime runs over width × channels bytes of each
        // row, so any row padding is left out of the hash.
        uint32_t hash = 2166136261u;  // FNV-1a
        for (int y = 0; y < resized.height; ++y) {
          const uint8_t* row = resized.Row(y);
          for (size_t j = 0; j < static_cast<size_t>(resized.width) * resized.channels; ++j) {
            hash = (hash ^ row[j]) * 16777619u;
          }
        }
        hashes[i] = hash;
      }
    }
    // A level passes when its hash equals the first level's. Any mismatch prints "DIFFERS" instead
    // of the hash.
    const bool same = std::all_of(std::begin(hashes), std::end(hashes),
                                  [&](uint32_t h) { return h == hashes[0]; });
    char box_text[16], in_text[16], out_text[16];
    std::snprintf(box_text, sizeof box_text, "%dx%d", box.width, box.height);
    std::snprintf(in_text, sizeof in_text, "%dx%d", decoded.width, decoded.height);
    std::snprintf(out_text, sizeof out_text, "%dx%d", out.width, out.height);
    char hash_text[16];
    std::snprintf(hash_text, sizeof hash_text, "%08x", hashes[0]);
    std::printf("%-32s %9s %9s %9s | %7.3f %7.3f %7.3f %7.3f | %8s\n", label.c_str(), box_text,
                in_text, out_text, Median(times[0]), Median(times[1]), Median(times[2]),
                Median(times[3]), same ? hash_text : "DIFFERS");
  };
  for (const SweepPhoto& photo : SweepPhotos(root, dir)) {
    for (const Size box : kSweepBoxes) {
      const Size out = ThumbnailSize(photo.path, box);
      rasterkit::DecodeBuffers buffers;
      rasterkit::PixelBuffer collected_buffer;
      rasterkit::PixmapSink collector(rasterkit::Limits{}, &buffers, &collected_buffer);
      rasterkit::DecodeScale scale;
      if (!DecodeFor(photo.path, out, &collector, &buffers, &scale) || !collector.complete()) {
        std::abort();
      }
      const rasterkit::Pixmap& decoded = collector.pixels();
      // When the decode already lands on the output size, there is nothing to resample, so the
      // cell is skipped.
      if (decoded.width == out.width && decoded.height == out.height) continue;
      measure(photo.label, decoded, rasterkit::DecodedExtent(scale, decoded.width, decoded.height),
              box, out);
    }
  }
  // A full-HD frame made from the first photo, into 1600x900.
  const std::vector<SweepPhoto> photos = SweepPhotos(root, dir);
  if (photos.empty()) return;
  rasterkit::DecodeBuffers buffers;
  rasterkit::PixelBuffer collected_buffer, frame_buffer;
  rasterkit::PixmapSink collector(rasterkit::Limits{}, &buffers, &collected_buffer);
  // A target far larger than the photo keeps the decode from shrinking, so the frame is built from
  // the photo's full pixels.
  if (!DecodeFor(photos[0].path, Size{1 << 16, 1 << 16}, &collector, &buffers) ||
      !collector.complete()) {
    std::abort();
  }
  rasterkit::ResampleBuffers frame_buffers;
  rasterkit::Pixmap frame;
  // The frame is then treated as a decoded image with its full 1920x1080 extent.
  if (!rasterkit::Resize(collector.pixels(), 1920, 1080, &frame_buffers, &frame)) std::abort();
  measure("1920x1080 frame", frame, rasterkit::Extent{1920, 1080}, Size{1600, 900},
          Size{1600, 900});
}

}  // namespace bench::imaging
