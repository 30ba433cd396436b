// The imaging library through its nine functions: formats, depths, orientation, conversions,
// stretching, saving, hostile input and threads.
#include "rasterkit.h"

#include <avif/avif.h>
#include <fcntl.h>
#include <gif_lib.h>
#include <gtest/gtest.h>
#include <jpeglib.h>
#include <png.h>
#include <sys/stat.h>
#include <tiffio.h>
#include <unistd.h>
#include <webp/decode.h>

#include <zlib.h>

#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "support/raster_images.h"

namespace {

namespace fs = std::filesystem;
using rktest::Bytes;
using rktest::JpegKind;

struct HandleDeleter {
  // Each Handle releases its image through the library's own release call when it goes out of
  // scope.
  void operator()(RasterkitImage* h) const { DeleteImageObject(h); }
};
using Handle = std::unique_ptr<RasterkitImage, HandleDeleter>;

Handle Load(const std::string& path) {
  // The other arguments are left at nullptr, -1 and -1; a failed load gives a null Handle.
  return Handle(InitImageObject(path.c_str(), nullptr, -1, -1));
}

// Declared ahead so RasterkitTest can name it in LoadSaveRead before its fields are defined.
struct Decoded;

// A fresh folder per test, removed afterwards.
class RasterkitTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // mkdtemp replaces the XXXXXX in place, so the string then holds the created folder's name; a
    // failure stops the test before it runs.
    std::string pattern = (fs::temp_directory_path() / "rasterkit-test-XXXXXX").string();
    ASSERT_NE(mkdtemp(pattern.data()), nullptr);
    dir_ = pattern;
  }
  // Removes the folder together with everything the test wrote into it.
  void TearDown() override { fs::remove_all(dir_); }
  std::string Put(const std::string& name, const Bytes& bytes) {
    std::string path = (dir_ / name).string();
    // A failed write is recorded, but the path is still returned, so the load that follows fails
    // visibly.
    EXPECT_TRUE(rktest::WriteBytes(path, bytes));
    return path;
  }
  std::string Path(const std::string& name) const { return (dir_ / name).string(); }
  size_t FilesInDir() const {
    // Counts only the folder's direct entries; tests use it to show no temporary file was left
    // beside the outputs.
    return std::distance(fs::directory_iterator(dir_), fs::directory_iterator());
  }
  // Loads `bytes` into *h, expects a width x height image, saves it at its own size as out.png
  // and reads that back into *d. A failed load or save, or a file read back at another width,
  // stops the test.
  void LoadSaveRead(const Bytes& bytes, int width, int height, Handle* h, Decoded* d);
  fs::path dir_;
};

// What a saved file holds, read back with the codecs themselves.
struct Decoded {
  std::string format;
  int width = 0, height = 0;
  int depth = 0;  // PNG: bits per channel; JPEG: components; GIF: colour map bits.
  int png_color_type = -1;
  bool has_transparency = false;  // PNG, GIF: the file can hold it; WebP, AVIF: it holds alpha.
  std::vector<uint8_t> rgba;      // PNG only.
  // At reads rgba, which ReadBack fills for PNG, WebP and AVIF, four bytes per pixel in rows of
  // width.
  rktest::Rgba At(int x, int y) const {
    const uint8_t* p = &rgba[(static_cast<size_t>(y) * width + x) * 4];
    return {p[0], p[1], p[2], p[3]};
  }
};

// The codec is picked by the file's leading bytes; a file matching none keeps an empty format and
// zero sizes, which callers' width checks catch.
Decoded ReadBack(const std::string& path) {
  Decoded d;
  Bytes bytes = rktest::ReadBytes(path);
  // png_sig_cmp checks the eight-byte PNG signature.
  if (bytes.size() >= 8 && png_sig_cmp(bytes.data(), 0, 8) == 0) {
    d.format = "png";
    png_image image = {};
    image.version = PNG_IMAGE_VERSION;
    // A header libpng rejects leaves the format set but the width 0.
    if (!png_image_begin_read_from_memory(&image, bytes.data(), bytes.size())) return d;
    d.width = image.width;
    d.height = image.height;
    // The IHDR fields sit at fixed offsets.
    d.depth = bytes[24];
    d.png_color_type = bytes[25];
    // libpng's simplified reader sets the alpha flag for a tRNS chunk as well as for an alpha
    // channel, so palette and grey images with tRNS count as transparent.
    d.has_transparency = (image.format & PNG_FORMAT_FLAG_ALPHA) != 0;
    // Asking for RGBA makes libpng expand every layout and depth to eight-bit RGBA, which At
    // relies on.
    image.format = PNG_FORMAT_RGBA;
    d.rgba.resize(PNG_IMAGE_SIZE(image));
    png_image_finish_read(&image, nullptr, d.rgba.data(), 0, nullptr);
  } else if (bytes.size() >= 3 && bytes[0] == 0xFF && bytes[1] == 0xD8) {
    // Only the header is read: the size, the component count, and that the file is not
    // progressive.
    d.format = "jpeg";
    jpeg_decompress_struct cinfo;
    jpeg_error_mgr err;
    cinfo.err = jpeg_std_error(&err);
    jpeg_create_decompress(&cinfo);
    jpeg_mem_src(&cinfo, bytes.data(), bytes.size());
    jpeg_read_header(&cinfo, TRUE);
    d.width = cinfo.image_width;
    d.height = cinfo.image_height;
    d.depth = cinfo.num_components;
    // Every JPEG the library writes is expected to be baseline.
    EXPECT_FALSE(cinfo.progressive_mode);
    jpeg_destroy_decompress(&cinfo);
  } else if (bytes.size() >= 6 && std::memcmp(bytes.data(), "GIF89a", 6) == 0) {
    // Only the GIF89a signature is recognised here.
    d.format = "gif";
    int error = 0;
    // The GIF is reopened by its path, since giflib reads the file itself.
    GifFileType* gif = DGifOpenFileName(path.c_str(), &error);
    if (gif == nullptr) return d;
    if (DGifSlurp(gif) == GIF_OK && gif->ImageCount >= 1) {
      d.width = gif->SWidth;
      d.height = gif->SHeight;
      // The first frame's own colour map wins over the global one; depth is its bits per pixel.
      const ColorMapObject* map = gif->SavedImages[0].ImageDesc.ColorMap
                                      ? gif->SavedImages[0].ImageDesc.ColorMap
                                      : gif->SColorMap;
      d.depth = map ? map->BitsPerPixel : 0;
      GraphicsControlBlock gcb;
      // Transparency means the first frame's graphics control block names a transparent index.
      d.has_transparency =
          DGifSavedExtensionToGCB(gif, 0, &gcb) == GIF_OK && gcb.TransparentColor >= 0;
    }
    DGifCloseFile(gif, &error);
  } else if (bytes.size() >= 12 && std::memcmp(bytes.data(), "RIFF", 4) == 0 &&
             std::memcmp(bytes.data() + 8, "WEBP", 4) == 0) {
    d.format = "webp";
    WebPBitstreamFeatures features;
    if (WebPGetFeatures(bytes.data(), bytes.size(), &features) != VP8_STATUS_OK) return d;
    // For WebP, has_transparency reports that the bitstream holds alpha.
    d.has_transparency = features.has_alpha;
    // WebPDecodeRGBA allocates the pixels and sets width and height; they are copied into rgba and
    // freed at once.
    uint8_t* pixels = WebPDecodeRGBA(bytes.data(), bytes.size(), &d.width, &d.height);
    if (pixels == nullptr) {
      d.width = d.height = 0;
      return d;
    }
    d.rgba.assign(pixels, pixels + static_cast<size_t>(d.width) * d.height * 4);
    WebPFree(pixels);
  } else if (bytes.size() >= 12 && std::memcmp(bytes.data() + 4, "ftypavif", 8) == 0) {
    // Matched by an ftyp box whose brand, four bytes in, is avif.
    d.format = "avif";
    avifDecoder* decoder = avifDecoderCreate();
    avifImage* image = avifImageCreateEmpty();
    // The dav1d decoder is asked for by name.
    decoder->codecChoice = AVIF_CODEC_CHOICE_DAV1D;
    if (avifDecoderReadMemory(decoder, image, bytes.data(), bytes.size()) == AVIF_RESULT_OK) {
      // An alpha plane in the file counts as transparency.
      d.has_transparency = image->alphaPlane != nullptr;
      avifRGBImage rgb;
      avifRGBImageSetDefaults(&rgb, image);
      rgb.format = AVIF_RGB_FORMAT_RGBA;
      // Converted to eight-bit RGBA straight into rgba with packed rows, so At works as for PNG.
      rgb.depth = 8;
      d.rgba.resize(static_cast<size_t>(image->width) * image->height * 4);
      rgb.pixels = d.rgba.data();
      rgb.rowBytes = image->width * 4;
      // Width and height are set only when the conversion succeeds, so a failed decode reads back
      // as width 0.
      if (avifImageYUVToRGB(image, &rgb) == AVIF_RESULT_OK) {
        d.width = static_cast<int>(image->width);
        d.height = static_cast<int>(image->height);
      }
    }
    avifImageDestroy(image);
    avifDecoderDestroy(decoder);
  }
  return d;
}

