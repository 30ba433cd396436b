// The format table below the nine functions: each format found from its first bytes and opened
// from memory, and the memory source's edge cases.
#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "convert/palette.h"
#include "formats/codec.h"
#include "formats/format.h"
#include "pipeline/image.h"
#include "resample/scale_policy.h"
#include "support/raster_images.h"
#include "support/size_sink.h"

namespace {

// Only the last ending of the path counts, and its case does not: "a.jpg.png" gives PNG and
// "a.avif.webp" gives WebP, while ".tif", a bare "/t/jpg" with no dot and the empty path all fall
// back to PNG. For each case SaverFor must hand back the row whose own format is the one asked
// for.
TEST(FormatTableTest, PathEndingsPickTheSaverRow) {
  using rasterkit::OutputFormat;
  const struct {
    const char* path;
    OutputFormat format;
  } cases[] = {
      {"/t/a.jpg", OutputFormat::kJpeg},  {"/t/a.JPEG", OutputFormat::kJpeg},
      {"/t/a.gif", OutputFormat::kGif},   {"/t/a.Gif", OutputFormat::kGif},
      {"/t/a.png", OutputFormat::kPng},   {"/t/a.tif", OutputFormat::kPng},
      {"/t/jpg", OutputFormat::kPng},     {"/t/a.jpg.png", OutputFormat::kPng},
      {"", OutputFormat::kPng},           {"/t/a.webp", OutputFormat::kWebp},
      {"/t/a.WebP", OutputFormat::kWebp}, {"/t/a.avif", OutputFormat::kAvif},
      {"/t/a.AVIF", OutputFormat::kAvif}, {"/t/a.avif.webp", OutputFormat::kWebp},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.path);
    EXPECT_EQ(rasterkit::OutputFormatForPath(c.path), c.format);
    EXPECT_EQ(rasterkit::SaverFor(c.format).format, c.format);
  }
  // A name missing from the table gives null rather than a fallback row.
  EXPECT_EQ(rasterkit::FindFormat("xpm"), nullptr);
}

// The whole-image savers refuse what they do not take for that reason, not for want of memory,
// and append nothing.
TEST(FormatTableTest, WholeImageSaversRefuseWhatTheyDoNotTake) {
  // Eight zeroed bytes: 2 x 2 pixels of two channels each, a channel count that the colour savers
  // below do not take.
  uint8_t pixels[2 * 2 * 2] = {};
  const rasterkit::Pixmap two_channels{2, 2, 2, 4, pixels};
  // Indices but an empty palette, which neither palette saver takes.
  rasterkit::IndexedImage no_palette;
  no_palette.width = 2;
  no_palette.height = 2;
  no_palette.indices.assign(4, 0);
  const rasterkit::Saver& png = rasterkit::SaverFor(rasterkit::OutputFormat::kPng);
  const rasterkit::Saver& gif = rasterkit::SaverFor(rasterkit::OutputFormat::kGif);
  // One sink is shared by every call below, so the single size check at the end covers all five
  // refusals.
  rasterkit::ByteSink out;
  for (rasterkit::OutputFormat colour :
       {rasterkit::OutputFormat::kPng, rasterkit::OutputFormat::kWebp,
        rasterkit::OutputFormat::kAvif}) {
    EXPECT_EQ(rasterkit::SaverFor(colour).encode_colour(two_channels, {8, 75}, &out).reason(),
              rasterkit::Reason::kEncoderRefused);
  }
  EXPECT_EQ(png.encode_palette(no_palette, &out).reason(), rasterkit::Reason::kEncoderRefused);
  EXPECT_EQ(gif.encode_palette(no_palette, &out).reason(), rasterkit::Reason::kEncoderRefused);
  EXPECT_EQ(out.size(), 0u);
}

