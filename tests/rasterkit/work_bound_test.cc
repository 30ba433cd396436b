// The work bound a program puts on its threads (rasterkit_work.h): this test program defines the
// hook, and the pipeline stops where it says so, for the reason "cancelled".
#include <gtest/gtest.h>

#include <memory>
#include <vector>

#include "pipeline/image.h"
#include "rasterkit_work.h"
#include "test_images.h"

namespace {

// How many more times the hook lets the work go on; negative: for ever.
thread_local int looks_left = -1;
thread_local int looks = 0;

}  // namespace

// Exported from this test program (its dynamic list) so that the library finds it.
extern "C" __attribute__((visibility("default"))) int rasterkit_work_cancelled(void) {
  ++looks;
  if (looks_left < 0) return 0;
  if (looks_left == 0) return 1;
  --looks_left;
  return 0;
}

namespace rasterkit {
namespace {

struct Case {
  const char* what;
  rktest::Bytes bytes;
  OutputFormat format;
};

// Streaming (JPEG to JPEG), whole-image (a rotated JPEG, held whole to turn it) and palette
// (GIF) paths: each stops at its first look when told to, and runs through when not.
TEST(WorkBound, EveryPathStopsWhenTheProgramSaysSoAndOnlyThen) {
  std::vector<Case> cases = {
      {"streamed", rktest::MakeJpeg(640, 480, rktest::JpegKind::kColour), OutputFormat::kJpeg},
      {"whole", rktest::MakeJpeg(640, 480, rktest::JpegKind::kColour, 6), OutputFormat::kJpeg},
      {"palette", rktest::MakeJpeg(640, 480, rktest::JpegKind::kColour), OutputFormat::kGif},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    for (int allowed : {-1, 0, 1, 3}) {
      std::unique_ptr<Image> image;
      ASSERT_TRUE(Image::FromMemory(c.bytes.data(), c.bytes.size(), &image).ok());
      ASSERT_TRUE(image->Stretch(160, 120));
      looks_left = allowed;
      looks = 0;
      std::vector<uint8_t> out;
      Status status = image->Encode(c.format, &out);
      looks_left = -1;
      if (allowed < 0) {
        EXPECT_TRUE(status.ok()) << status.detail();
        EXPECT_GT(looks, 3) << "looked too seldom to bound anything";
      } else {
        EXPECT_EQ(status.reason(), Reason::kCancelled) << allowed;
        EXPECT_EQ(looks, allowed + 1);
      }
    }
  }
}

}  // namespace
}  // namespace rasterkit
