// The exported functions: the C boundary over rasterkit::Image; nothing escapes it.
#include "rasterkit.h"

#include <memory>
#include <new>

#include "core/status.h"
#include "pipeline/image.h"

#define RASTERKIT_EXPORT __attribute__((visibility("default")))

struct RasterkitImage {
  std::unique_ptr<rasterkit::Image> image;
};

namespace {

// The calling thread's last failure, as GetLastFailure gives it.
thread_local const char* last_failure = "";

// Records the outcome of a call and gives its C result.
int32_t Noted(const rasterkit::Status& status, bool writing) {
  last_failure = rasterkit::ReasonWord(status.reason(), writing);
  return status.ok() ? 1 : 0;
}

int32_t NotedRefusal(bool done) {
  last_failure = done ? "" : "bad_argument";
  return done ? 1 : 0;
}

// What an exception caught at the boundary says of the call.
int32_t NotedException() {
  try {
    throw;
  } catch (const std::bad_alloc&) {
    last_failure = "out_of_memory";
  } catch (...) {
    last_failure = "corrupt";
  }
  return 0;
}

}  // namespace

extern "C" {

RASTERKIT_EXPORT ImageHandle InitImageObject(const char* path, void*, int32_t, int32_t) {
  try {
    std::unique_ptr<rasterkit::Image> image;
    if (Noted(rasterkit::Image::Open(path, &image), false) == 0) return nullptr;
    return new RasterkitImage{std::move(image)};
  } catch (...) {
    NotedException();
    return nullptr;
  }
}

RASTERKIT_EXPORT int32_t GetWidth(ImageHandle handle) {
  return handle != nullptr ? handle->image->width() : 0;
}

RASTERKIT_EXPORT int32_t GetHeight(ImageHandle handle) {
  return handle != nullptr ? handle->image->height() : 0;
}

RASTERKIT_EXPORT int32_t GetNumBits(ImageHandle handle) {
  return handle != nullptr ? handle->image->bits() : 0;
}

RASTERKIT_EXPORT int32_t ChangeImageFormat(ImageHandle handle, int32_t bits) {
  return handle != nullptr && handle->image->ChangeFormat(bits) ? 1 : 0;
}

RASTERKIT_EXPORT void SetQuality(ImageHandle handle, int32_t quality) {
  if (handle != nullptr) handle->image->SetQuality(quality);
}

RASTERKIT_EXPORT int32_t Stretch(ImageHandle handle, int32_t width, int32_t height) {
  return NotedRefusal(handle != nullptr && handle->image->Stretch(width, height));
}

RASTERKIT_EXPORT int32_t CropImage(ImageHandle handle, int32_t left, int32_t top, int32_t width,
                                   int32_t height) {
  return NotedRefusal(handle != nullptr && handle->image->Crop(left, top, width, height));
}

RASTERKIT_EXPORT int32_t FindSubject(ImageHandle handle, int32_t width, int32_t height,
                                     int32_t* left, int32_t* top) {
  if (handle == nullptr || left == nullptr || top == nullptr) return NotedRefusal(false);
  try {
    int found_left = 0, found_top = 0;
    if (Noted(handle->image->FindSubject(width, height, &found_left, &found_top), false) == 0) {
      return 0;
    }
    *left = found_left;
    *top = found_top;
    return 1;
  } catch (...) {
    return NotedException();
  }
}

RASTERKIT_EXPORT int32_t Save(ImageHandle handle, const char* path, int32_t) {
  try {
    if (handle == nullptr) return NotedRefusal(false);
    return Noted(handle->image->Save(path), true);
  } catch (...) {
    return NotedException();
  }
}

RASTERKIT_EXPORT const char* GetLastFailure(void) { return last_failure; }

RASTERKIT_EXPORT void DeleteImageObject(ImageHandle handle) { delete handle; }

}  // extern "C"
