// The exported functions: the C boundary over rasterkit::Image; nothing escapes it.
#include "rasterkit.h"

#include <memory>

#include "pipeline/image.h"

// Default visibility keeps these entry points exported from the shared library even when the build
// hides symbols by default.
#define RASTERKIT_EXPORT __attribute__((visibility("default")))

// An ImageHandle points at one of these, which alone owns the Image, freed with it in
// DeleteImageObject.
struct RasterkitImage {
  std::unique_ptr<rasterkit::Image> image;
};

extern "C" {

// The last three parameters are ignored; a failed open or any exception yields nullptr, so callers
// must check the handle.
RASTERKIT_EXPORT ImageHandle InitImageObject(const char* path, void*, int32_t, int32_t) {
  try {
    std::unique_ptr<rasterkit::Image> image;
    if (!rasterkit::Image::Open(path, &image).ok()) return nullptr;
    return new RasterkitImage{std::move(image)};
  } catch (...) {
    return nullptr;
  }
}

RASTERKIT_EXPORT int32_t GetWidth(ImageHandle handle) {
  // A null handle reads as 0, as in the other getters.
  return handle != nullptr ? handle->image->width() : 0;
}

RASTERKIT_EXPORT int32_t GetHeight(ImageHandle handle) {
  return handle != nullptr ? handle->image->height() : 0;
}

RASTERKIT_EXPORT int32_t GetNumBits(ImageHandle handle) {
  return handle != nullptr ? handle->image->bits() : 0;
}

// Returns 1 only for a non-null handle whose operation succeeded, else 0; Stretch and CropImage
// follow the same rule.
RASTERKIT_EXPORT int32_t ChangeImageFormat(ImageHandle handle, int32_t bits) {
  return handle != nullptr && handle->image->ChangeFormat(bits) ? 1 : 0;
}

RASTERKIT_EXPORT void SetQuality(ImageHandle handle, int32_t quality) {
  if (handle != nullptr) handle->image->SetQuality(quality);
}

RASTERKIT_EXPORT int32_t Stretch(ImageHandle handle, int32_t width, int32_t height) {
  return handle != nullptr && handle->image->Stretch(width, height) ? 1 : 0;
}

RASTERKIT_EXPORT int32_t CropImage(ImageHandle handle, int32_t left, int32_t top, int32_t width,
                                   int32_t height) {
  return handle != nullptr && handle->image->Crop(left, top, width, height) ? 1 : 0;
}

RASTERKIT_EXPORT int32_t FindSubject(ImageHandle handle, int32_t width, int32_t height,
                                     int32_t* left, int32_t* top) {
  if (handle == nullptr || left == nullptr || top == nullptr) return 0;
  try {
    int found_left = 0, found_top = 0;
    // Results go through locals so *left and *top stay untouched unless FindSubject succeeds.
    if (!handle->image->FindSubject(width, height, &found_left, &found_top).ok()) return 0;
    *left = found_left;
    *top = found_top;
    return 1;
  } catch (...) {
    return 0;
  }
}

RASTERKIT_EXPORT int32_t Save(ImageHandle handle, const char* path, int32_t) {
  try {
    return handle != nullptr && handle->image->Save(path).ok() ? 1 : 0;
  } catch (...) {
    return 0;
  }
}

// Deleting a null handle does nothing; otherwise the owned Image is destroyed with it.
RASTERKIT_EXPORT void DeleteImageObject(ImageHandle handle) { delete handle; }

}  // extern "C"