void RasterkitTest::LoadSaveRead(const Bytes& bytes, int width, int height, Handle* h, Decoded* d) {
  *h = Load(Put("in", bytes));
  // ASSERTs here stop only this helper; callers wrap it in ASSERT_NO_FATAL_FAILURE so the test
  // stops too.
  ASSERT_NE(*h, nullptr);
  EXPECT_EQ(GetWidth(h->get()), width);
  EXPECT_EQ(GetHeight(h->get()), height);
  // Nothing was stretched, so out.png is written at the image's own size.
  ASSERT_EQ(Save(h->get(), Path("out.png").c_str(), -1), 1);
  *d = ReadBack(Path("out.png"));
  ASSERT_EQ(d->width, width);
}

bool Near(const rktest::Rgba& a, const rktest::Rgba& b, int tolerance) {
  // Every channel, alpha included, must lie within the tolerance.
  return std::abs(a.r - b.r) <= tolerance && std::abs(a.g - b.g) <= tolerance &&
         std::abs(a.b - b.b) <= tolerance && std::abs(a.a - b.a) <= tolerance;
}

// Cuts a JPEG halfway through its entropy-coded data, leaving the header whole.
Bytes CutInsideScan(Bytes jpeg) {
  // Looks for the first FF DA pair (start of scan) after the FF D8 start marker; a JPEG without
  // one is returned whole.
  for (size_t i = 2; i + 1 < jpeg.size(); ++i) {
    if (jpeg[i] == 0xFF && jpeg[i + 1] == 0xDA) {
      // Keeps the header and half of what follows the marker: a marker at 600 in a 2000-byte file
      // leaves 600 + 700 = 1300 bytes.
      jpeg.resize(i + (jpeg.size() - i) / 2);
      break;
    }
  }
  return jpeg;
}

constexpr rktest::Rgba kRed = {255, 0, 0, 255};

struct LoadCase {
  const char* name;
  Bytes bytes;
  // bits is what GetNumBits should report after loading, which need not be the stored depth.
  int width, height, bits;
  bool colour;  // The top-left quadrant reads back red.
  // The per-channel tolerance for the red check; lossy sources get 40.
  int tolerance;
};

using rktest::BmpLayout;
using rktest::TiffLayout;

TEST_F(RasterkitTest, EachFormatAndDepthLoadsWithItsSizeAndBits) {
  // An LZW-compressed RGB TIFF with a second page; only the first page's size is expected.
  rktest::TiffLayout lzw_two_pages = TiffLayout{PHOTOMETRIC_RGB, 8};
  lzw_two_pages.compression = COMPRESSION_LZW;
  lzw_two_pages.second_page = true;
  // A 24-bit BMP using the short core header.
  rktest::BmpLayout core = BmpLayout{24};
  core.core_header = true;
  // The expected bits show the library's own depths: two-bit grey reports 4, 16-bit channels
  // report 8 each, tRNS on grey or RGB reports 32 while a palette with tRNS keeps 8, and CMYK,
  // 16-bit and alpha-less 32-bit BMP report 24.
  std::vector<LoadCase> cases = {
      {"jpeg colour", rktest::MakeJpeg(40, 30, JpegKind::kColour), 40, 30, 24, true, 40},
      {"jpeg grey", rktest::MakeJpeg(40, 30, JpegKind::kGrey), 40, 30, 8, false, 0},
      {"jpeg progressive", rktest::MakeJpeg(40, 30, JpegKind::kProgressive), 40, 30, 24, true, 40},
      {"jpeg adobe cmyk", rktest::MakeJpeg(40, 30, JpegKind::kAdobeCmyk), 40, 30, 24, true, 40},
      {"png grey 1", rktest::MakePng(33, 17, PNG_COLOR_TYPE_GRAY, 1), 33, 17, 1, false, 0},
      {"png grey 2", rktest::MakePng(33, 17, PNG_COLOR_TYPE_GRAY, 2), 33, 17, 4, false, 0},
      {"png grey 4", rktest::MakePng(33, 17, PNG_COLOR_TYPE_GRAY, 4), 33, 17, 4, false, 0},
      {"png grey 8", rktest::MakePng(33, 17, PNG_COLOR_TYPE_GRAY, 8), 33, 17, 8, false, 0},
      {"png grey 16", rktest::MakePng(33, 17, PNG_COLOR_TYPE_GRAY, 16), 33, 17, 8, false, 0},
      {"png grey tRNS", rktest::MakePng(33, 17, PNG_COLOR_TYPE_GRAY, 8, true), 33, 17, 32, false,
       0},
      {"png grey alpha", rktest::MakePng(33, 17, PNG_COLOR_TYPE_GRAY_ALPHA, 8), 33, 17, 32, false,
       0},
      {"png palette 1", rktest::MakePng(33, 17, PNG_COLOR_TYPE_PALETTE, 1), 33, 17, 1, true, 0},
      {"png palette 4", rktest::MakePng(33, 17, PNG_COLOR_TYPE_PALETTE, 4), 33, 17, 4, true, 0},
      {"png palette 8", rktest::MakePng(33, 17, PNG_COLOR_TYPE_PALETTE, 8), 33, 17, 8, true, 0},
      {"png palette tRNS", rktest::MakePng(33, 17, PNG_COLOR_TYPE_PALETTE, 8, true), 33, 17, 8,
       true, 0},
      {"png rgb 8", rktest::MakePng(33, 17, PNG_COLOR_TYPE_RGB, 8), 33, 17, 24, true, 0},
      {"png rgb 16", rktest::MakePng(33, 17, PNG_COLOR_TYPE_RGB, 16), 33, 17, 24, true, 0},
      {"png rgb tRNS", rktest::MakePng(33, 17, PNG_COLOR_TYPE_RGB, 8, true), 33, 17, 32, true, 0},
      {"png rgba 8", rktest::MakePng(33, 17, PNG_COLOR_TYPE_RGB_ALPHA, 8), 33, 17, 32, true, 0},
      {"png rgba 16", rktest::MakePng(33, 17, PNG_COLOR_TYPE_RGB_ALPHA, 16), 33, 17, 32, true, 0},
      {"png interlaced", rktest::MakePng(33, 17, PNG_COLOR_TYPE_RGB, 8, false, true), 33, 17, 24,
       true, 0},
      {"gif 1 bit", rktest::MakeGif(21, 13, 1, false), 21, 13, 1, true, 0},
      {"gif 4 bit", rktest::MakeGif(21, 13, 4, false), 21, 13, 4, true, 0},
      {"gif 8 bit", rktest::MakeGif(21, 13, 8, false), 21, 13, 8, true, 0},
      {"gif transparent", rktest::MakeGif(21, 13, 8, true), 21, 13, 8, true, 0},
      {"webp lossy", rktest::MakeWebp(40, 30, false, false), 40, 30, 24, true, 40},
      {"webp lossless", rktest::MakeWebp(40, 30, true, false), 40, 30, 24, true, 0},
      {"webp alpha", rktest::MakeWebp(40, 30, true, true), 40, 30, 32, true, 0},
      {"tiff grey 1", rktest::MakeTiff(33, 17, TiffLayout{PHOTOMETRIC_MINISBLACK, 1}), 33, 17, 1,
       false, 0},
      {"tiff grey 4", rktest::MakeTiff(33, 17, TiffLayout{PHOTOMETRIC_MINISBLACK, 4}), 33, 17, 4,
       false, 0},
      {"tiff grey 16", rktest::MakeTiff(33, 17, TiffLayout{PHOTOMETRIC_MINISBLACK, 16}), 33, 17, 8,
       false, 0},
      {"tiff palette 2", rktest::MakeTiff(33, 17, TiffLayout{PHOTOMETRIC_PALETTE, 2}), 33, 17, 4,
       true, 0},
      {"tiff palette 8", rktest::MakeTiff(33, 17, TiffLayout{PHOTOMETRIC_PALETTE, 8}), 33, 17, 8,
       true, 0},
      // Palettes and depths below 8 bits go through libtiff's RGBA reader, tiles too.
      {"tiff palette 4 tiled",
       rktest::MakeTiff(40, 30, TiffLayout{PHOTOMETRIC_PALETTE, 4, false, true}), 40, 30, 4, true,
       0},
      {"tiff rgb 8", rktest::MakeTiff(33, 17, TiffLayout{PHOTOMETRIC_RGB, 8}), 33, 17, 24, true, 0},
      {"tiff rgb 16", rktest::MakeTiff(33, 17, TiffLayout{PHOTOMETRIC_RGB, 16}), 33, 17, 24, true,
       0},
      {"tiff rgba 8", rktest::MakeTiff(33, 17, TiffLayout{PHOTOMETRIC_RGB, 8, true}), 33, 17, 32,
       true, 0},
      {"tiff rgba 16 tiled", rktest::MakeTiff(33, 17, TiffLayout{PHOTOMETRIC_RGB, 16, true, true}),
       33, 17, 32, true, 0},
      {"tiff grey tiled",
       rktest::MakeTiff(40, 30, TiffLayout{PHOTOMETRIC_MINISBLACK, 8, false, true}), 40, 30, 8,
       false, 0},
      {"tiff cmyk 8", rktest::MakeTiff(33, 17, TiffLayout{PHOTOMETRIC_SEPARATED, 8}), 33, 17, 24,
       true, 0},
      {"tiff cmyk 16 tiled",
       rktest::MakeTiff(33, 17, TiffLayout{PHOTOMETRIC_SEPARATED, 16, false, true}), 33, 17, 24,
       true, 0},
      {"tiff lzw, two pages", rktest::MakeTiff(33, 17, lzw_two_pages), 33, 17, 24, true, 0},
      {"bmp 1", rktest::MakeBmp(33, 17, BmpLayout{1}), 33, 17, 1, false, 0},
      {"bmp 4", rktest::MakeBmp(33, 17, BmpLayout{4}), 33, 17, 4, true, 0},
      {"bmp 8", rktest::MakeBmp(33, 17, BmpLayout{8}), 33, 17, 8, true, 0},
      {"bmp 8 top-down", rktest::MakeBmp(33, 17, BmpLayout{8, 0, true}), 33, 17, 8, true, 0},
      {"bmp rle8", rktest::MakeBmp(33, 17, BmpLayout{8, 1}), 33, 17, 8, true, 0},
      {"bmp rle4", rktest::MakeBmp(33, 17, BmpLayout{4, 2}), 33, 17, 4, true, 0},
      {"bmp 16", rktest::MakeBmp(33, 17, BmpLayout{16}), 33, 17, 24, true, 0},
      {"bmp 16 bit fields", rktest::MakeBmp(33, 17, BmpLayout{16, 3}), 33, 17, 24, true, 0},
      {"bmp 24", rktest::MakeBmp(33, 17, BmpLayout{24}), 33, 17, 24, true, 0},
      {"bmp 24 core header", rktest::MakeBmp(33, 17, core), 33, 17, 24, true, 0},
      {"bmp 32", rktest::MakeBmp(33, 17, BmpLayout{32}), 33, 17, 24, true, 0},
      {"bmp 32 alpha top-down", rktest::MakeBmp(33, 17, BmpLayout{32, 3, true, true}), 33, 17, 32,
       true, 0},
  };
#if RASTERKIT_HAVE_HEIF
  // HEVC and AV1 work on 4:2:0 colour by default: the red bleeds a little.
  cases.push_back({"heic", rktest::MakeHeif(40, 30, false, false), 40, 30, 24, true, 40});
  cases.push_back({"heic alpha", rktest::MakeHeif(40, 30, false, true), 40, 30, 32, true, 40});
  cases.push_back({"avif", rktest::MakeHeif(40, 30, true, false), 40, 30, 24, true, 40});
#endif
  for (const LoadCase& c : cases) {
    SCOPED_TRACE(c.name);
    Handle h;
    Decoded d;
    // A fatal failure in the helper ends the whole test, not just this case.
    ASSERT_NO_FATAL_FAILURE(LoadSaveRead(c.bytes, c.width, c.height, &h, &d));
    EXPECT_EQ(GetNumBits(h.get()), c.bits);
    // Saved at its own size, the image reads back whole.
    EXPECT_EQ(d.height, c.height);
    // Only 32-bit images, the palette PNG with tRNS and the transparent GIF should save as PNGs
    // that hold transparency.
    EXPECT_EQ(d.has_transparency, c.bits == 32 || c.name == std::string("png palette tRNS") ||
                                      c.name == std::string("gif transparent"));
    if (c.colour) {
      // An eighth of the way in lies inside the red top-left quadrant: for 33 x 17 that is (4, 2).
      EXPECT_TRUE(Near(d.At(c.width / 8, c.height / 8), kRed, c.tolerance));
    }
  }
}

