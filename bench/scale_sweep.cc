// The decode scale sweep: for each photo and box, every scale a codec can decode at, timed as a
// whole thumbnail (decode, resample, JPEG encode) and scored against the one-step Lanczos
// reference; then each candidate rule of the decode scale policy over all of them. A rule passes
// when its thumbnails lose on average no more than 0.1 dB against resampling the full decode and
// none loses more than 0.5 dB; of the rules that pass, those within 2 % of the fastest count as
// equally fast (runs on a shared machine spread that much), and the one kept uses the fewest
// scales, then the largest margin, then the lowest cap on a scale (the most full decodes). Where
// none passes: the fewest thumbnails over 0.1 dB, then the fastest.
//
// scale_sweep [--quick] [--reps N] [--jpeg-only | --webp-only] [--progressive-only]
// [--no-decode-table] [--csv FILE]: the mate-backgrounds photos (or PARVIX_BENCH_IMAGES), JPEG as
// baseline and progressive copies, PNG as they are, and WebP copies of the JPEG photos; --csv
// writes every candidate of every cell.
#include <vips/vips.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
// After <cstdio>: jpeglib.h uses FILE and size_t.
#include <jpeglib.h>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <map>
#include <string>
#include <vector>

#include "bench_util.h"
#include "formats/codec.h"
#include "formats/saver.h"
#include "image_quality.h"
#include "resample/resample.h"
#include "resample/scale_policy.h"

namespace fs = std::filesystem;
using rasterkit::DecodeScale;
using rasterkit::ScaleRule;
using rasterkit::ShrinkKind;

