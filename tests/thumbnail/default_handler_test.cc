// The thumbnail command through the exported entry point, with the imaging library faked so that
// saves can fail, thumbnails can be large and sending can raise a file error.
#include <gtest/gtest.h>

#include <filesystem>

#include "fake_rasterkit.h"
#include "fake_server.h"
#include "isapi.h"
#include "temp_dir.h"

namespace {

const char kQuery[] = "120:90;JPG:75;%2Fimages%2Fphoto.jpg;";
// "JPEG" names no output format (PNG does now): the thumbnail is saved over the placeholder.
const char kPlaceholderQuery[] = "120:90;JPEG:75;%2Fimages%2Fphoto.jpg;";

// The extensions of the files deleted, in order, after checking that they share one stem.
std::vector<std::string> DeletedExtensions(const std::vector<std::string>& names) {
  std::vector<std::string> extensions;
  for (const std::string& name : names) {
    std::filesystem::path path(name);
    EXPECT_EQ(path.stem(), std::filesystem::path(names.front()).stem()) << name;
    extensions.push_back(path.extension().string());
  }
  return extensions;
}

fake_rasterkit::Script Photo() {
  fake_rasterkit::Script script;
  script.images["/images/photo.jpg"] = {400, 300, 24};
  return script;
}

TEST(DefaultHandlerTest, AThumbnailOf300KBReachesTheClientWholeBeforeThe200Header) {
  ScopedTempDir tmp;
  fake_rasterkit::Script script = Photo();
  script.save_bytes = 300000;
  fake_rasterkit::Reset(script);
  DeletionLog deletions(tmp.path());
  CFakeServer server("GET", kQuery);
  EXPECT_EQ(HttpExtensionProc(server.Ecb()), HSE_STATUS_SUCCESS);
  WIRE_RESPONSE wire = server.Wire();
  EXPECT_EQ(wire.strStatusLine, "200 OK");
  EXPECT_EQ(wire.strBody.size(), 300000u);
  EXPECT_EQ(server.Calls().back().nKind, FAKE_CALL::HEADER);
  EXPECT_FALSE(server.Calls().back().bHeaderText);
  EXPECT_TRUE(tmp.Entries().empty());
  EXPECT_EQ(DeletedExtensions(deletions.Deleted()), (std::vector<std::string>{".jpg", ".tmp"}))
      << "the thumbnail goes first, while the placeholder still reserves its name";
}

TEST(DefaultHandlerTest, AThumbnailSavedOverThePlaceholderIsSentAndDeletedOnce) {
  ScopedTempDir tmp;
  fake_rasterkit::Reset(Photo());
  DeletionLog deletions(tmp.path());
  CFakeServer server("GET", kPlaceholderQuery);
  EXPECT_EQ(HttpExtensionProc(server.Ecb()), HSE_STATUS_SUCCESS);
  EXPECT_EQ(server.Wire().strStatusLine, "200 OK");
  EXPECT_EQ(server.Wire().strBody.size(), 16u);
  EXPECT_TRUE(tmp.Entries().empty());
  EXPECT_EQ(DeletedExtensions(deletions.Deleted()), std::vector<std::string>{".tmp"});
}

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
    server.ScriptWrites(c.writes);
    HttpExtensionProc(server.Ecb());
    WIRE_RESPONSE wire = server.Wire();
    EXPECT_EQ(wire.strStatusLine, "500 Internal Server Error") << c.what;
    EXPECT_NE(wire.strBody.find("<H1>SERVER ERROR</H1>"), std::string::npos) << c.what;
    EXPECT_EQ(wire.cHeaderRequests, 1) << c.what;
    EXPECT_TRUE(tmp.Entries().empty()) << c.what;
    EXPECT_EQ(DeletedExtensions(deletions.Deleted()), (std::vector<std::string>{".jpg", ".tmp"}))
        << c.what;
  }
}

struct FailureCase {
  const char* name;
  const char* query;
  bool save_succeeds;
  size_t save_bytes;
  const char* status_line;
  const char* page_text;
  std::vector<std::string> deleted;  // extensions of the files deleted, in order
};

class DefaultHandlerFailureTest : public ::testing::TestWithParam<FailureCase> {};

TEST_P(DefaultHandlerFailureTest, AnswersWithAPageAndLeavesNoTemporaryFile) {
  const FailureCase& c = GetParam();
  ScopedTempDir tmp;
  fake_rasterkit::Script script = Photo();
  script.save_succeeds = c.save_succeeds;
  script.save_bytes = c.save_bytes;
  fake_rasterkit::Reset(script);
  DeletionLog deletions(tmp.path());
  CFakeServer server("GET", c.query);
  HttpExtensionProc(server.Ecb());
  WIRE_RESPONSE wire = server.Wire();
  EXPECT_EQ(wire.strStatusLine, c.status_line);
  EXPECT_NE(wire.strHeaders.find("Content-Type: text/html"), std::string::npos);
  EXPECT_NE(wire.strBody.find(c.page_text), std::string::npos) << wire.strBody;
  EXPECT_TRUE(tmp.Entries().empty());
  EXPECT_EQ(DeletedExtensions(deletions.Deleted()), c.deleted);
  EXPECT_EQ(fake_rasterkit::LiveHandles(), 0);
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
                                                       {}},
                                           FailureCase{"PathWithoutItsSeparator",
                                                       "120:90;JPG:75;%2Fimages%2Fphoto.jpg",
                                                       true,
                                                       16,
                                                       "404 Not Found",
                                                       "<H1>NOT FOUND</H1>",
                                                       {}},
                                           FailureCase{"SaveFailed",
                                                       kQuery,
                                                       false,
                                                       0,
                                                       "500 Internal Server Error",
                                                       "<H1>SERVER ERROR</H1>",
                                                       {".tmp"}},
                                           FailureCase{"SaveOverThePlaceholderFailed",
                                                       kPlaceholderQuery,
                                                       false,
                                                       0,
                                                       "500 Internal Server Error",
                                                       "<H1>SERVER ERROR</H1>",
                                                       {".tmp"}},
                                           FailureCase{"SaveOverThePlaceholderWroteNothing",
                                                       kPlaceholderQuery,
                                                       true,
                                                       0,
                                                       "500 Internal Server Error",
                                                       "<H1>SERVER ERROR</H1>",
                                                       {".tmp"}},
                                           FailureCase{"StretchRefusedSavesNotTheWholeImage",
                                                       "-30:-20;JPG:75;%2Fimages%2Fphoto.jpg;",
                                                       true,
                                                       16,
                                                       "500 Internal Server Error",
                                                       "<H1>SERVER ERROR</H1>",
                                                       {".tmp"}},
                                           FailureCase{"FileErrorWhileSending",
                                                       kQuery,
                                                       true,
                                                       size_t{5} << 30,
                                                       "500 Internal Server Error",
                                                       "<H1>SERVER ERROR</H1>",
                                                       {".jpg", ".tmp"}}),
                         [](const auto& info) { return std::string(info.param.name); });

}  // namespace
