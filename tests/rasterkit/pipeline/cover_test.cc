// A window cut before the stretch, and the window placed on a picture's subject: geometry through
// the decoders' scales and orientations, refusals, and the subject found on made scenes.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <random>
#include <string>
#include <vector>

#include "pipeline/image.h"
#include "support/decoded_image.h"
#include "support/raster_images.h"

namespace {

using rasterkit::Image;
using rasterkit::OutputFormat;
using rktest::Bytes;

// The image of `bytes`, which must outlive it.
std::unique_ptr<Image> Open(const Bytes& bytes) {
  std::unique_ptr<Image> image;
  // A failed open is recorded as a non-fatal test failure, and the pointer then comes back null.
  EXPECT_TRUE(Image::FromMemory(bytes.data(), bytes.size(), &image).ok());
  return image;
}

// The image as it stands, saved as a PNG and decoded back (RGB or RGBA).
bool Render(const Image& image, rktest::DecodedImage* out) {
  Bytes png;
  // PNG is lossless, so the pixels read back are exactly what the pipeline produced; a failed
  // encode short-circuits before any decode.
  return image.Encode(OutputFormat::kPng, &png).ok() && rktest::DecodeWhole(png, out);
}

const uint8_t* PixelAt(const rasterkit::Pixmap& map, int x, int y) {
  // The cast makes x times channels a size_t product before it is added to the row pointer.
  return map.Row(y) + static_cast<size_t>(x) * map.channels;
}

// Whether the picture is one colour (within 8 levels) in the square of radius r around (x, y).
bool FlatAround(const rasterkit::Pixmap& map, int x, int y, int r) {
  const uint8_t* centre = PixelAt(map, x, y);
  for (int dy = -r; dy <= r; ++dy) {
    for (int dx = -r; dx <= r; ++dx) {
      const int sx = x + dx, sy = y + dy;
      // A square reaching past any edge counts as not flat, so sample places near the borders are
      // skipped rather than compared.
      if (sx < 0 || sy < 0 || sx >= map.width || sy >= map.height) return false;
      // Only the first three channels are compared; an alpha channel, if present, is ignored.
      for (int c = 0; c < 3; ++c) {
        if (std::abs(PixelAt(map, sx, sy)[c] - centre[c]) > 8) return false;
      }
    }
  }
  return true;
}

TEST(CropTest, TheOutputShowsTheWindowAtEveryDecodeScaleAndOrientation) {
  struct Source {
    const char* name;
    Bytes bytes;
  };
  // Orientations 6, 5 and 8 swap the axes, so those sources are stored 192 wide by 256 tall and
  // become 256 by 192 once upright; every window below is in upright coordinates.
  const Source sources[] = {
      {"JPEG", rktest::MakeJpeg(256, 192, rktest::JpegKind::kColour)},
      {"progressive JPEG", rktest::MakeJpeg(256, 192, rktest::JpegKind::kProgressive)},
      {"JPEG turned (6)", rktest::MakeJpeg(192, 256, rktest::JpegKind::kColour, 6)},
      {"JPEG mirrored (5)", rktest::MakeJpeg(192, 256, rktest::JpegKind::kColour, 5)},
      {"PNG", rktest::MakePng(256, 192, 2, 8)},
      {"WebP", rktest::MakeWebp(256, 192, false, false)},
      {"WebP turned (8)", rktest::MakeWebp(192, 256, false, false, 8)},
  };
  struct Cut {
    int left, top, width, height, out_width, out_height;  // out 0: no stretch.
  };
  // Windows take a corner, an interior, the right and bottom edges exactly (150 + 106 = 256, 20 +
  // 172 = 192), a one-pixel margin all round, and a 16 x 12 window enlarged three times; the third
  // has no stretch.
  const Cut cuts[] = {
      {0, 0, 128, 96, 32, 24},     {100, 50, 120, 100, 60, 50}, {64, 48, 128, 96, 0, 0},
      {150, 20, 106, 172, 30, 48}, {1, 1, 254, 190, 17, 13},    {120, 90, 16, 12, 48, 36},
  };
  for (const Source& source : sources) {
    // The whole upright image, rendered once per source, is the reference each window's output is
    // checked against.
    std::unique_ptr<Image> whole = Open(source.bytes);
    rktest::DecodedImage reference;
    ASSERT_TRUE(Render(*whole, &reference)) << source.name;
    // A width of 256 shows the turned sources were set upright before any window is cut.
    ASSERT_EQ(reference.map.width, 256) << source.name;
    for (const Cut& cut : cuts) {
      const std::string what = std::string(source.name) + " window " + std::to_string(cut.left) +
                               "," + std::to_string(cut.top) + " " + std::to_string(cut.width) +
                               "x" + std::to_string(cut.height);
      // Each window starts from a fresh image, so no crop or stretch carries over between cases.
      std::unique_ptr<Image> image = Open(source.bytes);
      ASSERT_TRUE(image->Crop(cut.left, cut.top, cut.width, cut.height)) << what;
      // After the crop the reported size is the window's, before any stretch.
      EXPECT_EQ(image->width(), cut.width);
      EXPECT_EQ(image->height(), cut.height);
      const int out_width = cut.out_width > 0 ? cut.out_width : cut.width;
      const int out_height = cut.out_height > 0 ? cut.out_height : cut.height;
      if (cut.out_width > 0) {
        ASSERT_TRUE(image->Stretch(out_width, out_height)) << what;
      }
      rktest::DecodedImage out;
      ASSERT_TRUE(Render(*image, &out)) << what;
      ASSERT_EQ(out.map.width, out_width) << what;
      ASSERT_EQ(out.map.height, out_height) << what;
      // Every output pixel whose place in the picture lies in a flat part shows that colour.
      const double per_x = static_cast<double>(cut.width) / out_width;
      const double per_y = static_cast<double>(cut.height) / out_height;
      // The flatness square must reach beyond one output pixel's footprint so every source pixel
      // the resampler draws on has the same colour; for the example, ceil(2) * 2 + 2 = 6.
      const int radius = static_cast<int>(std::ceil(std::max(per_x, per_y))) * 2 + 2;
      int compared = 0;
      for (int y = 0; y < out_height; ++y) {
        for (int x = 0; x < out_width; ++x) {
          // The output pixel's centre mapped back into the picture: for the example, x = 0 lands
          // on 100 + int(0.5 * 2) = 101.
          const int rx = cut.left + static_cast<int>((x + 0.5) * per_x);
          const int ry = cut.top + static_cast<int>((y + 0.5) * per_y);
          // Places near a colour edge are skipped, since resampling and lossy coding blend colours
          // there.
          if (!FlatAround(reference.map, rx, ry, radius)) continue;
          ++compared;
          for (int c = 0; c < 3; ++c) {
            // Twelve levels allow for the lossy JPEG and WebP sources and for resampling.
            ASSERT_NEAR(PixelAt(out.map, x, y)[c], PixelAt(reference.map, rx, ry)[c], 12)
                << what << " at " << x << "," << y;
          }
        }
      }
      // At least eight compared pixels keep the check from passing with nothing compared.
      EXPECT_GE(compared, 8) << what;
    }
  }
}

TEST(CropTest, RefusesAWindowNotInsideTheImageAndACropAfterAStretch) {
  const Bytes jpeg = rktest::MakeJpeg(64, 48, rktest::JpegKind::kColour);
  struct Case {
    int left, top, width, height;
  };
  // Each refused window oversteps by one: a negative corner, a zero side, 55 + 10 = 65 past the 64
  // width, 39 + 10 = 49 past the 48 height, or a side one too long.
  const Case refused[] = {{-1, 0, 10, 10}, {0, -1, 10, 10}, {0, 0, 0, 10},  {0, 0, 10, 0},
                          {55, 0, 10, 10}, {0, 39, 10, 10}, {0, 0, 65, 48}, {0, 0, 64, 49}};
  for (const Case& c : refused) {
    std::unique_ptr<Image> image = Open(jpeg);
    EXPECT_FALSE(image->Crop(c.left, c.top, c.width, c.height)) << c.left << "," << c.top;
    // A refused crop leaves the image at its full size.
    EXPECT_EQ(image->width(), 64);
    EXPECT_EQ(image->height(), 48);
  }
  std::unique_ptr<Image> image = Open(jpeg);
  ASSERT_TRUE(image->Stretch(32, 24));
  // A crop is refused once the image has been stretched.
  EXPECT_FALSE(image->Crop(0, 0, 10, 10));
  // A second crop cuts the first's window.
  image = Open(jpeg);
  ASSERT_TRUE(image->Crop(10, 10, 40, 30));
  // The second window is measured inside the first 40 x 30 one: 41 wide overflows it, while 30 +
  // 10 = 40 and 20 + 10 = 30 fit exactly.
  EXPECT_FALSE(image->Crop(0, 0, 41, 30));
  EXPECT_TRUE(image->Crop(30, 20, 10, 10));
  int left = 0, top = 0;
  // After these crops even a 5 x 5 window, which fits inside the 10 x 10 image, gives
  // kBadArgument.
  EXPECT_EQ(image->FindSubject(5, 5, &left, &top).reason(), rasterkit::Reason::kBadArgument);
  image = Open(jpeg);
  // On a fresh image a window one pixel wider than the 64-pixel picture is refused the same way.
  EXPECT_EQ(image->FindSubject(65, 10, &left, &top).reason(), rasterkit::Reason::kBadArgument);
}

// A made scene: a saturated disc on a grey textured ground (noise and soft grey stripes).
struct Scene {
  int width, height;
  double centre_x, centre_y, radius;  // The disc, in pixels.
  // Only r, g and b are used when painting the disc.
  rktest::Rgba colour;
};

Bytes MakeScene(const Scene& scene, unsigned seed) {
  // Noise is drawn in row-major order from one seeded generator, so a seed gives the same bytes on
  // every run.
  std::mt19937 random(seed);
  std::uniform_int_distribution<int> noise(-24, 24);
  std::vector<uint8_t> rgb(static_cast<size_t>(scene.width) * scene.height * 3);
  for (int y = 0; y < scene.height; ++y) {
    for (int x = 0; x < scene.width; ++x) {
      uint8_t* p = &rgb[(static_cast<size_t>(y) * scene.width + x) * 3];
      const double dx = x - scene.centre_x, dy = y - scene.centre_y;
      if (dx * dx + dy * dy <= scene.radius * scene.radius) {
        // Disc pixels get one shade in -8..8 (a draw in -24..24 divided by 3) added to all three
        // channels, so the disc stays saturated.
        const int shade = noise(random) / 3;
        p[0] = static_cast<uint8_t>(std::clamp(scene.colour.r + shade, 0, 255));
        p[1] = static_cast<uint8_t>(std::clamp(scene.colour.g + shade, 0, 255));
        p[2] = static_cast<uint8_t>(std::clamp(scene.colour.b + shade, 0, 255));
        continue;
      }
      // The ground is grey with soft diagonal stripes of amplitude 30 and per-pixel noise of up to
      // 24 levels: texture without colour.
      const int grey = 128 + static_cast<int>(30 * std::sin(x * 0.11 + y * 0.05)) + noise(random);
      p[0] = p[1] = p[2] = static_cast<uint8_t>(std::clamp(grey, 0, 255));
    }
  }
  return rktest::EncodeJpegSamples(scene.width, scene.height, rgb, rktest::JpegKind::kColour, 90, 0,
                                   {});
}

// The share of the disc's pixels inside the window.
double SubjectKept(const Scene& scene, int left, int top, int width, int height) {
  int inside = 0, all = 0;
  for (int y = 0; y < scene.height; ++y) {
    for (int x = 0; x < scene.width; ++x) {
      const double dx = x - scene.centre_x, dy = y - scene.centre_y;
      // The same inside-the-disc test as MakeScene, so both agree on every pixel.
      if (dx * dx + dy * dy > scene.radius * scene.radius) continue;
      ++all;
      if (x >= left && x < left + width && y >= top && y < top + height) ++inside;
    }
  }
  // A disc covering no pixel gives 0 instead of dividing by zero.
  return all == 0 ? 0 : static_cast<double>(inside) / all;
}

TEST(FindSubjectTest, KeepsASaturatedSubjectOffCentreOnAGreyTexturedGround) {
  struct Case {
    Scene scene;
    int window_width, window_height;
  };
  // Discs sit near edges and corners of landscape, portrait, square and very wide scenes; in the
  // first, a centred 800 x 800 window starts at x = 240 and misses all but the edge of the disc (x
  // 60 to 240), while one at x = 0 keeps it whole.
  const Case cases[] = {
      {{1280, 800, 150, 400, 90, {220, 30, 30, 255}}, 800, 800},
      {{1280, 800, 1130, 200, 100, {30, 160, 40, 255}}, 800, 800},
      {{1280, 800, 300, 650, 120, {40, 60, 220, 255}}, 600, 600},
      {{800, 1280, 400, 150, 110, {230, 200, 20, 255}}, 800, 450},
      {{800, 1280, 200, 1100, 130, {200, 40, 200, 255}}, 800, 450},
      {{1600, 1000, 1300, 500, 200, {240, 120, 20, 255}}, 1000, 1000},
      {{1600, 1000, 250, 800, 60, {20, 200, 200, 255}}, 1000, 1000},
      {{1000, 1000, 800, 200, 150, {200, 20, 60, 255}}, 1000, 562},
      {{1000, 1000, 150, 150, 100, {60, 200, 60, 255}}, 500, 500},
      {{2000, 600, 1700, 300, 180, {250, 60, 120, 255}}, 600, 600},
  };
  int kept = 0;
  double smart_total = 0, centre_total = 0;
  unsigned seed = 1;
  for (const Case& c : cases) {
    const Scene& scene = c.scene;
    // Each case gets its own seed.
    const Bytes jpeg = MakeScene(scene, seed++);
    std::unique_ptr<Image> image = Open(jpeg);
    int left = -1, top = -1;
    ASSERT_TRUE(image->FindSubject(c.window_width, c.window_height, &left, &top).ok());
    // The found window must lie wholly inside the picture.
    ASSERT_GE(left, 0);
    ASSERT_GE(top, 0);
    ASSERT_LE(left + c.window_width, scene.width);
    ASSERT_LE(top + c.window_height, scene.height);
    const double share = SubjectKept(scene, left, top, c.window_width, c.window_height);
    // The centred window is the baseline the printed summary compares against.
    const double centre =
        SubjectKept(scene, (scene.width - c.window_width) / 2, (scene.height - c.window_height) / 2,
                    c.window_width, c.window_height);
    smart_total += share;
    centre_total += centre;
    // A case counts as kept when at least 90 % of the disc lies inside the window.
    if (share >= 0.9) ++kept;
    std::printf("scene %dx%d disc at %.0f,%.0f: window %d,%d keeps %.1f %% (centre %.1f %%)\n",
                scene.width, scene.height, scene.centre_x, scene.centre_y, left, top, share * 100,
                centre * 100);
  }
  std::printf("subject kept on average: %.1f %% (centre crop %.1f %%)\n",
              smart_total * 100 / std::size(cases), centre_total * 100 / std::size(cases));
  // Nine of the ten cases must keep their subject.
  EXPECT_GE(kept, 9);
}

TEST(FindSubjectTest, APictureWithoutASubjectGivesTheCentre) {
  // A uniform mid-grey picture, with nothing to find.
  const std::vector<uint8_t> grey(300 * 200 * 3, 128);
  const Bytes jpeg =
      rktest::EncodeJpegSamples(300, 200, grey, rktest::JpegKind::kColour, 90, 0, {});
  std::unique_ptr<Image> image = Open(jpeg);
  int left = -1, top = -1;
  ASSERT_TRUE(image->FindSubject(200, 200, &left, &top).ok());
  // (300 - 200) / 2 = 50 across; the 200-high window fills the height, so top is 0.
  EXPECT_EQ(left, 50);
  EXPECT_EQ(top, 0);
}

TEST(FindSubjectTest, TheSaveAfterItGivesTheBytesOfAFreshDecode) {
  // The small copy the measure decoded stands in for the save's decode where the scales agree
  // (120 x 120 from a 1280 x 800 JPEG's 800 x 800 window decodes at 1/8, as the copy did), and
  // the save decodes afresh where they do not (400 x 400).
  const Bytes jpeg = MakeScene({1280, 800, 300, 400, 120, {220, 30, 30, 255}}, 7);
  for (int side : {120, 400}) {
    std::unique_ptr<Image> measured = Open(jpeg);
    int left = 0, top = 0;
    ASSERT_TRUE(measured->FindSubject(800, 800, &left, &top).ok());
    std::unique_ptr<Image> fresh = Open(jpeg);
    // Both images are cropped and stretched alike; only the first has been measured.
    for (Image* image : {measured.get(), fresh.get()}) {
      ASSERT_TRUE(image->Crop(left, top, 800, 800));
      ASSERT_TRUE(image->Stretch(side, side));
    }
    for (OutputFormat format : {OutputFormat::kJpeg, OutputFormat::kPng}) {
      Bytes after_measure, afresh;
      ASSERT_TRUE(measured->Encode(format, &after_measure).ok());
      ASSERT_TRUE(fresh->Encode(format, &afresh).ok());
      // Equal bytes in both output formats show the measure leaves no trace on what is saved.
      EXPECT_EQ(after_measure, afresh) << side;
    }
  }
}

}  // namespace
