// Writes the fuzzers' seed images: small files of every kind the loaders read.
#include <cstdio>
#include <filesystem>
#include <string>
#include <vector>

#include "support/raster_images.h"

// Takes one argument, the directory to write into, and prints usage and returns 2 otherwise; it
// returns 1 at the first file that cannot be written, leaving the files written before it in
// place, and 0 once every seed is written.
int main(int argc, char** argv) {
  if (argc != 2) {
    std::fprintf(stderr, "usage: make_seeds DIR\n");
    return 2;
  }
  namespace fs = std::filesystem;
  using rktest::BmpLayout;
  using rktest::JpegKind;
  // Each seed lands in root/<fuzzer>/<name>, so each fuzzer name gets its own subdirectory.
  const fs::path root = argv[1];
  // Each TIFF layout below changes only the fields set here; every other field keeps what
  // TiffLayout gives it by default.
  rktest::TiffLayout lzw;
  lzw.compression = 5;
  rktest::TiffLayout grey_tiled;
  grey_tiled.photometric = 1;
  grey_tiled.bits = 4;
  grey_tiled.tiled = true;
  rktest::TiffLayout palette;
  palette.photometric = 3;
  rktest::TiffLayout cmyk;
  cmyk.photometric = 5;
  cmyk.bits = 16;
  rktest::TiffLayout rgba;
  rgba.bits = 16;
  rgba.alpha = true;
  rgba.orientation = 6;
  // One profile and one 8 x 8 picture are shared by the tagged seeds of TIFF, JPEG, PNG and WebP,
  // so every one of those loaders reads the same pixels under the same profile.
  const rktest::Bytes p3 = rktest::MakeProfile(rktest::ProfileKind::kDisplayP3);
  const rktest::Bytes inks = rktest::MakeProfile(rktest::ProfileKind::kInks);
  const rktest::Picture tagged = rktest::ToPicture(8, 8, rktest::SmoothPicture(8, 8));
  // Every seed's bytes are built when this array is initialised, before any directory is created
  // or any file is written.
  const struct {
    const char* fuzzer;
    const char* name;
    rktest::Bytes bytes;
  } seeds[] = {
    {"jpeg", "colour.jpg", rktest::MakeJpeg(24, 16, JpegKind::kColour)},
    {"jpeg", "grey.jpg", rktest::MakeJpeg(24, 16, JpegKind::kGrey)},
    {"jpeg", "progressive.jpg", rktest::MakeJpeg(24, 16, JpegKind::kProgressive)},
    // Shrunk by eight, a progressive file is decoded from the scans its output reads.
    {"jpeg", "progressive-wide.jpg", rktest::MakeJpeg(96, 64, JpegKind::kProgressive)},
    // Shrunk into 64 x 64 from its full size, a 4:2:0 file goes plane by plane.
    {"jpeg", "planes-wide.jpg", rktest::MakeJpeg(100, 70, JpegKind::kColour)},
    {"jpeg", "cmyk.jpg", rktest::MakeJpeg(24, 16, JpegKind::kAdobeCmyk)},
    {"jpeg", "rotated.jpg", rktest::MakeJpeg(24, 16, JpegKind::kColour, 6)},
    {"png", "grey1.png", rktest::MakePng(17, 9, 0, 1)},
    {"png", "grey16trns.png", rktest::MakePng(17, 9, 0, 16, true)},
    {"png", "palette.png", rktest::MakePng(17, 9, 3, 4, true)},
    {"png", "rgb.png", rktest::MakePng(17, 9, 2, 8, false, false, 3)},
    {"png", "rgba16.png", rktest::MakePng(17, 9, 6, 16)},
    {"png", "interlaced.png", rktest::MakePng(17, 9, 4, 8, false, true)},
    {"gif", "two.gif", rktest::MakeGif(17, 9, 1, false)},
    {"gif", "transparent.gif", rktest::MakeGif(17, 9, 8, true)},
    {"webp", "lossy.webp", rktest::MakeWebp(24, 16, false, false)},
    {"webp", "lossless.webp", rktest::MakeWebp(24, 16, true, true)},
    {"webp", "rotated.webp", rktest::MakeWebp(24, 16, false, true, 8)},
    {"tiff", "rgb-lzw.tif", rktest::MakeTiff(24, 16, lzw)},
    {"tiff", "grey4-tiled.tif", rktest::MakeTiff(24, 16, grey_tiled)},
    {"tiff", "palette.tif", rktest::MakeTiff(24, 16, palette)},
    {"tiff", "cmyk16.tif", rktest::MakeTiff(24, 16, cmyk)},
    {"tiff", "rgba16-rotated.tif", rktest::MakeTiff(24, 16, rgba)},
    {"tiff", "tagged.tif", rktest::EncodeTagged(rktest::TaggedFormat::kTiff, tagged, p3)},
    // Reduced copies, read in place of the first page for small targets.
    {"tiff", "pyramid.tif", rktest::MakePyramidTiff(48, 32, {{24, 16}, {12, 8}}, false)},
    {"tiff", "subifds.tif", rktest::MakePyramidTiff(48, 32, {{24, 16}, {12, 8}}, true)},
    {"bmp", "one.bmp", rktest::MakeBmp(24, 16, BmpLayout{1})},
    {"bmp", "rle4.bmp", rktest::MakeBmp(24, 16, BmpLayout{4, 2})},
    {"bmp", "rle8.bmp", rktest::MakeBmp(24, 16, BmpLayout{8, 1})},
    {"bmp", "sixteen.bmp", rktest::MakeBmp(24, 16, BmpLayout{16, 3})},
    {"bmp", "top-down.bmp", rktest::MakeBmp(24, 16, BmpLayout{24, 0, true})},
    {"bmp", "alpha.bmp", rktest::MakeBmp(24, 16, BmpLayout{32, 3, false, true})},
    {"jpeg", "tagged.jpg", rktest::EncodeTagged(rktest::TaggedFormat::kJpeg, tagged, p3)},
    {"jpeg", "inks-tagged.jpg", rktest::MakeInkJpeg(8, 8, std::vector<uint8_t>(256, 60), inks)},
    {"png", "tagged.png", rktest::EncodeTagged(rktest::TaggedFormat::kPng, tagged, p3)},
    {"webp", "tagged.webp", rktest::EncodeTagged(rktest::TaggedFormat::kWebp, tagged, p3)},
#if RASTERKIT_HAVE_HEIF
    {"heif", "plain.heic", rktest::MakeHeif(24, 16, false, false)},
    {"heif", "alpha-rotated.heic", rktest::MakeHeif(24, 16, false, true, 6)},
    {"heif", "tagged.heic", rktest::MakeHeif(24, 16, false, false, 1, p3)},
    {"heif", "plain.avif", rktest::MakeHeif(24, 16, true, false)},
    // A thumbnail item, turned as its primary is.
    {"heif", "thumbnail-rotated.heic",
     rktest::MakeHeifWithThumbnails({48, 32, nullptr, 6}, {{24, 16, nullptr, 6}}, false)},
#endif
  };
  // A last byte of 0x10 (the fuzzer's knobs: bits 3 to 5 give 3/8) after the end of the image,
  // which the decoder ignores: decoded at 3/8, baseline and through the reduced coefficient
  // store.
  for (const auto kind : {JpegKind::kColour, JpegKind::kProgressive}) {
    // At 96 x 64, the reduced scale yields 36 x 24 from the fuzzer's rounding: (96 * 3 + 7) / 8 =
    // 36 and (64 * 3 + 7) / 8 = 24.
    rktest::Bytes bytes = rktest::MakeJpeg(96, 64, kind, 0, 75, rktest::ColourStripes);
    // The other bits of 0x10 are chosen too. Bits 0 and 1 are clear, so the depth is left as it
    // is. Bit 2 is clear, so the 96 x 64 image is stretched to 64 x 64. The value of bits 6 and 7
    // is 0, so the output is JPEG.
    bytes.push_back(0x10);
    const char* name = kind == JpegKind::kColour ? "three-eighths.jpg" : "three-eighths-p.jpg";
    // The jpeg directory is made here because these two seeds are written before the table loop
    // reaches its own jpeg rows.
    fs::create_directories(root / "jpeg");
    if (!rktest::WriteBytes((root / "jpeg" / name).string(), bytes)) return 1;
  }
  // Directories are made row by row, so a fuzzer's directory exists only if the table has a row
  // for it. RASTERKIT_HAVE_HEIF therefore decides whether a heif directory is made at all.
  for (const auto& seed : seeds) {
    fs::create_directories(root / seed.fuzzer);
    if (!rktest::WriteBytes((root / seed.fuzzer / seed.name).string(), seed.bytes)) return 1;
  }
  return 0;
}