// Each maker's output must be recognised from its bytes alone, agree with the codec's row in the
// format table, and open and re-encode through the library's front; both HEIF files, when built
// with HEIF, must report the same codec name.
TEST(CodecTableTest, EachFormatIsFoundByItsBytesAndOpensFromMemory) {
  const struct {
    const char* codec;
    rktest::Bytes bytes;
  } cases[] = {
    {"JPEG", rktest::MakeJpeg(24, 16, rktest::JpegKind::kColour)},
    {"PNG", rktest::MakePng(24, 16, 2, 8)},
    {"GIF", rktest::MakeGif(24, 16, 4, false)},
    {"WebP", rktest::MakeWebp(24, 16, true, false)},
    {"TIFF", rktest::MakeTiff(24, 16, rktest::TiffLayout{2, 8})},
    {"BMP", rktest::MakeBmp(24, 16, rktest::BmpLayout{24})},
#if RASTERKIT_HAVE_HEIF
    // libheif reads empty boxes as reads of nothing, into no buffer.
    {"HEIF", rktest::MakeHeif(24, 16, false, false)},
    {"HEIF", rktest::MakeHeif(24, 16, true, false)},
#endif
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.codec);
    rasterkit::MemorySource source(c.bytes.data(), c.bytes.size());
    // FindCodec is given only the source, with no name or path, so the codec is chosen from the
    // content.
    const rasterkit::Codec* codec = rasterkit::FindCodec(source);
    ASSERT_NE(codec, nullptr);
    EXPECT_EQ(std::string(codec->name), c.codec);
    // The codec's row in the format table names magic bytes the fuzzers keep inputs by, one of
    // which the file carries.
    const rasterkit::Format* row = rasterkit::FindFormat(c.codec);
    ASSERT_NE(row, nullptr);
    EXPECT_EQ(row->codec, codec);
    bool carried = false;
    // Entries with null bytes are skipped, and a single matching entry is enough.
    for (const rasterkit::Magic& magic : row->magics) {
      if (magic.bytes == nullptr) continue;
      const std::string bytes = magic.bytes;
      // The length test comes first so the slice never runs past the file: a 4-byte magic at
      // offset 8 needs at least 12 bytes.
      carried = carried || (c.bytes.size() >= magic.offset + bytes.size() &&
                            std::string(c.bytes.begin() + magic.offset,
                                        c.bytes.begin() + magic.offset + bytes.size()) == bytes);
    }
    EXPECT_TRUE(carried);
    std::unique_ptr<rasterkit::Image> image;
    // The same bytes then go through Image::FromMemory, which must find the format without the
    // test naming it; the stored width of 24 and a successful PNG encode show that it decoded.
    ASSERT_TRUE(rasterkit::Image::FromMemory(c.bytes.data(), c.bytes.size(), &image).ok());
    EXPECT_EQ(image->width(), 24);
    std::vector<uint8_t> out;
    EXPECT_TRUE(image->Encode(rasterkit::OutputFormat::kPng, &out).ok());
  }
}

// A sink that stops the decode with the work's own reason, at Begin or at the first band.
constexpr const char* kStopped = "the test stopped the decode";
enum class StopAt { kBegin, kRows };

// Implements both sink interfaces, told apart by overload: Begin with an int third argument is the
// pixel one, with a bool the plane one. Each call returns Cancelled with kStopped only at the
// chosen point and Ok elsewhere, so a sink set to kRows lets Begin through and stops at the first
// band.
class StoppingSink final : public rasterkit::PixelSink, public rasterkit::PlaneSink {
 public:
  explicit StoppingSink(StopAt at) : at_(at) {}
  rasterkit::Status Begin(int, int, int) noexcept override { return Stop(StopAt::kBegin); }
  rasterkit::Status Rows(const uint8_t*, size_t, int) noexcept override {
    return Stop(StopAt::kRows);
  }
  rasterkit::Status Begin(int, int, bool) noexcept override { return Stop(StopAt::kBegin); }
  rasterkit::Status Rows(int, const uint8_t*, size_t, int) noexcept override {
    return Stop(StopAt::kRows);
  }

 private:
  rasterkit::Status Stop(StopAt here) const {
    return here == at_ ? rasterkit::Status::Cancelled(kStopped) : rasterkit::Status::Ok();
  }
  StopAt at_;
};

