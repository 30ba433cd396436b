// Colour management: embedded ICC profiles converted to sRGB with LittleCMS, inks without one by
// a plain formula. Each thread keeps its own LittleCMS context and its recent transforms.
#include "convert/colour.h"

#include <lcms2.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <vector>

namespace rasterkit {
namespace {

// Transforms kept per thread; a site serves photos from a handful of cameras and phones.
constexpr size_t kCachedTransforms = 8;
// Profiles larger than this are ignored (real ones, LUT-based CMYK included, stay below 4 MiB).
constexpr size_t kMaxProfileBytes = 8u << 20;

extern "C" void SilentLittleCmsError(cmsContext, cmsUInt32Number, const char*) {}

// Adobe's convention stores 255 for no ink; the formula works on those inverted values, in which
// C*K/255 is already the red of the pixel.
void InksToRgbByFormula(Pixmap* image, bool inverted) {
  for (int y = 0; y < image->height; ++y) {
    uint8_t* row = image->Row(y);
    const uint8_t* in = row;
    uint8_t* out = row;
    for (int x = 0; x < image->width; ++x, in += 4, out += 3) {
      int c = in[0], m = in[1], ye = in[2], k = in[3];
      if (!inverted) {
        c = 255 - c;
        m = 255 - m;
        ye = 255 - ye;
        k = 255 - k;
      }
      out[0] = static_cast<uint8_t>((c * k + 127) / 255);
      out[1] = static_cast<uint8_t>((m * k + 127) / 255);
      out[2] = static_cast<uint8_t>((ye * k + 127) / 255);
    }
  }
  image->channels = 3;
}

// One conversion the thread has set up: from a profile and pixel layout to sRGB. A null
// transform records a profile that LittleCMS refused, so it is not parsed again; `identity` one
// that leaves sRGB as it is (see LeavesSrgbAlone), so that its images are not converted at all.
struct CachedTransform {
  std::vector<uint8_t> profile;
  cmsUInt32Number input_format = 0;
  cmsHTRANSFORM transform = nullptr;
  bool identity = false;
  uint64_t last_use = 0;
};

// Whether `transform` (from and to `format`: grey, RGB or RGBA bytes) moves no colour by more
// than one level: tried on a grid of 18 levels a channel and every grey. Most photos that carry a
// profile carry sRGB's own, which LittleCMS maps to itself but for one level here and there
// (0.13 % of all colours through the common 3 KiB sRGB profile), at the cost of a conversion
// as long as the rest of a large thumbnail.
bool LeavesSrgbAlone(cmsHTRANSFORM transform, cmsUInt32Number format) {
  const int channels = static_cast<int>(T_CHANNELS(format) + T_EXTRA(format));
  const bool grey = T_COLORSPACE(format) == PT_GRAY;
  std::vector<uint8_t> in, out;
  auto add = [&](int r, int g, int b) {
    const int pixel[4] = {r, g, b, 255};
    for (int c = 0; c < channels; ++c) in.push_back(static_cast<uint8_t>(pixel[c]));
  };
  for (int v = 0; v < 256; ++v) add(v, v, v);
  if (!grey) {
    constexpr int kStep = 15;  // 0, 15, ..., 255: 18 levels.
    for (int r = 0; r < 256; r += kStep) {
      for (int g = 0; g < 256; g += kStep) {
        for (int b = 0; b < 256; b += kStep) add(r, g, b);
      }
    }
  }
  out.resize(in.size());
  cmsDoTransform(transform, in.data(), out.data(),
                 static_cast<cmsUInt32Number>(in.size() / channels));
  for (size_t i = 0; i < in.size(); ++i) {
    if (std::abs(in[i] - out[i]) > 1) return false;
  }
  return true;
}

// A thread's LittleCMS context, its sRGB output profiles and its recent transforms.
class ColourContext {
 public:
  ColourContext() {
    context_ = cmsCreateContext(nullptr, nullptr);
    if (context_ == nullptr) return;
    cmsSetLogErrorHandlerTHR(context_, SilentLittleCmsError);
    srgb_ = cmsCreate_sRGBProfileTHR(context_);
    // Grey stays grey: the sRGB tone curve over a grey profile.
    const cmsFloat64Number srgb_curve[5] = {2.4, 1 / 1.055, 0.055 / 1.055, 1 / 12.92, 0.04045};
    cmsToneCurve* curve = cmsBuildParametricToneCurve(context_, 4, srgb_curve);
    if (curve != nullptr) {
      grey_ = cmsCreateGrayProfileTHR(context_, cmsD50_xyY(), curve);
      cmsFreeToneCurve(curve);
    }
  }
  ColourContext(const ColourContext&) = delete;
  ColourContext& operator=(const ColourContext&) = delete;
  ~ColourContext() {
    for (CachedTransform& cached : cache_) {
      if (cached.transform != nullptr) cmsDeleteTransform(cached.transform);
    }
    if (srgb_ != nullptr) cmsCloseProfile(srgb_);
    if (grey_ != nullptr) cmsCloseProfile(grey_);
    if (context_ != nullptr) cmsDeleteContext(context_);
  }