TEST_F(RasterkitTest, PngKeepsItsStoredDepth) {
  // Saved at its own size, a PNG keeps its colour type, while 16-bit RGB is written at 8 bits and
  // an eight-bit palette shrinks to the bits its colours need.
  const struct {
    Bytes bytes;
    int color_type, depth;
  } cases[] = {
      {rktest::MakePng(16, 8, PNG_COLOR_TYPE_GRAY, 1), PNG_COLOR_TYPE_GRAY, 1},
      {rktest::MakePng(16, 8, PNG_COLOR_TYPE_GRAY, 8), PNG_COLOR_TYPE_GRAY, 8},
      {rktest::MakePng(16, 8, PNG_COLOR_TYPE_PALETTE, 8), PNG_COLOR_TYPE_PALETTE, 2},
      {rktest::MakePng(16, 8, PNG_COLOR_TYPE_RGB, 16), PNG_COLOR_TYPE_RGB, 8},
      {rktest::MakePng(16, 8, PNG_COLOR_TYPE_RGB_ALPHA, 8), PNG_COLOR_TYPE_RGB_ALPHA, 8},
  };
  for (const auto& c : cases) {
    Handle h = Load(Put("in.png", c.bytes));
    ASSERT_NE(h, nullptr);
    ASSERT_EQ(Save(h.get(), Path("out.png").c_str(), -1), 1);
    Decoded d = ReadBack(Path("out.png"));
    EXPECT_EQ(d.png_color_type, c.color_type);
    EXPECT_EQ(d.depth, c.depth);  // Four colours pack into two bits.
  }
}

// Where the stored top-left (red) corner ends up once the image is upright: EXIF's tag, TIFF's
// own, HEIF's rotation and mirroring.
TEST_F(RasterkitTest, ExifOrientationIsApplied) {
  rktest::TiffLayout tiff_rotated;
  tiff_rotated.orientation = 6;
  // TIFF's own orientation tag, on a strip image and on a tiled one.
  rktest::TiffLayout tiff_turned_tiled;
  tiff_turned_tiled.orientation = 3;
  tiff_turned_tiled.tiled = true;
  // EXIF orientations as the standard defines them: 2 mirrors left to right, 3 turns half round,
  // and 5, 6 and 8 swap the axes, so the 32 x 16 source reads back 16 x 32 with red top-left for
  // 5, top-right for 6 and bottom-left for 8.
  const struct {
    const char* name;
    Bytes bytes;
    int width, height;
    bool right, bottom;  // Where the red quadrant lies after orientation.
    int tolerance;
  } cases[] = {
    {"png 1", rktest::MakePng(32, 16, PNG_COLOR_TYPE_RGB, 8, false, false, 1), 32, 16, false, false,
     0},
    {"png 2", rktest::MakePng(32, 16, PNG_COLOR_TYPE_RGB, 8, false, false, 2), 32, 16, true, false,
     0},
    {"png 3", rktest::MakePng(32, 16, PNG_COLOR_TYPE_RGB, 8, false, false, 3), 32, 16, true, true,
     0},
    {"png 5", rktest::MakePng(32, 16, PNG_COLOR_TYPE_RGB, 8, false, false, 5), 16, 32, false, false,
     0},
    {"png 6", rktest::MakePng(32, 16, PNG_COLOR_TYPE_RGB, 8, false, false, 6), 16, 32, true, false,
     0},
    {"png 8", rktest::MakePng(32, 16, PNG_COLOR_TYPE_RGB, 8, false, false, 8), 16, 32, false, true,
     0},
    {"jpeg 6", rktest::MakeJpeg(32, 16, JpegKind::kColour, 6), 16, 32, true, false, 40},
    {"webp 6", rktest::MakeWebp(32, 16, true, false, 6), 16, 32, true, false, 0},
    {"tiff 6", rktest::MakeTiff(32, 16, tiff_rotated), 16, 32, true, false, 0},
    {"tiff 3 tiled", rktest::MakeTiff(32, 16, tiff_turned_tiled), 32, 16, true, true, 0},
#if RASTERKIT_HAVE_HEIF
    {"heic 6", rktest::MakeHeif(32, 16, false, false, 6), 16, 32, true, false, 40},
    {"heic 2", rktest::MakeHeif(32, 16, false, false, 2), 32, 16, true, false, 40},
#endif
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Handle h;
    Decoded d;
    ASSERT_NO_FATAL_FAILURE(LoadSaveRead(c.bytes, c.width, c.height, &h, &d));
    // Probes two pixels in from the corner where red should be; on the right of a 16-wide result
    // that is x = 13.
    const int x = c.right ? c.width - 3 : 2, y = c.bottom ? c.height - 3 : 2;
    EXPECT_TRUE(Near(d.At(x, y), kRed, c.tolerance));
    // A JPEG is written upright too (its rows made one at a time); read back through a PNG.
    ASSERT_EQ(Save(h.get(), Path("out.jpg").c_str(), -1), 1);
    Handle back = Load(Path("out.jpg"));
    ASSERT_NE(back, nullptr);
    ASSERT_EQ(Save(back.get(), Path("back.png").c_str(), -1), 1);
    Decoded j = ReadBack(Path("back.png"));
    ASSERT_EQ(j.width, c.width);
    // The round trip through a lossy JPEG gets the wider tolerance of 40, whatever the source.
    EXPECT_TRUE(Near(j.At(x, y), kRed, 40));
  }
}

