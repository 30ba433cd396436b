// The machine's own speed beside a load (bench/run-limits): the load's own kind of work, one JPEG
// decoded at an eighth of its size with libjpeg-turbo, repeated at a low duty cycle (about 10 % of
// one core). Prints each decode's thread CPU time in microseconds, one a line, until it is killed.
// The work never changes, so a slower decode means a slower machine (another guest on the same
// cores or memory, a lower clock), not more work in whatever the load drives.
//
// Usage: machine_canary PHOTO.jpg
#include <time.h>
#include <unistd.h>

#include <cstddef>
#include <cstdio>
#include <fstream>
#include <iterator>
#include <vector>

#include <jpeglib.h>  // after <cstdio> and <cstddef>: it uses FILE and size_t

namespace {

double ThreadCpuMicroseconds() {
  timespec t{};
  clock_gettime(CLOCK_THREAD_CPUTIME_ID, &t);
  return static_cast<double>(t.tv_sec) * 1e6 + static_cast<double>(t.tv_nsec) / 1e3;
}

// Decodes the JPEG in memory at 1/8 scale; the rows are thrown away.
void DecodeEighth(const std::vector<unsigned char>& file) {
  jpeg_decompress_struct info{};
  jpeg_error_mgr errors{};
  info.err = jpeg_std_error(&errors);  // a broken file exits: the bench checks the photo first
  jpeg_create_decompress(&info);
  jpeg_mem_src(&info, file.data(), file.size());
  jpeg_read_header(&info, TRUE);
  info.scale_num = 1;
  info.scale_denom = 8;
  jpeg_start_decompress(&info);
  std::vector<unsigned char> row(static_cast<size_t>(info.output_width) * info.output_components);
  JSAMPROW rows[1] = {row.data()};
  while (info.output_scanline < info.output_height) jpeg_read_scanlines(&info, rows, 1);
  jpeg_finish_decompress(&info);
  jpeg_destroy_decompress(&info);
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 2) {
    std::fprintf(stderr, "usage: machine_canary PHOTO.jpg\n");
    return 2;
  }
  std::ifstream in(argv[1], std::ios::binary);
  std::vector<unsigned char> file((std::istreambuf_iterator<char>(in)),
                                  std::istreambuf_iterator<char>());
  if (file.empty()) {
    std::fprintf(stderr, "machine_canary: cannot read %s\n", argv[1]);
    return 1;
  }
  constexpr useconds_t kPauseMicroseconds = 50000;
  std::setvbuf(stdout, nullptr, _IOLBF, 0);
  for (;;) {
    const double start = ThreadCpuMicroseconds();
    DecodeEighth(file);
    std::printf("%.0f\n", ThreadCpuMicroseconds() - start);
    usleep(kPauseMicroseconds);
  }
}
