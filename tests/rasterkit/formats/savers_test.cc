// The WebP and AVIF writers: what they make decodes back, through each format's own reference
// decoder, to the image given, at any size; their failures; and the one quality scale.
#include <avif/avif.h>
#include <gtest/gtest.h>
#include <webp/decode.h>
#include <webp/demux.h>

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <string>
#include <vector>

#include "core/sinks.h"
#include "formats/avif_save.h"
#include "formats/quality_scale.h"
#include "formats/webp_save.h"

namespace rasterkit {
namespace {

// An image owning its pixels: gentle ramps in every channel (alpha never opaque), which a lossy
// encoder at a good quality keeps close. The ramps rise by the pixel, not by the picture's size,
// so that two neighbours in a tiny picture differ no more than in a large one: halved chroma
// cannot keep the colours of neighbours far apart, and that is no fault of an encoder.
struct TestImage {
  std::vector<uint8_t> bytes;
  Pixmap map;
  TestImage(int width, int height, int channels) {
    bytes.resize(static_cast<size_t>(width) * height * channels);
    map = {width, height, channels, static_cast<size_t>(width) * channels, bytes.data()};
    const int across = std::max(width, 100), down = std::max(height, 100);
    for (int y = 0; y < height; ++y) {
      for (int x = 0; x < width; ++x) {
        const uint8_t rgba[4] = {static_cast<uint8_t>(40 + 170 * x / across),
                                 static_cast<uint8_t>(60 + 150 * y / down),
                                 static_cast<uint8_t>(200 - 100 * (x + y) / (across + down)),
                                 static_cast<uint8_t>(90 + 150 * x / across)};
        uint8_t* p = map.Row(y) + static_cast<size_t>(x) * channels;
        if (channels == 1) {
          p[0] = rgba[1];
        } else {
          for (int c = 0; c < channels; ++c) p[c] = rgba[c];
        }
      }
    }
  }
};

// What a reference decoder made of a file.
struct Decoded {
  bool ok = false;
  int width = 0, height = 0;
  bool alpha = false;
  std::vector<uint8_t> rgba;
};

Decoded DecodeWebp(const ByteSink& file) {
  Decoded d;
  WebPBitstreamFeatures features;
  if (WebPGetFeatures(file.data(), file.size(), &features) != VP8_STATUS_OK) return d;
  uint8_t* pixels = WebPDecodeRGBA(file.data(), file.size(), &d.width, &d.height);
  if (pixels == nullptr) return d;
  d.rgba.assign(pixels, pixels + static_cast<size_t>(d.width) * d.height * 4);
  WebPFree(pixels);
  d.alpha = features.has_alpha;
  d.ok = true;
  return d;
}

// Decodes with dav1d; checks on the way that the file is untagged sRGB in full range.
Decoded DecodeAvif(const ByteSink& file, AvifChroma chroma) {
  Decoded d;
  avifDecoder* decoder = avifDecoderCreate();
  avifImage* image = avifImageCreateEmpty();
  decoder->codecChoice = AVIF_CODEC_CHOICE_DAV1D;
  if (avifDecoderReadMemory(decoder, image, file.data(), file.size()) == AVIF_RESULT_OK) {
    EXPECT_EQ(image->yuvFormat,
              chroma == AvifChroma::k420 ? AVIF_PIXEL_FORMAT_YUV420 : AVIF_PIXEL_FORMAT_YUV444);
    EXPECT_EQ(image->depth, 8u);
    EXPECT_EQ(image->yuvRange, AVIF_RANGE_FULL);
    EXPECT_EQ(image->colorPrimaries, AVIF_COLOR_PRIMARIES_BT709);
    EXPECT_EQ(image->transferCharacteristics, AVIF_TRANSFER_CHARACTERISTICS_SRGB);
    EXPECT_EQ(image->matrixCoefficients, AVIF_MATRIX_COEFFICIENTS_BT601);
    EXPECT_EQ(image->icc.size + image->exif.size + image->xmp.size, 0u);
    d.width = static_cast<int>(image->width);
    d.height = static_cast<int>(image->height);
    d.alpha = image->alphaPlane != nullptr;
    avifRGBImage rgb;
    avifRGBImageSetDefaults(&rgb, image);
    rgb.format = AVIF_RGB_FORMAT_RGBA;
    rgb.depth = 8;
    d.rgba.resize(static_cast<size_t>(d.width) * d.height * 4);
    rgb.pixels = d.rgba.data();
    rgb.rowBytes = static_cast<uint32_t>(d.width) * 4;
    d.ok = avifImageYUVToRGB(image, &rgb) == AVIF_RESULT_OK;
  }
  avifImageDestroy(image);
  avifDecoderDestroy(decoder);
  return d;
}

// The PSNR of the decoded colour (and, apart, alpha) against the image given: grey is compared
// in each of the three colour channels.
struct Closeness {
  double colour_db;
  double alpha_db;
};

double Db(double squares, double count) {
  const double mse = squares / count;
  return mse == 0 ? 99 : 10 * std::log10(255.0 * 255.0 / mse);
}

Closeness Compare(const Pixmap& given, const Decoded& decoded) {
  double colour = 0, alpha = 0;
  for (int y = 0; y < given.height; ++y) {
    for (int x = 0; x < given.width; ++x) {
      const uint8_t* g = given.Row(y) + static_cast<size_t>(x) * given.channels;
      const uint8_t* d = &decoded.rgba[(static_cast<size_t>(y) * given.width + x) * 4];
      for (int c = 0; c < 3; ++c) {
        const double diff = double(given.channels == 1 ? g[0] : g[c]) - d[c];
        colour += diff * diff;
      }
      const double diff = double(given.channels == 4 ? g[3] : 255) - d[3];
      alpha += diff * diff;
    }
  }
  const double pixels = double(given.width) * given.height;
  return {Db(colour, pixels * 3), Db(alpha, pixels)};
}

// One encoder under test, at settings a thumbnail of good quality gets.
struct Encoder {
  const char* name;
  Status (*encode)(const Pixmap& image, ByteSink* out);
  Decoded (*decode)(const ByteSink& file);
};

Status Webp(const Pixmap& image, ByteSink* out) { return EncodeWebp(image, {90, 4}, out); }
Status Avif420(const Pixmap& image, ByteSink* out) {
  return EncodeAvif(image, {12, 8, AvifChroma::k420}, out);
}
Status Avif444(const Pixmap& image, ByteSink* out) {
  return EncodeAvif(image, {12, 8, AvifChroma::k444}, out);
}

const Encoder kEncoders[] = {
    {"WebP", Webp, DecodeWebp},
    {"AVIF 4:2:0", Avif420, [](const ByteSink& f) { return DecodeAvif(f, AvifChroma::k420); }},
    {"AVIF 4:4:4", Avif444, [](const ByteSink& f) { return DecodeAvif(f, AvifChroma::k444); }},
};

// Every size, down to one pixel and one row, in grey, RGB and RGBA, decodes back at its size,
// with alpha where (and only where) it was given, and close to what was given. The thresholds
// hold with a margin at these settings; a misplaced channel or row costs far more.
TEST(SaversTest, EverySizeAndChannelCountDecodesBackClose) {
  constexpr double kLeastDb = 36;
  const struct { int width, height; } sizes[] = {{1, 1}, {2, 3}, {399, 249}, {1600, 1}};
  for (const Encoder& encoder : kEncoders) {
    for (const auto& size : sizes) {
      for (int channels : {1, 3, 4}) {
        SCOPED_TRACE(std::string(encoder.name) + " " + std::to_string(size.width) + "x" +
                     std::to_string(size.height) + " channels " + std::to_string(channels));
        const TestImage image(size.width, size.height, channels);
        ByteSink file;
        const Status status = encoder.encode(image.map, &file);
        ASSERT_TRUE(status.ok()) << ReasonName(status.reason()) << ": " << status.detail();
        const Decoded decoded = encoder.decode(file);
        ASSERT_TRUE(decoded.ok);
        ASSERT_EQ(decoded.width, size.width);
        ASSERT_EQ(decoded.height, size.height);
        EXPECT_EQ(decoded.alpha, channels == 4);
        const Closeness close = Compare(image.map, decoded);
        EXPECT_GE(close.colour_db, kLeastDb);
        EXPECT_GE(close.alpha_db, kLeastDb);
      }
    }
  }
}

// WebP keeps alpha losslessly whether it compresses it (gentle ramps) or stores it raw (noise,
// which its coder cannot make smaller): both come back exact, the ramps in far fewer bytes than
// one a pixel.
TEST(SaversTest, WebpKeepsAlphaExactRawOrCompressed) {
  constexpr int kWidth = 320, kHeight = 200;
  for (const bool noise : {false, true}) {
    SCOPED_TRACE(noise ? "noise" : "ramps");
    TestImage image(kWidth, kHeight, 4);
    if (noise) {
      uint32_t state = 12345;
      for (int y = 0; y < kHeight; ++y) {
        for (int x = 0; x < kWidth; ++x) {
          state = state * 1664525u + 1013904223u;
          image.map.Row(y)[x * 4 + 3] = static_cast<uint8_t>(state >> 24);
        }
      }
    }
    ByteSink file;
    ASSERT_TRUE(Webp(image.map, &file).ok());
    const Decoded decoded = DecodeWebp(file);
    ASSERT_TRUE(decoded.ok);
    EXPECT_EQ(Compare(image.map, decoded).alpha_db, 99);
    if (!noise) {
      EXPECT_LT(file.size(), size_t{kWidth} * kHeight / 4);
    }
  }
}

// The WebP carries no metadata chunk: no ICC profile, Exif or XMP.
TEST(SaversTest, WebpCarriesNoMetadata) {
  for (int channels : {3, 4}) {
    const TestImage image(64, 48, channels);
    ByteSink file;
    ASSERT_TRUE(Webp(image.map, &file).ok());
    const WebPData data = {file.data(), file.size()};
    WebPDemuxer* demux = WebPDemux(&data);
    ASSERT_NE(demux, nullptr);
    const uint32_t flags = WebPDemuxGetI(demux, WEBP_FF_FORMAT_FLAGS);
    WebPDemuxDelete(demux);
    EXPECT_EQ(flags & (ICCP_FLAG | EXIF_FLAG | XMP_FLAG), 0u) << channels;
  }
}

// An output that cannot take the whole file fails the encode, however little is missing: as
// out of memory, the sink's own reason. With room for the whole file it succeeds.
TEST(SaversTest, AnOutputThatCannotGrowFailsTheEncode) {
  const TestImage image(120, 80, 4);
  for (const Encoder& encoder : kEncoders) {
    SCOPED_TRACE(encoder.name);
    ByteSink whole;
    ASSERT_TRUE(encoder.encode(image.map, &whole).ok());
    for (size_t room : {size_t{0}, size_t{20}, whole.size() - 1}) {
      SCOPED_TRACE(room);
      ByteSink short_one(room);
      EXPECT_EQ(encoder.encode(image.map, &short_one).reason(), Reason::kOutOfMemory);
    }
    ByteSink exact(whole.size());
    EXPECT_TRUE(encoder.encode(image.map, &exact).ok());
  }
}

// What an encoder does not take is refused as such, and nothing is appended: images neither
// takes, a side over WebP's most, settings outside their ranges.
TEST(SaversTest, WhatTheEncodersDoNotTakeIsRefused) {
  const TestImage image(8, 8, 3);
  Pixmap two_channels = image.map;
  two_channels.channels = 2;
  two_channels.width = 4;
  Pixmap no_rows = image.map;
  no_rows.height = 0;
  Pixmap short_stride = image.map;
  short_stride.stride = 8 * 3 - 1;
  std::vector<uint8_t> wide_row(16384 * 3);
  const Pixmap too_wide_for_webp = {16384, 1, 3, wide_row.size(), wide_row.data()};
  const WebpSettings webp_ok = {75, 4};
  const AvifSettings avif_ok = {30, 8, AvifChroma::k420};
  const struct {
    const char* what;
    Pixmap image;
    WebpSettings webp;  // Used where avif is false.
    AvifSettings avif;
    bool is_avif;
  } cases[] = {
      {"WebP of two channels", two_channels, webp_ok, avif_ok, false},
      {"WebP of no rows", no_rows, webp_ok, avif_ok, false},
      {"WebP of a stride shorter than a row", short_stride, webp_ok, avif_ok, false},
      {"WebP 16384 wide", too_wide_for_webp, webp_ok, avif_ok, false},
      {"WebP quality above 100", image.map, {100.5f, 4}, avif_ok, false},
      {"WebP quality below 0", image.map, {-1, 4}, avif_ok, false},
      {"WebP quality not a number", image.map, {std::nanf(""), 4}, avif_ok, false},
      {"WebP method 7", image.map, {75, 7}, avif_ok, false},
      {"WebP method -1", image.map, {75, -1}, avif_ok, false},
      {"AVIF of two channels", two_channels, webp_ok, avif_ok, true},
      {"AVIF of no rows", no_rows, webp_ok, avif_ok, true},
      {"AVIF of a stride shorter than a row", short_stride, webp_ok, avif_ok, true},
      {"AVIF quantizer 64", image.map, webp_ok, {64, 8, AvifChroma::k420}, true},
      {"AVIF quantizer -1", image.map, webp_ok, {-1, 8, AvifChroma::k420}, true},
      {"AVIF speed 11", image.map, webp_ok, {30, 11, AvifChroma::k420}, true},
      {"AVIF speed -1", image.map, webp_ok, {30, -1, AvifChroma::k420}, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    ByteSink out;
    const Status status =
        c.is_avif ? EncodeAvif(c.image, c.avif, &out) : EncodeWebp(c.image, c.webp, &out);
    EXPECT_EQ(status.reason(), Reason::kEncoderRefused) << status.detail();
    EXPECT_EQ(out.size(), 0u);
  }
}

// The planes an image needs are held against the memory budget (RASTERKIT_MAX_IMAGE_BYTES)
// before any is allocated.
TEST(SaversTest, AnImageOverTheMemoryBudgetIsRefusedBeforeItsPlanes) {
  const TestImage image(399, 249, 4);
  const struct {
    const char* budget;
    Reason reason;
  } budgets[] = {{"100000", Reason::kOverBudget}, {"100000000", Reason::kOk}};
  for (const Encoder& encoder : kEncoders) {
    for (const auto& b : budgets) {
      SCOPED_TRACE(std::string(encoder.name) + " budget " + b.budget);
      setenv("RASTERKIT_MAX_IMAGE_BYTES", b.budget, 1);
      ByteSink out;
      const Status status = encoder.encode(image.map, &out);
      unsetenv("RASTERKIT_MAX_IMAGE_BYTES");
      EXPECT_EQ(status.reason(), b.reason) << status.detail();
    }
  }
}

// A higher JPEG quality never gives a worse setting, every setting is one the encoders take,
// the ends differ, and numbers outside 1..100 are the nearest end.
TEST(QualityScaleTest, HigherQualityNeverGivesAWorseSetting) {
  for (int q = 1; q < 100; ++q) {
    SCOPED_TRACE(q);
    const WebpSettings webp = WebpSettingsFor(q), webp_next = WebpSettingsFor(q + 1);
    EXPECT_GE(webp_next.quality, webp.quality);
    EXPECT_GE(webp_next.method, webp.method);
    const AvifSettings avif = AvifSettingsFor(q), avif_next = AvifSettingsFor(q + 1);
    EXPECT_LE(avif_next.quantizer, avif.quantizer);
    EXPECT_LE(avif_next.speed, avif.speed);
    EXPECT_FALSE(avif.chroma == AvifChroma::k444 && avif_next.chroma == AvifChroma::k420);
    EXPECT_TRUE(webp.quality >= 0 && webp.quality <= 100 && webp.method >= 0 && webp.method <= 6);
    EXPECT_TRUE(avif.quantizer >= 0 && avif.quantizer <= 63 && avif.speed >= 0 && avif.speed <= 10);
  }
  EXPECT_LT(WebpSettingsFor(1).quality, WebpSettingsFor(100).quality);
  EXPECT_GT(AvifSettingsFor(1).quantizer, AvifSettingsFor(100).quantizer);
  EXPECT_EQ(WebpSettingsFor(-5).quality, WebpSettingsFor(1).quality);
  EXPECT_EQ(WebpSettingsFor(1000).quality, WebpSettingsFor(100).quality);
  EXPECT_EQ(AvifSettingsFor(0).quantizer, AvifSettingsFor(1).quantizer);
  EXPECT_EQ(AvifSettingsFor(101).quantizer, AvifSettingsFor(100).quantizer);
}

}  // namespace
}  // namespace rasterkit
