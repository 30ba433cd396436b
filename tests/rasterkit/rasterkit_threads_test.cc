// The imaging library on eight threads at once, each with its own handles (run under TSan).
#include <gtest/gtest.h>
#include <stdlib.h>

#include <cstddef>
#include <filesystem>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "rasterkit.h"
#include "support/raster_images.h"

namespace {

namespace fs = std::filesystem;

// Lets each Handle free its image through DeleteImageObject on every path out of a round,
// including the early continue.
struct HandleDeleter {
  void operator()(RasterkitImage* h) const { DeleteImageObject(h); }
};
using Handle = std::unique_ptr<RasterkitImage, HandleDeleter>;

TEST(RasterkitThreads, EightThreadsWorkOnTheirOwnHandlesAtOnce) {
  std::string pattern = (fs::temp_directory_path() / "rasterkit-threads-XXXXXX").string();
  // mkdtemp fills in the XXXXXX in place, so pattern then names the directory it created.
  ASSERT_NE(mkdtemp(pattern.data()), nullptr);
  const fs::path dir = pattern;
  // Returns the path even when the write fails, so a missing input shows up later as a failed
  // InitImageObject.
  auto put = [&](const char* name, const rktest::Bytes& bytes) {
    const std::string path = (dir / name).string();
    EXPECT_TRUE(rktest::WriteBytes(path, bytes));
    return path;
  };
  // Each thread converts colour profiles with its own LittleCMS context and transforms.
  const rktest::Bytes p3 = rktest::MakeProfile(rktest::ProfileKind::kDisplayP3);
  const rktest::Picture picture = rktest::ToPicture(320, 240, rktest::SmoothPicture(320, 240));
  std::vector<std::string> inputs = {
      put("a.jpg", rktest::MakeJpeg(640, 480, rktest::JpegKind::kColour)),
      put("b.jpg", rktest::MakeJpeg(640, 480, rktest::JpegKind::kProgressive)),
      put("c.png", rktest::MakePng(320, 240, 6 /* RGBA */, 8)),
      put("d.webp", rktest::MakeWebp(320, 240, false, true)),
      put("e.png", rktest::EncodeTagged(rktest::TaggedFormat::kPng, picture, p3)),
      put("f.tif", rktest::MakeTiff(320, 240, rktest::TiffLayout{2, 8, true, true})),
      put("g.bmp", rktest::MakeBmp(320, 240, rktest::BmpLayout{8, 1})),
  };
#if RASTERKIT_HAVE_HEIF
  inputs.push_back(put("h.heic", rktest::MakeHeif(320, 240, false, false)));
#endif
  const char* endings[] = {".jpg", ".gif", ".png"};
  std::vector<std::thread> threads;
  // One slot per thread, written only by that thread and read only after every join, so the
  // threads share no counter.
  std::vector<int> failures(8, 0);
  for (int t = 0; t < 8; ++t) {
    threads.emplace_back([&, t] {
      for (int round = 0; round < 6; ++round) {
        std::string name = "t";
        name.append(std::to_string(t)).append("_").append(std::to_string(round));
        // For t=2, round=3 this gives "t2_3" plus endings[5 % 3], i.e. t2_3.gif; each name is
        // unique, so the directory count below holds.
        const std::string out = (dir / name.append(endings[(t + round) % 3])).string();
        // With seven inputs, t=2, round=3 opens inputs[5], f.tif, so threads start on different
        // files and then rotate through all of them.
        Handle h(InitImageObject(inputs[(t + round) % inputs.size()].c_str(), nullptr, -1, -1));
        if (h == nullptr) {
          ++failures[t];
          continue;
        }
        // Runs only on the rounds whose ending is ".gif".
        if ((t + round) % 3 == 1) ChangeImageFormat(h.get(), 8);
        SetQuality(h.get(), 70);
        if (Stretch(h.get(), 120, 90) != 1 || Save(h.get(), out.c_str(), -1) != 1 ||
            !fs::exists(out)) {
          ++failures[t];
        }
      }
    });
  }
  for (std::thread& t : threads) t.join();
  for (int t = 0; t < 8; ++t) EXPECT_EQ(failures[t], 0) << t;
  // 7 inputs (8 with HEIF) plus 8 threads times 6 rounds, e.g. 7 + 48 = 55 entries.
  EXPECT_EQ(std::distance(fs::directory_iterator(dir), fs::directory_iterator()),
            static_cast<std::ptrdiff_t>(inputs.size()) + 8 * 6);
  fs::remove_all(dir);
}

}  // namespace