TEST_F(RasterkitTest, ChangeImageFormatConvertsOrRefuses) {
  // The pattern's right half is transparent, which the checks below probe.
  const Bytes rgba = rktest::MakePng(16, 8, PNG_COLOR_TYPE_RGB_ALPHA, 8);
  {
    // 24 bits: alpha composed over white, no transparency left.
    Handle h = Load(Put("a.png", rgba));
    ASSERT_EQ(ChangeImageFormat(h.get(), 24), 1);
    EXPECT_EQ(GetNumBits(h.get()), 24);
    ASSERT_EQ(Save(h.get(), Path("24.png").c_str(), -1), 1);
    Decoded d = ReadBack(Path("24.png"));
    EXPECT_EQ(d.png_color_type, PNG_COLOR_TYPE_RGB);
    // (12, 2) lies in the transparent right half, so over white it reads pure white.
    EXPECT_TRUE(Near(d.At(12, 2), {255, 255, 255, 255}, 0));
  }
  {
    // 8 bits: a palette with a transparent entry, in PNG and in GIF.
    Handle h = Load(Put("a.png", rgba));
    ASSERT_EQ(ChangeImageFormat(h.get(), 8), 1);
    EXPECT_EQ(GetNumBits(h.get()), 8);
    // Shrunk to 8 x 4, the last column (7) still lies in the transparent half.
    ASSERT_EQ(Stretch(h.get(), 8, 4), 1);
    ASSERT_EQ(Save(h.get(), Path("8.png").c_str(), -1), 1);
    // The same palette image saves as both PNG and GIF, each keeping a transparent entry.
    ASSERT_EQ(Save(h.get(), Path("8.gif").c_str(), -1), 1);
    Decoded png = ReadBack(Path("8.png"));
    EXPECT_EQ(png.png_color_type, PNG_COLOR_TYPE_PALETTE);
    EXPECT_TRUE(png.has_transparency);
    EXPECT_EQ(png.At(7, 0).a, 0);
    EXPECT_TRUE(ReadBack(Path("8.gif")).has_transparency);
  }
  {
    // 24 then 8 (a request naming both formats): the palette has no transparent entry.
    Handle h = Load(Put("a.png", rgba));
    ASSERT_EQ(ChangeImageFormat(h.get(), 24), 1);
    ASSERT_EQ(ChangeImageFormat(h.get(), 8), 1);
    ASSERT_EQ(Save(h.get(), Path("both.gif").c_str(), -1), 1);
    // Once 24 bits has composed the alpha away, the later palette has nothing transparent to keep.
    EXPECT_FALSE(ReadBack(Path("both.gif")).has_transparency);
  }
  Handle h = Load(Put("a.png", rgba));
  // Only 24 and 8 are accepted; each other value is refused and the image stays at 32 bits.
  for (int bits : {0, 1, 4, 16, 32, -1}) {
    EXPECT_EQ(ChangeImageFormat(h.get(), bits), 0) << bits;
    EXPECT_EQ(GetNumBits(h.get()), 32);
  }
}

TEST_F(RasterkitTest, PaletteShowsPartlyTransparentPixelsAsTheyLookOverWhite) {
  // Columns: red at alpha 140, red at alpha 20 (near white over white), black at alpha 100.
  struct Column {
    rktest::Rgba pixel;
    rktest::Rgba at24, at8;  // Expected at 24 and at 8 bits, read back as RGBA.
  };
  // Over white a channel c at alpha a reads 255 - a * (255 - c) / 255: red's green at alpha 140
  // gives 115 and black at alpha 100 gives 155; at 8 bits the nearly clear red becomes fully
  // transparent instead.
  const Column columns[] = {
      {{255, 0, 0, 140}, {255, 115, 115, 255}, {255, 115, 115, 255}},
      {{255, 0, 0, 20}, {255, 235, 235, 255}, {0, 0, 0, 0}},
      {{0, 0, 0, 100}, {155, 155, 155, 255}, {155, 155, 155, 255}},
  };
  png_image image = {};
  image.version = PNG_IMAGE_VERSION;
  image.width = 3;
  image.height = 2;
  image.format = PNG_FORMAT_RGBA;
  std::vector<uint8_t> pixels;
  // Two identical rows of the three columns.
  for (int i = 0; i < 6; ++i) {
    const rktest::Rgba& p = columns[i % 3].pixel;
    pixels.insert(pixels.end(), {p.r, p.g, p.b, p.a});
  }
  png_alloc_size_t size = 0;
  // The first call, with a null buffer, only reports the size needed; the second writes into a
  // buffer of that size.
  ASSERT_TRUE(png_image_write_to_memory(&image, nullptr, &size, 0, pixels.data(), 0, nullptr));
  Bytes png(size);
  ASSERT_TRUE(png_image_write_to_memory(&image, png.data(), &size, 0, pixels.data(), 0, nullptr));

  for (int bits : {24, 8}) {
    Handle h = Load(Put("partial.png", png));
    ASSERT_EQ(ChangeImageFormat(h.get(), bits), 1);
    const std::string out = Path("partial-" + std::to_string(bits) + ".png");
    ASSERT_EQ(Save(h.get(), out.c_str(), -1), 1);
    Decoded d = ReadBack(out);
    for (int x = 0; x < 3; ++x) {
      const rktest::Rgba want = bits == 24 ? columns[x].at24 : columns[x].at8;
      // Row 1 is read; both rows are alike.
      const rktest::Rgba got = d.At(x, 1);
      // A fully transparent result is checked by its alpha alone, whatever colour it carries.
      if (want.a == 0) {
        EXPECT_EQ(got.a, 0) << bits << " bits, column " << x;
      } else {
        EXPECT_TRUE(Near(got, want, 1))
            << bits << " bits, column " << x << ": " << int(got.r) << "," << int(got.g) << ","
            << int(got.b) << "," << int(got.a);
      }
    }
  }
}

TEST_F(RasterkitTest, StretchGivesExactSizesAndRefusesSizesBelowOne) {
  const std::string in = Put("in.jpg", rktest::MakeJpeg(300, 200, JpegKind::kColour));
  const struct {
    int width, height, result;
  } cases[] = {{1, 1, 1}, {7, 3, 1}, {120, 80, 1}, {37, 190, 1}, {600, 401, 1},
               {0, 5, 0}, {5, 0, 0}, {-1, 3, 0},   {3, -1, 0},   {0, 0, 0}};
  for (const auto& c : cases) {
    SCOPED_TRACE(testing::Message() << c.width << "x" << c.height);
    Handle h = Load(in);
    ASSERT_NE(h, nullptr);
    EXPECT_EQ(Stretch(h.get(), c.width, c.height), c.result);
    // A refused stretch leaves the 300 x 200 source size; the accepted ones include enlargements
    // such as 600 x 401.
    const int w = c.result ? c.width : 300, hgt = c.result ? c.height : 200;
    EXPECT_EQ(GetWidth(h.get()), w);
    EXPECT_EQ(GetHeight(h.get()), hgt);
    // The saved file must match the reported size.
    ASSERT_EQ(Save(h.get(), Path("out.png").c_str(), -1), 1);
    Decoded d = ReadBack(Path("out.png"));
    EXPECT_EQ(d.width, w);
    EXPECT_EQ(d.height, hgt);
  }
}

