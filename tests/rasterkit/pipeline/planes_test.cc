// 4:2:0 JPEGs into JPEG thumbnails by their planes: which images take that way, and that what
// comes out is the thumbnail the colour rows would make, as good and in the same place.
#include <gtest/gtest.h>

#include <png.h>
#include <cmath>
#include <cstring>
#include <memory>
#include <vector>

#include "formats/codec.h"
#include "formats/format.h"
#include "formats/jpeg_save.h"
#include "pipeline/image.h"
#include "pipeline/route.h"
#include "resample/resample.h"
#include "resample/scale_policy.h"
#include "support/decoded_image.h"
#include "support/raster_images.h"

namespace {

using rasterkit::Route;
using rktest::Bytes;
using rktest::JpegLayout;

// The header facts of `bytes`.
rasterkit::ImageInfo InfoOf(const Bytes& bytes) {
  rasterkit::MemorySource source(bytes.data(), bytes.size());
  rasterkit::ImageInfo info;
  EXPECT_TRUE(rasterkit::ReadHeader(source, rasterkit::Limits{}, &info).ok());
  return info;
}

// The decode request the pipeline makes for a thumbnail of width x height (0 x 0: none).
rasterkit::DecodeTarget TargetFor(const rasterkit::ImageInfo& info, int width, int height) {
  rasterkit::DecodeTarget target;
  if (width == 0) return target;
  target.width = width;
  target.height = height;
  target.scale = rasterkit::ChooseDecodeScale(info.shrink, info.width, info.height, width, height);
  return target;
}

TEST(PlanesTest, OnlyUprightSrgbFourTwoZeroImagesShrunkFromFullSizeIntoAJpegTakePlanes) {
  const Bytes jpeg420 = rktest::MakeLayoutJpeg(64, 48, JpegLayout::k420, false, 90, nullptr);
  const Bytes progressive420 = rktest::MakeLayoutJpeg(64, 48, JpegLayout::k420, true, 90, nullptr);
  const Bytes jpeg444 = rktest::MakeLayoutJpeg(64, 48, JpegLayout::k444, false, 90, nullptr);
  const Bytes grey = rktest::MakeLayoutJpeg(64, 48, JpegLayout::kGrey, false, 90, nullptr);
  const Bytes inks = rktest::MakeLayoutJpeg(64, 48, JpegLayout::kCmyk, false, 90, nullptr);
  const Bytes png = rktest::MakePng(64, 48, PNG_COLOR_TYPE_RGB, 8);
  const Bytes rotated = rktest::MakeJpeg(64, 48, rktest::JpegKind::kColour, 6);
  const Bytes wide_gamut = rktest::EncodeJpegSamples(
      8, 8, std::vector<uint8_t>(8 * 8 * 3, 90), rktest::JpegKind::kColour, 90, 0,
      rktest::MakeProfile(rktest::ProfileKind::kAdobeRgb));
  const struct {
    const char* name;
    const Bytes* bytes;
    rasterkit::OutputFormat format;
    int width, height;  // 0 x 0: no Stretch.
    Route route;
  } kCases[] = {
      {"4:2:0 into a JPEG, decoded at full size", &jpeg420, rasterkit::OutputFormat::kJpeg, 40, 30,
       Route::kEncodePlanes},
      {"progressive 4:2:0", &progressive420, rasterkit::OutputFormat::kJpeg, 40, 30,
       Route::kEncodePlanes},
      {"larger than stored", &jpeg420, rasterkit::OutputFormat::kJpeg, 100, 75, Route::kEncodeRows},
      {"larger one way", &jpeg420, rasterkit::OutputFormat::kJpeg, 70, 30, Route::kEncodeRows},
      {"decoded at a scale", &jpeg420, rasterkit::OutputFormat::kJpeg, 8, 6, Route::kEncodeRows},
      {"not resampled", &jpeg420, rasterkit::OutputFormat::kJpeg, 0, 0, Route::kEncodeRows},
      {"4:4:4", &jpeg444, rasterkit::OutputFormat::kJpeg, 40, 30, Route::kEncodeRows},
      {"grey", &grey, rasterkit::OutputFormat::kJpeg, 40, 30, Route::kEncodeRows},
      {"a PNG", &png, rasterkit::OutputFormat::kJpeg, 40, 30, Route::kEncodeRows},
      {"a wide-gamut profile", &wide_gamut, rasterkit::OutputFormat::kJpeg, 5, 5,
       Route::kEncodeRows},
      {"turned by its EXIF orientation", &rotated, rasterkit::OutputFormat::kJpeg, 30, 40,
       Route::kCollect},
      {"inks", &inks, rasterkit::OutputFormat::kJpeg, 40, 30, Route::kCollect},
      {"into a GIF", &jpeg420, rasterkit::OutputFormat::kGif, 40, 30, Route::kCollect},
      {"into a PNG", &jpeg420, rasterkit::OutputFormat::kPng, 40, 30, Route::kCollect},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    const rasterkit::ImageInfo info = InfoOf(*c.bytes);
    EXPECT_EQ(rasterkit::ChooseRoute(info, rasterkit::SaverFor(c.format),
                                     TargetFor(info, c.width, c.height)),
              c.route);
  }
}

double Psnr(const rasterkit::Pixmap& a, const rasterkit::Pixmap& b) {
  EXPECT_EQ(a.width, b.width);
  EXPECT_EQ(a.height, b.height);
  double sum = 0;
  for (int y = 0; y < a.height; ++y) {
    for (int x = 0; x < a.width * 3; ++x) {
      const double d = double(a.Row(y)[x]) - b.Row(y)[x];
      sum += d * d;
    }
  }
  const double mse = sum / (double(a.width) * a.height * 3);
  return mse == 0 ? 99 : 10 * std::log10(255.0 * 255.0 / mse);
}

// Thumbnails by the planes against the same thumbnail by colour rows (the image decoded whole,
// resampled and encoded), both against the resampled image itself: as close to it, so the chroma
// is neither misplaced (half a pixel off costs several dB on these stripes) nor blurred. Odd sizes
// leave the last chroma samples half outside the picture.
TEST(PlanesTest, PlaneThumbnailsAreAsCloseToTheResampledImageAsRowThumbnails) {
  const struct {
    int width, height, out_width, out_height;
    bool progressive;
  } kCases[] = {
      {256, 160, 159, 99, false}, {256, 160, 160, 100, false}, {250, 170, 101, 67, true},
      {37, 23, 21, 13, false},    {33, 17, 17, 9, false},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(testing::Message()
                 << c.width << "x" << c.height << " into " << c.out_width << "x" << c.out_height);
    const Bytes source = rktest::MakeLayoutJpeg(c.width, c.height, JpegLayout::k420, c.progressive,
                                                95, rktest::ColourStripes);
    const rasterkit::ImageInfo info = InfoOf(source);
    ASSERT_EQ(rasterkit::ChooseRoute(info, rasterkit::SaverFor(rasterkit::OutputFormat::kJpeg),
                                     TargetFor(info, c.out_width, c.out_height)),
              Route::kEncodePlanes);
    std::unique_ptr<rasterkit::Image> image;
    ASSERT_TRUE(rasterkit::Image::FromMemory(source.data(), source.size(), &image).ok());
    image->SetQuality(90);
    ASSERT_TRUE(image->Stretch(c.out_width, c.out_height));
    Bytes by_planes;
    ASSERT_TRUE(image->Encode(rasterkit::OutputFormat::kJpeg, &by_planes).ok());

    rktest::DecodedImage whole;
    ASSERT_TRUE(rktest::DecodeWhole(source, &whole));
    rasterkit::ResampleBuffers buffers;
    rasterkit::Pixmap resampled;
    ASSERT_TRUE(rasterkit::Resize(whole.map, c.out_width, c.out_height, &buffers, &resampled));
    rasterkit::ByteSink by_rows;
    ASSERT_TRUE(rasterkit::EncodeJpeg(resampled, 90, &by_rows).ok());

    rktest::DecodedImage planes, rows;
    ASSERT_TRUE(rktest::DecodeWhole(by_planes, &planes));
    ASSERT_TRUE(rktest::DecodeWhole(Bytes(by_rows.data(), by_rows.data() + by_rows.size()), &rows));
    const double planes_db = Psnr(planes.map, resampled), rows_db = Psnr(rows.map, resampled);
    EXPECT_GE(planes_db, rows_db - 0.5) << planes_db << " dB by planes, " << rows_db << " by rows";
    EXPECT_GE(planes_db, 26.0);
  }
}

// The plane encoder takes each plane at its own pace within the three groups of rows it keeps,
// repeats a plane's last row and column into whole blocks, and finishes only with every row.
TEST(PlanesTest, PlaneEncoderFinishesWithEveryRowOfEachPlaneWithinWhatItKeeps) {
  // Rows fed in turn: to the luma plane, or to both chroma planes.
  enum class To { kLuma, kChroma };
  struct Feed {
    To to;
    int rows;
  };
  const struct {
    const char* name;
    int width, height;
    std::vector<Feed> feeds;
    bool finishes;
  } kCases[] = {
      {"two groups ahead, the last rows last",
       63,
       39,
       {{To::kLuma, 32}, {To::kChroma, 20}, {To::kLuma, 7}},
       true},
      {"a chroma row short", 64, 40, {{To::kLuma, 40}, {To::kChroma, 19}}, false},
      {"three groups of luma before any chroma",
       64,
       200,
       {{To::kLuma, 48}, {To::kChroma, 100}, {To::kLuma, 152}},
       false},
  };
  std::vector<uint8_t> row(64, 128);
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    rasterkit::ByteSink out;
    rasterkit::JpegPlaneEncoder encoder(&out);
    ASSERT_TRUE(encoder.Start(c.width, c.height, 80).ok());
    EXPECT_EQ(encoder.plane(3), nullptr);
    for (const Feed& feed : c.feeds) {
      for (int y = 0; y < feed.rows; ++y) {
        if (feed.to == To::kLuma) {
          encoder.plane(0)->Row(row.data());
        } else {
          encoder.plane(1)->Row(row.data());
          encoder.plane(2)->Row(row.data());
        }
      }
    }
    const rasterkit::Status finished = encoder.Finish();
    ASSERT_EQ(finished.ok(), c.finishes);
    if (!c.finishes) {
      EXPECT_EQ(finished.reason(), rasterkit::Reason::kEncoderRefused) << finished.detail();
      continue;
    }
    rktest::DecodedImage flat;
    ASSERT_TRUE(rktest::DecodeWhole(Bytes(out.data(), out.data() + out.size()), &flat));
    EXPECT_EQ(flat.map.width, c.width);
    EXPECT_EQ(flat.map.height, c.height);
    // Y = Cb = Cr = 128 is a mid grey, to the last pixel.
    const uint8_t* last = flat.map.Row(c.height - 1) + (c.width - 1) * 3;
    for (int k = 0; k < 3; ++k) EXPECT_NEAR(last[k], 128, 2);
  }
}

