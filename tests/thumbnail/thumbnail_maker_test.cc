// The thumbnail maker against a recording imaging fake: calls, readings, fitting, files.
#include "thumbnail_maker.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <algorithm>
#include <filesystem>

#include "afx.h"
#include "fake_rasterkit.h"
#include "temp_dir.h"

namespace {

const char kPhoto[] = "/images/photo.jpg";

fake_rasterkit::Script OneImage(int32_t width, int32_t height, int32_t bits) {
  fake_rasterkit::Script script;
  script.images[kPhoto] = {width, height, bits};
  return script;
}

std::string Stem(const std::string& path) { return path.substr(0, path.rfind('.')); }

struct FormatCase {
  const char* format;
  int32_t bits;
  std::vector<std::string> conversions;  // the calls between InitImageObject and GetWidth
  const char* extension;                 // of the thumbnail path; "" = the placeholder itself
};

void PrintTo(const FormatCase& c, std::ostream* os) { *os << "format text '" << c.format << "'"; }

class MakerFormatTest : public ::testing::TestWithParam<FormatCase> {};

TEST_P(MakerFormatTest, ConvertsForTheFormatTextAndSavesBesideThePlaceholder) {
  const FormatCase& c = GetParam();
  ScopedTempDir tmp;
  fake_rasterkit::Reset(OneImage(40, 30, c.bits));
  std::string placeholder = "untouched";
  std::string thumbnail = MakeThumbnail("50", "50", c.format, "75", kPhoto, placeholder);

  std::vector<std::string> expected = {std::string("InitImageObject(") + kPhoto + ",null,-1,-1)"};
  expected.insert(expected.end(), c.conversions.begin(), c.conversions.end());
  expected.insert(expected.end(), {"GetWidth", "GetHeight", "Stretch(40,30)",
                                   "Save(" + thumbnail + ",-1)", "DeleteImageObject"});
  EXPECT_EQ(fake_rasterkit::Calls(), expected);
  EXPECT_EQ(fake_rasterkit::LiveHandles(), 0);

  // The placeholder is an empty file of our prefix in the temporary directory.
  namespace fs = std::filesystem;
  EXPECT_EQ(fs::path(placeholder).parent_path(), fs::path(tmp.path()));
  EXPECT_EQ(fs::path(placeholder).filename().string().substr(0, 3), "Par");
  EXPECT_EQ(fs::path(placeholder).extension(), ".tmp");
  EXPECT_TRUE(fs::is_regular_file(placeholder));
  if (*c.extension == '\0') {
    EXPECT_EQ(thumbnail, placeholder);
  } else {
    EXPECT_EQ(fs::file_size(placeholder), 0u);
    EXPECT_EQ(Stem(thumbnail), Stem(placeholder));
    EXPECT_EQ(fs::path(thumbnail).extension(), c.extension);
  }
}

INSTANTIATE_TEST_SUITE_P(
    FormatTexts, MakerFormatTest,
    ::testing::Values(
        FormatCase{"jpg", 8, {"GetNumBits", "ChangeImageFormat(24)", "SetQuality(75)"}, ".jpg"},
        FormatCase{"JPG", 24, {"GetNumBits", "SetQuality(75)"}, ".jpg"},
        FormatCase{
            "image/Jpg", 32, {"GetNumBits", "ChangeImageFormat(24)", "SetQuality(75)"}, ".jpg"},
        FormatCase{"gif", 24, {"GetNumBits", "ChangeImageFormat(8)"}, ".gif"},
        FormatCase{"GIF", 8, {"GetNumBits"}, ".gif"},
        FormatCase{"JPG GIF",
                   8,
                   {"GetNumBits", "ChangeImageFormat(24)", "SetQuality(75)", "GetNumBits",
                    "ChangeImageFormat(8)"},
                   ".gif"},
        // Without JPG or GIF, the first of AVIF, WEBP and PNG the text holds, by that order
        // rather than the text's: no conversion (transparency is kept), the quality set.
        FormatCase{"avif", 8, {"SetQuality(75)"}, ".avif"},
        FormatCase{"WebP", 32, {"SetQuality(75)"}, ".webp"},
        FormatCase{"png", 24, {"SetQuality(75)"}, ".png"},
        FormatCase{"image/png", 8, {"SetQuality(75)"}, ".png"},
        FormatCase{"AVIF WEBP", 24, {"SetQuality(75)"}, ".avif"},
        FormatCase{"WEBP PNG", 24, {"SetQuality(75)"}, ".webp"},
        FormatCase{"PNG WEBP AVIF", 24, {"SetQuality(75)"}, ".avif"},
        // JPG or GIF keeps today's steps alone, whatever later word comes with it.
        FormatCase{
            "JPG AVIF", 8, {"GetNumBits", "ChangeImageFormat(24)", "SetQuality(75)"}, ".jpg"},
        FormatCase{"GIF PNG", 24, {"GetNumBits", "ChangeImageFormat(8)"}, ".gif"},
        FormatCase{"webp GIF", 24, {"GetNumBits", "ChangeImageFormat(8)"}, ".gif"},
        // No word: over the placeholder. AUTO is the handler's to resolve, not the maker's.
        FormatCase{"JPEG", 8, {}, ""}, FormatCase{"AUTO", 24, {}, ""},
        FormatCase{"BMP", 24, {}, ""}, FormatCase{"AVI", 24, {}, ""}));

TEST(MakerFormatTest, NamesAnOutputFormatWhereTheMakerActsOnAWord) {
  const std::pair<const char*, bool> cases[] = {
      {"JPG", true},   {"gif", true},   {"Avif", true}, {"x-webp", true}, {"png", true},
      {"JPEG", false}, {"AUTO", false}, {"", false},    {"AVI", false},   {"WEB P", false},
  };
  for (const auto& [format, names] : cases) {
    EXPECT_EQ(NamesOutputFormat(format), names) << "'" << format << "'";
  }
}

TEST(MakerQualityTest, ReadsTheQualityTextAsADecimal) {
  const std::pair<const char*, int32_t> cases[] = {
      {"high", 0}, {"", 0}, {" 75", 75}, {"120px", 120}, {"-3", -3}};
  for (const char* format : {"JPG", "AVIF", "WEBP", "PNG"}) {
    for (const auto& [text, quality] : cases) {
      ScopedTempDir tmp;
      fake_rasterkit::Reset(OneImage(40, 30, 24));
      std::string placeholder;
      MakeThumbnail("50", "50", format, text, kPhoto, placeholder);
      const auto& calls = fake_rasterkit::Calls();
      EXPECT_NE(
          std::find(calls.begin(), calls.end(), "SetQuality(" + std::to_string(quality) + ")"),
          calls.end())
          << format << " with quality text '" << text << "'";
    }
  }
}

TEST(MakerFailureTest, AnImageThatCannotLoadGivesNothingAndTouchesNothing) {
  ScopedTempDir tmp;
  fake_rasterkit::Reset(OneImage(40, 30, 24));
  std::string placeholder = "as passed";
  EXPECT_EQ(MakeThumbnail("50", "50", "JPG", "75", "/images/missing.jpg", placeholder), "");
  EXPECT_EQ(placeholder, "as passed");
  EXPECT_EQ(fake_rasterkit::Calls(),
            std::vector<std::string>{"InitImageObject(/images/missing.jpg,null,-1,-1)"});
  EXPECT_TRUE(tmp.Entries().empty());
}

TEST(MakerFailureTest, NoTemporaryNameIsAFileErrorThatReleasesTheImage) {
  ScopedTempDir tmp;
  // A directory in which nobody, root included, can create a file.
  setenv("TMPDIR", "/proc/self", 1);
  fake_rasterkit::Reset(OneImage(40, 30, 24));
  std::string placeholder = "as passed";
  EXPECT_THROW(MakeThumbnail("50", "50", "JPG", "75", kPhoto, placeholder), CFileException);
  EXPECT_EQ(placeholder, "as passed");
  EXPECT_EQ(fake_rasterkit::LiveHandles(), 0);
  EXPECT_EQ(fake_rasterkit::Calls().back(), "DeleteImageObject");
}

TEST(MakerFitTest, StretchesToTheFittedSize) {
  struct Case {
    int32_t width, height;
    const char* width_text;
    const char* height_text;
    const char* stretch;
  };
  const Case cases[] = {
      {100, 80, "50", "50", "Stretch(50,40)"},
      {60, 60, "50", "50", "Stretch(49,49)"},
      {60, 40, "50", "50", "Stretch(49,33)"},
      {40, 55, "50", "50", "Stretch(36,49)"},
      {100, 20, "50", "50", "Stretch(50,10)"},
      {20, 100, "50", "50", "Stretch(10,50)"},
      {40, 30, "50", "50", "Stretch(40,30)"},
      // A side that would come out 0 is 1: the stretch refuses 0, and what was loaded, however
      // large, would have been saved in the thumbnail's place. (The width ratio in single
      // precision makes the 120 a 119, as at 60 x 60 in 50 x 50.)
      {20000, 100, "120", "90", "Stretch(119,1)"},
      {100, 20000, "120", "90", "Stretch(1,90)"},
      // A bound of 0, or one that is no number, leaves its side unbounded.
      {40, 30, "0", "50", "Stretch(40,30)"},
      {40, 30, "", "50", "Stretch(40,30)"},
      {40, 30, "50", "abc", "Stretch(40,30)"},
      {2560, 1600, "0", "90", "Stretch(144,90)"},
      {2560, 1600, "160", "0", "Stretch(160,100)"},
      {2560, 1600, "0", "0", "Stretch(2560,1600)"},
      {2560, 1600, "", "x", "Stretch(2560,1600)"},
      {20000, 100, "0", "90", "Stretch(18000,90)"},
      {100, 50, "-10", "50", "Stretch(100,50)"},
      {100, 50, "-30", "-20", "Stretch(-40,-20)"},
      {1000, 800, "120px", " 80", "Stretch(100,80)"},
  };
  for (const Case& c : cases) {
    ScopedTempDir tmp;
    fake_rasterkit::Reset(OneImage(c.width, c.height, 24));
    std::string placeholder;
    MakeThumbnail(c.width_text, c.height_text, "JPG", "75", kPhoto, placeholder);
    const auto& calls = fake_rasterkit::Calls();
    EXPECT_NE(std::find(calls.begin(), calls.end(), c.stretch), calls.end())
        << c.width << "x" << c.height << " in " << c.width_text << "x" << c.height_text;
  }
}

TEST(MakerFitTest, NegativeBoundsKeepTheImagesOwnSize) {
  // Negative bounds give negative sizes, which the stretch refuses: the image is saved at the
  // size it was loaded, as the fit always gave it.
  ScopedTempDir tmp;
  fake_rasterkit::Reset(OneImage(100, 50, 24));
  std::string placeholder;
  const std::string thumbnail = MakeThumbnail("-30", "-20", "JPG", "75", kPhoto, placeholder);
  const std::vector<std::string> tail = {"GetWidth", "GetHeight", "Stretch(-40,-20)",
                                         "Save(" + thumbnail + ",-1)", "DeleteImageObject"};
  const auto& calls = fake_rasterkit::Calls();
  ASSERT_GE(calls.size(), tail.size());
  EXPECT_EQ(std::vector<std::string>(calls.end() - tail.size(), calls.end()), tail);
  EXPECT_EQ(fake_rasterkit::LiveHandles(), 0);
  std::filesystem::remove(placeholder);
  std::filesystem::remove(thumbnail);
}

TEST(FillWordsTest, FindsTheWordsInAnyCaseBesideTheOutputWords) {
  struct Case {
    const char* format;
    bool cover, smart, focus;
    int32_t x, y;
  };
  const Case cases[] = {
      {"JPG", false, false, false, 50, 50},
      {"COVER", true, false, false, 50, 50},
      {"webp,cover,smart", true, true, false, 50, 50},
      {"AUTO,COVER,FOCUS30,60", true, false, true, 30, 60},
      {"jpg cover focus0,100", true, false, true, 0, 100},
      {"Focus50,0 Cover PNG", true, false, true, 50, 0},
      {"COVER,FOCUS100,100,SMART", true, true, true, 100, 100},
      // A FOCUS without two percents from 0 to 100 is no focal point.
      {"COVER,FOCUS", true, false, false, 50, 50},
      {"COVER,FOCUS30", true, false, false, 50, 50},
      {"COVER,FOCUS101,5", true, false, false, 50, 50},
      {"COVER,FOCUS5,1000", true, false, false, 50, 50},
      {"COVER,FOCUS-5,5", true, false, false, 50, 50},
      {"COVER,FOCUSX,FOCUS7,8", true, false, true, 7, 8},
      // Without COVER the words are read, and change nothing (see MakerCoverTest).
      {"FOCUS30,60 SMART", false, true, true, 30, 60},
  };
  for (const Case& c : cases) {
    const FILL_WORDS words = ReadFillWords(c.format);
    EXPECT_EQ(words.bCover, c.cover) << c.format;
    EXPECT_EQ(words.bSmart, c.smart) << c.format;
    EXPECT_EQ(words.bFocus, c.focus) << c.format;
    EXPECT_EQ(words.nFocusX, c.x) << c.format;
    EXPECT_EQ(words.nFocusY, c.y) << c.format;
  }
}

TEST(PlanCoverTest, CutsTheLargestWindowOfTheBoxsShapeWhereThePointAsks) {
  struct Case {
    int32_t width, height, box_width, box_height;
    const char* format;
    COVER_CUT cut;
  };
  const Case cases[] = {
      // Centred, cut evenly (an odd overflow leaves the extra pixel on the right or below).
      {2560, 1600, 400, 400, "COVER", {480, 0, 1600, 1600, 400, 400}},
      {1600, 2560, 400, 400, "COVER", {0, 480, 1600, 1600, 400, 400}},
      {2560, 1600, 800, 450, "COVER", {0, 80, 2560, 1440, 800, 450}},
      {1001, 500, 100, 100, "COVER", {250, 0, 500, 500, 100, 100}},
      // The window's other side rounds to the nearest pixel: 100 * 16 / 9 = 177.8.
      {300, 100, 160, 90, "COVER", {61, 0, 178, 100, 160, 90}},
      {100, 300, 90, 160, "COVER", {0, 61, 100, 178, 90, 160}},
      // Never enlarged: the window at the image's own scale.
      {2560, 1600, 4000, 4000, "COVER", {480, 0, 1600, 1600, 1600, 1600}},
      {300, 200, 400, 100, "COVER", {0, 62, 300, 75, 300, 75}},
      {40, 30, 40, 30, "COVER", {0, 0, 40, 30, 40, 30}},
      {1, 1, 120, 120, "COVER", {0, 0, 1, 1, 1, 1}},
      {20000, 100, 120, 90, "COVER", {9933, 0, 133, 100, 120, 90}},
      // A box far wider than the image's shape still cuts at least one row.
      {100, 100, 1000, 1, "COVER", {0, 49, 100, 1, 100, 1}},
      // Focal points at the edges and corners: the window stays inside.
      {2560, 1600, 400, 400, "COVER,FOCUS0,0", {0, 0, 1600, 1600, 400, 400}},
      {2560, 1600, 400, 400, "COVER,FOCUS100,100", {960, 0, 1600, 1600, 400, 400}},
      {1600, 2560, 400, 400, "COVER,FOCUS50,0", {0, 0, 1600, 1600, 400, 400}},
      {1600, 2560, 400, 400, "COVER,FOCUS50,100", {0, 960, 1600, 1600, 400, 400}},
      {1600, 2560, 400, 400, "COVER,FOCUS0,30", {0, 0, 1600, 1600, 400, 400}},
      // Inside: the window centred on the point.
      {2560, 1600, 400, 400, "COVER,FOCUS40,50", {224, 0, 1600, 1600, 400, 400}},
      {2560, 1600, 800, 450, "COVER,FOCUS10,52", {0, 112, 2560, 1440, 800, 450}},
      {1001, 500, 100, 100, "COVER,FOCUS50,50", {250, 0, 500, 500, 100, 100}},
  };
  for (const Case& c : cases) {
    const COVER_CUT cut =
        PlanCover(c.width, c.height, c.box_width, c.box_height, ReadFillWords(c.format));
    const std::string what = std::to_string(c.width) + "x" + std::to_string(c.height) + " at " +
                             std::to_string(c.box_width) + ":" + std::to_string(c.box_height) +
                             " " + c.format;
    EXPECT_EQ(cut.nLeft, c.cut.nLeft) << what;
    EXPECT_EQ(cut.nTop, c.cut.nTop) << what;
    EXPECT_EQ(cut.nWidth, c.cut.nWidth) << what;
    EXPECT_EQ(cut.nHeight, c.cut.nHeight) << what;
    EXPECT_EQ(cut.nOutWidth, c.cut.nOutWidth) << what;
    EXPECT_EQ(cut.nOutHeight, c.cut.nOutHeight) << what;
  }
}

// The calls after GetWidth and GetHeight: how the maker shaped the image.
std::vector<std::string> ShapingCalls() {
  const auto& calls = fake_rasterkit::Calls();
  auto first = std::find(calls.begin(), calls.end(), "GetHeight");
  std::vector<std::string> shaping;
  for (auto it = first + 1; it != calls.end(); ++it) {
    if (it->rfind("Save(", 0) == 0) {
      shaping.push_back("Save");
    } else if (*it != "DeleteImageObject") {
      shaping.push_back(*it);
    }
  }
  return shaping;
}

TEST(MakerCoverTest, CutsAndStretchesToTheBoxOrFitsWithoutCover) {
  struct Case {
    const char* width_text;
    const char* height_text;
    const char* format;
    fake_rasterkit::Script script;
    std::vector<std::string> shaping;
  };
  fake_rasterkit::Script subject = OneImage(2560, 1600, 24);
  subject.subject_left = 100;
  subject.subject_top = 0;
  fake_rasterkit::Script no_subject = subject;
  no_subject.subject_found = false;
  const Case cases[] = {
      {"400",
       "400",
       "JPG,COVER",
       OneImage(2560, 1600, 24),
       {"CropImage(480,0,1600,1600)", "Stretch(400,400)", "Save"}},
      {"400",
       "400",
       "cover webp",
       OneImage(2560, 1600, 24),
       {"CropImage(480,0,1600,1600)", "Stretch(400,400)", "Save"}},
      {"4000",
       "4000",
       "JPG,COVER",
       OneImage(2560, 1600, 24),
       {"CropImage(480,0,1600,1600)", "Stretch(1600,1600)", "Save"}},
      {"400",
       "400",
       "JPG,COVER,FOCUS0,0",
       OneImage(2560, 1600, 24),
       {"CropImage(0,0,1600,1600)", "Stretch(400,400)", "Save"}},
      {"400",
       "400",
       "JPG,COVER,SMART",
       subject,
       {"FindSubject(1600,1600)", "CropImage(100,0,1600,1600)", "Stretch(400,400)", "Save"}},
      // A subject not found leaves the centre.
      {"400",
       "400",
       "JPG,COVER,SMART",
       no_subject,
       {"FindSubject(1600,1600)", "CropImage(480,0,1600,1600)", "Stretch(400,400)", "Save"}},
      // The site's focal point wins over the subject: no measure is made.
      {"400",
       "400",
       "JPG,COVER,SMART,FOCUS100,50",
       subject,
       {"CropImage(960,0,1600,1600)", "Stretch(400,400)", "Save"}},
      // Without COVER, FOCUS and SMART change nothing: the fit, truncated as ever.
      {"400", "400", "JPG,FOCUS0,0,SMART", subject, {"Stretch(399,249)", "Save"}},
      {"400", "400", "JPG", subject, {"Stretch(399,249)", "Save"}},
      // COVER needs a box: with a side unbounded it is the fit.
      {"0", "90", "JPG,COVER", subject, {"Stretch(144,90)", "Save"}},
      {"-30", "-20", "JPG,COVER", OneImage(100, 50, 24), {"Stretch(-40,-20)", "Save"}},
  };
  for (const Case& c : cases) {
    ScopedTempDir tmp;
    fake_rasterkit::Reset(c.script);
    std::string placeholder;
    const std::string thumbnail =
        MakeThumbnail(c.width_text, c.height_text, c.format, "75", kPhoto, placeholder);
    EXPECT_EQ(ShapingCalls(), c.shaping) << c.width_text << ":" << c.height_text << " " << c.format;
    EXPECT_EQ(fake_rasterkit::LiveHandles(), 0);
    std::filesystem::remove(placeholder);
    std::filesystem::remove(thumbnail);
  }
}

TEST(ReadDecimalTest, ReadsAsTheDecimalScanConversionDoes) {
  const std::pair<const char*, int32_t> cases[] = {
      {"75", 75},
      {"  \t12x", 12},
      {"+7", 7},
      {"-5", -5},
      {"", 0},
      {"px120", 0},
      {"-", 0},
      {"+-3", 0},
      {"2147483647", 2147483647},
      {"2147483648", -2147483647 - 1},
      {"4294967297", 1},
      {"-4294967295", 1},
      {"\n 0009", 9},
  };
  for (const auto& [text, value] : cases) EXPECT_EQ(ReadDecimal(text), value) << "'" << text << "'";
}

TEST(FitToBoundsTest, AQuotientOutside32BitsKeepsItsLow32Bits) {
  // The height ratio, nearly zero, wins over the width ratio of -100001 or -123457: the width
  // quotients, -214750512183647 and -88373962869226 after truncation, keep their low 32 bits.
  struct Case {
    int32_t image_width, image_height, width_bound, height_bound;
    int32_t new_width, new_height;
  };
  const Case cases[] = {
      {100001, 1, -1, -2147483647, -2147383647, -2147483647},
      {123457, 3, -1, -2147483647, -715786730, -2147483647},
  };
  for (const Case& c : cases) {
    int32_t width = 0, height = 0;
    FitToBounds(c.image_width, c.image_height, c.width_bound, c.height_bound, &width, &height);
    EXPECT_EQ(width, c.new_width) << c.image_width;
    EXPECT_EQ(height, c.new_height) << c.image_width;
  }
}

}  // namespace