  // The transform from `profile` (pixels laid out as `input_format`) to sRGB in `output_format`
  // (owned by the context, valid until the thread's next call), or null when LittleCMS refuses
  // the profile or it does not describe such pixels. `identity` (where the formats are the same)
  // says that it leaves sRGB as it is. Throws std::bad_alloc.
  cmsHTRANSFORM TransformFor(const std::vector<uint8_t>& profile, cmsUInt32Number input_format,
                             cmsUInt32Number output_format, bool* identity) {
    *identity = false;
    if (context_ == nullptr || srgb_ == nullptr || grey_ == nullptr) return nullptr;
    ++uses_;
    for (CachedTransform& cached : cache_) {
      if (cached.input_format == input_format && cached.profile == profile) {
        cached.last_use = uses_;
        *identity = cached.identity;
        return cached.transform;
      }
    }
    CachedTransform made;
    made.profile = profile;
    made.input_format = input_format;
    made.last_use = uses_;
    made.transform = Create(profile, input_format, output_format);
    made.identity = made.transform != nullptr && input_format == output_format &&
                    LeavesSrgbAlone(made.transform, input_format);
    *identity = made.identity;
    if (cache_.size() == kCachedTransforms) {
      auto oldest = std::min_element(cache_.begin(), cache_.end(),
                                     [](const CachedTransform& a, const CachedTransform& b) {
                                       return a.last_use < b.last_use;
                                     });
      if (oldest->transform != nullptr) cmsDeleteTransform(oldest->transform);
      *oldest = std::move(made);
      return oldest->transform;
    }
    cache_.push_back(std::move(made));
    return cache_.back().transform;
  }

 private:
  // Where an ICC header keeps the profile's class and its data's colour space (big-endian).
  static constexpr size_t kClassOffset = 12;
  static constexpr size_t kColourSpaceOffset = 16;
  static constexpr size_t kHeaderBytes = 128;

  // The big-endian 32-bit field at `offset` of a profile's header (kHeaderBytes long at least).
  static uint32_t HeaderField(const std::vector<uint8_t>& bytes, size_t offset) {
    return static_cast<uint32_t>(bytes[offset]) << 24 |
           static_cast<uint32_t>(bytes[offset + 1]) << 16 |
           static_cast<uint32_t>(bytes[offset + 2]) << 8 | bytes[offset + 3];
  }

  cmsHTRANSFORM Create(const std::vector<uint8_t>& bytes, cmsUInt32Number input_format,
                       cmsUInt32Number output_format) {
    if (bytes.size() < kHeaderBytes) return nullptr;
    cmsHPROFILE profile = cmsOpenProfileFromMemTHR(context_, bytes.data(),
                                                   static_cast<cmsUInt32Number>(bytes.size()));
    if (profile == nullptr) return nullptr;
    cmsHTRANSFORM transform = nullptr;
    // The header's class and colour space as numbers: LittleCMS hands them over as enums, which
    // a forged profile fills with values that no enumerator has.
    const uint32_t kind = HeaderField(bytes, kClassOffset);
    const uint32_t space = HeaderField(bytes, kColourSpaceOffset);
    const bool usable_class = kind == cmsSigInputClass || kind == cmsSigDisplayClass ||
                              kind == cmsSigOutputClass || kind == cmsSigColorSpaceClass;
    const bool matches = (T_COLORSPACE(input_format) == PT_RGB && space == cmsSigRgbData) ||
                         (T_COLORSPACE(input_format) == PT_GRAY && space == cmsSigGrayData) ||
                         (T_COLORSPACE(input_format) == PT_CMYK && space == cmsSigCmykData);
    if (usable_class && matches) {
      const bool grey = T_COLORSPACE(input_format) == PT_GRAY;
      const cmsUInt32Number flags = T_EXTRA(input_format) != 0 ? cmsFLAGS_COPY_ALPHA : 0;
      transform = cmsCreateTransformTHR(context_, profile, input_format, grey ? grey_ : srgb_,
                                        output_format, INTENT_PERCEPTUAL, flags);
    }
    cmsCloseProfile(profile);
    return transform;
  }