TEST_F(RasterkitTest, ResamplingKeepsAGradientInPlace) {
  // A horizontal ramp shrunk by four: each output pixel is the mean of its four inputs.
  Bytes ramp;
  std::vector<uint8_t> grey(256 * 8);
  for (int y = 0; y < 8; ++y)
    for (int x = 0; x < 256; ++x) grey[y * 256 + x] = static_cast<uint8_t>(x);
  png_image image = {};
  image.version = PNG_IMAGE_VERSION;
  image.width = 256;
  image.height = 8;
  image.format = PNG_FORMAT_GRAY;
  png_alloc_size_t size = 0;
  // png_image_write_get_memory_size is a macro taking the image by value and filling size with the
  // bytes needed.
  ASSERT_TRUE(png_image_write_get_memory_size(image, size, 0, grey.data(), 0, nullptr));
  ramp.resize(size);
  ASSERT_TRUE(png_image_write_to_memory(&image, ramp.data(), &size, 0, grey.data(), 0, nullptr));
  // Trimmed to the bytes actually written.
  ramp.resize(size);
  Handle h = Load(Put("ramp.png", ramp));
  ASSERT_EQ(Stretch(h.get(), 64, 2), 1);
  ASSERT_EQ(Save(h.get(), Path("out.png").c_str(), -1), 1);
  Decoded d = ReadBack(Path("out.png"));
  ASSERT_EQ(d.width, 64);
  // Output x averages inputs 4x to 4x + 3, whose mean is 4x + 1.5 (41.5 at x = 10); the first and
  // last four columns are left out, away from the ramp's ends.
  for (int x = 4; x < 60; ++x) EXPECT_NEAR(d.At(x, 1).r, 4 * x + 1.5, 2.0) << x;
}

TEST_F(RasterkitTest, PngShrunkFarIsTheSameRowByRowAsWhole) {
  // Shrunk by ten, a PNG is box-averaged as its rows arrive; an interlaced one is decoded whole.
  // Both must give the same thumbnail, with the pattern's colours and transparency in place.
  const struct {
    const char* name;
    int color_type;
    bool trns;
  } kinds[] = {{"rgb", PNG_COLOR_TYPE_RGB, false},
               {"rgba", PNG_COLOR_TYPE_RGB_ALPHA, false},
               {"grey", PNG_COLOR_TYPE_GRAY, false},
               {"palette with tRNS", PNG_COLOR_TYPE_PALETTE, true}};
  for (const auto& kind : kinds) {
    SCOPED_TRACE(kind.name);
    // Indexed by the interlace flag: [0] read row by row, [1] interlaced.
    std::vector<uint8_t> thumbnails[2];
    for (bool interlace : {false, true}) {
      Handle h =
          Load(Put("in.png", rktest::MakePng(400, 300, kind.color_type, 8, kind.trns, interlace)));
      ASSERT_NE(h, nullptr);
      ASSERT_EQ(Stretch(h.get(), 40, 30), 1);
      ASSERT_EQ(Save(h.get(), Path("out.png").c_str(), -1), 1);
      Decoded d = ReadBack(Path("out.png"));
      ASSERT_EQ(d.width, 40);
      ASSERT_EQ(d.height, 30);
      thumbnails[interlace] = d.rgba;
      if (kind.color_type == PNG_COLOR_TYPE_RGB_ALPHA) {
        // The output is compared with the source pattern at ten times its place, in colour and
        // alpha.
        EXPECT_TRUE(Near(d.At(10, 7), rktest::Pattern(100, 70, 400, 300, true), 2));
        EXPECT_TRUE(Near(d.At(10, 22), rktest::Pattern(100, 220, 400, 300, true), 2));
        EXPECT_EQ(d.At(30, 7).a, 0);
      }
    }
    // Byte-equal RGBA shows both decode paths give one thumbnail.
    EXPECT_EQ(thumbnails[0], thumbnails[1]);
  }
}

TEST_F(RasterkitTest, SaveChoosesTheFormatByTheNameEnding) {
  const std::string in = Put("in.png", rktest::MakePng(50, 40, PNG_COLOR_TYPE_RGB_ALPHA, 8));
  // The ending is matched without regard to case and only the last one counts (i.jpg.png is a
  // PNG); unknown endings, .bmp among them, and no ending give PNG.
  const struct {
    const char* name;
    const char* format;
  } cases[] = {{"a.jpg", "jpeg"},  {"b.JPEG", "jpeg"},   {"c.Jpg", "jpeg"},  {"d.gif", "gif"},
               {"e.GIF", "gif"},   {"f.png", "png"},     {"g.tmp", "png"},   {"h.bmp", "png"},
               {"noext", "png"},   {"i.jpg.png", "png"}, {"j.webp", "webp"}, {"k.WEBP", "webp"},
               {"l.avif", "avif"}, {"m.Avif", "avif"}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Handle h = Load(in);
    SetQuality(h.get(), 80);
    ASSERT_EQ(Stretch(h.get(), 25, 20), 1);
    ASSERT_EQ(Save(h.get(), Path(c.name).c_str(), -1), 1);
    Decoded d = ReadBack(Path(c.name));
    EXPECT_EQ(d.format, c.format);
    EXPECT_EQ(d.width, 25);
    EXPECT_EQ(d.height, 20);
    if (d.format == std::string("jpeg")) {
      // JPEG holds no alpha, so the transparent source saves as three components.
      EXPECT_EQ(d.depth, 3);
    } else if (d.format != std::string("gif")) {
      EXPECT_TRUE(d.has_transparency);  // The PNG's transparent half.
    }
  }
}

// WebP and AVIF keep what the image holds at its stored depth: alpha of an RGBA or transparent
// palette image, a palette or grey image as its colours; at 24 bits alpha is composed over white.
TEST_F(RasterkitTest, WebpAndAvifKeepAlphaAtTheStoredDepth) {
  constexpr rktest::Rgba kWhite = {255, 255, 255, 255};
  constexpr rktest::Rgba kClear = {0, 0, 0, 0};  // Only alpha is compared where it is 0.
  const struct {
    const char* what;
    Bytes bytes;
    int bits;  // ChangeImageFormat's, or 0 for none.
    bool alpha;
    rktest::Rgba top_left, top_right;
  } cases[] = {
      {"RGBA PNG", rktest::MakePng(50, 40, PNG_COLOR_TYPE_RGB_ALPHA, 8), 0, true, kRed, kClear},
      {"transparent GIF", rktest::MakeGif(50, 40, 4, true), 0, true, kRed, kClear},
      {"palette PNG",
       rktest::MakePng(50, 40, PNG_COLOR_TYPE_PALETTE, 8),
       0,
       false,
       kRed,
       {0, 255, 0, 255}},
      {"grey PNG",
       rktest::MakePng(50, 40, PNG_COLOR_TYPE_GRAY, 8),
       0,
       false,
       {76, 76, 76, 255},
       {150, 150, 150, 255}},
      {"RGBA PNG at 24 bits", rktest::MakePng(50, 40, PNG_COLOR_TYPE_RGB_ALPHA, 8), 24, false, kRed,
       kWhite},
  };
  // Every case runs once into WebP and once into AVIF.
  for (const char* suffix : {".webp", ".avif"}) {
    for (const auto& c : cases) {
      SCOPED_TRACE(std::string(c.what) + suffix);
      // Saved without an ending so the library recognises each source by content.
      Handle h = Load(Put("in", c.bytes));
      ASSERT_NE(h, nullptr);
      if (c.bits != 0) {
        ASSERT_EQ(ChangeImageFormat(h.get(), c.bits), 1);
      }
      ASSERT_EQ(Stretch(h.get(), 25, 20), 1);
      const std::string out = Path(std::string("out") + suffix);
      ASSERT_EQ(Save(h.get(), out.c_str(), -1), 1);
      const Decoded d = ReadBack(out);
      // suffix + 1 skips the dot, giving webp or avif.
      EXPECT_EQ(d.format, suffix + 1);
      ASSERT_EQ(d.width, 25);
      ASSERT_EQ(d.height, 20);
      // Palette and grey sources without transparency must not gain alpha.
      EXPECT_EQ(d.has_transparency, c.alpha);
      // Far from the quadrants' edges, where resampling and the encoders' blocks blur nothing.
      EXPECT_TRUE(Near(d.At(3, 3), c.top_left, 24));
      const rktest::Rgba right = d.At(21, 3);
      if (c.top_right.a == 0) {
        // A transparent place need only be nearly clear; its colour is ignored.
        EXPECT_LE(right.a, 24);
      } else {
        EXPECT_TRUE(Near(right, c.top_right, 24));
      }
    }
  }
}