namespace {

constexpr double kAllowedLossDb = 0.1;  // On average over a rule's thumbnails.
constexpr double kWorstLossDb = 0.5;    // For any one of them.
constexpr double kSameSpeed = 1.02;     // Times within this factor count as equally fast.
constexpr int kQuality = 80;

enum class Group { kJpeg, kProgressive, kWebp, kPng };
struct Photo {
  std::string path, name;
  Group group;
  std::string picture;  // The source picture; copies in other forms share it.
  std::vector<uint8_t> bytes;
  rasterkit::ImageInfo info;
};

// One decode scale of one cell, timed and scored.
struct Candidate {
  DecodeScale scale;
  double ms = 0;
  double db = 0;         // The delivered thumbnail, JPEG at kQuality.
  double pixels_db = 0;  // Its pixels before the encoder.
};

struct Cell {
  const Photo* photo;
  int box, width, height;  // The box's width; the thumbnail's size.
  std::vector<Candidate> candidates;
  const Candidate* full = nullptr;
};

// Per-thread working memory, reused as the pipeline does.
struct Scratch {
  rasterkit::DecodeBuffers decode;
  rasterkit::PixelBuffer collected, row, reduced, sums;
  rasterkit::ResampleBuffers resample;
};

bool ReadInfo(Photo* photo) {
  rasterkit::MemorySource source(photo->bytes.data(), photo->bytes.size());
  return rasterkit::ReadHeader(source, rasterkit::Limits{}, &photo->info).ok();
}

// The thumbnail's pixels as the pipeline makes them, through rasterkit's own codecs, box
// average and resampler. JPEG and WebP are decoded at `scale`, then box-averaged as the
// pipeline's rule says for what they deliver; PNG is decoded whole and box-averaged by the
// factors of `scale`. (The pipeline averages the rows as they arrive; here the decoded image is
// collected first, which changes nothing in the pixels.)
bool Thumbnail(const Photo& photo, const DecodeScale& scale, int width, int height,
               Scratch* scratch, rasterkit::Pixmap* out) {
  rasterkit::MemorySource source(photo.bytes.data(), photo.bytes.size());
  const bool box_only = photo.group == Group::kPng;
  rasterkit::DecodeTarget target{width, height, rasterkit::Limits{}, {}};
  if (!box_only) target.scale = scale;
  rasterkit::PixmapSink sink(target.limits, &scratch->decode, &scratch->collected);
  if (!photo.info.codec->decode(source, photo.info, target, &scratch->decode, &sink).ok() ||
      !sink.complete()) {
    return false;
  }
  rasterkit::Pixmap pixels = sink.pixels();
  rasterkit::Extent extent{double(pixels.width), double(pixels.height)};
  if (pixels.width == scale.width && pixels.height == scale.height) {
    extent = {scale.covered_width, scale.covered_height};
  }
  const DecodeScale box = box_only ? scale
                                   : rasterkit::ChooseDecodeScale(ShrinkKind::kBox, pixels.width,
                                                                  pixels.height, width, height);
  if (box.box_x > 1 || box.box_y > 1) {
    rasterkit::BoxReducer reducer;
    rasterkit::Pixmap row;
    if (!reducer.Start(pixels.width, pixels.height, pixels.channels, box.box_x, box.box_y,
                       &scratch->reduced, &scratch->sums) ||
        !row.Allocate(&scratch->row, pixels.width, 1, pixels.channels)) {
      return false;
    }
    for (int y = 0; y < pixels.height; ++y) {
      std::memcpy(row.data, pixels.Row(y), row.stride);
      rasterkit::Premultiply(&row);
      reducer.AddRow(row.data);
    }
    pixels = reducer.result();
    extent = {extent.width / box.box_x, extent.height / box.box_y};
  } else {
    rasterkit::Premultiply(&pixels);
  }
  if (!rasterkit::Resize(pixels, extent, width, height, &scratch->resample, out)) return false;
  rasterkit::Unpremultiply(out);
  return true;
}

// Over white, as 8-bit RGB.
bench::Rgb8 ToRgb(const rasterkit::Pixmap& p) {
  bench::Rgb8 out;
  out.width = p.width;
  out.height = p.height;
  out.data.resize(static_cast<size_t>(p.width) * p.height * 3);
  uint8_t* d = out.data.data();
  for (int y = 0; y < p.height; ++y) {
    const uint8_t* s = p.Row(y);
    for (int x = 0; x < p.width; ++x, s += p.channels, d += 3) {
      for (int c = 0; c < 3; ++c) {
        const int v = s[p.channels >= 3 ? c : 0];
        const int a = p.channels == 4 ? s[3] : 255;
        d[c] = static_cast<uint8_t>((v * a + 255 * (255 - a) + 127) / 255);
      }
    }
  }
  return out;
}

// libjpeg decoding every scan of a JPEG in memory at eighths/8, to RGB: what a progressive file
// cost before the reduced decode; and the thumbnails as a viewer sees them.
bench::Rgb8 LibjpegDecode(const uint8_t* bytes, size_t size, int eighths) {
  jpeg_decompress_struct cinfo;
  jpeg_error_mgr jerr;
  cinfo.err = jpeg_std_error(&jerr);
  jpeg_create_decompress(&cinfo);
  jpeg_mem_src(&cinfo, bytes, size);
  jpeg_read_header(&cinfo, TRUE);
  cinfo.scale_num = eighths;
  cinfo.scale_denom = 8;
  cinfo.out_color_space = JCS_RGB;
  jpeg_start_decompress(&cinfo);
  bench::Rgb8 image;
  image.width = static_cast<int>(cinfo.output_width);
  image.height = static_cast<int>(cinfo.output_height);
  const size_t row = static_cast<size_t>(image.width) * 3;
  image.data.resize(row * image.height);
  while (cinfo.output_scanline < cinfo.output_height) {
    JSAMPROW rows[1] = {image.data.data() + row * cinfo.output_scanline};
    jpeg_read_scanlines(&cinfo, rows, 1);
  }
  jpeg_finish_decompress(&cinfo);
  jpeg_destroy_decompress(&cinfo);
  return image;
}

// The thumbnail as the service delivers it: alpha composed over white, JPEG at kQuality.
void Encode(const rasterkit::Pixmap& pixels, rasterkit::ByteSink* sink) {
  bench::Rgb8 composed;
  rasterkit::Pixmap rgb = pixels;
  if (pixels.channels != 3) {
    composed = ToRgb(pixels);
    rgb.channels = 3;
    rgb.stride = static_cast<size_t>(rgb.width) * 3;
    rgb.data = composed.data.data();
  }
  if (!rasterkit::EncodeJpeg(rgb, kQuality, sink).ok()) std::abort();
}

// The fastest of `reps` whole thumbnails (decode, resample, encode), after one to warm up:
// the least disturbed by other work on a shared machine.
double TimeThumbnail(const Photo& photo, const DecodeScale& scale, int width, int height, int reps,
                     Scratch* scratch) {
  double best = 1e18;
  for (int r = 0; r <= reps; ++r) {
    const double ms = bench::TimeMs([&] {
      rasterkit::Pixmap pixels;
      if (!Thumbnail(photo, scale, width, height, scratch, &pixels)) std::abort();
      rasterkit::ByteSink sink;
      Encode(pixels, &sink);
    });
    if (r > 0) best = std::min(best, ms);
  }
  return best;
}

// Every scale the photo's codec can decode at that is not smaller than the thumbnail.
std::vector<DecodeScale> ScalesFor(const Photo& photo, int width, int height) {
  std::vector<DecodeScale> scales;
  auto add = [&](const DecodeScale& s) {
    if (s.width < width || s.height < height) return;
    for (const DecodeScale& o : scales) {
      if (o.width == s.width && o.height == s.height && o.box_x == s.box_x && o.box_y == s.box_y) {
        return;
      }
    }
    scales.push_back(s);
  };
  const int w = photo.info.width, h = photo.info.height;
  switch (photo.group) {
    case Group::kJpeg:
    case Group::kProgressive:
      for (int m = 1; m <= 8; ++m) {
        add(rasterkit::ChooseDecodeScale(ScaleRule{ShrinkKind::kEighths, 1.0, 1u << m}, w, h,
                                         (w * m + 7) / 8, (h * m + 7) / 8));
      }
      break;
    case Group::kWebp:
      for (double margin : {1.0, 1.25, 1.5, 1.75, 2.0, 2.5, 3.0, 1e9}) {
        add(rasterkit::ChooseDecodeScale(ScaleRule{ShrinkKind::kAnySize, margin}, w, h, width,
                                         height));
      }
      break;
    case Group::kPng:
      for (double margin : {1.0, 1.25, 1.5, 1.75, 2.0, 2.5, 3.0, 4.0, 1e9}) {
        add(rasterkit::ChooseDecodeScale(ScaleRule{ShrinkKind::kBox, margin}, w, h, width, height));
      }
      break;
  }
  return scales;
}

const Candidate* Find(const Cell& cell, const DecodeScale& s) {
  for (const Candidate& c : cell.candidates) {
    if (c.scale.width == s.width && c.scale.height == s.height && c.scale.box_x == s.box_x &&
        c.scale.box_y == s.box_y) {
      return &c;
    }
  }
  return nullptr;
}

// The fastest candidate that keeps within the allowed loss of the full decode.
const Candidate* Best(const Cell& cell) {
  const Candidate* best = nullptr;
  for (const Candidate& c : cell.candidates) {
    if (c.db < cell.full->db - kAllowedLossDb) continue;
    if (best == nullptr || c.ms < best->ms) best = &c;
  }
  return best;
}

struct RuleResult {
  ScaleRule rule;
  int cells = 0, failed = 0, missing = 0;
  double worst_loss = 0;  // dB under the full decode.
  double total_loss = 0;
  double mean_loss() const { return total_loss / std::max(1, cells); }
  bool passes() const {
    return cells > 0 && mean_loss() <= kAllowedLossDb && worst_loss <= kWorstLossDb;
  }
  double log_vs_best = 0;  // Sum of log(time / the cell's fastest passing scale).
  double log_vs_full = 0;  // Sum of log(time / the full decode's).
  double vs_best() const { return std::exp(log_vs_best / std::max(1, cells)); }
  double vs_full() const { return std::exp(log_vs_full / std::max(1, cells)); }
};

RuleResult Evaluate(const ScaleRule& rule, const std::vector<Cell>& cells,
                    const std::vector<Group>& groups) {
  RuleResult r;
  r.rule = rule;
  for (const Cell& cell : cells) {
    if (std::find(groups.begin(), groups.end(), cell.photo->group) == groups.end()) continue;
    const DecodeScale s = rasterkit::ChooseDecodeScale(
        rule, cell.photo->info.width, cell.photo->info.height, cell.width, cell.height);
    const Candidate* c = Find(cell, s);
    if (c == nullptr) {
      ++r.missing;
      continue;
    }
    ++r.cells;
    const double loss = cell.full->db - c->db;
    r.worst_loss = std::max(r.worst_loss, loss);
    r.total_loss += loss;
    if (loss > kAllowedLossDb) ++r.failed;
    r.log_vs_best += std::log(c->ms / Best(cell)->ms);
    r.log_vs_full += std::log(c->ms / cell.full->ms);
  }
  return r;
}

std::string Eighths(unsigned mask) {
  std::string s;
  for (int m = 1; m < 8; ++m) {
    if ((mask & (1u << m)) == 0) continue;
    if (!s.empty()) s.push_back(',');
    s.push_back(static_cast<char>('0' + m));
  }
  s.append("/8");
  return s;
}

std::string Cap(double max_scale) {
  char text[16];
  std::snprintf(text, sizeof text, "%.1f", max_scale);
  return text;
}

std::string Describe(const DecodeScale& s, Group g) {
  char text[48];
  if (g == Group::kPng) {
    std::snprintf(text, sizeof text, "box %dx%d", s.box_x, s.box_y);
  } else if (g == Group::kWebp) {
    std::snprintf(text, sizeof text, "%dx%d", s.width, s.height);
  } else {
    std::snprintf(text, sizeof text, "%d/8", s.eighths);
  }
  return text;
}

// Chooses and prints the rule for `groups` among `rules`.
void ChooseRule(const char* title, const std::vector<ScaleRule>& rules,
                const std::vector<Cell>& cells, const std::vector<Group>& groups,
                const ScaleRule& current) {
  std::printf("\n%s: rules (margin, scales), %zu photo groups\n", title, groups.size());
  std::printf("  %-6s %-16s %6s %6s %9s %9s %9s %9s\n", "margin", "scales", "cells", "failed",
              "worst dB", "mean dB", "x fastest", "x full");
  const RuleResult* chosen = nullptr;
  std::vector<RuleResult> results;
  results.reserve(rules.size());
  for (const ScaleRule& rule : rules) results.push_back(Evaluate(rule, cells, groups));
  // Of the rules that pass and are as fast as the fastest, the fewest scales, then the largest
  // margin, then the most full decodes (the lowest cap on a scale); where none passes, the
  // fewest thumbnails over 0.1 dB, then the fastest.
  double fastest = 0;
  for (const RuleResult& r : results) {
    if (r.passes() && (fastest == 0 || r.vs_full() < fastest)) fastest = r.vs_full();
  }
  for (const RuleResult& r : results) {
    if (!r.passes() || r.vs_full() > fastest * kSameSpeed) continue;
    const int scales = __builtin_popcount(r.rule.eighths);
    const int chosen_scales = chosen == nullptr ? 0 : __builtin_popcount(chosen->rule.eighths);
    if (chosen == nullptr || scales < chosen_scales ||
        (scales == chosen_scales && r.rule.margin > chosen->rule.margin) ||
        (scales == chosen_scales && r.rule.margin == chosen->rule.margin &&
         r.rule.max_scale < chosen->rule.max_scale)) {
      chosen = &r;
    }
  }
  for (const RuleResult& r : results) {
    if (r.cells == 0 || (chosen != nullptr && chosen->passes())) continue;
    if (chosen == nullptr || r.failed < chosen->failed ||
        (r.failed == chosen->failed && r.vs_best() < chosen->vs_best())) {
      chosen = &r;
    }
  }
  for (const RuleResult& r : results) {
    if (r.cells == 0) continue;
    const bool is_current = r.rule.margin == current.margin && r.rule.eighths == current.eighths &&
                            r.rule.max_scale == current.max_scale;
    const bool eighths =
        r.rule.kind == ShrinkKind::kEighths || r.rule.kind == ShrinkKind::kProgressiveEighths;
    std::printf("  %-6.2f %-16s %6d %6d %9.3f %9.3f %9.3f %9.3f%s%s\n", r.rule.margin,
                eighths                  ? Eighths(r.rule.eighths).c_str()
                : r.rule.max_scale < 1.0 ? ("up to " + Cap(r.rule.max_scale)).c_str()
                                         : "-",
                r.cells, r.failed, r.worst_loss, r.mean_loss(), r.vs_best(), r.vs_full(),
                &r != chosen       ? ""
                : chosen->passes() ? "  <- kept: passes, as fast as any, fewest scales"
                                   : "  <- none passes: the fewest over 0.1 dB, then fastest",
                is_current ? "  (policy now)" : "");
  }
  if (chosen == nullptr) return;
  std::printf("  per cell under the chosen rule (ms: the whole thumbnail, fastest of the runs)\n");
  std::printf("  %-30s %5s %9s | %-10s %7s %6s %6s | %-10s %7s | %7s %6s %6s\n", "photo", "box",
              "thumb", "chosen", "ms", "dB", "px dB", "fastest ok", "ms", "full ms", "dB", "px dB");
  for (const Cell& cell : cells) {
    if (std::find(groups.begin(), groups.end(), cell.photo->group) == groups.end()) continue;
    const Candidate* c =
        Find(cell, rasterkit::ChooseDecodeScale(chosen->rule, cell.photo->info.width,
                                                cell.photo->info.height, cell.width, cell.height));
    const Candidate* best = Best(cell);
    char thumb[24];
    std::snprintf(thumb, sizeof thumb, "%dx%d", cell.width, cell.height);
    std::printf("  %-30s %5d %9s | %-10s %7.2f %6.2f %6.2f | %-10s %7.2f | %7.2f %6.2f %6.2f\n",
                cell.photo->name.substr(0, 30).c_str(), cell.box, thumb,
                Describe(c->scale, cell.photo->group).c_str(), c->ms, c->db, c->pixels_db,
                Describe(best->scale, cell.photo->group).c_str(), best->ms, cell.full->ms,
                cell.full->db, cell.full->pixels_db);
  }
}

template <typename F>
double Fastest(int reps, F body) {
  double best = 1e18;
  for (int r = 0; r <= reps; ++r) {
    const double ms = bench::TimeMs(body);
    if (r > 0) best = std::min(best, ms);
  }
  return best;
}

// Decode alone, per scale: rasterkit's progressive decode against libjpeg decoding every scan
// of the same file, and against the baseline copy of the picture.
void ProgressiveTable(const std::vector<Photo>& photos, int reps) {
  std::printf(
      "\nProgressive decode alone, ms (fastest of %d): ours = rasterkit, all scans = libjpeg "
      "decoding every scan, baseline = rasterkit on the baseline copy\n",
      reps);
  std::printf("  %-28s %5s | %8s %9s %8s | %8s %8s\n", "photo", "scale", "ours", "all scans",
              "baseline", "x all", "x base");
  Scratch scratch;
  bench::Rgb8 image;
  for (const Photo& p : photos) {
    if (p.group != Group::kProgressive) continue;
    const Photo* base = nullptr;
    for (const Photo& q : photos) {
      if (q.group == Group::kJpeg && q.picture == p.picture) base = &q;
    }
    for (int m = 1; m <= 8; ++m) {
      rasterkit::DecodeTarget target;
      target.scale = rasterkit::ChooseDecodeScale(
          ScaleRule{ShrinkKind::kEighths, 1.0, 1u << m}, p.info.width, p.info.height,
          (p.info.width * m + 7) / 8, (p.info.height * m + 7) / 8);
      auto ours = [&](const Photo& photo) {
        rasterkit::MemorySource source(photo.bytes.data(), photo.bytes.size());
        rasterkit::PixmapSink sink(target.limits, &scratch.decode, &scratch.collected);
        if (!photo.info.codec->decode(source, photo.info, target, &scratch.decode, &sink).ok()) {
          std::abort();
        }
      };
      const double ours_ms = Fastest(reps, [&] { ours(p); });
      const double all_ms =
          Fastest(reps, [&] { image = LibjpegDecode(p.bytes.data(), p.bytes.size(), m); });
      const double base_ms = base ? Fastest(reps, [&] { ours(*base); }) : 0;
      std::printf("  %-28s %3d/8 | %8.2f %9.2f %8.2f | %8.3f %8.3f\n", p.name.substr(0, 28).c_str(),
                  m, ours_ms, all_ms, base_ms, ours_ms / all_ms, base ? ours_ms / base_ms : 0);
    }
  }
}

// What the reduced progressive decode costs in quality, per scale: each progressive cell's
// thumbnail against the baseline copy's at the same scale and size.
void ReducedQuality(const std::vector<Cell>& cells) {
  std::printf(
      "\nProgressive against baseline copy, same scale and size: worst and mean loss in dB of "
      "the delivered thumbnail (and of its pixels before the encoder)\n");
  std::printf("  %5s %6s %9s %9s %9s %9s\n", "scale", "cells", "worst dB", "mean dB", "worst px",
              "mean px");
  for (int m = 1; m <= 8; ++m) {
    int n = 0;
    double worst = 0, sum = 0, worst_px = 0, sum_px = 0;
    for (const Cell& p : cells) {
      if (p.photo->group != Group::kProgressive) continue;
      for (const Cell& b : cells) {
        if (b.photo->group != Group::kJpeg || b.photo->picture != p.photo->picture ||
            b.box != p.box) {
          continue;
        }
        for (const Candidate& pc : p.candidates) {
          if (pc.scale.eighths != m) continue;
          for (const Candidate& bc : b.candidates) {
            if (bc.scale.eighths != m) continue;
            ++n;
            worst = std::max(worst, bc.db - pc.db);
            sum += bc.db - pc.db;
            worst_px = std::max(worst_px, bc.pixels_db - pc.pixels_db);
            sum_px += bc.pixels_db - pc.pixels_db;
          }
        }
      }
    }
    if (n > 0) {
      std::printf("  %3d/8 %6d %9.3f %9.3f %9.3f %9.3f\n", m, n, worst, sum / n, worst_px,
                  sum_px / n);
    }
  }
}

bool Run(const std::string& command) { return std::system(command.c_str()) == 0; }

}  // namespace

