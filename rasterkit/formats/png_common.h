// libpng glue shared by the PNG loader and saver: silent error and warning handlers, and the
// owner of libpng's structs.
#pragma once

#include <png.h>

namespace rasterkit {

// libpng error handler: longjmps to png_jmpbuf, printing nothing. Only C-only frames (no objects
// with destructors) may lie between that setjmp and libpng.
extern "C" void PngError(png_structp png, png_const_charp message);
// libpng warning handler: ignores the warning.
extern "C" void PngWarning(png_structp png, png_const_charp message);

enum class PngDirection { kRead, kWrite };

// Owns a libpng read or write struct, made with the silent handlers above, and its info struct;
// both are destroyed together. ok() is false where libpng could not make them.
template <PngDirection kDirection>
class PngStructs {
 public:
  PngStructs() {
    png_ = kDirection == PngDirection::kRead
               ? png_create_read_struct(PNG_LIBPNG_VER_STRING, nullptr, PngError, PngWarning)
               : png_create_write_struct(PNG_LIBPNG_VER_STRING, nullptr, PngError, PngWarning);
    if (png_ != nullptr) info_ = png_create_info_struct(png_);
  }
  PngStructs(const PngStructs&) = delete;
  PngStructs& operator=(const PngStructs&) = delete;
  ~PngStructs() {
    png_infopp info = info_ != nullptr ? &info_ : nullptr;
    if constexpr (kDirection == PngDirection::kRead) {
      png_destroy_read_struct(&png_, info, nullptr);
    } else {
      png_destroy_write_struct(&png_, info);
    }
  }
  bool ok() const { return png_ != nullptr && info_ != nullptr; }
  png_structp png() { return png_; }
  png_infop info() { return info_; }

 private:
  png_structp png_ = nullptr;
  png_infop info_ = nullptr;
};

}  // namespace rasterkit
