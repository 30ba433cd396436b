// The thumbnail command through the exported entry point, with the imaging library faked so that
// saves can fail, thumbnails can be large and sending can raise a file error.
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <map>
#include <ostream>
#include <string>
#include <vector>

#include "fake_rasterkit.h"
#include "fake_server.h"
#include "isapi.h"
#include "temp_dir.h"

namespace {

// The query gives a 120 by 90 box, the format text JPG at quality 75 and the percent-encoded path
// /images/photo.jpg, each part closed by a semicolon. The PathWithoutItsSeparator case expects a
// 404 when the last semicolon is dropped.
const char kQuery[] = "120:90;JPG:75;%2Fimages%2Fphoto.jpg;";
// "JPEG" names no output format (PNG does now): the thumbnail is saved over the placeholder.
const char kPlaceholderQuery[] = "120:90;JPEG:75;%2Fimages%2Fphoto.jpg;";

// The extensions of the files deleted, in order, after checking that they share one stem.
std::vector<std::string> DeletedExtensions(const std::vector<std::string>& names) {
  std::vector<std::string> extensions;
  for (const std::string& name : names) {
    std::filesystem::path path(name);
    // The loop body never runs on an empty list, so names.front() is only reached when there is a
    // first name. A stem that differs is reported with that name, and its extension is still kept.
    EXPECT_EQ(path.stem(), std::filesystem::path(names.front()).stem()) << name;
    // extension() keeps the dot, so a deleted /tmp/x.jpg gives ".jpg".
    extensions.push_back(path.extension().string());
  }
  return extensions;
}

// Registers a 400 by 300, 24-bit image under the decoded path of kQuery, and every other path
// fails to load. The script's defaults let each Save write 16 bytes.
fake_rasterkit::Script Photo() {
  fake_rasterkit::Script script;
  script.images["/images/photo.jpg"] = {400, 300, 24};
  return script;
}

TEST(DefaultHandlerTest, AThumbnailOf300KBReachesTheClientWholeBeforeThe200Header) {
  ScopedTempDir tmp;
  fake_rasterkit::Script script = Photo();
  // 300,000 bytes is 293 pieces of at most 1024 bytes, so the test sees whether every piece lands
  // before the status is given.
  script.save_bytes = 300000;
  fake_rasterkit::Reset(script);
  DeletionLog deletions(tmp.path());
  CFakeServer server("GET", kQuery);
  EXPECT_EQ(HttpExtensionProc(server.Ecb()), HSE_STATUS_SUCCESS);
  WIRE_RESPONSE wire = server.Wire();
  EXPECT_EQ(wire.strStatusLine, "200 OK");
  EXPECT_EQ(wire.strBody.size(), 300000u);
  // The last call the server saw is a header call without header text, so the status went out
  // after every body write.
  EXPECT_EQ(server.Calls().back().nKind, FAKE_CALL::HEADER);
  EXPECT_FALSE(server.Calls().back().bHeaderText);
  // Nothing is left in the temporary directory: both the thumbnail and its placeholder were
  // removed.
  EXPECT_TRUE(tmp.Entries().empty());
  EXPECT_EQ(DeletedExtensions(deletions.Deleted()), (std::vector<std::string>{".jpg", ".tmp"}))
      << "the thumbnail goes first, while the placeholder still reserves its name";
}

TEST(DefaultHandlerTest, AThumbnailSavedOverThePlaceholderIsSentAndDeletedOnce) {
  ScopedTempDir tmp;
  fake_rasterkit::Reset(Photo());
  DeletionLog deletions(tmp.path());
  // Because JPEG names no format, the thumbnail is written at the placeholder's own .tmp name, so
  // there is one file and one deletion.
  CFakeServer server("GET", kPlaceholderQuery);
  EXPECT_EQ(HttpExtensionProc(server.Ecb()), HSE_STATUS_SUCCESS);
  EXPECT_EQ(server.Wire().strStatusLine, "200 OK");
  // 16 is the Script default for save_bytes.
  EXPECT_EQ(server.Wire().strBody.size(), 16u);
  EXPECT_TRUE(tmp.Entries().empty());
  EXPECT_EQ(DeletedExtensions(deletions.Deleted()), std::vector<std::string>{".tmp"});
}

// In each case the file sender falls short on a 5000-byte thumbnail. A 500 page must follow, and
// no 200 may have been committed.
TEST(DefaultHandlerTest, AThumbnailTheServerDoesNotTakeWholeIsA500NeverACutSuccess) {
  const struct {
    const char* what;
    std::vector<FAKE_STEP> writes;
  } kCases[] = {
      {"a refused write after the first piece", {{1, FAKE_STEP::kAll}, {0, 0}}},
      {"100 writes in a row that take nothing", std::vector<FAKE_STEP>(100, FAKE_STEP{1, 0})},
  };
  for (const auto& c : kCases) {
    ScopedTempDir tmp;
    fake_rasterkit::Script script = Photo();
    script.save_bytes = 5000;
    fake_rasterkit::Reset(script);
    DeletionLog deletions(tmp.path());
    CFakeServer server("GET", kQuery);
    // In the first case the first write takes its whole 1024-byte piece and the second is refused.
    // In the second, every write reports success but takes nothing, and the sender gives up after
    // 100 of them with 5000 bytes still owed.
    server.ScriptWrites(c.writes);
    HttpExtensionProc(server.Ecb());
    WIRE_RESPONSE wire = server.Wire();
    EXPECT_EQ(wire.strStatusLine, "500 Internal Server Error") << c.what;
    EXPECT_NE(wire.strBody.find("<H1>SERVER ERROR</H1>"), std::string::npos) << c.what;
    // The 500 is the only status line ever requested, so no 200 went out ahead of it.
    EXPECT_EQ(wire.cHeaderRequests, 1) << c.what;
    EXPECT_TRUE(tmp.Entries().empty()) << c.what;
    // Both files are still removed on this path, thumbnail first.
    EXPECT_EQ(DeletedExtensions(deletions.Deleted()), (std::vector<std::string>{".jpg", ".tmp"}))
        << c.what;
  }
}

// One failing request: what the scripted library does, and the status, page, deletions and log
// reason expected of the handler.
struct FailureCase {
  const char* name;
  const char* query;
  // False makes Save fail before writing anything. save_bytes sets how much a successful Save
  // writes.
  bool save_succeeds;
  size_t save_bytes;
  const char* status_line;
  const char* page_text;
  std::vector<std::string> deleted;  // extensions of the files deleted, in order
  const char* library_failure;       // what the imaging library says of its last failure
  const char* reason;                // what the request's log entry is given
};

class DefaultHandlerFailureTest : public ::testing::TestWithParam<FailureCase> {};

TEST_P(DefaultHandlerFailureTest, AnswersWithAPageAndLeavesNoTemporaryFile) {
  const FailureCase& c = GetParam();
  ScopedTempDir tmp;
  fake_rasterkit::Script script = Photo();
  script.save_succeeds = c.save_succeeds;
  script.save_bytes = c.save_bytes;
  // Where a save fails, the expected log reason matches this library text. In the other cases the
  // text is empty and the reason is the handler's own word.
  script.failure = c.library_failure;
  fake_rasterkit::Reset(script);
  DeletionLog deletions(tmp.path());
  CFakeServer server("GET", c.query);
  HttpExtensionProc(server.Ecb());
  WIRE_RESPONSE wire = server.Wire();
  EXPECT_EQ(wire.strStatusLine, c.status_line);
  EXPECT_NE(wire.strHeaders.find("Content-Type: text/html"), std::string::npos);
  EXPECT_EQ(wire.strHeaders.find("Vary"), std::string::npos) << "only AUTO answers vary";
  EXPECT_NE(wire.strBody.find(c.page_text), std::string::npos) << wire.strBody;
  EXPECT_TRUE(tmp.Entries().empty());
  // The not-found cases delete nothing, because loading fails before any file exists. A failed
  // save removes only the .tmp placeholder, and a send failure removes the thumbnail and then the
  // placeholder.
  EXPECT_EQ(DeletedExtensions(deletions.Deleted()), c.deleted);
  // Every handle the library gave out has been deleted, on each failure path.
  EXPECT_EQ(fake_rasterkit::LiveHandles(), 0);
  EXPECT_EQ(server.LogParameter(), c.reason);
}

// A thumbnail over 4 GiB (a sparse file) cannot be read into one buffer: a file error while
// sending, which the frame answers with 500 after the files are removed. A format text that
// names no output format saves over the placeholder, which a failed save leaves empty.
INSTANTIATE_TEST_SUITE_P(Failures, DefaultHandlerFailureTest,
                         ::testing::Values(FailureCase{"ImageNotLoaded",
                                                       "120:90;JPG:75;%2Fimages%2Fmissing.jpg;",
                                                       true,
                                                       16,
                                                       "404 Not Found",
                                                       "<H1>NOT FOUND</H1>",
                                                       {},
                                                       "",
                                                       "not_found"},
                                           FailureCase{"PathWithoutItsSeparator",
                                                       "120:90;JPG:75;%2Fimages%2Fphoto.jpg",
                                                       true,
                                                       16,
                                                       "404 Not Found",
                                                       "<H1>NOT FOUND</H1>",
                                                       {},
                                                       "",
                                                       "not_found"},
                                           FailureCase{"SaveFailed",
                                                       kQuery,
                                                       false,
                                                       0,
                                                       "500 Internal Server Error",
                                                       "<H1>SERVER ERROR</H1>",
                                                       {".tmp"},
                                                       "write_failed",
                                                       "write_failed"},
                                           FailureCase{"SaveOverThePlaceholderFailed",
                                                       kPlaceholderQuery,
                                                       false,
                                                       0,
                                                       "500 Internal Server Error",
                                                       "<H1>SERVER ERROR</H1>",
                                                       {".tmp"},
                                                       "encoder_refused",
                                                       "encoder_refused"},
                                           FailureCase{"SaveOverThePlaceholderWroteNothing",
                                                       kPlaceholderQuery,
                                                       true,
                                                       0,
                                                       "500 Internal Server Error",
                                                       "<H1>SERVER ERROR</H1>",
                                                       {".tmp"},
                                                       "",
                                                       "no_format"},
                                           FailureCase{"FileErrorWhileSending",
                                                       kQuery,
                                                       true,
                                                       size_t{5} << 30,
                                                       "500 Internal Server Error",
                                                       "<H1>SERVER ERROR</H1>",
                                                       {".jpg", ".tmp"},
                                                       "",
                                                       "send_failed"}),
                         [](const auto& info) { return std::string(info.param.name); });

// The headers of the Chrome, Edge-before-AVIF and curl image requests.
const char kChrome[] = "image/avif,image/webp,image/apng,image/svg+xml,image/*,*/*;q=0.8";
const char kEdgeWithoutAvif[] = "image/webp,image/apng,image/svg+xml,image/*,*/*;q=0.8";
// curl offers only the wildcard, and the cases expect it to get JPEG alone.
const char kCurl[] = "*/*";

// One request with a format text: the Accept header sent and the endings the library refuses, then
// the saves, status, Vary and thumbnail expected. Fields after vary have defaults, so failing
// cases can stop there.
struct AutoCase {
  const char* what;
  std::string format;                // the format text (quality 60)
  const char* accept;                // null: no Accept header
  std::vector<std::string> refused;  // path endings whose save fails
  std::vector<std::string> saves;    // the endings Save was asked for, in order
  const char* status_line;
  bool vary;
  std::map<std::string, size_t> sizes = {};  // the bytes each ending's thumbnail takes (else 16)
  const char* sent = nullptr;                // the ending of the thumbnail sent (200 only)
  int32_t bits = 24;                         // the image's bits per pixel as loaded
};

// gtest calls this to print a parameter, so a failing instance is shown by its what text instead
// of a byte dump.
void PrintTo(const AutoCase& c, std::ostream* os) { *os << c.what; }

class DefaultHandlerAutoTest : public ::testing::TestWithParam<AutoCase> {};

// The endings of the paths Save was asked for, in order.
std::vector<std::string> SavedEndings() {
  // Reads the scripted library's log, where each Save is recorded as "Save(path,flags)".
  std::vector<std::string> endings;
  for (const std::string& call : fake_rasterkit::Calls()) {
    // rfind from position 0 can only match at the start, so only entries beginning with "Save("
    // are kept.
    if (call.rfind("Save(", 0) != 0) continue;
    // The path runs from just after the five characters of "Save(" up to the last comma, which is
    // the one before the flags, so a comma inside the path survives. A saved /tmp/a.webp gives
    // ".webp".
    std::string path = call.substr(5, call.rfind(',') - 5);
    endings.push_back(std::filesystem::path(path).extension().string());
  }
  return endings;
}

// Each instance builds a quality-60 query around its format text and sets or leaves out Accept. It
// then checks which formats were saved and in what order, which thumbnail was answered, and
// whether the answer varies.
TEST_P(DefaultHandlerAutoTest, ChoosesByTheAcceptHeaderFallsBackAndSaysItVaries) {
  const AutoCase& c = GetParam();
  ScopedTempDir tmp;
  fake_rasterkit::Script script = Photo();
  script.refused_endings = c.refused;
  script.bytes_by_ending = c.sizes;
  script.images["/images/photo.jpg"].bits = c.bits;
  fake_rasterkit::Reset(script);
  const std::string query = "120:90;" + EncodeQueryText(c.format) + ":60;%2Fimages%2Fphoto.jpg;";
  CFakeServer server("GET", query.c_str());
  // A null accept leaves HTTP_ACCEPT unset, as for a client that sends no header.
  if (c.accept != nullptr) server.SetServerVariable("HTTP_ACCEPT", c.accept);
  HttpExtensionProc(server.Ecb());
  WIRE_RESPONSE wire = server.Wire();
  EXPECT_EQ(wire.strStatusLine, c.status_line);
  EXPECT_EQ(SavedEndings(), c.saves);
  const auto& calls = fake_rasterkit::Calls();
  // There is one SetQuality per Save, so every format tried gets quality 60, refused ones
  // included.
  EXPECT_EQ(std::count(calls.begin(), calls.end(), "SetQuality(60)"),
            static_cast<std::ptrdiff_t>(c.saves.size()))
      << "each format tried is asked for the request's quality";
  EXPECT_EQ(wire.strHeaders.find("Vary: Accept\r\n") != std::string::npos, c.vary)
      << wire.strHeaders;
  // On a 200 the body size shows which thumbnail was sent, where the case gives the endings
  // different sizes. Endings missing from sizes weigh the default 16.
  if (wire.dwStatus == 200) {
    ASSERT_NE(c.sent, nullptr);
    const auto size = c.sizes.find(c.sent);
    EXPECT_EQ(wire.strBody.size(), size != c.sizes.end() ? size->second : 16u)
        << "the " << c.sent << " thumbnail is sent";
    EXPECT_EQ(wire.strHeaders.find("Content-Type"), std::string::npos)
        << "a thumbnail's type is the server's to tell from its bytes";
  } else {
    // Failures answer with an HTML page, whether or not they vary.
    EXPECT_NE(wire.strHeaders.find("Content-Type: text/html\r\n"), std::string::npos);
  }
  EXPECT_TRUE(tmp.Entries().empty());
  EXPECT_EQ(fake_rasterkit::LiveHandles(), 0);
}

// The 10,000 spaces push image/avif far into the header. The case expects .avif to be tried, so
// the whole value is read, and text/plain adds no format.
const std::string kLongAccept = std::string(10000, ' ') + "text/plain,image/avif";
// Every format a browser that takes AVIF and WebP is offered, in AUTO's order.
const std::vector<std::string> kAll = {".avif", ".webp", ".jpg"};

// The cases show these rules. AUTO is matched in any case. Formats are tried in the order AVIF,
// WebP, JPEG, each only if Accept names it, except JPEG, which is always tried. q=0 refuses a
// format even when it is listed again. The smallest thumbnail wins, and ties go to the earlier
// format. A 32-bit image goes to JPEG only when nothing else was made. A word naming a format
// skips Accept, sends no Vary and has no fallback. Every AUTO answer varies, a 500 included.
INSTANTIATE_TEST_SUITE_P(
    Auto, DefaultHandlerAutoTest,
    ::testing::Values(
        // Every admitted format is made, and the smallest is sent (the earlier in AUTO's order
        // where two weigh the same).
        AutoCase{"Chrome gets AVIF where it weighs least",
                 "AUTO",
                 kChrome,
                 {},
                 kAll,
                 "200 OK",
                 true,
                 {{".avif", 10}, {".webp", 12}, {".jpg", 14}},
                 ".avif"},
        AutoCase{"Chrome gets JPEG where JPEG weighs least",
                 "AUTO",
                 kChrome,
                 {},
                 kAll,
                 "200 OK",
                 true,
                 {{".avif", 30}, {".webp", 40}, {".jpg", 20}},
                 ".jpg"},
        AutoCase{"Chrome gets WebP where WebP weighs least",
                 "AUTO",
                 kChrome,
                 {},
                 kAll,
                 "200 OK",
                 true,
                 {{".avif", 30}, {".webp", 25}, {".jpg", 26}},
                 ".webp"},
        AutoCase{"equal weights go to AUTO's first",
                 "AUTO",
                 kChrome,
                 {},
                 kAll,
                 "200 OK",
                 true,
                 {},
                 ".avif"},
        // An image with alpha keeps it: JPEG is sent only where no other format made one.
        AutoCase{"transparency outweighs JPEG's bytes",
                 "AUTO",
                 kChrome,
                 {},
                 kAll,
                 "200 OK",
                 true,
                 {{".avif", 30}, {".webp", 40}, {".jpg", 20}},
                 ".avif",
                 32},
        AutoCase{"transparency lost only where nothing keeps it",
                 "AUTO",
                 kChrome,
                 {".avif", ".webp"},
                 kAll,
                 "200 OK",
                 true,
                 {{".jpg", 20}},
                 ".jpg",
                 32},
        AutoCase{"Edge without AVIF gets WebP",
                 "auto",
                 kEdgeWithoutAvif,
                 {},
                 {".webp", ".jpg"},
                 "200 OK",
                 true,
                 {{".webp", 10}},
                 ".webp"},
        AutoCase{"curl gets JPEG", "Auto", kCurl, {}, {".jpg"}, "200 OK", true, {}, ".jpg"},
        AutoCase{"no Accept header gets JPEG",
                 "AUTO",
                 nullptr,
                 {},
                 {".jpg"},
                 "200 OK",
                 true,
                 {},
                 ".jpg"},
        AutoCase{"AVIF refused gets WebP",
                 "AUTO",
                 "image/avif;q=0, image/webp, image/avif",
                 {},
                 {".webp", ".jpg"},
                 "200 OK",
                 true,
                 {{".webp", 10}},
                 ".webp"},
        AutoCase{"a header of 10 kB is read whole",
                 "AUTO",
                 kLongAccept.c_str(),
                 {},
                 {".avif", ".jpg"},
                 "200 OK",
                 true,
                 {{".avif", 10}},
                 ".avif"},
        AutoCase{"JPEG names no format: AUTO decides",
                 "JPEG AUTO",
                 kChrome,
                 {},
                 kAll,
                 "200 OK",
                 true,
                 {{".avif", 10}},
                 ".avif"},
        // A format that leaves no thumbnail leaves the others to choose from.
        AutoCase{"AVIF refused by its encoder: WebP",
                 "AUTO",
                 kChrome,
                 {".avif"},
                 kAll,
                 "200 OK",
                 true,
                 {{".webp", 10}},
                 ".webp"},
        AutoCase{"AVIF and WebP refused: JPEG",
                 "AUTO",
                 kChrome,
                 {".avif", ".webp"},
                 kAll,
                 "200 OK",
                 true,
                 {},
                 ".jpg"},
        AutoCase{"WebP not admitted is skipped",
                 "AUTO",
                 "image/avif",
                 {".avif"},
                 {".avif", ".jpg"},
                 "200 OK",
                 true,
                 {},
                 ".jpg"},
        AutoCase{"every format refused: 500",
                 "AUTO",
                 kChrome,
                 {".avif", ".webp", ".jpg"},
                 kAll,
                 "500 Internal Server Error",
                 true},
        // A word that names a format is obeyed: no Accept read, no Vary.
        AutoCase{
            "AUTO with JPG is JPG", "AUTO JPG", kChrome, {}, {".jpg"}, "200 OK", false, {}, ".jpg"},
        AutoCase{
            "AUTO with PNG is PNG", "PNG AUTO", kChrome, {}, {".png"}, "200 OK", false, {}, ".png"},
        AutoCase{"an explicit AVIF refused falls back to nothing",
                 "AVIF",
                 kChrome,
                 {".avif"},
                 {".avif"},
                 "500 Internal Server Error",
                 false},
        AutoCase{
            "WEBP for curl is WEBP", "WEBP", kCurl, {}, {".webp"}, "200 OK", false, {}, ".webp"}));

TEST(DefaultHandlerTest, NegativeBoundsAnswerTheImageAtItsOwnSize) {
  // The stretch refuses the negative sizes the fit gives, and the image keeps its own size.
  ScopedTempDir tmp;
  fake_rasterkit::Reset(Photo());
  CFakeServer server("GET", "-30:-20;JPG:75;%2Fimages%2Fphoto.jpg;");
  HttpExtensionProc(server.Ecb());
  EXPECT_EQ(server.Wire().strStatusLine, "200 OK");
  EXPECT_EQ(SavedEndings(), std::vector<std::string>{".jpg"});
  const auto& calls = fake_rasterkit::Calls();
  // -22 matches the 400 by 300 image scaled to width -30: 300 × -30 / 400 is -22.5, cut toward
  // zero. Stretch refuses it, the image stays 400 by 300, and it is still saved and sent.
  EXPECT_NE(std::find(calls.begin(), calls.end(), "Stretch(-30,-22)"), calls.end());
  EXPECT_TRUE(tmp.Entries().empty());
}

TEST(DefaultHandlerAutoTest, TheChosenFormatKeepsTheTextsOtherWords) {
  // 400 x 300 at COVER 120:120: the 300 x 300 window, centred on 60 % of the width.
  ScopedTempDir tmp;
  fake_rasterkit::Reset(Photo());
  // COVER and FOCUS60 stay in force for each format AUTO tries.
  CFakeServer server("GET", "120:120;AUTO,COVER,FOCUS60,50:80;%2Fimages%2Fphoto.jpg;");
  server.SetServerVariable("HTTP_ACCEPT", kChrome);
  HttpExtensionProc(server.Ecb());
  EXPECT_EQ(server.Wire().strStatusLine, "200 OK");
  EXPECT_EQ(SavedEndings(), kAll);
  const auto& calls = fake_rasterkit::Calls();
  // A 120:120 cover of a 400 by 300 image takes the full 300 height as a 300 by 300 square. 60 %
  // of 400 is 240, less half of 300 gives left 90. One crop per format tried makes 3.
  EXPECT_EQ(std::count(calls.begin(), calls.end(), "CropImage(90,0,300,300)"), 3)
      << "each format keeps the cut";
  // The cut window is then stretched to the 120 by 120 box.
  EXPECT_NE(std::find(calls.begin(), calls.end(), "Stretch(120,120)"), calls.end());
  EXPECT_TRUE(tmp.Entries().empty());
}

TEST(DefaultHandlerAutoTest, AnImageThatCannotLoadIsTriedOnceAndIts404Varies) {
  ScopedTempDir tmp;
  fake_rasterkit::Reset(Photo());
  CFakeServer server("GET", "120:90;AUTO:75;%2Fimages%2Fmissing.jpg;");
  server.SetServerVariable("HTTP_ACCEPT", kChrome);
  HttpExtensionProc(server.Ecb());
  WIRE_RESPONSE wire = server.Wire();
  EXPECT_EQ(wire.strStatusLine, "404 Not Found");
  // The headers are exact: Vary comes before Content-Type, and nothing else is sent.
  EXPECT_EQ(wire.strHeaders, "Vary: Accept\r\nContent-Type: text/html\r\n");
  EXPECT_NE(wire.strBody.find("<H1>NOT FOUND</H1>"), std::string::npos);
  // Only the load is recorded, so a failed load is not retried per format and nothing is saved.
  EXPECT_EQ(fake_rasterkit::Calls(),
            std::vector<std::string>{"InitImageObject(/images/missing.jpg,null,-1,-1)"});
}

TEST(DefaultHandlerAutoTest, AFileErrorAnsweredByTheFrameVariesToo) {
  // A thumbnail over 4 GiB throws a file error while being sent: the frame's own 500 page, made
  // after the handler has left, keeps the handler's Vary line. No other format is sent: the
  // error passes the handler by.
  ScopedTempDir tmp;
  fake_rasterkit::Script script = Photo();
  // 5 GiB (5,368,709,120 bytes) is past 4 GiB and past the 1 GiB mark above which the scripted
  // Save makes a sparse file.
  script.save_bytes = size_t{5} << 30;
  fake_rasterkit::Reset(script);
  CFakeServer server("GET", "120:90;AUTO:75;%2Fimages%2Fphoto.jpg;");
  server.SetServerVariable("HTTP_ACCEPT", kChrome);
  HttpExtensionProc(server.Ecb());
  WIRE_RESPONSE wire = server.Wire();
  EXPECT_EQ(wire.strStatusLine, "500 Internal Server Error");
  EXPECT_EQ(wire.strHeaders, "Vary: Accept\r\nContent-Type: text/html\r\n");
  EXPECT_NE(wire.strBody.find("<H1>SERVER ERROR</H1>"), std::string::npos);
  // All three formats are saved before any sending, so the error comes after the choice is made.
  EXPECT_EQ(SavedEndings(), kAll);
  // The files are removed even though the error is answered outside the handler.
  EXPECT_TRUE(tmp.Entries().empty());
}

}  // namespace
