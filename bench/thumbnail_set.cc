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
#include <cstring>
#include <string>
#include <vector>

#include "rasterkit.h"
#include "thumbnail_maker.h"

namespace {

struct Box {
  int32_t width;
  int32_t height;
  std::string text;
};

// Owns one image handle.
class Handle {
 public:
  explicit Handle(const std::string& path)
      : image_(InitImageObject(path.c_str(), nullptr, -1, -1)) {}
  Handle(const Handle&) = delete;
  Handle& operator=(const Handle&) = delete;
  ~Handle() { DeleteImageObject(image_); }
  ImageHandle get() const { return image_; }

 private:
  ImageHandle image_;
};

std::string BaseName(const std::string& path) {
  const size_t slash = path.rfind('/');
  return slash == std::string::npos ? path : path.substr(slash + 1);
}

// One thumbnail as the service makes it: depth, quality, fit, save. False when it cannot open.
bool MakeOne(const std::string& file, const Box* box, int32_t bits, const std::string& out) {
  Handle image(file);
  if (image.get() == nullptr) return false;
  if (bits != 0 && GetNumBits(image.get()) != bits) ChangeImageFormat(image.get(), bits);
  if (bits == 24) SetQuality(image.get(), 80);
  if (box != nullptr) {
    int32_t width = 0, height = 0;
    FitToBounds(GetWidth(image.get()), GetHeight(image.get()), box->width, box->height, &width,
                &height);
    // As the service: an image the stretch refused is not saved at the size it was loaded.
    if (Stretch(image.get(), width, height) != 1) {
      std::printf("unstretched %s\n", out.c_str());
      return true;
    }
  }
  if (Save(image.get(), out.c_str(), -1) != 1) std::printf("unsaved %s\n", out.c_str());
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
    box.width = static_cast<int32_t>(std::strtol(p, &end, 10));
    box.height = static_cast<int32_t>(std::strtol(end + 1, &end, 10));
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
      readable = MakeOne(file, &box, 24, stem + "." + box.text + ".jpg") &&
                 MakeOne(file, &box, 8, stem + "." + box.text + ".gif");
      if (!readable) break;
    }
    if (readable && stored) {
      MakeOne(file, nullptr, 0, stem + ".stored.png");
      MakeOne(file, nullptr, 24, stem + ".colour.png");
      MakeOne(file, nullptr, 8, stem + ".palette.png");
    }
    if (!readable) std::printf("unreadable %s\n", file.c_str());
  }
  return 0;
}