TEST_F(RasterkitTest, QualityChangesTheJpegAndIsClamped) {
  const std::string in = Put("in.jpg", rktest::MakeJpeg(200, 150, JpegKind::kColour));
  // Loads, sets the quality and saves at full size, returning the byte count as a measure of the
  // quality used.
  auto size_at = [&](int quality) {
    Handle h = Load(in);
    SetQuality(h.get(), quality);
    EXPECT_EQ(Save(h.get(), Path("q.jpg").c_str(), -1), 1);
    return fs::file_size(Path("q.jpg"));
  };
  EXPECT_LT(size_at(10), size_at(95));
  // Values at or below zero give the same file as 75, and values above 100 the same as 100.
  EXPECT_EQ(size_at(0), size_at(75));
  EXPECT_EQ(size_at(-5), size_at(75));
  EXPECT_EQ(size_at(1000), size_at(100));
}

TEST_F(RasterkitTest, PlaceholderNameIsReplacedWithAPng) {
  const std::string placeholder = Path("Par1A.tmp");
  // O_EXCL makes the placeholder a new, empty file created by the test.
  int fd = open(placeholder.c_str(), O_CREAT | O_EXCL | O_WRONLY, 0600);
  ASSERT_GE(fd, 0);
  close(fd);
  Handle h = Load(Put("in.jpg", rktest::MakeJpeg(64, 48, JpegKind::kColour)));
  ASSERT_EQ(Stretch(h.get(), 32, 24), 1);
  // The .jpg name beside it still gives a JPEG.
  ASSERT_EQ(Save(h.get(), Path("Par1A.jpg").c_str(), -1), 1);
  EXPECT_EQ(ReadBack(Path("Par1A.jpg")).format, "jpeg");
  // Saving over the existing .tmp placeholder replaces it with a PNG, as any unknown ending gives.
  ASSERT_EQ(Save(h.get(), placeholder.c_str(), -1), 1);
  Decoded d = ReadBack(placeholder);
  EXPECT_EQ(d.format, "png");
  EXPECT_EQ(d.width, 32);
  EXPECT_EQ(FilesInDir(), 3u);  // in.jpg, Par1A.jpg, Par1A.tmp: no temporary left over.
}

TEST_F(RasterkitTest, SaveRefusesASymbolicLinkAndLeavesItsTargetAlone) {
  // The link's target holds four known bytes, checked afterwards.
  const std::string target = Put("target.jpg", {'k', 'e', 'e', 'p'});
  const std::string link = Path("link.jpg");
  ASSERT_EQ(symlink(target.c_str(), link.c_str()), 0);
  Handle h = Load(Put("in.png", rktest::MakePng(8, 8, PNG_COLOR_TYPE_RGB, 8)));
  // Save refuses to write through the link, and the link itself stays in place.
  EXPECT_EQ(Save(h.get(), link.c_str(), -1), 0);
  EXPECT_TRUE(fs::is_symlink(link));
  EXPECT_EQ(rktest::ReadBytes(target), (Bytes{'k', 'e', 'e', 'p'}));
  // A directory at the path is refused too.
  fs::create_directory(Path("dir.png"));
  EXPECT_EQ(Save(h.get(), Path("dir.png").c_str(), -1), 0);
}

TEST_F(RasterkitTest, FailedSaveLeavesNoFile) {
  Handle h = Load(Put("in.png", rktest::MakePng(8, 8, PNG_COLOR_TYPE_RGB, 8)));
  EXPECT_EQ(Save(h.get(), Path("missing/out.png").c_str(), -1), 0);
  // An empty path and a null path are refused like a missing folder.
  EXPECT_EQ(Save(h.get(), "", -1), 0);
  EXPECT_EQ(Save(h.get(), nullptr, -1), 0);
  // A JPEG cut short opens (its header is whole) but cannot be decoded: nothing is written and
  // an existing file at the path is left as it was.
  Handle cut = Load(Put("cut.jpg", CutInsideScan(rktest::MakeJpeg(64, 64, JpegKind::kColour))));
  ASSERT_NE(cut, nullptr);
  const std::string existing = Put("old.gif", {'o', 'l', 'd'});
  EXPECT_EQ(Save(cut.get(), existing.c_str(), -1), 0);
  // Neither the existing file, with a different ending, nor a new path gets written.
  EXPECT_EQ(Save(cut.get(), Path("new.jpg").c_str(), -1), 0);
  EXPECT_EQ(rktest::ReadBytes(existing), (Bytes{'o', 'l', 'd'}));
  EXPECT_FALSE(fs::exists(Path("new.jpg")));
  EXPECT_EQ(FilesInDir(), 3u);  // in.png, cut.jpg, old.gif.
}

// An image that opens but cannot be saved fails for its own reason, which the trace
// (RASTERKIT_TRACE=1) names: an encoder that refuses the image is not out of memory, and a file
// that cannot be written is an input/output failure. Nothing is left at the path.
TEST_F(RasterkitTest, FailedSaveNamesItsReason) {
  // JPEG's sides end at 65500 pixels and GIF's at 65535.
  const std::string wide = Put("wide.png", rktest::MakePng(70000, 2, PNG_COLOR_TYPE_RGB, 8));
  const std::string small = Put("small.png", rktest::MakePng(8, 8, PNG_COLOR_TYPE_RGB, 8));
  struct Case {
    const char* name;
    std::string image;
    std::string out;
    const char* reason;
  };
  // Both encoder cases use the 70000-wide PNG, past JPEG's and GIF's limits; the folder cases fail
  // on writing instead.
  const Case cases[] = {
      {"too wide for JPEG", wide, Path("wide.jpg"), "encoder refused"},
      {"too wide for GIF", wide, Path("wide.gif"), "encoder refused"},
      {"into a folder that is a file", small, small + "/out.png", "input/output"},
      {"into a folder that does not exist", small, Path("missing/out.gif"), "input/output"},
  };
  // Tracing is set for the whole process and unset after the loop, so later tests run untraced.
  setenv("RASTERKIT_TRACE", "1", 1);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Handle h = Load(c.image);
    ASSERT_NE(h, nullptr);
    // Capture starts after the load, so only Save's output is compared.
    testing::internal::CaptureStderr();
    EXPECT_EQ(Save(h.get(), c.out.c_str(), -1), 0);
    const std::string trace = testing::internal::GetCapturedStderr();
    // The trace line reads rasterkit: save: followed by the reason, a colon and its detail.
    EXPECT_NE(trace.find(std::string("rasterkit: save: ") + c.reason + ": "), std::string::npos)
        << trace;
    EXPECT_FALSE(fs::exists(c.out));
  }
  unsetenv("RASTERKIT_TRACE");
}

