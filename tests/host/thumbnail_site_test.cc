// parvix's site against the frame itself: the box it reads from a query is the one the frame
// hands the thumbnail command, for every query of a generated set.
#include "site/thumbnail_site.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <fstream>
#include <random>
#include <string>

#include "field_cutter.h"
#include "host_process.h"
#include "server_extension.h"

namespace parvix_host {
namespace {

// What the command received, reached through the request block's connection handle.
struct Received {
  bool called = false;
  std::string param;
};

// The extension's command table (Default named and as the default command) on the frame, with a
// Default that keeps its decoded parameter.
class ParameterKeeper : public CServerExtension {
 public:
  ParameterKeeper() : CServerExtension('&') {}
  const COMMAND_MAP* GetCommandMap() override { return &kMap; }
  void Default(CRequestContext* context, char* param) {
    auto* received = static_cast<Received*>(context->m_pRequestBlock->ConnID);
    received->called = true;
    received->param = param;
  }

 private:
  static const COMMAND_MAP_ENTRY kEntries[];
  static size_t EntryCount() { return 2; }
  static const COMMAND_MAP kMap;
};

const COMMAND_MAP_ENTRY ParameterKeeper::kEntries[] = {
    COMMAND_ENTRY("Default", &ParameterKeeper::Default),
    DEFAULT_COMMAND_ENTRY("Default", &ParameterKeeper::Default),
};
const COMMAND_MAP ParameterKeeper::kMap = {&ParameterKeeper::EntryCount,
                                           &CServerExtension::s_commandMap, kEntries};

BOOL DropWrite(HCONN, LPVOID, LPDWORD, DWORD) { return true; }
BOOL AcceptSupport(HCONN, DWORD, LPVOID, LPDWORD, LPDWORD) { return true; }
BOOL NoVariable(HCONN, LPSTR, LPVOID, LPDWORD) { return false; }
BOOL NoBody(HCONN, LPVOID, LPDWORD) { return false; }

// The GET with query text `query` through the frame: whether Default was called, and its box.
bool FrameBox(ParameterKeeper& frame, const std::string& query, Box* box) {
  Received received;
  std::string text = query;
  char method[] = "GET";
  char empty[] = "";
  EXTENSION_CONTROL_BLOCK block{};
  block.cbSize = sizeof block;
  block.ConnID = &received;
  block.lpszMethod = method;
  block.lpszQueryString = text.data();
  block.lpszPathInfo = empty;
  block.lpszPathTranslated = empty;
  block.lpszContentType = empty;
  block.GetServerVariable = &NoVariable;
  block.WriteClient = &DropWrite;
  block.ReadClient = &NoBody;
  block.ServerSupportFunction = &AcceptSupport;
  frame.HttpExtensionProc(&block);
  if (!received.called) return false;
  THUMBNAIL_FIELDS fields = CutThumbnailFields(received.param.c_str());
  *box = {fields.strWidth, fields.strHeight};
  return true;
}

TEST(ThumbnailSite, ReadsTheBoxTheFrameHandsTheCommandForEveryGeneratedQuery) {
  // Pieces that move the frame's reading: command names and fields, separators, escapes (whole,
  // bad, cut off, decoding to 0), spaces and line ends at the end, and the fields' own marks.
  static const char* const kPieces[] = {"Default",
                                        "default",
                                        "Other",
                                        "MfcISAPICommand=",
                                        "mfcisapicommand=",
                                        "=",
                                        "&",
                                        "?",
                                        "%",
                                        "%3",
                                        "%31",
                                        "%3A",
                                        "%3a",
                                        "%G1",
                                        "%00",
                                        "+",
                                        ":",
                                        ";",
                                        " ",
                                        "\r\n",
                                        "120",
                                        "90",
                                        "0",
                                        "JPG:75;",
                                        "a.jpg;",
                                        "x"};
  ParameterKeeper frame;
  ThumbnailSite site;
  std::mt19937 random(20261213);
  std::uniform_int_distribution<size_t> piece(0, std::size(kPieces) - 1);
  std::uniform_int_distribution<int> length(0, 8);
  int reached = 0;
  for (int i = 0; i < 20000; ++i) {
    std::string query;
    for (int n = length(random); n > 0; --n) query += kPieces[piece(random)];
    Box from_frame{"-", "-"}, from_site{"-", "-"};
    bool frame_reaches = FrameBox(frame, query, &from_frame);
    ASSERT_EQ(site.ReadBox(query, &from_site), frame_reaches) << query;
    if (frame_reaches) {
      ASSERT_EQ(from_site, from_frame) << query;
      ++reached;
    }
  }
  // Both outcomes are well represented, so the comparison covers each.
  EXPECT_GT(reached, 2000);
  EXPECT_LT(reached, 18000);
}

// The format field decides, read as the extension reads the query: AUTO anywhere in it, in any
// case, after the frame's decoding; AUTO in another field does not.
TEST(ThumbnailSite, AnswersVaryByAcceptWhenTheFormatFieldHoldsAuto) {
  ThumbnailSite site;
  const struct {
    const char* query;
    bool varies;
  } kCases[] = {
      {"200:150;AUTO:80;a.jpg", true},  {"200:150;auto:;a.jpg", true},
      {"200:150;%41uto:;a.jpg", true},  {"200:150;AUTOWEBP:;a.jpg", true},
      {"200:150;jpg:;auto.jpg", false}, {"auto:150;png:;a.jpg", false},
      {"200:150;webp:;a.jpg", false},   {"", false},
  };
  for (const auto& c : kCases) EXPECT_EQ(site.VariesByAccept(c.query), c.varies) << c.query;
}

TEST(ThumbnailSite, ContentTypeOfAnUntypedAnswerComesFromItsFirstBytes) {
  using namespace std::string_literals;
  // An ISO base media "ftyp" box of `size` bytes with `brands` after its four size bytes.
  auto ftyp = [](char size, const std::string& brands) {
    return "\0\0\0"s + size + "ftyp" + brands;
  };
  const struct {
    std::string bytes;
    const char* type;
  } kCases[] = {
      {"\xFF\xD8\xFF\xE0rest", "image/jpeg"},
      {"GIF87a..", "image/gif"},
      {"GIF89a..", "image/gif"},
      {"\x89PNG\r\n\x1A\n....", "image/png"},
      {"RIFF\x10\0\0\0WEBPVP8 "s, "image/webp"},
      {"RIFF\x10\0\0\0WEBP"s, "image/webp"},
      {"RIFF\x10\0\0\0WAVEfmt "s, "application/octet-stream"},  // another RIFF form
      {"RIFF\x10\0\0\0WEB"s, "application/octet-stream"},       // cut short
      {ftyp('\x1C', "avif\0\0\0\0avifmif1miaf"s), "image/avif"},
      {ftyp('\x10', "avis\0\0\0\0"s), "image/avif"},          // a sequence, no brands
      {ftyp('\x18', "mif1\0\0\0\0mif1avif"s), "image/avif"},  // compatible brand
      {ftyp('\x18', "heic\0\0\0\0mif1heic"s), "application/octet-stream"},
      {ftyp('\x14', "mif1\0\0\0\0mif1"s) + "avif", "application/octet-stream"},  // past the box
      {ftyp('\x18', "mif1\0\0\0\0mif1av"s), "application/octet-stream"},         // brand cut short
      {ftyp('\x0C', "avif\0\0\0\0"s), "application/octet-stream"},  // a box too small for its brand
      {ftyp('\x1C', "avi"), "application/octet-stream"},            // cut inside the major brand
      {"", "application/octet-stream"},
      {"plain words", "application/octet-stream"},
  };
  ThumbnailSite site;
  for (const auto& c : kCases) {
    EXPECT_STREQ(site.ContentTypeOf(c.bytes), c.type) << testing::PrintToString(c.bytes);
  }
}

// Sets the access and modification times of `path` to `seconds` after the epoch.
void SetModified(const std::string& path, time_t seconds) {
  const timespec times[2] = {{seconds, 0}, {seconds, 0}};
  ASSERT_EQ(utimensat(AT_FDCWD, path.c_str(), times, 0), 0);
}

// The page at / lists the images folder only when it changed: a file added while the folder's
// time stays as it was is not seen (the listing was kept), and is seen once the time moves.
TEST(ThumbnailSite, PageListsTheFolderAgainOnlyWhenItsModificationTimeChanges) {
  host_test::ScratchDir dir("site-listing");
  ASSERT_FALSE(dir.path().empty());
  const time_t minute_ago = time(nullptr) - 60;
  std::ofstream(dir.path() + "/first.jpg") << "x";
  SetModified(dir.path(), minute_ago);
  const ThumbnailSite site;
  auto page = [&] { return site.Page(dir.path(), "/parvix", 1, nullptr).value_or(""); };
  ASSERT_NE(page().find("first.jpg"), std::string::npos);

  std::ofstream(dir.path() + "/second.jpg") << "x";
  SetModified(dir.path(), minute_ago);  // as it was: the folder looks unchanged
  EXPECT_EQ(page().find("second.jpg"), std::string::npos) << "listed again, unchanged";
  EXPECT_NE(page().find("first.jpg"), std::string::npos);

  SetModified(dir.path(), minute_ago + 30);
  EXPECT_NE(page().find("second.jpg"), std::string::npos) << "kept, though the folder changed";
}

}  // namespace
}  // namespace parvix_host
