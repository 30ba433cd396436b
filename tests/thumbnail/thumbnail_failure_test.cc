// Thumbnails that cannot be made or sent, through libparvix.so's exported entry point and the
// real imaging library: whatever the format text, the client gets the 500 page, never an empty
// success, and the temporary folder is left empty.
#include <dlfcn.h>
#include <fcntl.h>
#include <png.h>
#include <sched.h>
#include <sys/file.h>
#include <sys/mount.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <string>
#include <tuple>
#include <vector>

#include "child_process.h"
#include "fake_server.h"
#include "isapi.h"
#include "support/raster_images.h"
#include "temp_dir.h"

// Holding the thumbnail open. The sender opens the thumbnail through CFile, which takes an
// exclusive lock, so a file that another opener holds cannot be sent. This flock takes the place
// of the C library's for libparvix.so as well (the executable exports it and comes first in
// symbol lookup): while a folder is armed, the first lock asked for on a file in it finds the
// file already opened and locked by the test, exactly as another opener would hold it.
namespace hold {
std::string g_armed_dir;  // the folder whose next locked file the test holds; empty: none
int g_fd = -1;            // the test's own open of the file it holds
}  // namespace hold

extern "C" [[gnu::visibility("default")]] int flock(int fd, int operation) {
  using Flock = int (*)(int, int);
  static const auto real = reinterpret_cast<Flock>(dlsym(RTLD_NEXT, "flock"));
  if (!hold::g_armed_dir.empty() && hold::g_fd < 0) {
    char link[32];
    std::snprintf(link, sizeof link, "/proc/self/fd/%d", fd);
    char target[PATH_MAX];
    ssize_t n = readlink(link, target, sizeof target - 1);
    if (n > 0) {
      target[n] = '\0';
      if (std::string(target).rfind(hold::g_armed_dir + "/", 0) == 0) {
        hold::g_fd = open(target, O_RDONLY | O_CLOEXEC);
        if (hold::g_fd >= 0) real(hold::g_fd, LOCK_EX);
      }
    }
  }
  return real(fd, operation);
}

namespace {

const char k500Page[] =
    "<HEAD><TITLE>HTTP Error 500</TITLE></HEAD>"
    "<BODY><H1>SERVER ERROR</H1>The server encountered an internal error or misconfiguration "
    "and was unable to complete your request.</BODY>\r\n</body></html>";

enum Trouble { kBrokenPng, kBrokenJpeg, kFullTemporaryFolder, kThumbnailHeldOpen };

const char* TroubleName(Trouble trouble) {
  switch (trouble) {
    case kBrokenPng:
      return "BrokenPng";
    case kBrokenJpeg:
      return "BrokenJpeg";
    case kFullTemporaryFolder:
      return "FullTemporaryFolder";
    case kThumbnailHeldOpen:
      return "ThumbnailHeldOpen";
  }
  return "";
}

// What one request left: the answer on the wire and the temporary folder's files.
struct Outcome {
  DWORD status = 0;  // dwHttpStatusCode after the call
  WIRE_RESPONSE wire;
  std::vector<std::string> left;
};

// Runs the GET request `query` with the temporary folder `tmp`; `ignore` is a file of that
// folder that is not the request's.
Outcome RunRequest(const std::string& query, const std::string& tmp,
                   const std::string& ignore = {}) {
  setenv("TMPDIR", tmp.c_str(), 1);
  CFakeServer server("GET", query.c_str());
  HttpExtensionProc(server.Ecb());
  Outcome outcome;
  outcome.status = server.Ecb()->dwHttpStatusCode;
  outcome.wire = server.Wire();
  for (const auto& entry : std::filesystem::directory_iterator(tmp)) {
    if (entry.path().filename() != ignore) outcome.left.push_back(entry.path().filename());
  }
  return outcome;
}

std::string Error() { return std::strerror(errno); }

// `text` as one field of a child's report: its length, ":" and the text.
std::string Field(const std::string& text) { return std::to_string(text.size()) + ":" + text; }

// The request run in a child process whose temporary folder is a tmpfs with no free block left
// (writes there fail with ENOSPC; creating an empty file still succeeds). The tmpfs is mounted
// in the child's own mount namespace (and user namespace, when not root), so nothing outside
// the child sees it and it goes with the child. Sets `unavailable` when the machine allows no
// such mount.
Outcome RunWithFullTemporaryFolder(const std::string& query, std::string* unavailable) {
  ScopedTempDir mount_point;
  std::string report = RunInChild([&]() -> std::string {
    uid_t uid = geteuid();
    gid_t gid = getegid();
    if (uid != 0) {
      if (unshare(CLONE_NEWUSER | CLONE_NEWNS) != 0) return "!unshare: " + Error();
      auto put = [](const char* file, const std::string& text) {
        int fd = open(file, O_WRONLY);
        bool ok = fd >= 0 && write(fd, text.data(), text.size()) == ssize_t(text.size());
        if (fd >= 0) close(fd);
        return ok;
      };
      put("/proc/self/setgroups", "deny");
      if (!put("/proc/self/uid_map", "0 " + std::to_string(uid) + " 1") ||
          !put("/proc/self/gid_map", "0 " + std::to_string(gid) + " 1")) {
        return "!no id map";
      }
    } else if (unshare(CLONE_NEWNS) != 0) {
      return "!unshare: " + Error();
    }
    if (mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0 ||
        mount("tmpfs", mount_point.path().c_str(), "tmpfs", 0, "size=64k,mode=0700") != 0) {
      return "!mount: " + Error();
    }
    // Fill every block: whole pages first, then the last page byte by byte.
    std::string filler = mount_point.path() + "/filler";
    int fd = open(filler.c_str(), O_WRONLY | O_CREAT, 0600);
    char page[4096] = {};
    while (write(fd, page, sizeof page) > 0) {
    }
    while (write(fd, page, 1) > 0) {
    }
    bool full = errno == ENOSPC;
    close(fd);
    if (!full) return "!the tmpfs did not fill up";

    Outcome outcome = RunRequest(query, mount_point.path(), "filler");
    std::string said = Field(std::to_string(outcome.status)) + Field(outcome.wire.strStatusLine) +
                       Field(outcome.wire.strHeaders) + Field(outcome.wire.strBody);
    for (const std::string& name : outcome.left) said += Field(name);
    return said;
  });
  if (report.empty() || report[0] == '!') {
    *unavailable = report.empty() ? "no child process" : report.substr(1);
    return {};
  }
  std::vector<std::string> fields;
  for (size_t at = 0; at < report.size();) {
    size_t colon = report.find(':', at);
    size_t size = std::stoul(report.substr(at, colon - at));
    fields.push_back(report.substr(colon + 1, size));
    at = colon + 1 + size;
  }
  Outcome outcome;
  outcome.status = static_cast<DWORD>(std::stoul(fields.at(0)));
  outcome.wire.strStatusLine = fields.at(1);
  outcome.wire.strHeaders = fields.at(2);
  outcome.wire.strBody = fields.at(3);
  outcome.left.assign(fields.begin() + 4, fields.end());
  return outcome;
}

class ThumbnailFailureTest : public ::testing::TestWithParam<std::tuple<const char*, Trouble>> {
 protected:
  void SetUp() override {
    const std::string& dir = images_.path();
    rktest::Bytes png = rktest::MakePng(640, 480, PNG_COLOR_TYPE_RGB, 8);
    rktest::Bytes jpeg = rktest::MakeJpeg(400, 300, rktest::JpegKind::kColour);
    ASSERT_TRUE(rktest::WriteBytes(dir + "/photo.jpg", jpeg));
    // The first half of a good file: its header reads, its pixels do not.
    png.resize(png.size() / 2);
    jpeg.resize(jpeg.size() / 2);
    ASSERT_TRUE(rktest::WriteBytes(dir + "/broken.png", png));
    ASSERT_TRUE(rktest::WriteBytes(dir + "/broken.jpg", jpeg));
  }
  void TearDown() override {
    hold::g_armed_dir.clear();
    if (hold::g_fd >= 0) close(hold::g_fd);
    hold::g_fd = -1;
  }