  cmsContext context_ = nullptr;
  cmsHPROFILE srgb_ = nullptr;
  cmsHPROFILE grey_ = nullptr;
  std::vector<CachedTransform> cache_;
  uint64_t uses_ = 0;
};

// Converts the inks of `image` to RGB through `transform`, row by row through `scratch`.
void InksToRgbByProfile(cmsHTRANSFORM transform, Pixmap* image, std::vector<uint8_t>* scratch) {
  const size_t row_bytes = static_cast<size_t>(image->width) * 3;
  scratch->resize(row_bytes);
  for (int y = 0; y < image->height; ++y) {
    cmsDoTransform(transform, image->Row(y), scratch->data(),
                   static_cast<cmsUInt32Number>(image->width));
    std::memcpy(image->Row(y), scratch->data(), row_bytes);
  }
  image->channels = 3;
}

// The thread's LittleCMS context.
ColourContext& ThreadColour() {
  thread_local ColourContext colour;
  return colour;
}

// The profile's conversion of inks, or false when there is none to make.
bool ConvertInksByProfile(const ImageInfo& info, Pixmap* image) {
  const std::vector<uint8_t>& profile = info.icc_profile;
  if (profile.empty() || profile.size() > kMaxProfileBytes || image->channels != 4) return false;
  bool identity = false;
  cmsHTRANSFORM transform = ThreadColour().TransformFor(
      profile, info.inverted_inks ? TYPE_CMYK_8_REV : TYPE_CMYK_8, TYPE_RGB_8, &identity);
  if (transform == nullptr) return false;
  std::vector<uint8_t> scratch;
  InksToRgbByProfile(transform, image, &scratch);
  return true;
}

}  // namespace

bool SrgbRows::Start(const ImageInfo& info, int channels) noexcept {
  transform_ = nullptr;
  const std::vector<uint8_t>& profile = info.icc_profile;
  if (info.cmyk || profile.empty() || profile.size() > kMaxProfileBytes) return false;
  cmsUInt32Number format = 0;
  switch (channels) {
    case 1:
      format = TYPE_GRAY_8;
      break;
    case 3:
      format = TYPE_RGB_8;
      break;
    case 4:
      format = TYPE_RGBA_8;
      break;
    default:
      return false;
  }
  bool identity = false;
  try {
    transform_ = ThreadColour().TransformFor(profile, format, format, &identity);
  } catch (...) {
    transform_ = nullptr;  // Out of memory for the cache: the profile is ignored.
  }
  if (identity) transform_ = nullptr;
  return transform_ != nullptr;
}

void SrgbRows::Convert(uint8_t* row, int width) const noexcept {
  // In place: the input and output layouts are the same.
  if (transform_ != nullptr) {
    cmsDoTransform(transform_, row, row, static_cast<cmsUInt32Number>(width));
  }
}

void ConvertToSrgb(const ImageInfo& info, Pixmap* image) noexcept {
  if (!info.cmyk) {
    SrgbRows rows;
    if (rows.Start(info, image->channels)) {
      for (int y = 0; y < image->height; ++y) rows.Convert(image->Row(y), image->width);
    }
    return;
  }
  bool converted = false;
  try {
    converted = ConvertInksByProfile(info, image);
  } catch (...) {
    converted = false;  // Out of memory for the cache: the profile is ignored.
  }
  if (!converted && image->channels == 4) InksToRgbByFormula(image, info.inverted_inks);
}

}  // namespace rasterkit
