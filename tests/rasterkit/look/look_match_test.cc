// The one look: SSIM on luma, and WebP and AVIF chosen per image to look as the JPEG at the same
// number does on that image, where one fixed setting per number would not.
#include <gtest/gtest.h>
#include <jpeglib.h>

#include <cstdio>
#include <memory>
#include <string>

#include <cmath>
#include <cstdint>
#include <random>
#include <vector>

#include "core/sinks.h"
#include "formats/avif_save.h"
#include "formats/quality_scale.h"
#include "formats/saver.h"
#include "formats/webp_save.h"
#include "look/look_decode.h"
#include "look/look_match.h"
#include "look/ssim.h"

namespace rasterkit {
namespace {

// An RGB (or RGBA) picture owning its pixels.
struct Picture {
  std::vector<uint8_t> bytes;
  Pixmap map;
  Picture(int width, int height, int channels) {
    bytes.resize(static_cast<size_t>(width) * height * channels);
    map = {width, height, channels, static_cast<size_t>(width) * channels, bytes.data()};
  }
};

// Kinds of picture the number must look the same on: soft gradients, and fine texture (grain
// over gradients: foliage, sand, fabric), which JPEG keeps worse than WebP and AVIF do.
enum class Kind { kSmooth, kTextured };

Picture Make(Kind kind, int width, int height, int channels = 3) {
  Picture picture(width, height, channels);
  std::mt19937 random(7);
  std::normal_distribution<float> grain(0, 7);
  for (int y = 0; y < height; ++y) {
    for (int x = 0; x < width; ++x) {
      const float fx = static_cast<float>(x) / width, fy = static_cast<float>(y) / height;
      float base[3] = {60 + 140 * fx, 80 + 120 * fy, 180 - 100 * fx * fy};
      const float bump = 40 * std::sin(6.3f * fx * 2) * std::cos(6.3f * fy * 1.5f);
      uint8_t* p = picture.map.Row(y) + static_cast<size_t>(x) * channels;
      for (int c = 0; c < 3; ++c) {
        float v = base[c] + bump;
        if (kind == Kind::kTextured)
          v += grain(random) + 9 * std::sin(x * 1.7f + c) * std::sin(y * 1.3f);
        p[c] = static_cast<uint8_t>(std::lround(std::fmin(255, std::fmax(0, v))));
      }
      if (channels == 4)
        p[3] = static_cast<uint8_t>(x < width / 2 ? 255 : 120 + (y * 100) / height);
    }
  }
  return picture;
}

// A mate-backgrounds photo decoded at a quarter of its size (about 400 to 640 pixels wide): a
// thumbnail's worth of real texture. Empty where the package is not installed.
Picture LoadPhoto(const char* name) {
  const std::string path = std::string("/usr/share/backgrounds/mate/nature/") + name;
  std::unique_ptr<FILE, int (*)(FILE*)> file(std::fopen(path.c_str(), "rb"), &std::fclose);
  if (!file) return Picture(0, 0, 3);
  jpeg_decompress_struct info;
  jpeg_error_mgr errors;
  info.err = jpeg_std_error(&errors);
  jpeg_create_decompress(&info);
  jpeg_stdio_src(&info, file.get());
  jpeg_read_header(&info, TRUE);
  info.scale_num = 1;
  info.scale_denom = 4;
  info.out_color_space = JCS_RGB;
  jpeg_start_decompress(&info);
  Picture picture(static_cast<int>(info.output_width), static_cast<int>(info.output_height), 3);
  while (info.output_scanline < info.output_height) {
    JSAMPROW row = picture.map.Row(static_cast<int>(info.output_scanline));
    jpeg_read_scanlines(&info, &row, 1);
  }
  jpeg_finish_decompress(&info);
  jpeg_destroy_decompress(&info);
  return picture;
}

LumaPlane Luma(const Pixmap& image) {
  LumaPlane luma;
  EXPECT_TRUE(LumaOf(image, &luma));
  return luma;
}

// How `image` looks as the JPEG at `quality`, composed over white as the JPEG answer is.
double JpegSsim(const Pixmap& image, int quality) {
  Picture rgb(image.width, image.height, 3);
  for (int y = 0; y < image.height; ++y) {
    for (int x = 0; x < image.width; ++x) {
      const uint8_t* p = image.Row(y) + static_cast<size_t>(x) * image.channels;
      const int alpha = image.channels == 4 ? p[3] : 255;
      for (int c = 0; c < 3; ++c) {
        rgb.map.Row(y)[x * 3 + c] =
            static_cast<uint8_t>((p[c] * alpha + 255 * (255 - alpha) + 127) / 255);
      }
    }
  }
  ByteSink jpeg;
  EXPECT_TRUE(EncodeJpeg(rgb.map, quality, &jpeg).ok());
  LumaPlane decoded;
  EXPECT_TRUE(DecodeJpegLuma(jpeg.data(), jpeg.size(), &decoded).ok());
  return Ssim(Luma(image), decoded);
}

TEST(Ssim, IsOneForEqualPlanesAndFallsWithNoise) {
  const Picture picture = Make(Kind::kSmooth, 200, 150);
  const LumaPlane luma = Luma(picture.map);
  EXPECT_DOUBLE_EQ(Ssim(luma, luma), 1.0);
  LumaPlane slightly = luma, more = luma;
  std::mt19937 random(3);
  std::uniform_int_distribution<int> small(-4, 4), large(-30, 30);
  for (size_t i = 0; i < luma.data.size(); ++i) {
    slightly.data[i] = static_cast<uint8_t>(std::clamp(luma.data[i] + small(random), 0, 255));
    more.data[i] = static_cast<uint8_t>(std::clamp(luma.data[i] + large(random), 0, 255));
  }
  const double a = Ssim(luma, slightly), b = Ssim(luma, more);
  EXPECT_LT(a, 1.0);
  EXPECT_GT(a, b);
  EXPECT_GT(b, 0.0);
  EXPECT_NEAR(Ssim(slightly, luma), a, 1e-6);  // symmetric (up to float rounding)
}

TEST(Ssim, RefusesPlanesOfDifferentSizes) {
  const LumaPlane a = Luma(Make(Kind::kSmooth, 40, 30).map);
  const LumaPlane b = Luma(Make(Kind::kSmooth, 30, 40).map);
  EXPECT_EQ(Ssim(a, b), -1);
  EXPECT_EQ(Ssim(LumaPlane{}, LumaPlane{}), -1);
}

// A plane of more than a megapixel is measured at every second pixel each way: its mean stays
// that of the whole (the same picture's upper half, under a megapixel, is measured whole).
TEST(Ssim, SparseMeasureOfALargePlaneAgreesWithTheWhole) {
  const Picture picture = Make(Kind::kTextured, 1400, 1000);
  LumaPlane luma = Luma(picture.map), noisy = luma;
  std::mt19937 random(5);
  std::uniform_int_distribution<int> noise(-12, 12);
  for (uint8_t& v : noisy.data) v = static_cast<uint8_t>(std::clamp(v + noise(random), 0, 255));
  LumaPlane half_a = luma, half_b = noisy;
  for (LumaPlane* half : {&half_a, &half_b}) {
    half->height = 500;
    half->data.resize(static_cast<size_t>(1400) * 500);
  }
  EXPECT_NEAR(Ssim(luma, noisy), Ssim(half_a, half_b), 0.003);
}

struct LookCase {
  const char* photo;  // Dune: fine sand, where the table's WebP and AVIF look better than the
                      // JPEG; Aqua: smooth water and sky, where they look worse.
  int quality;
};

class LookMatch : public ::testing::TestWithParam<LookCase> {};

// The look of a WebP or AVIF answer.
double WebpSsim(const Pixmap& image, const ByteSink& file) {
  LumaPlane decoded;
  EXPECT_TRUE(DecodeWebpLuma(file.data(), file.size(), &decoded).ok());
  return Ssim(Luma(image), decoded);
}
double AvifSsim(const Pixmap& image, const ByteSink& file) {
  LumaPlane decoded;
  EXPECT_TRUE(DecodeAvifLuma(file.data(), file.size(), &decoded).ok());
  return Ssim(Luma(image), decoded);
}

// The matched WebP and AVIF look as the JPEG does, within the match's few thousandths; where the
// fixed table misses the JPEG's look by more (texture), the match lands nearer.
TEST_P(LookMatch, WebpAndAvifLookAsTheJpegDoes) {
  const LookCase c = GetParam();
  const Picture picture = LoadPhoto(c.photo);
  if (picture.map.width == 0) GTEST_SKIP() << "mate-backgrounds is not installed";
  const double target = JpegSsim(picture.map, c.quality);

  ByteSink webp, avif, webp_table, avif_table;
  ASSERT_TRUE(EncodeWebpAtJpegLook(picture.map, c.quality, &webp).ok());
  ASSERT_TRUE(EncodeAvifAtJpegLook(picture.map, c.quality, &avif).ok());
  ASSERT_TRUE(EncodeWebp(picture.map, WebpSettingsFor(c.quality), &webp_table).ok());
  ASSERT_TRUE(EncodeAvif(picture.map, AvifSettingsFor(c.quality), &avif_table).ok());
  const double webp_gap = WebpSsim(picture.map, webp) - target;
  const double avif_gap = AvifSsim(picture.map, avif) - target;
  EXPECT_LE(std::abs(webp_gap), 0.0035) << "WebP";
  EXPECT_LE(std::abs(avif_gap), 0.0035) << "AVIF";
  EXPECT_LE(std::abs(webp_gap), std::abs(WebpSsim(picture.map, webp_table) - target) + 1e-9);
  EXPECT_LE(std::abs(avif_gap), std::abs(AvifSsim(picture.map, avif_table) - target) + 1e-9);
}

INSTANTIATE_TEST_SUITE_P(Kinds, LookMatch,
                         ::testing::Values(LookCase{"Dune.jpg", 50}, LookCase{"Dune.jpg", 80},
                                           LookCase{"Dune.jpg", 90}, LookCase{"Aqua.jpg", 50},
                                           LookCase{"Aqua.jpg", 80}, LookCase{"Aqua.jpg", 90}));

// On texture the table's setting looks better than the JPEG and weighs more than it needs to:
// the match sends fewer bytes.
TEST(LookMatchBytes, TextureTakesFewerBytesThanTheTable) {
  const Picture picture = LoadPhoto("Dune.jpg");
  if (picture.map.width == 0) GTEST_SKIP() << "mate-backgrounds is not installed";
  ByteSink webp, webp_table, avif, avif_table;
  ASSERT_TRUE(EncodeWebpAtJpegLook(picture.map, 80, &webp).ok());
  ASSERT_TRUE(EncodeWebp(picture.map, WebpSettingsFor(80), &webp_table).ok());
  ASSERT_TRUE(EncodeAvifAtJpegLook(picture.map, 80, &avif).ok());
  ASSERT_TRUE(EncodeAvif(picture.map, AvifSettingsFor(80), &avif_table).ok());
  EXPECT_LT(webp.size(), webp_table.size());
  EXPECT_LT(avif.size(), avif_table.size());
}

// Alpha rides along (the look is of the picture over white), and a picture larger than the look's
// window is encoded whole, at its own size, at the window's setting.
TEST(LookMatchShapes, AlphaAndLargePicturesAreEncodedWhole) {
  struct Shape {
    int width, height, channels;
  };
  for (const Shape s : {Shape{300, 200, 4}, Shape{1800, 1300, 3}}) {
    const Picture picture = Make(Kind::kSmooth, s.width, s.height, s.channels);
    ByteSink webp;
    ASSERT_TRUE(EncodeWebpAtJpegLook(picture.map, 75, &webp).ok());
    LumaPlane decoded;
    ASSERT_TRUE(DecodeWebpLuma(webp.data(), webp.size(), &decoded).ok());
    EXPECT_EQ(decoded.width, s.width);
    EXPECT_EQ(decoded.height, s.height);
    // The look of the whole is the window's within a little: the picture is alike throughout.
    EXPECT_NEAR(Ssim(Luma(picture.map), decoded), JpegSsim(picture.map, 75), 0.005);
  }
}

}  // namespace
}  // namespace rasterkit