  std::string Query(const char* format, const char* image) const {
    return std::string("120:90;") + format + ":75;" +
           EncodeQueryText(images_.path() + "/" + image) + ";";
  }

  ScopedTempDir images_;
};

TEST_P(ThumbnailFailureTest, AnswersWithThe500PageAndLeavesTheTemporaryFolderEmpty) {
  const auto [format, trouble] = GetParam();
  Outcome outcome;
  std::vector<std::string> deleted;
  if (trouble == kFullTemporaryFolder) {
    std::string unavailable;
    outcome = RunWithFullTemporaryFolder(Query(format, "photo.jpg"), &unavailable);
    if (!unavailable.empty()) GTEST_SKIP() << "no tmpfs can be mounted here: " << unavailable;
  } else {
    ScopedTempDir tmp;
    std::string tmp_path = std::filesystem::canonical(tmp.path());
    DeletionLog deletions(tmp_path);
    if (trouble == kThumbnailHeldOpen) hold::g_armed_dir = tmp_path;
    const char* image = trouble == kBrokenPng    ? "broken.png"
                        : trouble == kBrokenJpeg ? "broken.jpg"
                                                 : "photo.jpg";
    outcome = RunRequest(Query(format, image), tmp_path);
    if (trouble == kThumbnailHeldOpen) {
      EXPECT_GE(hold::g_fd, 0) << "the test held no file";
    }
    deleted = deletions.Deleted();
    ASSERT_FALSE(deleted.empty());
    EXPECT_EQ(std::filesystem::path(deleted.back()).extension(), ".tmp")
        << "the placeholder goes last";
  }
  EXPECT_EQ(outcome.status, 500u);
  EXPECT_EQ(outcome.wire.strStatusLine, "500 Internal Server Error");
  EXPECT_EQ(outcome.wire.strHeaders, "Content-Type: text/html\r\n");
  EXPECT_EQ(outcome.wire.strBody, k500Page);
  EXPECT_EQ(outcome.left, std::vector<std::string>{});
}

INSTANTIATE_TEST_SUITE_P(FormatTexts, ThumbnailFailureTest,
                         ::testing::Combine(::testing::Values("JPG", "GIF", "PNG", "JPEG", "webp"),
                                            ::testing::Values(kBrokenPng, kBrokenJpeg,
                                                              kFullTemporaryFolder,
                                                              kThumbnailHeldOpen)),
                         [](const auto& info) {
                           return std::string(std::get<0>(info.param)) + "_" +
                                  TroubleName(std::get<1>(info.param));
                         });

}  // namespace
