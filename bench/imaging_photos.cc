// The imaging benchmark's photo table: every JPEG and PNG wallpaper and a progressive copy of each
// JPEG into 120x90, our thumbnail against libjpeg-turbo's scaled decode (the floor) and vips, with
// sizes, PSNR and the palette alone; then the targets over each set and the peak memory.
#include <benchmark/benchmark.h>
#include <vips/vips.h>

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <filesystem>

// After <cstdio>: jpeglib.h uses FILE and size_t.
#include <jpeglib.h>

#include "convert/palette.h"
#include "imaging_bench.h"
#include "resample/scale_policy.h"

namespace fs = std::filesystem;

namespace bench::imaging {
namespace {

// The floor: libjpeg-turbo decoding the whole file at the DCT scale rasterkit picks.
void ScaledDecode(const std::string& path, int eighths, std::vector<uint8_t>* row) {
  // Any failure to open aborts the whole benchmark rather than timing a missing file. The error
  // manager is libjpeg's standard one, so a corrupt file ends the process from inside the library.
  FILE* file = std::fopen(path.c_str(), "rb");
  if (file == nullptr) std::abort();
  jpeg_decompress_struct cinfo;
  jpeg_error_mgr jerr;
  cinfo.err = jpeg_std_error(&jerr);
  jpeg_create_decompress(&cinfo);
  jpeg_stdio_src(&cinfo, file);
  jpeg_read_header(&cinfo, TRUE);
  // The DCT scale is `eighths`/8, so libjpeg-turbo shrinks the image during the inverse transform.
  // For example, 2 on a 5640x3172 photo gives 1410x793 output.
  cinfo.scale_num = eighths;
  cinfo.scale_denom = 8;
  cinfo.out_color_space = JCS_RGB;
  jpeg_start_decompress(&cinfo);
  // The buffer holds one RGB scanline, which is all the loop below needs. It is handed in by the
  // caller, so a reused buffer grows only when a wider image comes.
  row->resize(static_cast<size_t>(cinfo.output_width) * cinfo.output_components);
  JSAMPROW rows[1] = {row->data()};
  while (cinfo.output_scanline < cinfo.output_height) jpeg_read_scanlines(&cinfo, rows, 1);
  jpeg_finish_decompress(&cinfo);
  jpeg_destroy_decompress(&cinfo);
  std::fclose(file);
}

// Progressive copies are written into the work directory as "progressive-<name>", so this
// substring is what separates them from the sources.
bool IsProgressiveCopy(const std::string& path) {
  return path.find("/progressive-") != std::string::npos;
}

}  // namespace

// The constructor makes the progressive copies, reads each image's size and registers timed
// closures named "<kind>:<path>". Report later finds the medians by rebuilding the same names, so
// the prefixes here and there must agree.
PhotoBench::PhotoBench(const std::string& root, const std::string& dir) : dir_(dir) {
  jpegs_ = PhotosUnder(root, {".jpg", ".jpeg"});
  std::vector<std::string> pngs = PhotosUnder(root, {".png"});

  // Progressive copies of the JPEG set.
  std::vector<std::string> progressive;
  for (const std::string& path : jpegs_) {
    const std::string copy = dir + "/progressive-" + fs::path(path).filename().string();
    const std::string command =
        "jpegtran -progressive -copy all -outfile '" + copy + "' '" + path + "'";
    // If jpegtran fails or is missing, that photo simply has no progressive row.
    if (std::system(command.c_str()) == 0) progressive.push_back(copy);
  }

  // Rows are added JPEGs first, then PNGs, then progressive copies, and Report prints them in this
  // order. `row.jpeg` is true for every set except the PNG one, so progressive copies count as
  // JPEGs.
  for (const auto* set : {&jpegs_, &pngs, &progressive}) {
    for (const std::string& path : *set) {
      Row row{path, fs::path(path).filename().string(), set != &pngs};
      // Only the size is read here. A file vips cannot open gets no row, so no benchmark and no
      // report line.
      VipsImage* header = vips_image_new_from_file(path.c_str(), nullptr);
      if (header == nullptr) continue;
      row.width = vips_image_get_width(header);
      row.height = vips_image_get_height(header);
      g_object_unref(header);
      if (row.jpeg) {
        // The decode scale rasterkit would choose for fitting the box is kept on the row. The
        // floor decode uses it, and the report shows it as "n/8".
        const Size s = Fit(Size{row.width, row.height}, kBox);
        row.eighths = rasterkit::ChooseDecodeScale(rasterkit::ShrinkKind::kEighths, row.width,
                                                   row.height, s.width, s.height)
                          .eighths;
      }
      rows_.push_back(row);
    }
  }

  for (const Row& row : rows_) {
    const std::string key = row.path;
    if (row.jpeg) {
      // The closures copy the row and directory, so they outlive this constructor's locals. Every
      // run overwrites the same output file.
      Register("ours_jpeg:" + key, [=] { Thumbnail(row.path, dir + "/b.jpg", false); });
      Register("vips_jpeg:" + key, [=] { VipsThumbnail(row.path, false, nullptr); });
      // Progressive copies get only the JPEG-to-JPEG pair. The floor and the GIF path are measured
      // on the baseline source alone.
      if (!IsProgressiveCopy(row.path)) {
        Register("floor:" + key, [=] {
          // The scanline buffer is thread-local, so only the first run pays for its allocation.
          static thread_local std::vector<uint8_t> scanline;
          ScaledDecode(row.path, row.eighths, &scanline);
        });
        Register("ours_gif:" + key, [=] { Thumbnail(row.path, dir + "/b.gif", true); });
      }
    } else {
      Register("ours_gif:" + key, [=] { Thumbnail(row.path, dir + "/b.gif", true); });
      Register("vips_gif:" + key, [=] { VipsThumbnail(row.path, true, nullptr); });
    }
  }

  // The palette alone on our own 24-bit thumbnails of the PNG set (and the JPEG set).
  for (const Row& row : rows_) {
    // Progressive copies decode to the same pixels as their source, so the palette is measured
    // once per source.
    if (IsProgressiveCopy(row.path)) continue;
    const std::string png = dir + "/own24.png";
    // Without a 24-bit thumbnail there is no palette benchmark, and Report leaves that row's GIF
    // dB at -1.
    if (bench::Thumbnail(row.path, png, kBox, 24, kQuality) != Made::kMade) continue;
    own24_[row.path] = Load(png);
    // The closure holds a pointer to the map's entry, not a copy of the pixels.
    const Rgb8* pixels = &own24_[row.path];
    // Under a millisecond a run: more of them, so that a burst of other work on the machine
    // does not set the median.
    Register(
        "palette:" + row.path,
        [pixels] {
          // The indexed image is reused across runs so that its storage is not reallocated inside
          // the timing.
          static thread_local rasterkit::IndexedImage indexed;
          // The pixels are packed RGB: 3 channels, with a row stride of exactly width × 3 bytes.
          rasterkit::Quantize(pixels->data.data(), pixels->width, pixels->height, 3,
                              static_cast<size_t>(pixels->width) * 3, &indexed);
          // This keeps the compiler from dropping the quantization as unused work.
          benchmark::DoNotOptimize(indexed.indices.data());
        },
        15, 0.05);
  }
}

// Report makes each thumbnail once more, outside the timing, to get file sizes and PSNR. It then
// prints one line per row, the per-set medians against their targets, and the peak memory of the
// largest JPEG and PNG.
void PhotoBench::Report(const char* self) const {
  const std::string& dir = dir_;
  // Sizes and quality, outside the timing.
  std::printf(
      "\nPer image: JPEG sources as JPEG q%d, PNG sources as GIF (ours and vips); P = "
      "progressive copy; floor = libjpeg-turbo scaled decode at our DCT scale; PSNR "
      "against the Lanczos-3 reference; gif dB = our GIF against our 24-bit thumbnail.\n",
      kQuality);
  std::printf("\n%-44s %9s %3s | %8s %8s %8s %6s %6s | %6s %6s %6s %6s | %6s %6s | %5s %5s %5s\n",
              "image", "size", "dct", "ours ms", "floor", "vips", "x flr", "x vips", "ourKB",
              "vipKB", "ourdB", "vipdB", "pal ms", "gif dB", "gifms", "vgif", "xvgif");
  std::vector<double> jpeg_floor, jpeg_vips, prog_vips, gif_vips, palette_ms, gif_db;
  bool quality_ok = true, size_ok = true;
  std::vector<std::string> size_excluded;
  double worst_quality_margin = 1e9, worst_size_ratio = 0, worst_matched_size_ratio = 0;
  for (const Row& row : rows_) {
    const std::string& k = row.path;
    const bool is_progressive = IsProgressiveCopy(k);
    // JPEG sources compare JPEG thumbnails, PNG sources GIF thumbnails.
    const char* ext = row.jpeg ? "jpg" : "gif";
    // The same two files are overwritten for every row.
    const std::string ours_file = dir + "/q." + ext, vips_file = dir + "/v." + ext;
    Thumbnail(k, ours_file, !row.jpeg);
    VipsThumbnail(k, !row.jpeg, &vips_file);
    const Rgb8 ours = Load(ours_file), theirs = Load(vips_file);
    // Each thumbnail is compared with a reference at its own dimensions, since ours and vips' may
    // differ by a pixel.
    const double our_db = Psnr(ours, Reference(k, ours.width, ours.height));
    const double vips_db = Psnr(theirs, Reference(k, theirs.width, theirs.height));
    const double our_kb = fs::file_size(ours_file) / 1024.0;
    const double vips_kb = fs::file_size(vips_file) / 1024.0;
    // -1 stands for "no own 24-bit thumbnail" for this row.
    double gif_psnr = -1;
    if (const auto own = own24_.find(k); own != own24_.end()) {
      Thumbnail(k, dir + "/q.gif", true);
      gif_psnr = Psnr(Load(dir + "/q.gif"), own->second);
    }
    // Names are looked up whether or not they were registered for this row; the floor and vips GIF
    // ratios in the row print are guarded with "> 0".
    const double ours_ms = MedianMs((row.jpeg ? "ours_jpeg:" : "ours_gif:") + k),
                 floor_ms = MedianMs("floor:" + k);
    const double vips_ms = MedianMs((row.jpeg ? "vips_jpeg:" : "vips_gif:") + k);
    const double pal = MedianMs("palette:" + k);
    const double our_gif = MedianMs("ours_gif:" + k), vips_gif = MedianMs("vips_gif:" + k);
    // Each target has its own set: baseline JPEGs against the floor and vips, progressive copies
    // against vips, and PNG sources as GIF against vips' GIF.
    if (row.jpeg && !is_progressive) {
      jpeg_floor.push_back(ours_ms / floor_ms);
      jpeg_vips.push_back(ours_ms / vips_ms);
    }
    if (is_progressive) prog_vips.push_back(ours_ms / vips_ms);
    if (!row.jpeg) {
      gif_vips.push_back(our_gif / vips_gif);
    }
    if (!is_progressive) {
      palette_ms.push_back(pal);
      gif_db.push_back(gif_psnr);
    }
    // Quality covers every row, including progressive ones, with a 0.3 dB allowance. For example,
    // ours at 31.8 dB against vips at 32.0 gives a margin of -0.2 and passes.
    worst_quality_margin = std::min(worst_quality_margin, our_db - vips_db);
    quality_ok = quality_ok && our_db >= vips_db - 0.3;
    worst_size_ratio = std::max(worst_size_ratio, our_kb / vips_kb);
    // A smaller file says nothing where it shows a far worse picture: sizes are compared where
    // vips' thumbnail is within 3 dB of ours.
    if (vips_db >= our_db - 3) {
      worst_matched_size_ratio = std::max(worst_matched_size_ratio, our_kb / vips_kb);
      size_ok = size_ok && our_kb <= vips_kb * 1.05;
    } else {
      // The text is cut at 159 characters by snprintf if a name is very long.
      char line[160];
      std::snprintf(line, sizeof line, "%s (ours %.1f KB at %.2f dB, vips %.1f KB at %.2f dB)",
                    row.name.c_str(), our_kb, our_db, vips_kb, vips_db);
      size_excluded.push_back(line);
    }
    char size[32];
    std::snprintf(size, sizeof size, "%dx%d", row.width, row.height);
    std::printf(
        "%-44s %9s %3s | %8.2f %8.2f %8.2f %6.2f %6.2f | %6.1f %6.1f %6.2f %6.2f | %6.3f %6.2f | "
        "%5.1f %5.1f %5.2f\n",
        (is_progressive ? "P " + row.name.substr(12) : row.name).substr(0, 44).c_str(), size,
        row.jpeg ? (std::to_string(row.eighths) + "/8").c_str() : "-", ours_ms, floor_ms, vips_ms,
        floor_ms > 0 ? ours_ms / floor_ms : 0, ours_ms / vips_ms, our_kb, vips_kb, our_db, vips_db,
        pal, gif_psnr, our_gif, vips_gif, vips_gif > 0 ? our_gif / vips_gif : 0);
  }

  // The largest JPEG (5640x3172) and the largest PNG into 120 x 90, each in a fresh process.
  auto largest_of = [&](bool jpeg) {
    // This picks the non-progressive row of the asked kind with the most pixels; on a tie, the
    // first one is kept. The product is taken in 64 bits so that large images cannot overflow int.
    std::string largest;
    int64_t largest_pixels = 0;
    for (const Row& row : rows_) {
      if (row.jpeg == jpeg && !IsProgressiveCopy(row.path) &&
          int64_t{row.width} * row.height > largest_pixels) {
        largest_pixels = int64_t{row.width} * row.height;
        largest = row.path;
      }
    }
    return largest;
  };
  const std::string largest = largest_of(true), largest_png = largest_of(false);
  // -1 marks an empty set. The memory verdict requires a non-negative figure, so it then fails.
  const long memory_kib = largest.empty() ? -1 : PeakMemoryKiB(self, dir, largest);
  const long png_memory_kib = largest_png.empty() ? -1 : PeakMemoryKiB(self, dir, largest_png);

  const double m_floor = Median(jpeg_floor), m_vips = Median(jpeg_vips);
  const double m_prog = Median(prog_vips), m_gif = Median(gif_vips);
  // The palette target is on the slowest image. An empty set prints 0.
  const double max_palette =
      palette_ms.empty() ? 0 : *std::max_element(palette_ms.begin(), palette_ms.end());
  const double min_gif_db = gif_db.empty() ? 0 : *std::min_element(gif_db.begin(), gif_db.end());
  std::printf(
      "\nTargets (medians over each set; PSNR reference: the full image over white, one "
      "Lanczos-3 step to each thumbnail's own size; vips with one thread, no cache)\n");
  std::printf("  JPEG->JPEG vs floor      %.2fx  (<= 1.15x)  %s\n", m_floor,
              Verdict(m_floor <= 1.15));
  std::printf("  JPEG->JPEG vs vips       %.2fx  (<= 0.70x)  %s\n", m_vips, Verdict(m_vips <= 0.7));
  std::printf("  progressive vs vips      %.2fx  (<= 0.25x)  %s\n", m_prog,
              Verdict(m_prog <= 0.25));
  std::printf("  PNG->GIF vs vips GIF     %.2fx  (<= 0.70x)  %s\n", m_gif, Verdict(m_gif <= 0.7));
  std::printf("  palette, slowest image   %.3f ms (<= 1 ms; median %.3f)  %s\n", max_palette,
              Median(palette_ms), Verdict(max_palette <= 1.0));
  std::printf("  GIF vs own 24-bit, worst %.2f dB (>= 34 dB)  %s\n", min_gif_db,
              Verdict(min_gif_db >= 34));
  std::printf("  PSNR vs vips, worst      %+.2f dB (>= -0.3 dB, every image)  %s\n",
              worst_quality_margin, Verdict(quality_ok));
  std::printf("  size vs vips, largest    %.2fx  (<= 1.05x where vips is within 3 dB)  %s\n",
              worst_matched_size_ratio, Verdict(size_ok));
  std::printf("  size vs vips, largest of all %.2fx; not compared, vips far worse:\n",
              worst_size_ratio);
  for (const std::string& line : size_excluded) std::printf("    %s\n", line.c_str());
  std::printf("  peak memory, %s: %.1f MiB above base (< 24 MiB)  %s\n",
              fs::path(largest).filename().c_str(), memory_kib / 1024.0,
              Verdict(memory_kib >= 0 && memory_kib < 24 * 1024));
  std::printf("  peak memory, %s: %.1f MiB above base (no target; rows box-averaged as decoded)\n",
              fs::path(largest_png).filename().c_str(), png_memory_kib / 1024.0);
}

}  // namespace bench::imaging