// GetLastFailure names each failed call's reason in one word, and says "" once a call succeeds:
// what the extension hands the server's log.
TEST_F(RasterkitTest, TheLastFailureNamesItsReasonInOneWord) {
  const std::string photo = Put("photo.jpg", rktest::MakeJpeg(64, 48, JpegKind::kColour));
  Bytes jpeg = rktest::MakeJpeg(640, 480, JpegKind::kColour);
  // Keeping the first third cuts the JPEG inside its data, so it loads and fails only on saving.
  jpeg.resize(jpeg.size() / 3);
  const std::string truncated = Put("truncated.jpg", jpeg);
  // Ten bytes of text under a .jpg name.
  const std::string text =
      Put("words.jpg", Bytes{'n', 'o', 't', ' ', 'a', 'n', ' ', 'i', 'm', 'g'});
  const std::string wide = Put("wide.png", rktest::MakePng(70000, 2, PNG_COLOR_TYPE_RGB, 8));
  struct Case {
    const char* name;
    std::string image;
    const char* pixels_limit;  // RASTERKIT_MAX_PIXELS, or null
    std::string out;           // where Save writes, or "" to load only
    const char* word;
  };
  // Cases with an empty out must fail to load; the others load, and Save returns 1 only for the
  // last, whose word is empty.
  const Case cases[] = {
      {"a text file", text, nullptr, "", "not_an_image"},
      {"a missing file", Path("missing.jpg"), nullptr, "", "unreadable"},
      {"over the pixel limit", photo, "1000", "", "over_pixel_limit"},
      {"a truncated JPEG", truncated, nullptr, Path("t.png"), "corrupt"},
      {"too wide for JPEG", wide, nullptr, Path("wide.jpg"), "encoder_refused"},
      {"into a folder that does not exist", photo, nullptr, Path("missing/out.png"),
       "write_failed"},
      {"a thumbnail made", photo, nullptr, Path("out.png"), ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // The pixel limit applies to the load only and is cleared at once, so later cases and tests
    // are unaffected; 1000 is below the photo's 64 x 48 = 3072 pixels.
    if (c.pixels_limit != nullptr) setenv("RASTERKIT_MAX_PIXELS", c.pixels_limit, 1);
    Handle h = Load(c.image);
    unsetenv("RASTERKIT_MAX_PIXELS");
    if (c.out.empty()) {
      EXPECT_EQ(h, nullptr);
    } else {
      ASSERT_NE(h, nullptr);
      // A successful load clears the last failure.
      EXPECT_EQ(GetLastFailure(), std::string());
      EXPECT_EQ(Save(h.get(), c.out.c_str(), -1), *c.word == '\0' ? 1 : 0);
    }
    // After each case the last failure is that case's word, or empty after the successful save.
    EXPECT_EQ(GetLastFailure(), std::string(c.word));
  }
  // A null handle is reported as bad_argument.
  EXPECT_EQ(Stretch(nullptr, 1, 1), 0);
  EXPECT_EQ(GetLastFailure(), std::string("bad_argument"));
}

Bytes PngWithHugeHeader() {
  // Starts from a valid 4 x 4 PNG.
  Bytes png = rktest::MakePng(4, 4, PNG_COLOR_TYPE_RGB, 8);
  // IHDR width and height at 16..23, then its CRC over type and data.
  for (int i = 16; i < 24; i += 4) {
    // Each side becomes 0x0000FFFF, big-endian: 65535.
    png[i] = 0;
    png[i + 1] = 0;
    png[i + 2] = 0xFF;
    png[i + 3] = 0xFF;
  }
  // The CRC covers the four type bytes and 13 data bytes from offset 12; rewritten big-endian at
  // 29 to 32, it makes the header check out, so only the size can be refused.
  const uint32_t crc = static_cast<uint32_t>(crc32(0, png.data() + 12, 17));
  for (int i = 0; i < 4; ++i) png[29 + i] = static_cast<uint8_t>(crc >> (24 - 8 * i));
  return png;
}

// A TIFF header and first page claiming 100000 x 100000 grey pixels in one strip of 16 bytes.
Bytes TiffWithHugeHeader() {
  // Little-endian header: II, the magic 42, and the first directory at offset 8.
  Bytes tiff = {'I', 'I', 42, 0, 8, 0, 0, 0};
  // put16 and put32 append little-endian values.
  auto put16 = [&](uint32_t v) { tiff.insert(tiff.end(), {uint8_t(v), uint8_t(v >> 8)}); };
  auto put32 = [&](uint32_t v) {
    put16(v & 0xFFFF);
    put16(v >> 16);
  };
  // TIFF tags: width and length 100000, 8 bits per sample, compression 1 (none), photometric 1,
  // one sample per pixel, 100000 rows per strip, the strip at offset 200 and 16 bytes long; type 3
  // is SHORT and 4 LONG.
  const uint32_t entries[][3] = {{256, 4, 100000}, {257, 4, 100000}, {258, 3, 8},
                                 {259, 3, 1},      {262, 3, 1},      {273, 4, 200},
                                 {277, 3, 1},      {278, 4, 100000}, {279, 4, 16}};
  put16(std::size(entries));
  for (const auto& e : entries) {
    put16(e[0]);
    put16(e[1]);
    put32(1);
    // A SHORT value is padded to the four-byte value field.
    if (e[1] == 3) {
      put16(e[2]);
      put16(0);
    } else {
      put32(e[2]);
    }
  }
  // No further directory follows.
  put32(0);
  // 8 + 2 + 9 * 12 + 4 = 122 bytes so far; padding to 216 puts the strip's 16 bytes at 200 to 215.
  tiff.resize(216, 0x80);
  return tiff;
}

#if RASTERKIT_HAVE_HEIF
// The offset of the first occurrence of text, or bytes.size() when it is absent.
size_t Find(const Bytes& bytes, const char* text) {
  const size_t n = std::strlen(text);
  for (size_t i = 0; i + n <= bytes.size(); ++i) {
    if (std::memcmp(bytes.data() + i, text, n) == 0) return i;
  }
  return bytes.size();
}
#endif

size_t FindChunk(const Bytes& png, const char* type) {
  // Walks the chunks after the eight-byte signature, stepping by the big-endian length plus 12 for
  // length, type and CRC; gives 0 when the type is absent.
  for (size_t i = 8; i + 8 <= png.size();) {
    if (std::memcmp(&png[i + 4], type, 4) == 0) return i;
    i += 12 +
         (size_t{png[i]} << 24 | size_t{png[i + 1]} << 16 | size_t{png[i + 2]} << 8 | png[i + 3]);
  }
  return 0;
}

// Bad input gives a null handle (kNull) or, where the header reads, a failed save that leaves no
// file (kNullOrSaveFails); either way the trace (RASTERKIT_TRACE=1) names the reason.
TEST_F(RasterkitTest, BadInputGivesANullHandleOrACleanFailureForItsReason) {
  enum Outcome { kNull, kNullOrSaveFails };
  constexpr const char* kCorrupt = "corrupt";
  constexpr const char* kOverLimits = "over limits";
  constexpr const char* kNotRecognised = "not recognised";
  Bytes bad_ihdr_crc = rktest::MakePng(16, 16, PNG_COLOR_TYPE_RGB, 8);
  // Byte 30 lies inside IHDR's CRC (29 to 32), so the header fails its check.
  bad_ihdr_crc[30] ^= 0xFF;
  Bytes bad_idat_crc = rktest::MakePng(16, 16, PNG_COLOR_TYPE_RGB, 8);
  // Flips the second data byte of the first IDAT, nine past the chunk's start, so its CRC no
  // longer matches while the header still reads.
  bad_idat_crc[FindChunk(bad_idat_crc, "IDAT") + 9] ^= 0xFF;
  Bytes bad_lzw = rktest::MakeGif(32, 32, 8, false);
  // Overwrites the second half of the GIF, short of its last two bytes, with FF.
  for (size_t i = bad_lzw.size() / 2; i < bad_lzw.size() - 2; ++i) bad_lzw[i] = 0xFF;
  Bytes header_only = rktest::MakeJpeg(64, 64, JpegKind::kColour);
  // 100 bytes leaves the JPEG's header unfinished.
  header_only.resize(100);
  Bytes webp = rktest::MakeWebp(32, 32, false, false);
  webp.resize(webp.size() / 2);
  const std::string text = "This is not an image at all.\n";
  Bytes huge_bmp = rktest::MakeBmp(4, 4, BmpLayout{24});
  for (int i = 18; i < 26; i += 4) {  // Width and height: 100000 = 0x186A0.
    // Width and height sit at 18 and 22 in the BMP info header; the fourth byte of each stays 0.
    huge_bmp[i] = 0xA0;
    huge_bmp[i + 1] = 0x86;
    huge_bmp[i + 2] = 0x01;
  }
  rktest::BmpLayout two_colours = BmpLayout{8};
  two_colours.colours_used = 2;  // The pattern's four quadrants use indices 0 to 3.
  Bytes long_run = rktest::MakeBmp(33, 17, BmpLayout{8, 1});
  // The pixel data's offset is read from bytes 10 and 11 of the file header, and the run count
  // there is set to 200.
  long_run[long_run[10] | long_run[11] << 8] = 200;  // The first run, in a row of 33.
  Bytes tiff = rktest::MakeTiff(32, 32, TiffLayout{PHOTOMETRIC_RGB, 8});
  // Halving cuts the TIFF, BMP and RLE BMP inside their pixel data.
  tiff.resize(tiff.size() / 2);
  Bytes bmp = rktest::MakeBmp(32, 32, BmpLayout{24});
  bmp.resize(bmp.size() / 2);
  Bytes rle = rktest::MakeBmp(32, 32, BmpLayout{8, 1});
  rle.resize(rle.size() / 2);
  struct Case {
    const char* name;
    std::string path;
    Outcome outcome;
    const char* reason;
  };
  // Half-cut files whose header reads may load and fail on save (kNullOrSaveFails); files wrong in
  // their header must give a null handle.
  std::vector<Case> cases = {
      {"truncated jpeg", Put("cut.jpg", CutInsideScan(rktest::MakeJpeg(64, 64, JpegKind::kColour))),
       kNullOrSaveFails, kCorrupt},
      {"truncated progressive jpeg",
       Put("cutp.jpg", CutInsideScan(rktest::MakeJpeg(64, 64, JpegKind::kProgressive))),
       kNullOrSaveFails, kCorrupt},
      {"jpeg cut in its header", Put("head.jpg", header_only), kNull, kCorrupt},
      {"png with a bad IHDR CRC", Put("crc.png", bad_ihdr_crc), kNull, kCorrupt},
      {"png with a bad IDAT CRC", Put("idat.png", bad_idat_crc), kNullOrSaveFails, kCorrupt},
      {"65535 x 65535 png", Put("huge.png", PngWithHugeHeader()), kNull, kOverLimits},
      {"gif with a bad LZW stream", Put("lzw.gif", bad_lzw), kNullOrSaveFails, kCorrupt},
      {"truncated webp", Put("cut.webp", webp), kNull, kCorrupt},
      {"100000 x 100000 tiff", Put("huge.tif", TiffWithHugeHeader()), kNull, kOverLimits},
      {"truncated tiff", Put("cut.tif", tiff), kNullOrSaveFails, kCorrupt},
      {"100000 x 100000 bmp", Put("huge.bmp", huge_bmp), kNull, kOverLimits},
      {"truncated bmp", Put("cut.bmp", bmp), kNull, kCorrupt},
      {"truncated rle bmp", Put("cut-rle.bmp", rle), kNullOrSaveFails, kCorrupt},
      {"bmp with a palette index out of range",
       Put("index.bmp", rktest::MakeBmp(33, 17, two_colours)), kNullOrSaveFails, kCorrupt},
      {"bmp with an rle run past its row", Put("run.bmp", long_run), kNullOrSaveFails, kCorrupt},
      {"empty file", Put("empty.jpg", {}), kNull, kNotRecognised},
      {"text named .jpg", Put("text.jpg", Bytes(text.begin(), text.end())), kNull, kNotRecognised},
      {"a directory", dir_.string(), kNull, kNotRecognised},
      {"/dev/zero", "/dev/zero", kNull, kNotRecognised},
      {"a missing file", Path("absent.png"), kNull, "input/output"},
  };
#if RASTERKIT_HAVE_HEIF
  Bytes no_primary = rktest::MakeHeif(32, 32, false, false);
  // Changing the last letter of the pitm box's name leaves the file with no primary item.
  no_primary[Find(no_primary, "pitm") + 3] = 'x';
  Bytes heic = rktest::MakeHeif(32, 32, false, false);
  heic.resize(heic.size() / 2);
  cases.push_back({"heic without a primary image", Put("none.heic", no_primary), kNull, kCorrupt});
  cases.push_back({"truncated heic", Put("cut.heic", heic), kNullOrSaveFails, kCorrupt});
#endif
  setenv("RASTERKIT_TRACE", "1", 1);
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Stderr is captured around both load and save, so the reason may come from either.
    testing::internal::CaptureStderr();
    Handle h = Load(c.path);
    if (c.outcome == kNull) {
      EXPECT_EQ(h, nullptr);
    } else if (h != nullptr) {
      // A handle that opens must then fail to save and leave no out.png.
      EXPECT_EQ(Save(h.get(), Path("out.png").c_str(), -1), 0);
      EXPECT_FALSE(fs::exists(Path("out.png")));
    }
    const std::string trace = testing::internal::GetCapturedStderr();
    // The reason is matched between ": " and ": ", whichever step reported it.
    EXPECT_NE(trace.find(std::string(": ") + c.reason + ": "), std::string::npos) << trace;
  }
  unsetenv("RASTERKIT_TRACE");
}

