// Colour-managed test images: ICC profiles made with LittleCMS, pictures converted into them,
// and encoders that embed a profile (JPEG, PNG, WebP, TIFF).
#include <lcms2.h>
#include <png.h>
#include <tiffio.h>
#include <webp/encode.h>

#include <algorithm>
#include <cmath>

#include "support/raster_images.h"

namespace rktest {
namespace {

// Serialises `profile` to ICC bytes and always closes it, so callers hand over ownership. The
// first cmsSaveProfileToMem call, with a null buffer, only reports the size; the second fills the
// resized vector. A null profile or a failed size query gives empty Bytes.
Bytes Save(cmsHPROFILE profile) {
  cmsUInt32Number size = 0;
  Bytes out;
  if (profile != nullptr && cmsSaveProfileToMem(profile, nullptr, &size)) {
    out.resize(size);
    cmsSaveProfileToMem(profile, out.data(), &size);
  }
  if (profile != nullptr) cmsCloseProfile(profile);
  return out;
}

// Builds an RGB profile with the same tone curve on all three channels, then frees the curve, so
// the caller must not use `curve` again. The returned profile is the caller's to close, which Save
// does.
cmsHPROFILE RgbProfile(const cmsCIExyY& white, const cmsCIExyYTRIPLE& primaries,
                       cmsToneCurve* curve) {
  cmsToneCurve* curves[3] = {curve, curve, curve};
  cmsHPROFILE profile = cmsCreateRGBProfile(&white, &primaries, curves);
  cmsFreeToneCurve(curve);
  return profile;
}

cmsToneCurve* SrgbCurve() {
  // Parametric type 4 is the piecewise sRGB form: ((a·X + b)^g) above the 0.04045 break and c·X
  // below it, with g 2.4, a 1/1.055, b 0.055/1.055 and c 1/12.92.
  const cmsFloat64Number p[5] = {2.4, 1 / 1.055, 0.055 / 1.055, 1 / 12.92, 0.04045};
  return cmsBuildParametricToneCurve(nullptr, 4, p);
}

// The ink model of the test CMYK profile: inks cover linear light, so that the plain formula
// (which treats the values as already gamma-encoded) gets the mid tones wrong.
struct InkTables {
  // Converts doubles of linear-light RGB to float Lab; the A-to-B sampler uses it.
  cmsHTRANSFORM linear_to_lab;
  // The inverse, from float Lab to linear RGB, used by the B-to-A sampler.
  cmsHTRANSFORM lab_to_linear;
};

// A-to-B sampler: each 16-bit ink is scaled to 0..1, and the light left in a channel is (1 - ink)
// × (1 - black). That linear RGB goes to Lab and is stored as encoded 16-bit Lab. Example: C=M=Y=0
// and K=32768 give rgb of about 0.5, a linear mid grey whose L is near 76, not 50.
cmsInt32Number InksToLab(const cmsUInt16Number in[], cmsUInt16Number out[], void* cargo) {
  const auto* t = static_cast<const InkTables*>(cargo);
  const double k = in[3] / 65535.0;
  double rgb[3];
  for (int i = 0; i < 3; ++i) rgb[i] = (1 - in[i] / 65535.0) * (1 - k);
  cmsCIELab lab;
  cmsDoTransform(t->linear_to_lab, rgb, &lab, 1);
  cmsFloat2LabEncoded(out, &lab);
  return TRUE;
}

// B-to-A sampler: Lab is converted to linear RGB and clamped to 0..1. The brightest channel sets
// black as 1 - top, and each colour ink is how far its channel falls below that top. Example: rgb
// (0.5, 0.25, 0.5) gives top 0.5, K 0.5, C 0, M 0.5, Y 0.
cmsInt32Number LabToInks(const cmsUInt16Number in[], cmsUInt16Number out[], void* cargo) {
  const auto* t = static_cast<const InkTables*>(cargo);
  cmsCIELab lab;
  cmsLabEncoded2Float(&lab, in);
  double rgb[3];
  cmsDoTransform(t->lab_to_linear, &lab, rgb, 1);
  double top = 0;
  for (double& v : rgb) {
    v = std::clamp(v, 0.0, 1.0);
    top = std::max(top, v);
  }
  const double k = 1 - top;  // All the grey in black ink.
  for (int i = 0; i < 3; ++i) {
    // At pure black top is 0, so the colour inks stay 0 instead of dividing by zero.
    const double c = top > 0 ? 1 - rgb[i] / top : 0;
    out[i] = static_cast<cmsUInt16Number>(std::lround(c * 65535));
  }
  out[3] = static_cast<cmsUInt16Number>(std::lround(k * 65535));
  return TRUE;
}

// A pipeline of `in` to `out` channels through a table of `points` per input, sampled from
// `sample`; lutAtoBType and lutBtoAType want identity curves on either side of it.
cmsPipeline* TablePipeline(int in, int out, int points, cmsSAMPLER16 sample, void* cargo) {
  cmsPipeline* pipeline = cmsPipelineAlloc(nullptr, in, out);
  cmsStage* table = cmsStageAllocCLut16bit(nullptr, points, in, out, nullptr);
  // One sampler call fills each of the points^in grid nodes: 17^4 = 83521 calls for the ink-to-Lab
  // table and 33^3 = 35937 for the Lab-to-ink one.
  cmsStageSampleCLut16bit(table, sample, cargo, 0);
  cmsPipelineInsertStage(pipeline, cmsAT_END, cmsStageAllocToneCurves(nullptr, in, nullptr));
  cmsPipelineInsertStage(pipeline, cmsAT_END, table);
  cmsPipelineInsertStage(pipeline, cmsAT_END, cmsStageAllocToneCurves(nullptr, out, nullptr));
  return pipeline;
}

Bytes InkProfile() {
  cmsCIExyY d65;
  cmsWhitePointFromTemp(&d65, 6504);
  const cmsCIExyYTRIPLE srgb_primaries = {{0.64, 0.33, 1}, {0.30, 0.60, 1}, {0.15, 0.06, 1}};
  // Linear-light RGB (gamma 1.0) with sRGB primaries under D65, the space the ink model works in.
  cmsHPROFILE linear = RgbProfile(d65, srgb_primaries, cmsBuildGamma(nullptr, 1.0));
  cmsHPROFILE lab = cmsCreateLab4Profile(nullptr);
  // Both transforms are reached through `tables`, on this stack, by the samplers, so they must
  // exist while the two TablePipeline calls below run.
  InkTables tables = {cmsCreateTransform(linear, TYPE_RGB_DBL, lab, TYPE_Lab_DBL,
                                         INTENT_RELATIVE_COLORIMETRIC, cmsFLAGS_NOOPTIMIZE),
                      cmsCreateTransform(lab, TYPE_Lab_DBL, linear, TYPE_RGB_DBL,
                                         INTENT_RELATIVE_COLORIMETRIC, cmsFLAGS_NOOPTIMIZE)};
  // The profile is assembled tag by tag: version 4, output class, CMYK device data and a Lab
  // connection space.
  cmsHPROFILE profile = cmsCreateProfilePlaceholder(nullptr);
  cmsSetProfileVersion(profile, 4.3);
  cmsSetDeviceClass(profile, cmsSigOutputClass);
  cmsSetColorSpace(profile, cmsSigCmykData);
  cmsSetPCS(profile, cmsSigLabData);
  cmsWriteTag(profile, cmsSigMediaWhitePointTag, cmsD50_XYZ());
  cmsPipeline* a_to_b = TablePipeline(4, 3, 17, InksToLab, &tables);
  cmsPipeline* b_to_a = TablePipeline(3, 4, 33, LabToInks, &tables);
  // The same pipelines serve both intent 0 (perceptual) and intent 1 (relative colorimetric).
  for (cmsTagSignature tag : {cmsSigAToB0Tag, cmsSigAToB1Tag}) cmsWriteTag(profile, tag, a_to_b);
  for (cmsTagSignature tag : {cmsSigBToA0Tag, cmsSigBToA1Tag}) cmsWriteTag(profile, tag, b_to_a);
  cmsPipelineFree(a_to_b);
  cmsPipelineFree(b_to_a);
  // The transforms and helper profiles are needed only while the tables are sampled, so they are
  // released before the profile is saved.
  cmsDeleteTransform(tables.linear_to_lab);
  cmsDeleteTransform(tables.lab_to_linear);
  cmsCloseProfile(linear);
  cmsCloseProfile(lab);
  return Save(profile);
}

// libpng write callback that appends each piece of output to the Bytes registered as the io
// pointer by png_set_write_fn.
void PngAppendBytes(png_structp png, png_bytep data, size_t n) {
  auto* out = static_cast<Bytes*>(png_get_io_ptr(png));
  out->insert(out->end(), data, data + n);
}

}  // namespace

// Builds the ICC bytes for `kind`. The RGB cases go through RgbProfile, which frees their curves;
// the grey case frees its curve itself. A value outside the switch yields empty Bytes.
Bytes MakeProfile(ProfileKind kind) {
  cmsCIExyY d65;
  cmsWhitePointFromTemp(&d65, 6504);
  switch (kind) {
    case ProfileKind::kDisplayP3:
      return Save(
          RgbProfile(d65, {{0.680, 0.320, 1}, {0.265, 0.690, 1}, {0.150, 0.060, 1}}, SrgbCurve()));
    case ProfileKind::kAdobeRgb:
      return Save(RgbProfile(d65, {{0.64, 0.33, 1}, {0.21, 0.71, 1}, {0.15, 0.06, 1}},
                             cmsBuildGamma(nullptr, 563.0 / 256)));
    case ProfileKind::kProPhoto:
      return Save(RgbProfile(*cmsD50_xyY(),
                             {{0.7347, 0.2653, 1}, {0.1596, 0.8404, 1}, {0.0366, 0.0001, 1}},
                             cmsBuildGamma(nullptr, 1.8)));
    case ProfileKind::kGreyGamma1_8: {
      cmsToneCurve* curve = cmsBuildGamma(nullptr, 1.8);
      cmsHPROFILE grey = cmsCreateGrayProfile(cmsD50_xyY(), curve);
      cmsFreeToneCurve(curve);
      return Save(grey);
    }
    case ProfileKind::kInks:
      return InkProfile();
  }
  return {};
}

namespace {

// `in` (sRGB samples) converted into `profile` with LittleCMS, perceptual intent.
template <typename Out, typename In>
std::vector<Out> Convert(const std::vector<In>& in, cmsUInt32Number in_format, const Bytes& profile,
                         cmsUInt32Number out_format, size_t pixels) {
  // Each call creates and releases its own sRGB and target profiles. If no transform can be made,
  // the output keeps its zero-filled size of pixels × channels of `out_format`, for example 4 per
  // pixel for TYPE_CMYK_8.
  cmsHPROFILE srgb = cmsCreate_sRGBProfile();
  cmsHPROFILE target = cmsOpenProfileFromMem(profile.data(), profile.size());
  cmsHTRANSFORM t = cmsCreateTransform(srgb, in_format, target, out_format, INTENT_PERCEPTUAL, 0);
  std::vector<Out> out(pixels * T_CHANNELS(out_format));
  if (t != nullptr) {
    cmsDoTransform(t, in.data(), out.data(), static_cast<cmsUInt32Number>(pixels));
    cmsDeleteTransform(t);
  }
  cmsCloseProfile(target);
  cmsCloseProfile(srgb);
  return out;
}

}  // namespace

// Widens each 8-bit channel by 257, so 255 becomes exactly 65535; alpha is dropped.
Picture ToPicture(int w, int h, const std::vector<Rgba>& pixels) {
  Picture picture{w, h, {}};
  for (const Rgba& p : pixels) {
    for (uint8_t v : {p.r, p.g, p.b}) picture.rgb.push_back(static_cast<uint16_t>(v * 257));
  }
  return picture;
}

Picture FromSrgb(const Picture& picture, const Bytes& profile) {
  // Computed in size_t so that width × height cannot overflow int.
  const size_t pixels = static_cast<size_t>(picture.width) * picture.height;
  return {picture.width, picture.height,
          Convert<uint16_t>(picture.rgb, TYPE_RGB_16, profile, TYPE_RGB_16, pixels)};
}

std::vector<uint8_t> InksFromSrgb(const std::vector<Rgba>& pixels, const Bytes& profile) {
  // The input is read at four bytes per pixel, and the output has four ink bytes per pixel.
  return Convert<uint8_t>(pixels, TYPE_RGBA_8, profile, TYPE_CMYK_8, pixels.size());
}

std::vector<Rgba> SmoothPicture(int w, int h) {
  std::vector<Rgba> out;
  for (int y = 0; y < h; ++y) {
    for (int x = 0; x < w; ++x) {
      // u and v run from 0 to 1 across the picture. The top-left pixel is (40, 30, 220) and the
      // bottom-right is (240, 220, 70).
      const double u = static_cast<double>(x) / (w - 1), v = static_cast<double>(y) / (h - 1);
      out.push_back({static_cast<uint8_t>(std::lround(40 + 200 * u)),
                     static_cast<uint8_t>(std::lround(30 + 190 * v)),
                     static_cast<uint8_t>(std::lround(220 - 150 * u * v)), 255});
    }
  }
  return out;
}

Bytes EncodeTagged(TaggedFormat format, const Picture& picture, const Bytes& icc) {
  const int w = picture.width, h = picture.height;
  std::vector<uint8_t> rgb8;
  // Rounds 16-bit samples to 8 bits: 65535 becomes 255 and 257 becomes 1.
  for (uint16_t v : picture.rgb) rgb8.push_back(static_cast<uint8_t>((v * 255u + 32767) / 65535));
  switch (format) {
    case TaggedFormat::kJpeg:
      return EncodeJpegSamples(w, h, rgb8, JpegKind::kColour, 95, 0, icc);
    case TaggedFormat::kPng:
    case TaggedFormat::kGreyPng: {
      // The grey PNG keeps the three-sample stride of `picture.rgb` but writes only the first
      // (red) sample of each pixel.
      const bool grey = format == TaggedFormat::kGreyPng;
      Bytes out;
      png_structp png = png_create_write_struct(PNG_LIBPNG_VER_STRING, nullptr, nullptr, nullptr);
      png_infop info = png_create_info_struct(png);
      png_set_write_fn(png, &out, PngAppendBytes, nullptr);
      // 16-bit samples, each written high byte first as PNG stores them.
      png_set_IHDR(png, info, w, h, 16, grey ? PNG_COLOR_TYPE_GRAY : PNG_COLOR_TYPE_RGB,
                   PNG_INTERLACE_NONE, PNG_COMPRESSION_TYPE_DEFAULT, PNG_FILTER_TYPE_DEFAULT);
      if (!icc.empty()) {
        png_set_iCCP(png, info, "test", PNG_COMPRESSION_TYPE_BASE, icc.data(),
                     static_cast<png_uint_32>(icc.size()));
      }
      png_write_info(png, info);
      std::vector<uint8_t> row;
      for (int y = 0; y < h; ++y) {
        row.clear();
        for (int x = 0; x < w; ++x) {
          for (int c = 0; c < (grey ? 1 : 3); ++c) {
            const uint16_t v = picture.rgb[(static_cast<size_t>(y) * w + x) * 3 + c];
            row.insert(row.end(), {static_cast<uint8_t>(v >> 8), static_cast<uint8_t>(v)});
          }
        }
        png_write_row(png, row.data());
      }
      png_write_end(png, nullptr);
      png_destroy_write_struct(&png, &info);
      return out;
    }
    case TaggedFormat::kWebp: {
      uint8_t* encoded = nullptr;
      // Lossless, so the 8-bit values survive exactly; the profile is added afterwards as an ICCP
      // chunk.
      const size_t size = WebPEncodeLosslessRGB(rgb8.data(), w, h, w * 3, &encoded);
      Bytes plain(encoded, encoded + size);
      WebPFree(encoded);
      return icc.empty() ? plain : WithWebpChunk(plain, "ICCP", icc);
    }
    case TaggedFormat::kTiff: {
      // The 16-bit samples go straight to MakeTiff through `rgb16` instead of the pattern.
      TiffLayout layout;
      layout.bits = 16;
      layout.icc = icc;
      return MakeTiff(w, h, layout, &picture.rgb);
    }
  }
  return {};
}

Bytes MakeInkJpeg(int w, int h, const std::vector<uint8_t>& inks, const Bytes& icc) {
  // Adobe's YCCK stores inverted inks.
  std::vector<uint8_t> inverted(inks.size());
  std::transform(inks.begin(), inks.end(), inverted.begin(),
                 [](uint8_t v) { return static_cast<uint8_t>(255 - v); });
  // The inverted inks are encoded as an Adobe CMYK JPEG at quality 95, with `icc` embedded when it
  // is not empty.
  return EncodeJpegSamples(w, h, inverted, JpegKind::kAdobeCmyk, 95, 0, icc);
}

}  // namespace rktest
