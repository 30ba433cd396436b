// Writes a progressive 4:2:0 JPEG of a soft gradient in many scans, for bench/make-bombs (cjpeg
// and jpegtran take at most 100 scans from a script): the DC in five steps of precision, then
// each AC coefficient of each component alone, in five steps each: 950 scans.
// Usage: many_scans_jpeg WIDTH HEIGHT OUT
#include <cstddef>
#include <cstdio>
#include <cstdlib>
#include <vector>

// libjpeg's header needs size_t and FILE declared first.
#include <jpeglib.h>

int main(int argc, char** argv) {
  if (argc != 4) {
    std::fprintf(stderr, "usage: many_scans_jpeg WIDTH HEIGHT OUT\n");
    return 2;
  }
  const int width = std::atoi(argv[1]), height = std::atoi(argv[2]);
  std::FILE* out = std::fopen(argv[3], "wb");
  if (width < 1 || height < 1 || out == nullptr) return 1;
  // Successive approximation: a first scan at precision 2^-4, then one refinement a bit.
  constexpr int kShift = 4;
  std::vector<jpeg_scan_info> script;
  for (int al = kShift; al >= 0; --al) {
    script.push_back({3, {0, 1, 2, 0}, 0, 0, al == kShift ? 0 : al + 1, al});
  }
  for (int c = 0; c < 3; ++c) {
    for (int k = 1; k < 64; ++k) {
      for (int al = kShift; al >= 0; --al) {
        script.push_back({1, {c, 0, 0, 0}, k, k, al == kShift ? 0 : al + 1, al});
      }
    }
  }
  jpeg_compress_struct cinfo;
  jpeg_error_mgr err;
  cinfo.err = jpeg_std_error(&err);
  jpeg_create_compress(&cinfo);
  jpeg_stdio_dest(&cinfo, out);
  cinfo.image_width = static_cast<JDIMENSION>(width);
  cinfo.image_height = static_cast<JDIMENSION>(height);
  cinfo.input_components = 3;
  cinfo.in_color_space = JCS_RGB;
  jpeg_set_defaults(&cinfo);
  jpeg_set_quality(&cinfo, 75, TRUE);
  cinfo.scan_info = script.data();
  cinfo.num_scans = static_cast<int>(script.size());
  jpeg_start_compress(&cinfo, TRUE);
  std::vector<JSAMPLE> row(static_cast<size_t>(width) * 3);
  while (cinfo.next_scanline < cinfo.image_height) {
    const int shade = 60 + static_cast<int>(cinfo.next_scanline * 120ull / height);
    for (size_t i = 0; i < row.size(); i += 3) {
      row[i] = static_cast<JSAMPLE>(shade);
      row[i + 1] = 140;
      row[i + 2] = static_cast<JSAMPLE>(200 - shade / 2);
    }
    JSAMPROW rows[1] = {row.data()};
    jpeg_write_scanlines(&cinfo, rows, 1);
  }
  jpeg_finish_compress(&cinfo);
  jpeg_destroy_compress(&cinfo);
  return std::fclose(out) == 0 ? 0 : 1;
}
