// The work bound a program puts on its threads (rasterkit_work.h): this test program defines the
// hook, and the pipeline stops where it says so, for the reason "cancelled".
#include <gtest/gtest.h>

#include <jpeglib.h>
#include <png.h>
#include <tiff.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "convert/palette.h"
#include "formats/avif_save.h"
#include "formats/codec.h"
#include "formats/gif_save.h"
#include "formats/saver.h"
#include "formats/webp_save.h"
#include "pipeline/image.h"
#include "rasterkit_work.h"
#include "resample/scale_policy.h"
#include "support/raster_images.h"
#include "support/size_sink.h"

namespace {

// How many more times the hook lets the work go on; negative: for ever.
thread_local int looks_left = -1;
thread_local int looks = 0;

}  // namespace

// Exported from this test program (its dynamic list) so that the library finds it.
extern "C" __attribute__((visibility("default"))) int rasterkit_work_cancelled(void) {
  ++looks;
  if (looks_left < 0) return 0;
  if (looks_left == 0) return 1;
  --looks_left;
  return 0;
}

namespace rasterkit {
namespace {

struct Case {
  const char* what;
  rktest::Bytes bytes;
  OutputFormat format;
};

// Streaming (JPEG to JPEG), whole-image (a rotated JPEG, held whole to turn it; WebP, AVIF) and
// palette (GIF) paths: each stops at its first look when told to, and runs through when not.
TEST(WorkBound, EveryPathStopsWhenTheProgramSaysSoAndOnlyThen) {
  std::vector<Case> cases = {
      {"streamed", rktest::MakeJpeg(640, 480, rktest::JpegKind::kColour), OutputFormat::kJpeg},
      {"whole", rktest::MakeJpeg(640, 480, rktest::JpegKind::kColour, 6), OutputFormat::kJpeg},
      {"palette", rktest::MakeJpeg(640, 480, rktest::JpegKind::kColour), OutputFormat::kGif},
      {"WebP", rktest::MakeJpeg(640, 480, rktest::JpegKind::kColour), OutputFormat::kWebp},
      {"AVIF", rktest::MakeJpeg(640, 480, rktest::JpegKind::kColour), OutputFormat::kAvif},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    for (int allowed : {-1, 0, 1, 3}) {
      std::unique_ptr<Image> image;
      ASSERT_TRUE(Image::FromMemory(c.bytes.data(), c.bytes.size(), &image).ok());
      ASSERT_TRUE(image->Stretch(160, 120));
      looks_left = allowed;
      looks = 0;
      std::vector<uint8_t> out;
      Status status = image->Encode(c.format, &out);
      looks_left = -1;
      if (allowed < 0) {
        EXPECT_TRUE(status.ok()) << status.detail();
        EXPECT_GT(looks, 3) << "looked too seldom to bound anything";
      } else {
        EXPECT_EQ(status.reason(), Reason::kCancelled) << allowed;
        EXPECT_EQ(looks, allowed + 1);
      }
    }
  }
}

// An image of many colours (the quantiser cannot map it exactly); with 4 channels its alpha
// varies from pixel to pixel, some of it below the palette's opaque cut.
std::vector<uint8_t> ManyColours(int width, int height, int channels) {
  std::vector<uint8_t> pixels(static_cast<size_t>(width) * height * channels);
  for (size_t i = 0; i < pixels.size(); ++i) pixels[i] = static_cast<uint8_t>(i * 7 + i / 4801);
  return pixels;
}

// Encodes `image` through once, counting the bound's looks (at least `least_looks`), then tells
// the bound to stop at look 0, 1, half-way and the last: each encode stops at exactly that look,
// cancelled, having written less than the whole file where it stopped in its first half.
void ExpectStopsAtEveryLook(Status (*encode)(const Pixmap& image, ByteSink* out),
                            const Pixmap& image, int least_looks) {
  looks_left = -1;
  looks = 0;
  ByteSink whole;
  ASSERT_TRUE(encode(image, &whole).ok());
  const int all_looks = looks;
  EXPECT_GE(all_looks, least_looks);
  for (int allowed : {0, 1, all_looks / 2, all_looks - 1}) {
    SCOPED_TRACE(allowed);
    looks_left = allowed;
    looks = 0;
    ByteSink out;
    const Status status = encode(image, &out);
    looks_left = -1;
    EXPECT_EQ(status.reason(), Reason::kCancelled) << status.detail();
    EXPECT_EQ(looks, allowed + 1);
    if (allowed <= all_looks / 2) {
      EXPECT_LT(out.size(), whole.size());
    }
  }
}

// The encoders themselves look at the bound: libwebp between its passes over a large image, so
// that a stop told at any look ends the encode there; libavif before its YUV conversion, before
// the AV1 encode and after it (libaom's encode itself cannot be stopped). Each stops at the look
// told to, cancelled, having written less than the whole file where it stopped in its first half.
TEST(WorkBound, TheEncodersStopAtTheLookTheyAreToldTo) {
  const struct {
    const char* what;
    int width, height;
    Status (*encode)(const Pixmap& image, ByteSink* out);
    int least_looks;  // How many looks an encode that runs through takes at the least.
  } cases[] = {
      {"WebP", 1600, 1200,
       [](const Pixmap& image, ByteSink* out) {
         return EncodeWebp(image, {75, 4}, out);
       },
       20},
      {"AVIF", 160, 120,
       [](const Pixmap& image, ByteSink* out) {
         return EncodeAvif(image, {30, 8, AvifChroma::k420}, out);
       },
       3},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    std::vector<uint8_t> pixels = ManyColours(c.width, c.height, 3);
    const Pixmap image = {c.width, c.height, 3, static_cast<size_t>(c.width) * 3, pixels.data()};
    ExpectStopsAtEveryLook(c.encode, image, c.least_looks);
  }
}

// The palette savers' steps: the quantiser, then the encoder.
Status QuantizedThen(Status (*encode)(const IndexedImage&, ByteSink*), const Pixmap& image,
                     ByteSink* out) {
  IndexedImage indexed;
  RASTERKIT_RETURN_IF_FAILED(
      Quantize(image.data, image.width, image.height, image.channels, image.stride, &indexed));
  return encode(indexed, out);
}

Status GifInto(const IndexedImage& image, ByteSink* out) {
  std::vector<uint8_t> gif;
  RASTERKIT_RETURN_IF_FAILED(EncodeGif(image, &gif));
  return out->Append(gif.data(), gif.size());
}

// The whole-image encoders (PNG's rows and their deflate; the quantiser's passes and GIF's and
// palette PNG's rows; WebP's alpha) ask the bound at least every 16 rows, and a stop told at any
// look ends the save there, cancelled, having written less than the whole file where it stopped
// in its first half.
TEST(WorkBound, TheWholeImageEncodersAskEveryBandOfRows) {
  constexpr int kWidth = 640, kHeight = 480;
  const struct {
    const char* what;
    int channels;
    Status (*encode)(const Pixmap& image, ByteSink* out);
  } cases[] = {
      {"PNG, RGB", 3, [](const Pixmap& image, ByteSink* out) { return EncodePng(image, 8, out); }},
      {"PNG, RGBA", 4, [](const Pixmap& image, ByteSink* out) { return EncodePng(image, 8, out); }},
      {"PNG, grey at 2 bits", 1,
       [](const Pixmap& image, ByteSink* out) { return EncodePng(image, 2, out); }},
      {"palette PNG", 3,
       [](const Pixmap& image, ByteSink* out) {
         return QuantizedThen(EncodePalettePng, image, out);
       }},
      {"GIF", 3,
       [](const Pixmap& image, ByteSink* out) { return QuantizedThen(GifInto, image, out); }},
      {"GIF with transparency", 4,
       [](const Pixmap& image, ByteSink* out) { return QuantizedThen(GifInto, image, out); }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    std::vector<uint8_t> pixels = ManyColours(kWidth, kHeight, c.channels);
    const Pixmap image = {kWidth, kHeight, c.channels, static_cast<size_t>(kWidth) * c.channels,
                          pixels.data()};
    ExpectStopsAtEveryLook(c.encode, image, kHeight / 16);
  }
}

// Through Save: an image that decodes in one band (8 x 8) stretched to 480 rows asks the bound
// at least every 16 of them on its way to each whole-image format, and a stop told in the second
// half of the looks (where the encoder works) fails the save, cancelled, leaving no file.
TEST(WorkBound, ASaveStoppedInItsEncoderLeavesNoFile) {
  std::string pattern = (std::filesystem::temp_directory_path() / "work-bound-XXXXXX").string();
  ASSERT_NE(mkdtemp(pattern.data()), nullptr);
  const std::filesystem::path dir = pattern;
  const rktest::Bytes rgba = rktest::MakePng(8, 8, PNG_COLOR_TYPE_RGB_ALPHA, 8);
  for (const char* name : {"out.png", "out.gif", "out.webp"}) {
    SCOPED_TRACE(name);
    const std::string path = (dir / name).string();
    std::unique_ptr<Image> image;
    ASSERT_TRUE(Image::FromMemory(rgba.data(), rgba.size(), &image).ok());
    ASSERT_TRUE(image->Stretch(640, 480));
    looks_left = -1;
    looks = 0;
    ASSERT_TRUE(image->Save(path.c_str()).ok());
    const int all_looks = looks;
    EXPECT_GE(all_looks, 480 / 16);
    std::filesystem::remove(path);
    for (int allowed : {all_looks / 2, all_looks * 3 / 4, all_looks - 1}) {
      SCOPED_TRACE(allowed);
      looks_left = allowed;
      looks = 0;
      const Status status = image->Save(path.c_str());
      looks_left = -1;
      EXPECT_EQ(status.reason(), Reason::kCancelled) << status.detail();
      EXPECT_FALSE(std::filesystem::exists(path));
    }
  }
  std::filesystem::remove_all(dir);
}

// A JPEG of flat grey-blue, 4:2:0, coded in the scans of `script`.
rktest::Bytes ScannedJpeg(int width, int height, const std::vector<jpeg_scan_info>& script) {
  return rktest::MakeScannedJpeg(width, height, {90, 140, 200, 255}, script);
}

// A progressive script of many scans: the DC, then every AC coefficient of each component in a
// scan of its own.
std::vector<jpeg_scan_info> ManyScans() {
  std::vector<jpeg_scan_info> script = {{3, {0, 1, 2, 0}, 0, 0, 0, 0}};
  for (int c = 0; c < 3; ++c) {
    for (int k = 1; k < 64; ++k) script.push_back({1, {c, 0, 0, 0}, k, k, 0, 0});
  }
  return script;
}

// Scans that the file chooses the number of, and that a decoder reads before it delivers a row
// (a progressive JPEG's, a sequential JPEG's with a scan per component, an interlaced PNG's
// passes, a TIFF's tiles, an interlaced GIF's passes), ask the bound as they are read: told to
// stop at its first look, the decode stops there, cancelled, before any row is delivered.
TEST(WorkBound, LoopsOverWhatTheFileChoosesAskTheBoundBeforeAnyRow) {
  rktest::TiffLayout tiled{PHOTOMETRIC_RGB, 8};
  tiled.tiled = true;
  const struct {
    const char* what;
    rktest::Bytes bytes;
    int width, height;  // The target.
  } cases[] = {
      {"progressive JPEG, 190 scans", ScannedJpeg(256, 256, ManyScans()), 200, 200},
      {"progressive JPEG at 1/8, reduced store", ScannedJpeg(256, 256, ManyScans()), 32, 32},
      {"sequential JPEG, a scan per component",
       ScannedJpeg(256, 256,
                   {{1, {0, 0, 0, 0}, 0, 63, 0, 0},
                    {1, {1, 0, 0, 0}, 0, 63, 0, 0},
                    {1, {2, 0, 0, 0}, 0, 63, 0, 0}}),
       200, 200},
      {"interlaced PNG", rktest::MakePng(256, 256, PNG_COLOR_TYPE_RGB, 8, false, true), 200, 200},
      {"tiled TIFF", rktest::MakeTiff(256, 256, tiled), 200, 200},
      {"interlaced GIF", rktest::MakeGif(256, 256, 8, false, true), 200, 200},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    MemorySource source(c.bytes.data(), c.bytes.size());
    ImageInfo info;
    ASSERT_TRUE(ReadHeader(source, Limits{}, &info).ok());
    DecodeTarget target;
    target.width = c.width;
    target.height = c.height;
    target.scale = ChooseDecodeScale(info.shrink, info.width, info.height, c.width, c.height);
    DecodeBuffers buffers;
    rktest::SizeSink sink;  // Takes every row without looking at the bound itself.
    looks_left = 0;
    looks = 0;
    const Status status = info.codec->decode(source, info, target, &buffers, &sink);
    looks_left = -1;
    EXPECT_EQ(status.reason(), Reason::kCancelled) << status.detail();
    EXPECT_EQ(looks, 1);
    EXPECT_EQ(sink.rows, 0);
  }
}

}  // namespace
}  // namespace rasterkit
