// The sizes stored in encoded thumbnails.
#include "encoded_sizes.h"

#include <jpeglib.h>

#include <csetjmp>
#include <cstdint>

namespace encoded_sizes {
namespace {

// Reads four bytes from at as a big-endian number, taking each byte as unsigned char so that a
// byte of 0x80 or more does not sign-extend. For example, 00 00 01 E0 gives 480. Callers check the
// length.
uint32_t BigEndian32(const std::string& bytes, size_t at) {
  auto b = [&](size_t i) {
    return static_cast<uint32_t>(static_cast<unsigned char>(bytes[at + i]));
  };
  return b(0) << 24 | b(1) << 16 | b(2) << 8 | b(3);
}

// base comes first, so the jpeg_error_mgr pointer that libjpeg hands back can be cast to the whole
// struct to reach jump.
struct JpegErrorManager {
  jpeg_error_mgr base;
  jmp_buf jump;
};

// Replaces libjpeg's default error exit, which ends the process, with a jump back to
// ReadJpegHeader's setjmp.
void JpegErrorExit(j_common_ptr cinfo) {
  longjmp(reinterpret_cast<JpegErrorManager*>(cinfo->err)->jump, 1);
}

// Reads the header only; kept free of C++ objects because of the longjmp.
bool ReadJpegHeader(const unsigned char* data, size_t size, int* width, int* height) {
  jpeg_decompress_struct cinfo;
  JpegErrorManager error;
  cinfo.err = jpeg_std_error(&error.base);
  error.base.error_exit = JpegErrorExit;
  error.base.output_message = [](j_common_ptr) {};
  // setjmp returns nonzero only after JpegErrorExit jumps here; cinfo is then destroyed and the
  // header counts as unreadable.
  if (setjmp(error.jump)) {
    jpeg_destroy_decompress(&cinfo);
    return false;
  }
  jpeg_create_decompress(&cinfo);
  jpeg_mem_src(&cinfo, data, static_cast<unsigned long>(size));
  jpeg_read_header(&cinfo, TRUE);
  *width = static_cast<int>(cinfo.image_width);
  *height = static_cast<int>(cinfo.image_height);
  jpeg_destroy_decompress(&cinfo);
  return true;
}

}  // namespace

Size JpegSize(const std::string& bytes) {
  Size size;
  // Input shorter than 4 bytes, or not opening with FF D8, gives 0 x 0 without calling libjpeg.
  if (bytes.size() < 4 || static_cast<unsigned char>(bytes[0]) != 0xFF ||
      static_cast<unsigned char>(bytes[1]) != 0xD8) {
    return size;
  }
  if (!ReadJpegHeader(reinterpret_cast<const unsigned char*>(bytes.data()), bytes.size(),
                      &size.width, &size.height)) {
    return Size{};
  }
  return size;
}

Size GifSize(const std::string& bytes) {
  // Only the GIF89a signature is accepted. Width and height are little-endian 16-bit values at
  // offsets 6 and 8.
  if (bytes.size() < 10 || bytes.compare(0, 6, "GIF89a") != 0) return Size{};
  auto le16 = [&](size_t at) {
    return static_cast<unsigned char>(bytes[at]) | static_cast<unsigned char>(bytes[at + 1]) << 8;
  };
  return Size{le16(6), le16(8)};
}

Size PngSize(const std::string& bytes) {
  if (bytes.size() < 24 || bytes.compare(0, 8, "\x89PNG\r\n\x1a\n") != 0) return Size{};
  // Width and height are big-endian 32-bit values at offsets 16 and 20, so 24 bytes are needed.
  return Size{static_cast<int>(BigEndian32(bytes, 16)), static_cast<int>(BigEndian32(bytes, 20))};
}

}  // namespace encoded_sizes
