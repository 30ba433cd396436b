// Colour management: pictures converted into other colour spaces and tagged with their profiles
// come back as the sRGB original after the thumbnail; sRGB's own profile changes nothing; inks
// with and without a profile; grey profiles; profiles that LittleCMS refuses.
#include <gtest/gtest.h>
#include <lcms2.h>
#include <png.h>

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <vector>

#include "convert/colour.h"
#include "pipeline/image.h"
#include "support/raster_images.h"

namespace {

using rktest::Bytes;
using rktest::ProfileKind;
using rktest::Rgba;
using rktest::TaggedFormat;

constexpr int kWidth = 96, kHeight = 64;
constexpr int kThumbWidth = 48, kThumbHeight = 32;

// The thumbnail of `file` at 48 x 32, saved as PNG and read back as RGB (or grey) samples.
std::vector<uint8_t> Thumbnail(const Bytes& file, bool grey = false) {
  std::unique_ptr<rasterkit::Image> image;
  std::vector<uint8_t> out;
  if (!rasterkit::Image::FromMemory(file.data(), file.size(), &image).ok() ||
      !image->Stretch(kThumbWidth, kThumbHeight))
    return out;
  std::vector<uint8_t> png;
  if (!image->Encode(rasterkit::OutputFormat::kPng, &png).ok()) return out;
  png_image read = {};
  read.version = PNG_IMAGE_VERSION;
  if (!png_image_begin_read_from_memory(&read, png.data(), png.size())) return out;
  read.format = grey ? PNG_FORMAT_GRAY : PNG_FORMAT_RGB;
  out.resize(PNG_IMAGE_SIZE(read));
  if (!png_image_finish_read(&read, nullptr, out.data(), 0, nullptr)) out.clear();
  return out;
}

struct Difference {
  int worst = 256;
  double mean = 256;
};

Difference Compare(const std::vector<uint8_t>& a, const std::vector<uint8_t>& b) {
  Difference d;
  if (a.size() != b.size() || a.empty()) return d;
  d.worst = 0;
  double sum = 0;
  for (size_t i = 0; i < a.size(); ++i) {
    const int diff = std::abs(a[i] - b[i]);
    d.worst = std::max(d.worst, diff);
    sum += diff;
  }
  d.mean = sum / static_cast<double>(a.size());
  return d;
}

TEST(ColourTest, TaggedPicturesComeBackAsTheSrgbOriginal) {
  const rktest::Picture original =
      rktest::ToPicture(kWidth, kHeight, rktest::SmoothPicture(kWidth, kHeight));
  // On average within half a level. Pixels are 8 bits a sample from the decoder on (16-bit
  // files too), and 8-bit samples in a wider space round to coarser steps than sRGB's: a plain
  // LittleCMS round trip of this picture through 8 bits is off by up to 2, 3 and 6 levels in P3,
  // Adobe RGB and ProPhoto, and the worst pixel may be one more. JPEG codes the converted
  // colours, whose errors the wider spaces magnify.
  const struct {
    const char* name;
    ProfileKind kind;
    int eight_bit_worst;
    int jpeg_worst;
  } profiles[] = {{"Display P3", ProfileKind::kDisplayP3, 3, 7},
                  {"Adobe RGB", ProfileKind::kAdobeRgb, 4, 9},
                  {"ProPhoto", ProfileKind::kProPhoto, 7, 28}};
  for (const auto& p : profiles) {
    const Bytes profile = rktest::MakeProfile(p.kind);
    ASSERT_FALSE(profile.empty());
    const rktest::Picture converted = rktest::FromSrgb(original, profile);
    const struct {
      const char* name;
      TaggedFormat format;
      int worst;
      double mean;
    } formats[] = {{"PNG", TaggedFormat::kPng, p.eight_bit_worst, 0.6},
                   {"TIFF", TaggedFormat::kTiff, p.eight_bit_worst, 0.6},
                   {"WebP", TaggedFormat::kWebp, p.eight_bit_worst, 0.6},
                   {"JPEG", TaggedFormat::kJpeg, p.jpeg_worst, 1.2}};
    for (const auto& f : formats) {
      SCOPED_TRACE(std::string(p.name) + " in " + f.name);
      const std::vector<uint8_t> reference =
          Thumbnail(rktest::EncodeTagged(f.format, original, {}));
      const Difference tagged =
          Compare(Thumbnail(rktest::EncodeTagged(f.format, converted, profile)), reference);
      EXPECT_LE(tagged.worst, f.worst);
      EXPECT_LE(tagged.mean, f.mean);
      // Read as sRGB, the converted picture is far off: the profile is what brings it back.
      const Difference untagged =
          Compare(Thumbnail(rktest::EncodeTagged(f.format, converted, {})), reference);
      EXPECT_GT(untagged.worst, 12);
    }
  }
}

// sRGB's own profile, as LittleCMS writes it.
Bytes SrgbProfile() {
  cmsHPROFILE srgb = cmsCreate_sRGBProfile();
  cmsUInt32Number size = 0;
  Bytes bytes;
  if (cmsSaveProfileToMem(srgb, nullptr, &size)) {
    bytes.resize(size);
    if (!cmsSaveProfileToMem(srgb, bytes.data(), &size)) bytes.clear();
  }
  cmsCloseProfile(srgb);
  return bytes;
}

// Most tagged photos carry sRGB's own profile, which maps every colour to itself (or one level
// off): such a file gives exactly the thumbnail of the same file untagged, in every format,
// while a profile that does move colours is applied.
TEST(ColourTest, SrgbsOwnProfileChangesNothing) {
  const rktest::Picture original =
      rktest::ToPicture(kWidth, kHeight, rktest::SmoothPicture(kWidth, kHeight));
  const Bytes srgb = SrgbProfile();
  ASSERT_FALSE(srgb.empty());
  for (const TaggedFormat format :
       {TaggedFormat::kPng, TaggedFormat::kTiff, TaggedFormat::kWebp, TaggedFormat::kJpeg}) {
    SCOPED_TRACE(static_cast<int>(format));
    const std::vector<uint8_t> untagged = Thumbnail(rktest::EncodeTagged(format, original, {}));
    ASSERT_FALSE(untagged.empty());
    EXPECT_EQ(Thumbnail(rktest::EncodeTagged(format, original, srgb)), untagged);
  }
  rasterkit::ImageInfo info;
  info.icc_profile = srgb;
  rasterkit::SrgbRows rows;
  EXPECT_FALSE(rows.Start(info, 3));
  info.icc_profile = rktest::MakeProfile(ProfileKind::kDisplayP3);
  EXPECT_TRUE(rows.Start(info, 3));
  EXPECT_TRUE(rows.Start(info, 4));
}

TEST(ColourTest, InksGoThroughTheirProfileOrTheFormula) {
  const std::vector<Rgba> original = rktest::SmoothPicture(kWidth, kHeight);
  const std::vector<uint8_t> reference = Thumbnail(
      rktest::EncodeTagged(TaggedFormat::kJpeg, rktest::ToPicture(kWidth, kHeight, original), {}));
  // Inks from a profile of their own: only that profile gives the colours back (its linear-light
  // inks are far from what the formula assumes). Its tables interpolate a curved model, so a few
  // pixels stray further than the average.
  const Bytes profile = rktest::MakeProfile(ProfileKind::kInks);
  ASSERT_FALSE(profile.empty());
  const std::vector<uint8_t> inks = rktest::InksFromSrgb(original, profile);
  const Difference profiled =
      Compare(Thumbnail(rktest::MakeInkJpeg(kWidth, kHeight, inks, profile)), reference);
  EXPECT_LE(profiled.worst, 16);
  EXPECT_LE(profiled.mean, 1.2);
  EXPECT_GT(Compare(Thumbnail(rktest::MakeInkJpeg(kWidth, kHeight, inks, {})), reference).worst,
            40);
  // Without a profile, inks that are the inverted colour (no black) give the colour back.
  std::vector<uint8_t> plain;
  for (const Rgba& p : original) {
    plain.insert(plain.end(), {static_cast<uint8_t>(255 - p.r), static_cast<uint8_t>(255 - p.g),
                               static_cast<uint8_t>(255 - p.b), 0});
  }
  EXPECT_LE(Compare(Thumbnail(rktest::MakeInkJpeg(kWidth, kHeight, plain, {})), reference).worst,
            6);
}

TEST(ColourTest, GreyProfilesGiveGrey) {
  std::vector<Rgba> ramp;
  for (int y = 0; y < kHeight; ++y) {
    for (int x = 0; x < kWidth; ++x) {
      const auto v = static_cast<uint8_t>(x * 255 / (kWidth - 1));
      ramp.push_back({v, v, v, 255});
    }
  }
  const rktest::Picture picture = rktest::ToPicture(kWidth, kHeight, ramp);
  const Bytes profile = rktest::MakeProfile(ProfileKind::kGreyGamma1_8);
  const Bytes tagged = rktest::EncodeTagged(TaggedFormat::kGreyPng, picture, profile);
  std::unique_ptr<rasterkit::Image> image;
  ASSERT_TRUE(rasterkit::Image::FromMemory(tagged.data(), tagged.size(), &image).ok());
  EXPECT_EQ(image->bits(), 8);
  const std::vector<uint8_t> grey = Thumbnail(tagged, true);
  const std::vector<uint8_t> plain =
      Thumbnail(rktest::EncodeTagged(TaggedFormat::kGreyPng, picture, {}), true);
  ASSERT_EQ(grey.size(), static_cast<size_t>(kThumbWidth) * kThumbHeight);
  ASSERT_EQ(plain.size(), grey.size());
  // Each level v of gamma 1.8 is (v/255)^1.8 of full light, shown in sRGB's curve (lighter).
  int worst = 0;
  for (size_t i = 0; i < grey.size(); ++i) {
    const double light = std::pow(plain[i] / 255.0, 1.8);
    const double srgb =
        light <= 0.0031308 ? 12.92 * light : 1.055 * std::pow(light, 1 / 2.4) - 0.055;
    worst = std::max(worst, std::abs(grey[i] - static_cast<int>(std::lround(srgb * 255))));
  }
  EXPECT_LE(worst, 1);
  EXPECT_GT(grey[kThumbWidth / 2], plain[kThumbWidth / 2] + 10);
}

TEST(ColourTest, ProfilesThatLittleCmsRefusesAreIgnored) {
  const rktest::Picture original =
      rktest::ToPicture(kWidth, kHeight, rktest::SmoothPicture(kWidth, kHeight));
  const std::vector<uint8_t> plain =
      Thumbnail(rktest::EncodeTagged(TaggedFormat::kJpeg, original, {}));
  Bytes junk(300);
  for (size_t i = 0; i < junk.size(); ++i) junk[i] = static_cast<uint8_t>(i * 7 + 3);
  // A profile of the wrong colour space: grey for colour pixels.
  const Bytes grey = rktest::MakeProfile(ProfileKind::kGreyGamma1_8);
  for (const Bytes& profile : {junk, grey}) {
    EXPECT_EQ(Thumbnail(rktest::EncodeTagged(TaggedFormat::kJpeg, original, profile)), plain);
  }
}

}  // namespace