int main(int argc, char** argv) {
  if (VIPS_INIT(argv[0]) != 0) return 1;
  vips_cache_set_max(0);
  bool quick = false, progressive_only = false, jpeg_only = false, webp_only = false,
       decode_table = true;
  int reps = 3;
  std::string csv_path;
  for (int i = 1; i < argc; ++i) {
    const std::string arg = argv[i];
    if (arg == "--quick") quick = true;
    if (arg == "--reps" && i + 1 < argc) reps = std::atoi(argv[++i]);
    if (arg == "--progressive-only") progressive_only = true;
    if (arg == "--jpeg-only") jpeg_only = true;
    if (arg == "--webp-only") webp_only = true;
    if (arg == "--no-decode-table") decode_table = false;
    if (arg == "--csv" && i + 1 < argc) csv_path = argv[++i];
  }
  const std::vector<int> boxes = quick ? std::vector<int>{64, 400, 1600}
                                       : std::vector<int>{64, 120, 200, 400, 800, 1200, 1600};

  const bench::TempDir temp("parvix-sweep");
  const std::string& dir = temp.path();
  const std::vector<std::string> sources =
      bench::PhotosUnder(bench::PhotoRoot(), {".jpg", ".jpeg", ".png"});

  std::vector<Photo> photos;
  auto add = [&](const std::string& path, Group group, const std::string& picture) {
    Photo p;
    p.path = path;
    p.name = fs::path(path).filename().string();
    p.group = group;
    p.picture = picture;
    std::ifstream in(path, std::ios::binary);
    p.bytes.assign(std::istreambuf_iterator<char>(in), {});
    if (!ReadInfo(&p)) {
      std::fprintf(stderr, "skipped %s\n", path.c_str());
      return;
    }
    photos.push_back(std::move(p));
  };
  for (const fs::path src : sources) {
    std::string ext = src.extension().string();
    std::transform(ext.begin(), ext.end(), ext.begin(), ::tolower);
    const std::string stem = src.stem().string();
    if (ext == ".jpg" || ext == ".jpeg") {
      // Both forms of each picture, whatever form it came in.
      const std::string base = dir + "/" + stem + ".jpg", prog = dir + "/" + stem + "-p.jpg";
      if (!webp_only &&
          Run("jpegtran -optimize -copy none -outfile '" + base + "' '" + src.string() + "'")) {
        add(base, Group::kJpeg, src.string());
      }
      if (!webp_only &&
          Run("jpegtran -progressive -copy none -outfile '" + prog + "' '" + src.string() + "'")) {
        add(prog, Group::kProgressive, src.string());
      }
      if (jpeg_only) continue;
      const std::string webp = dir + "/" + stem + ".webp";
      VipsImage* image = vips_image_new_from_file(src.string().c_str(), nullptr);
      if (image != nullptr && vips_webpsave(image, webp.c_str(), "Q", 90, nullptr) == 0) {
        add(webp, Group::kWebp, webp);
      }
      if (image != nullptr) g_object_unref(image);
    } else if (ext == ".png" && !jpeg_only && !webp_only) {
      add(src.string(), Group::kPng, src.string());
    }
  }

  if (progressive_only) {
    ProgressiveTable(photos, reps);
    return 0;
  }

  // Cells: each photo into each box (width x 3/4 width) it is larger than, at the size the
  // service fits it to.
  std::map<std::string, bench::Rgb8> references;
  std::vector<Cell> cells;
  Scratch scratch;
  for (const Photo& photo : photos) {
    const int w = photo.info.width, h = photo.info.height;
    for (int box : boxes) {
      const bench::Size bounds{box, box * 3 / 4};
      if (w <= bounds.width && h <= bounds.height) continue;
      const bench::Size thumb = bench::Fit({w, h}, bounds);
      Cell cell{&photo, box, thumb.width, thumb.height, {}, nullptr};
      const std::string key =
          photo.picture + "@" + std::to_string(cell.width) + "x" + std::to_string(cell.height);
      if (!references.count(key)) {
        references[key] = bench::Reference(photo.picture, cell.width, cell.height);
      }
      const bench::Rgb8& reference = references[key];
      for (const DecodeScale& scale : ScalesFor(photo, cell.width, cell.height)) {
        Candidate c;
        c.scale = scale;
        rasterkit::Pixmap pixels;
        if (!Thumbnail(photo, scale, cell.width, cell.height, &scratch, &pixels)) std::abort();
        c.pixels_db = bench::Psnr(ToRgb(pixels), reference);
        rasterkit::ByteSink jpeg;
        Encode(pixels, &jpeg);
        c.db = bench::Psnr(LibjpegDecode(jpeg.data(), jpeg.size(), 8), reference);
        c.ms = TimeThumbnail(photo, scale, cell.width, cell.height, reps, &scratch);
        cell.candidates.push_back(c);
      }
      cells.push_back(std::move(cell));
      std::fprintf(stderr, ".");
    }
  }
  // The pointers into each cell's candidates are taken once the cells no longer move.
  for (Cell& cell : cells) {
    for (const Candidate& c : cell.candidates) {
      if (!c.scale.Shrinks(cell.photo->info.width, cell.photo->info.height)) cell.full = &c;
    }
  }
  std::fprintf(stderr, "\n");
  if (!csv_path.empty()) {
    // Every candidate of every cell, for a closer look than the rule tables give.
    std::ofstream csv(csv_path);
    csv << "photo,group,width,height,box,thumb_width,thumb_height,eighths,decoded_width,"
           "decoded_height,box_x,box_y,ms,db,pixels_db,full_ms,full_db\n";
    for (const Cell& cell : cells) {
      for (const Candidate& c : cell.candidates) {
        csv << cell.photo->name << ',' << static_cast<int>(cell.photo->group) << ','
            << cell.photo->info.width << ',' << cell.photo->info.height << ',' << cell.box << ','
            << cell.width << ',' << cell.height << ',' << c.scale.eighths << ',' << c.scale.width
            << ',' << c.scale.height << ',' << c.scale.box_x << ',' << c.scale.box_y << ',' << c.ms
            << ',' << c.db << ',' << c.pixels_db << ',' << cell.full->ms << ',' << cell.full->db
            << '\n';
      }
    }
  }

  std::printf("Decode scale sweep: %zu photos, %zu cells, boxes", photos.size(), cells.size());
  for (int b : boxes) std::printf(" %dx%d", b, b * 3 / 4);
  std::printf(
      "; time = whole thumbnail (decode, resample, JPEG q%d), fastest of %d runs on a shared "
      "machine; dB = PSNR against one Lanczos-3 step of the full image; allowed loss %.1f dB "
      "under resampling the full decode.\n",
      kQuality, reps, kAllowedLossDb);

  std::vector<ScaleRule> jpeg_rules, progressive_rules;
  const double margins[] = {1.0, 1.1, 1.2, 1.25, 1.3, 1.4, 1.5, 1.6, 1.75, 2.0, 2.5, 3.0};
  for (unsigned set : {0x1feu, 0x116u, 0x11eu, 0x156u, 0x15eu}) {
    for (double m : margins) {
      jpeg_rules.push_back(ScaleRule{ShrinkKind::kEighths, m, set});
      progressive_rules.push_back(ScaleRule{ShrinkKind::kProgressiveEighths, m, set});
    }
  }
  std::vector<ScaleRule> webp_rules, png_rules;
  for (double m : {1.0, 1.25, 1.5, 1.75, 2.0, 2.5, 3.0}) {
    for (double cap : {0.4, 0.5, 0.6, 0.7, 0.8, 1.0}) {
      webp_rules.push_back(ScaleRule{ShrinkKind::kAnySize, m, 0x1fe, cap});
    }
    png_rules.push_back(ScaleRule{ShrinkKind::kBox, m});
  }
  png_rules.push_back(ScaleRule{ShrinkKind::kBox, 4.0});

  ChooseRule("JPEG baseline", jpeg_rules, cells, {Group::kJpeg},
             rasterkit::ScaleRuleFor(ShrinkKind::kEighths));
  ChooseRule("JPEG progressive", progressive_rules, cells, {Group::kProgressive},
             rasterkit::ScaleRuleFor(ShrinkKind::kProgressiveEighths));
  ChooseRule("WebP", webp_rules, cells, {Group::kWebp},
             rasterkit::ScaleRuleFor(ShrinkKind::kAnySize));
  ChooseRule("PNG", png_rules, cells, {Group::kPng}, rasterkit::ScaleRuleFor(ShrinkKind::kBox));
  ReducedQuality(cells);
  if (decode_table) ProgressiveTable(photos, reps);
  return 0;
}