// Records the planes a decoder hands over.
class PlaneRecorder final : public rasterkit::PlaneSink {
 public:
  rasterkit::Status Begin(int w, int h, bool halved) noexcept override {
    width = w;
    height = h;
    halved_chroma = halved;
    return rasterkit::Status::Ok();
  }
  rasterkit::Status Rows(int plane, const uint8_t*, size_t, int count) noexcept override {
    rows[plane] += count;
    if (rows[plane] < (plane == 0 ? height : chroma_height())) {
      smallest_band = std::min(smallest_band, count);  // Bands before the plane's last.
    }
    return rasterkit::Status::Ok();
  }
  int chroma_height() const { return halved_chroma ? (height + 1) / 2 : height; }
  int width = 0, height = 0, rows[3] = {0, 0, 0}, smallest_band = 1 << 30;
  bool halved_chroma = false;
};

TEST(PlanesTest, JpegLoaderHandsOverEveryRowOfEachPlaneInBandsOfEightOrMore) {
  const Bytes jpeg = rktest::MakeLayoutJpeg(203, 157, JpegLayout::k420, false, 90, nullptr);
  const rasterkit::ImageInfo info = InfoOf(jpeg);
  ASSERT_TRUE(info.halved_chroma);
  for (int eighths : {8, 4, 2, 1}) {
    SCOPED_TRACE(eighths);
    rasterkit::DecodeTarget target;
    target.scale.eighths = eighths;
    rasterkit::MemorySource source(jpeg.data(), jpeg.size());
    rasterkit::DecodeBuffers buffers;
    PlaneRecorder planes;
    ASSERT_TRUE(info.codec->decode_planes(source, info, target, &buffers, &planes).ok());
    EXPECT_EQ(planes.width, (203 * eighths + 7) / 8);
    EXPECT_EQ(planes.height, (157 * eighths + 7) / 8);
    // At full size the chroma stays halved; a scaled decode brings it to the luma's size.
    EXPECT_EQ(planes.halved_chroma, eighths == 8);
    EXPECT_EQ(planes.rows[0], planes.height);
    EXPECT_EQ(planes.rows[1], planes.chroma_height());
    EXPECT_EQ(planes.rows[2], planes.chroma_height());
    EXPECT_GE(planes.smallest_band, 8);
  }
}

}  // namespace