// Each loader must hand back the sink's status as it stands, reason and detail both, rather than a
// failure of its own, whether the sink stops it at Begin or at the first band.
TEST(CodecTableTest, EveryLoaderFailsWithItsSinksOwnReason) {
  const struct {
    const char* name;
    rktest::Bytes bytes;
  } cases[] = {
    {"JPEG", rktest::MakeJpeg(24, 16, rktest::JpegKind::kColour)},
    {"PNG", rktest::MakePng(24, 16, 2, 8)},
    {"interlaced PNG", rktest::MakePng(24, 16, 2, 8, false, true)},
    {"GIF", rktest::MakeGif(24, 16, 4, false)},
    {"WebP", rktest::MakeWebp(24, 16, true, false)},
    {"TIFF read directly", rktest::MakeTiff(24, 16, rktest::TiffLayout{2, 8})},
    {"TIFF read through RGBA", rktest::MakeTiff(24, 16, rktest::TiffLayout{3, 8})},
    {"BMP", rktest::MakeBmp(24, 16, rktest::BmpLayout{24})},
    {"BMP in RLE8", rktest::MakeBmp(24, 16, rktest::BmpLayout{8, 1})},
#if RASTERKIT_HAVE_HEIF
    {"HEIF", rktest::MakeHeif(24, 16, false, false)},
#endif
  };
  for (const auto& c : cases) {
    rasterkit::MemorySource source(c.bytes.data(), c.bytes.size());
    rasterkit::ImageInfo info;
    // The header is read once per file; its source and info are reused for both stop points.
    ASSERT_TRUE(rasterkit::ReadHeader(source, rasterkit::Limits{}, &info).ok()) << c.name;
    for (StopAt at : {StopAt::kBegin, StopAt::kRows}) {
      SCOPED_TRACE(std::string(c.name) + (at == StopAt::kBegin ? " at Begin" : " at Rows"));
      rasterkit::DecodeTarget target;
      rasterkit::DecodeBuffers buffers;
      StoppingSink sink(at);
      const rasterkit::Status status = info.codec->decode(source, info, target, &buffers, &sink);
      EXPECT_EQ(status.reason(), rasterkit::Reason::kCancelled) << status.detail();
      // Comparing the detail text, not just the reason, shows that the loader passed on the sink's
      // own status instead of making a cancellation of its own.
      EXPECT_STREQ(status.detail(), kStopped);
      // Plane decoding is tried only for codecs that have it and files whose header reports halved
      // chroma; the same sink stops it at the same point.
      if (info.codec->decode_planes == nullptr || !info.halved_chroma) continue;
      const rasterkit::Status planes =
          info.codec->decode_planes(source, info, target, &buffers, &sink);
      EXPECT_EQ(planes.reason(), rasterkit::Reason::kCancelled) << planes.detail();
      EXPECT_STREQ(planes.detail(), kStopped);
    }
  }
}

// Read takes an offset, a buffer and a count and returns how many bytes it copied: a zero-length
// read with no buffer gives 0, a read of 8 from offset 2 of 4 bytes is cut to 2 (out[0] is 3,
// out[1] is 4), and an offset past the end gives 0.
TEST(CodecTableTest, MemorySourceReadsNothingWithoutABuffer) {
  const uint8_t bytes[4] = {1, 2, 3, 4};
  rasterkit::MemorySource source(bytes, sizeof bytes);
  EXPECT_EQ(source.Read(0, nullptr, 0), 0u);
  uint8_t out[8] = {};
  EXPECT_EQ(source.Read(2, out, sizeof out), 2u);
  EXPECT_EQ(out[1], 4);
  EXPECT_EQ(source.Read(9, out, 1), 0u);
}

}  // namespace

using rktest::SizeSink;

TEST(CodecTableTest, AWebpThatWouldBeHeldWholeOverItsBudgetDecodesAtTheTargetSize) {
  // 4000 x 3000 RGB is 34.3 MiB: into 3000 x 2250 the policy's margin keeps the full size, which
  // libwebp would hold whole; it scales straight to the target instead. Into 640 x 480 the
  // policy's own smaller scale (a few times the target, a few MiB) stands.
  const rktest::Bytes webp = rktest::MakeWebp(4000, 3000, true, false);
  const struct {
    int target_width, target_height;
    bool at_target;
  } cases[] = {{3000, 2250, true}, {640, 480, false}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.target_width);
    rasterkit::MemorySource source(webp.data(), webp.size());
    rasterkit::ImageInfo info;
    ASSERT_TRUE(rasterkit::ReadHeader(source, rasterkit::Limits{}, &info).ok());
    rasterkit::DecodeTarget target;
    target.width = c.target_width;
    target.height = c.target_height;
    // ChooseDecodeScale is given the file's own shrink ability from the header as well as both
    // sizes.
    target.scale = rasterkit::ChooseDecodeScale(info.shrink, info.width, info.height,
                                                c.target_width, c.target_height);
    rasterkit::DecodeBuffers buffers;
    SizeSink sink;
    ASSERT_TRUE(info.codec->decode(source, info, target, &buffers, &sink).ok());
    // The sink should see the target itself when the decoder scales straight to it, and the
    // policy's scale otherwise; rows equal to height show that every row was delivered.
    const int width = c.at_target ? c.target_width : target.scale.width;
    const int height = c.at_target ? c.target_height : target.scale.height;
    // In both cases the policy asked for more than the target, so the first case shows the decoder
    // going past the policy rather than the policy choosing the target.
    EXPECT_GT(target.scale.width, c.target_width);
    EXPECT_EQ(sink.width, width);
    EXPECT_EQ(sink.height, height);
    EXPECT_EQ(sink.rows, height);
  }
}
