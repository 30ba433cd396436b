// The imaging benchmark's formats beyond the web's four: a TIFF (uncompressed and LZW), a BMP and
// a HEIC made from one photo, into 120x90 against vips; and the share of colour management in a
// thumbnail of the photo tagged Display P3.
#include <benchmark/benchmark.h>
#include <jpeglib.h>
#include <lcms2.h>
#include <vips/vips.h>

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <memory>
#include <thread>

#include "convert/colour.h"
#include "imaging_bench.h"

namespace fs = std::filesystem;

namespace bench::imaging {
namespace {

// The photo the format rows are made from: the JPEG of the median pixel count.
std::string MedianPhoto(const std::vector<std::string>& jpegs) {
  // Pixel counts are 64-bit so width times height cannot overflow; files vips cannot open are left
  // out. After sorting by count (ties by path), index size/2 is taken: of 3 photos the second, of
  // 4 the third.
  std::vector<std::pair<int64_t, std::string>> by_size;
  for (const std::string& path : jpegs) {
    VipsImage* header = vips_image_new_from_file(path.c_str(), nullptr);
    if (header == nullptr) continue;
    by_size.emplace_back(int64_t{vips_image_get_width(header)} * vips_image_get_height(header),
                         path);
    g_object_unref(header);
  }
  // An empty path makes MakeFormatFiles return files with nothing in them.
  if (by_size.empty()) return {};
  std::sort(by_size.begin(), by_size.end());
  return by_size[by_size.size() / 2].second;
}

// Lowest byte first: 54 in 4 bytes gives 0x36 0x00 0x00 0x00.
void PutLe(std::vector<uint8_t>* out, uint32_t value, int bytes) {
  for (int i = 0; i < bytes; ++i) out->push_back(static_cast<uint8_t>(value >> (8 * i)));
}

// A 24-bit bottom-up BMP of `image` (vips writes none).
bool WriteBmp(const Rgb8& image, const std::string& path) {
  // Each row is padded to a multiple of 4 bytes: width 5 gives 15 bytes, stride 16.
  const size_t stride = (static_cast<size_t>(image.width) * 3 + 3) / 4 * 4;
  const uint32_t pixels = static_cast<uint32_t>(stride * image.height);
  std::vector<uint8_t> out = {'B', 'M'};
  // File size is the 54-byte header (14 of file header, 40 of info header) plus the padded pixel
  // rows.
  PutLe(&out, 54 + pixels, 4);
  PutLe(&out, 0, 4);
  PutLe(&out, 54, 4);
  // Info header size 40, then width and a positive height, which marks the rows as stored
  // bottom-up.
  for (uint32_t v :
       {40u, static_cast<uint32_t>(image.width), static_cast<uint32_t>(image.height)}) {
    PutLe(&out, v, 4);
  }
  PutLe(&out, 1, 2);
  PutLe(&out, 24, 2);
  // No compression, the pixel data's size, the horizontal and vertical resolution in pixels per
  // metre, and zero for colours used and important.
  for (uint32_t v : {0u, pixels, 2835u, 2835u, 0u, 0u}) PutLe(&out, v, 4);
  // The last image row goes first, each pixel as BGR, then zeros up to the stride.
  for (int y = image.height - 1; y >= 0; --y) {
    const uint8_t* row = &image.data[static_cast<size_t>(y) * image.width * 3];
    for (int x = 0; x < image.width; ++x)
      out.insert(out.end(), {row[x * 3 + 2], row[x * 3 + 1], row[x * 3]});
    out.resize(out.size() + stride - static_cast<size_t>(image.width) * 3, 0);
  }
  std::ofstream file(path, std::ios::binary);
  file.write(reinterpret_cast<const char*>(out.data()), static_cast<std::streamsize>(out.size()));
  return static_cast<bool>(file);
}

// Display P3 (D65, sRGB's tone curve), made with LittleCMS.
std::vector<uint8_t> DisplayP3Profile() {
  cmsCIExyY d65;
  // The D65 white point is taken from a 6504 K temperature.
  cmsWhitePointFromTemp(&d65, 6504);
  const cmsCIExyYTRIPLE primaries = {{0.680, 0.320, 1}, {0.265, 0.690, 1}, {0.150, 0.060, 1}};
  // Parametric type 4 is Y = (aX + b)^g for X >= d and Y = cX below it; these are sRGB's g, a, b,
  // c and d.
  const cmsFloat64Number srgb[5] = {2.4, 1 / 1.055, 0.055 / 1.055, 1 / 12.92, 0.04045};
  cmsToneCurve* curve = cmsBuildParametricToneCurve(nullptr, 4, srgb);
  cmsToneCurve* curves[3] = {curve, curve, curve};
  cmsHPROFILE profile = cmsCreateRGBProfile(&d65, &primaries, curves);
  // The profile holds its own copies of the curves, so this one is freed here.
  cmsFreeToneCurve(curve);
  cmsUInt32Number size = 0;
  // The first call with a null buffer only reports the size; the second fills the vector.
  cmsSaveProfileToMem(profile, nullptr, &size);
  std::vector<uint8_t> bytes(size);
  cmsSaveProfileToMem(profile, bytes.data(), &size);
  cmsCloseProfile(profile);
  return bytes;
}

// `image` converted into `profile` when it is not empty, written as a baseline JPEG at quality
// 90 with the profile embedded.
bool WriteJpeg(const Rgb8& image, const std::vector<uint8_t>& profile, const std::string& path) {
  // A copy, so `image` is untouched; without a profile these unchanged pixels are written.
  std::vector<uint8_t> pixels = image.data;
  if (!profile.empty()) {
    cmsHPROFILE srgb = cmsCreate_sRGBProfile();
    cmsHPROFILE target = cmsOpenProfileFromMem(profile.data(), profile.size());
    // The pixels are treated as sRGB and converted into the profile's space, so the tagged file
    // holds the same picture in P3 values.
    cmsHTRANSFORM t =
        cmsCreateTransform(srgb, TYPE_RGB_8, target, TYPE_RGB_8, INTENT_PERCEPTUAL, 0);
    // One call converts the whole image, as its rows are packed at width times 3 bytes.
    cmsDoTransform(t, image.data.data(), pixels.data(),
                   static_cast<cmsUInt32Number>(image.width) * image.height);
    cmsDeleteTransform(t);
    cmsCloseProfile(target);
    cmsCloseProfile(srgb);
  }
  FILE* file = std::fopen(path.c_str(), "wb");
  if (file == nullptr) return false;
  jpeg_compress_struct cinfo;
  jpeg_error_mgr err;
  // With libjpeg's standard error handler, an encoder error exits the process instead of returning
  // false.
  cinfo.err = jpeg_std_error(&err);
  jpeg_create_compress(&cinfo);
  jpeg_stdio_dest(&cinfo, file);
  cinfo.image_width = image.width;
  cinfo.image_height = image.height;
  cinfo.input_components = 3;
  cinfo.in_color_space = JCS_RGB;
  // Defaults must follow the colour space, and quality must follow the defaults; TRUE limits the
  // tables to baseline values.
  jpeg_set_defaults(&cinfo);
  jpeg_set_quality(&cinfo, 90, TRUE);
  jpeg_start_compress(&cinfo, TRUE);
  // The ICC profile has to go after `jpeg_start_compress` and before the first scanline.
  if (!profile.empty()) jpeg_write_icc_profile(&cinfo, profile.data(), profile.size());
  while (cinfo.next_scanline < cinfo.image_height) {
    JSAMPROW row = &pixels[static_cast<size_t>(cinfo.next_scanline) * image.width * 3];
    jpeg_write_scanlines(&cinfo, &row, 1);
  }
  jpeg_finish_compress(&cinfo);
  jpeg_destroy_compress(&cinfo);
  return std::fclose(file) == 0;
}

// The photo is turned upright first, so every file made from it has no orientation to apply. Each
// format is listed only when its save succeeded, so a missing format has no rows; the P3 and
// untagged JPEGs must both be written or the run aborts.
FormatFiles MakeFormatFiles(const std::vector<std::string>& jpegs, const std::string& dir) {
  FormatFiles files;
  files.photo = MedianPhoto(jpegs);
  // With no photo, `tagged` stays empty, so RegisterBenchmarks registers nothing and
  // ReportFormatRows prints nothing.
  if (files.photo.empty()) return files;
  VipsImage* in = vips_image_new_from_file(files.photo.c_str(), nullptr);
  VipsImage* upright = nullptr;
  if (in == nullptr || vips_autorot(in, &upright, nullptr) != 0) std::abort();
  const std::string tiff = dir + "/photo.tif", heic = dir + "/photo.heic", bmp = dir + "/photo.bmp";
  if (vips_tiffsave(upright, tiff.c_str(), "strip", TRUE, nullptr) == 0) {
    files.formats.emplace_back("TIFF", tiff);
  }
  const std::string lzw = dir + "/photo-lzw.tif";
  if (vips_tiffsave(upright, lzw.c_str(), "strip", TRUE, "compression",
                    VIPS_FOREIGN_TIFF_COMPRESSION_LZW, nullptr) == 0) {
    files.formats.emplace_back("TIFF/L", lzw);
  }
  // The same RGB pixels feed the BMP and both JPEGs; they stay usable after the vips images are
  // released.
  const Rgb8 pixels = ToRgb(upright);
  if (WriteBmp(pixels, bmp)) files.formats.emplace_back("BMP", bmp);
  // HEVC-compressed HEIC at quality 80, metadata stripped.
  if (vips_heifsave(upright, heic.c_str(), "Q", 80, "compression",
                    VIPS_FOREIGN_HEIF_COMPRESSION_HEVC, "strip", TRUE, nullptr) == 0) {
    files.formats.emplace_back("HEIC", heic);
  }
  g_object_unref(upright);
  g_object_unref(in);
  files.p3 = DisplayP3Profile();
  files.tagged = dir + "/photo-p3.jpg";
  files.untagged = dir + "/photo-srgb.jpg";
  if (!WriteJpeg(pixels, files.p3, files.tagged) || !WriteJpeg(pixels, {}, files.untagged)) {
    std::abort();
  }
  return files;
}

// Each format gets an "fmt_ours:" and an "fmt_vips:" benchmark timed with the whole process's CPU;
// the names are the keys ReportFormatRows looks up. Every iteration overwrites the same output
// file in `dir`.
void RegisterBenchmarks(const FormatFiles& files, const std::string& dir) {
  for (const auto& [name, file] : files.formats) {
    const std::string path = file;  // A copy: clang 14 captures no structured binding.
    Register(
        "fmt_ours:" + name, [=] { Thumbnail(path, dir + "/f.jpg", false); }, 5, 0.02, true);
    Register(
        "fmt_vips:" + name, [=] { VipsThumbnail(path, false, nullptr); }, 5, 0.02, true);
  }
  if (files.tagged.empty()) return;
  // Five repetitions of at least 0.02 s, CPU time of the calling thread only.
  Register("colour_tagged", [=] { Thumbnail(files.tagged, dir + "/c.jpg", false); });
  Register("colour_untagged", [=] { Thumbnail(files.untagged, dir + "/c.jpg", false); });
  // The conversion alone, on a 120 x 90 image, with the thread's transform made.
  auto info = std::make_shared<rasterkit::ImageInfo>();
  info->icc_profile = files.p3;
  // Shared so each copy of the lambda uses one buffer. The conversion is in place, so every
  // iteration after the first converts the previous iteration's output.
  auto pixels = std::make_shared<std::vector<uint8_t>>(120 * 90 * 3, 128);
  Register(
      "colour_convert_120x90",
      [info, pixels] {
        rasterkit::Pixmap image{120, 90, 3, 120 * 3, pixels->data()};
        rasterkit::ConvertToSrgb(*info, &image);
        // Keeps the compiler from discarding the conversion as unused.
        benchmark::DoNotOptimize(pixels->data());
      },
      15, 0.05);
}

// The first conversion on a thread: the profile parsed and the transform made (then cached).
double FirstConversionMs(const std::vector<uint8_t>& profile) {
  // A new thread has no transform cached yet, so this times the profile parsing and transform
  // setup; `join` ensures `ms` is written before it is returned.
  double ms = 0;
  std::thread([&] {
    rasterkit::ImageInfo info;
    info.icc_profile = profile;
    std::vector<uint8_t> pixels(120 * 90 * 3, 128);
    rasterkit::Pixmap image{120, 90, 3, 120 * 3, pixels.data()};
    ms = TimeMs([&] { rasterkit::ConvertToSrgb(info, &image); });
  }).join();
  return ms;
}

}  // namespace

// The files are made now and their benchmarks only registered; RunRegistered runs them later, and
// the returned files are what ReportFormatRows needs.
FormatFiles RegisterFormatRows(const std::vector<std::string>& jpegs, const std::string& dir) {
  FormatFiles files = MakeFormatFiles(jpegs, dir);
  RegisterBenchmarks(files, dir);
  return files;
}

// Must follow RunRegistered, or every median reads 0.
void ReportFormatRows(const FormatFiles& files) {
  if (files.photo.empty()) return;
  std::printf(
      "\nFormats beyond the web's four, made from %s, into %dx%d as JPEG q%d (vips with one "
      "thread, no cache)\n",
      fs::path(files.photo).filename().c_str(), kBoxWidth, kBoxHeight, kQuality);
  std::printf("  %-6s %9s %9s %9s %8s | %9s %9s %8s\n", "format", "file KB", "ours ms", "vips ms",
              "x vips", "ours cpu", "vips cpu", "x vips");
  for (const auto& [name, path] : files.formats) {
    const double ours = MedianMs("fmt_ours:" + name), vips = MedianMs("fmt_vips:" + name);
    const double ours_cpu = MedianCpuMs("fmt_ours:" + name);
    const double vips_cpu = MedianCpuMs("fmt_vips:" + name);
    // The verdict uses wall time only, met when ours is at most 0.70 of vips: 1.4 ms against 2.0
    // ms gives 0.70x, met.
    std::printf("  %-6s %9.0f %9.2f %9.2f %7.2fx | %9.2f %9.2f %7.2fx  (<= 0.70x)  %s\n",
                name.c_str(), fs::file_size(path) / 1024.0, ours, vips, ours / vips, ours_cpu,
                vips_cpu, ours_cpu / vips_cpu, Verdict(ours / vips <= 0.7));
  }
  std::printf(
      "  (cpu: of every thread of the process; on a busy machine it shows the work better)\n");
  // CPU times (one thread does all this work): on a busy machine they show it better.
  const double tagged = MedianCpuMs("colour_tagged"), untagged = MedianCpuMs("colour_untagged");
  const double convert = MedianCpuMs("colour_convert_120x90");
  std::printf(
      "\nColour management: the photo tagged Display P3 and untagged, into %dx%d (CPU time)\n",
      kBoxWidth, kBoxHeight);
  // The difference is relative to untagged: 2.2 ms tagged against 2.0 ms untagged prints +10.0 %.
  std::printf("  thumbnail, tagged %.2f ms, untagged %.2f ms (%+.1f %%)\n", tagged, untagged,
              100 * (tagged - untagged) / untagged);
  // Met when the conversion is at most 5 % of the tagged thumbnail: 0.08 ms of 2.0 ms is 4.00 %,
  // met.
  std::printf(
      "  conversion of a 120x90 image %.4f ms: %.2f %% of the tagged thumbnail (<= 5 %%)  "
      "%s\n",
      convert, 100 * convert / tagged, Verdict(convert / tagged <= 0.05));
  // Measured once, here, after the benchmarks, on a thread of its own.
  std::printf("  first conversion on a thread (profile read, transform made) %.3f ms\n",
              FirstConversionMs(files.p3));
}

}  // namespace bench::imaging
