// Makes a fixed set of thumbnails through librasterkit's nine functions, as the thumbnail service
// drives them, so that a change meant to keep the output can be checked byte for byte
// (scripts/thumbnail-hashes hashes what this writes).
//
//   thumbnail_set OUTDIR BOXES [--stored] FILE...
//
// For each FILE and each box of BOXES ("120x90,400x300"), a JPEG at quality 80 and a GIF fitted
// into the box by the service's FitToBounds, named <file>.<box>.jpg and .gif (one the stretch
// refuses is not saved, as by the service, and is named on stdout as "unstretched <out>"). With
// --stored also, at the stored size, a PNG as loaded, one of 24 bits and one of 8 (.stored.png,
// .colour.png, .palette.png). A file the library cannot open writes nothing and is named on stdout
// as "unreadable <file>".
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <utility>
#include <vector>

#include "bench_util.h"

namespace {

struct Box {
  bench::Size size;
  std::string text;
};

std::string BaseName(const std::string& path) {
  const size_t slash = path.rfind('/');
  return slash == std::string::npos ? path : path.substr(slash + 1);
}

// Names on stdout what was not written; false when the file cannot be opened.
bool Report(bench::Made made, const std::string& out) {
  switch (made) {
    case bench::Made::kUnreadable:
      return false;
    case bench::Made::kUnstretched:
      std::printf("unstretched %s\n", out.c_str());
      break;
    case bench::Made::kUnsaved:
      std::printf("unsaved %s\n", out.c_str());
      break;
    case bench::Made::kMade:
      break;
  }
  return true;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 4) {
    std::fprintf(stderr, "usage: thumbnail_set OUTDIR BOXES [--stored] FILE...\n");
    return 2;
  }
  const std::string dir = argv[1];
  std::vector<Box> boxes;
  for (const char* p = argv[2]; *p != '\0';) {
    Box box{};
    char* end = nullptr;
    box.size.width = static_cast<int32_t>(std::strtol(p, &end, 10));
    box.size.height = static_cast<int32_t>(std::strtol(end + 1, &end, 10));
    box.text = std::string(p, static_cast<const char*>(end));
    boxes.push_back(box);
    p = *end == ',' ? end + 1 : end;
  }
  int first = 3;
  const bool stored = std::strcmp(argv[first], "--stored") == 0;
  if (stored) ++first;
  for (int i = first; i < argc; ++i) {
    const std::string file = argv[i];
    const std::string stem = dir + "/" + BaseName(file);
    bool readable = true;
    for (const Box& box : boxes) {
      const std::string jpeg = stem + "." + box.text + ".jpg", gif = stem + "." + box.text + ".gif";
      readable = Report(bench::Thumbnail(file, jpeg, box.size, 24, 80), jpeg) &&
                 Report(bench::Thumbnail(file, gif, box.size, 8, 0), gif);
      if (!readable) break;
    }
    if (readable && stored) {
      constexpr std::pair<int, const char*> kStored[] = {
          {0, ".stored.png"}, {24, ".colour.png"}, {8, ".palette.png"}};
      for (const auto& [bits, suffix] : kStored) {
        Report(bench::StoredImage(file, stem + suffix, bits, 80), stem + suffix);
      }
    }
    if (!readable) std::printf("unreadable %s\n", file.c_str());
  }
  return 0;
}