// The kept fuzz seeds (fuzz/seeds): each opens, and saves or fails for its reason.
TEST_F(RasterkitTest, KeptFuzzSeedsSaveOrFailForTheirReason) {
  struct Seed {
    const char* path;    // Under fuzz/seeds.
    const char* reason;  // Null: the save succeeds.
  };
  // Seeds are listed only where HEIF support is built; otherwise the loop has nothing to run.
  std::vector<Seed> seeds;
#if RASTERKIT_HAVE_HEIF
  seeds.push_back({"heif/forged-size-needs-gigabytes", "over limits"});
  seeds.push_back({"heif/profile-of-no-known-colour-space", nullptr});
#endif
  setenv("RASTERKIT_TRACE", "1", 1);
  for (const Seed& seed : seeds) {
    SCOPED_TRACE(seed.path);
    testing::internal::CaptureStderr();
    // RASTERKIT_FUZZ_SEEDS is a macro holding the seeds folder.
    Handle h = Load(std::string(RASTERKIT_FUZZ_SEEDS) + "/" + seed.path);
    ASSERT_NE(h, nullptr);
    // The stretch's result is not checked; only the save decides the outcome.
    Stretch(h.get(), 16, 16);
    const int32_t saved = Save(h.get(), Path("seed.png").c_str(), -1);
    const std::string trace = testing::internal::GetCapturedStderr();
    if (seed.reason == nullptr) {
      EXPECT_EQ(saved, 1);
      // A seed that saves must print nothing, even with tracing on.
      EXPECT_EQ(trace, "");
    } else {
      EXPECT_EQ(saved, 0);
      EXPECT_NE(trace.find(std::string(": ") + seed.reason + ": "), std::string::npos) << trace;
    }
  }
  unsetenv("RASTERKIT_TRACE");
}

// Without RASTERKIT_TRACE=1 the library prints nothing, failures included.
TEST_F(RasterkitTest, FailuresPrintNothingUnlessTraced) {
  const std::string text = Put("text.jpg", Bytes{'n', 'o', 't', ' ', 'a', 'n', ' ', 'i', 'm'});
  // Tracing unset and tracing set to 0 must both stay silent.
  for (const char* setting : {static_cast<const char*>(nullptr), "0"}) {
    if (setting == nullptr) {
      unsetenv("RASTERKIT_TRACE");
    } else {
      setenv("RASTERKIT_TRACE", setting, 1);
    }
    testing::internal::CaptureStderr();
    // Neither a text file nor a missing file writes a word to stderr.
    EXPECT_EQ(Load(text), nullptr);
    EXPECT_EQ(Load(Path("absent.png")), nullptr);
    EXPECT_EQ(testing::internal::GetCapturedStderr(), "");
  }
  unsetenv("RASTERKIT_TRACE");
}

TEST_F(RasterkitTest, LimitsComeFromTheEnvironment) {
  const std::string in = Put("in.png", rktest::MakePng(100, 100, PNG_COLOR_TYPE_RGB, 8));
  // 100 x 100 = 10000 pixels: a limit of 9999 refuses the load and 10000 allows it.
  EXPECT_NE(Load(in), nullptr);
  setenv("RASTERKIT_MAX_PIXELS", "9999", 1);
  EXPECT_EQ(Load(in), nullptr);
  setenv("RASTERKIT_MAX_PIXELS", "10000", 1);
  Handle h = Load(in);
  EXPECT_NE(h, nullptr);
  EXPECT_EQ(Stretch(h.get(), 101, 100), 0);  // The target counts against the limit too.
  unsetenv("RASTERKIT_MAX_PIXELS");
  // A cap of 64 file bytes refuses the same file.
  setenv("RASTERKIT_MAX_FILE_BYTES", "64", 1);
  EXPECT_EQ(Load(in), nullptr);
  unsetenv("RASTERKIT_MAX_FILE_BYTES");
}

TEST_F(RasterkitTest, NullHandleIsHarmless) {
  // Each call on a null handle returns 0 or does nothing, and nothing is written.
  EXPECT_EQ(GetWidth(nullptr), 0);
  EXPECT_EQ(GetNumBits(nullptr), 0);
  EXPECT_EQ(ChangeImageFormat(nullptr, 24), 0);
  EXPECT_EQ(Stretch(nullptr, 1, 1), 0);
  EXPECT_EQ(Save(nullptr, Path("x.png").c_str(), -1), 0);
  SetQuality(nullptr, 50);
  DeleteImageObject(nullptr);
  EXPECT_FALSE(fs::exists(Path("x.png")));
}

TEST_F(RasterkitTest, RealPhotoMakesAThumbnail) {
  const std::string photo = "/usr/share/backgrounds/mate/abstract/Elephants_5640x3172.jpg";
  // Skipped where the system photo is absent.
  if (!fs::exists(photo)) GTEST_SKIP() << "mate-backgrounds is not installed";
  const struct {
    const char* name;
    const char* format;
  } cases[] = {{"thumb.jpg", "jpeg"}, {"thumb.webp", "webp"}, {"thumb.avif", "avif"}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Handle h = Load(photo);
    ASSERT_NE(h, nullptr);
    EXPECT_EQ(GetWidth(h.get()), 5640);
    EXPECT_EQ(GetHeight(h.get()), 3172);
    EXPECT_EQ(GetNumBits(h.get()), 24);
    SetQuality(h.get(), 75);
    // 120 x 67 keeps roughly the photo's 5640 x 3172 proportions.
    ASSERT_EQ(Stretch(h.get(), 120, 67), 1);
    ASSERT_EQ(Save(h.get(), Path(c.name).c_str(), -1), 1);
    Decoded d = ReadBack(Path(c.name));
    EXPECT_EQ(d.format, c.format);
    EXPECT_EQ(d.width, 120);
    EXPECT_EQ(d.height, 67);
    // A photo without alpha saves without transparency in each format.
    EXPECT_FALSE(d.has_transparency);
    // More than 500 bytes shows picture content was encoded, not an empty frame.
    EXPECT_GT(fs::file_size(Path(c.name)), 500u);
  }
}

}  // namespace
