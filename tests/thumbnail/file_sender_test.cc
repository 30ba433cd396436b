// The client file sender through the fake server: pieces, whole files, stingy and failing servers.
#include "file_sender.h"

#include <gtest/gtest.h>

#include <fstream>

#include "afx.h"
#include "fake_server.h"
#include "request_context.h"
#include "temp_dir.h"

namespace {

std::string Pattern(size_t size) {
  std::string bytes(size, '\0');
  // Byte i is (i * 131 + 7) & 0xff, so a missing byte or a shift of one changes what arrives.
  for (size_t i = 0; i < size; ++i) bytes[i] = static_cast<char>((i * 131 + 7) & 0xff);
  return bytes;
}

std::string WriteFile(const ScopedTempDir& dir, size_t size) {
  std::string path = dir.path() + "/thumb.jpg";
  // The temporary ofstream is flushed and closed at the end of this statement, before the path is
  // returned.
  std::ofstream(path, std::ios::binary) << Pattern(size);
  return path;
}

// Sends the file and returns what the server took, with the number of writes.
struct Sent {
  bool whole = false;  // what the sender returned
  std::string bytes;
  size_t writes = 0;
  std::vector<DWORD> offered;
};

// Gathers every WRITE the server saw. The bytes taken are joined in order, offered keeps what each
// write offered, and each write must carry flags 0.
Sent Send(const std::string& path, CFakeServer& server) {
  CRequestContext ctxt(server.Ecb());
  Sent sent;
  sent.whole = SendFileToClient(path, &ctxt);
  for (const FAKE_CALL& call : server.CallsOf(FAKE_CALL::WRITE)) {
    sent.bytes += call.strBytes;
    sent.offered.push_back(call.cbOffered);
    EXPECT_EQ(call.dwFlags, 0u);
    ++sent.writes;
  }
  return sent;
}

// The counts are size / 1024 rounded up: 1025 needs 1024 + 1, 102401 needs 101, and 300000 needs
// 293. An empty file makes no write yet still counts as whole.
TEST(FileSenderTest, SendsWholeFilesInPiecesOfAtMost1024Bytes) {
  struct Case {
    size_t size;
    size_t writes;
  };
  // 102,401 bytes once lost their last byte to a limit of 100 writes; now every byte arrives.
  const Case cases[] = {{0, 0},        {1, 1},        {1024, 1},    {1025, 2},
                        {102400, 100}, {102401, 101}, {300000, 293}};
  for (const Case& c : cases) {
    ScopedTempDir dir;
    std::string path = WriteFile(dir, c.size);
    CFakeServer server("GET", "");
    Sent sent = Send(path, server);
    EXPECT_TRUE(sent.whole) << c.size;
    EXPECT_EQ(sent.writes, c.writes) << c.size;
    EXPECT_TRUE(sent.bytes == Pattern(c.size)) << c.size;
    for (DWORD offered : sent.offered) EXPECT_LE(offered, 1024u);
  }
}

TEST(FileSenderTest, AServerThatTakesLessGetsTheRestFromTheFirstByteNotTaken) {
  ScopedTempDir dir;
  std::string path = WriteFile(dir, 2048);
  CFakeServer server("GET", "");
  // Of the 2048 bytes, the first write is offered 1024 and takes 1000. The next is offered 1024
  // from byte 1000 and takes 10, then 1024 from byte 1010 and takes none. The script is then spent
  // and writes take everything: 1024 from 1010 reaches 2034, and the last 14 finish.
  server.ScriptWrites({{1, 1000}, {1, 10}, {1, 0}});
  Sent sent = Send(path, server);
  EXPECT_TRUE(sent.whole);
  EXPECT_TRUE(sent.bytes == Pattern(2048));
  EXPECT_EQ(sent.offered, (std::vector<DWORD>{1024, 1024, 1024, 1024, 14}));
}

TEST(FileSenderTest, StopsAfter100WritesInARowThatTakeNothingAndSaysItFailed) {
  ScopedTempDir dir;
  std::string path = WriteFile(dir, 5000);
  CFakeServer server("GET", "");
  // 150 zero-taking writes are scripted, so the stop at 100 comes from the sender, not from the
  // script running out.
  server.ScriptWrites(std::vector<FAKE_STEP>(150, FAKE_STEP{1, 0}));
  Sent sent = Send(path, server);
  EXPECT_EQ(sent.writes, 100u);
  EXPECT_EQ(sent.bytes, "");
  EXPECT_FALSE(sent.whole) << "a file that did not arrive is not sent";
}

TEST(FileSenderTest, StopsAtAFailedWriteAndSaysItFailed) {
  ScopedTempDir dir;
  std::string path = WriteFile(dir, 5000);
  CFakeServer server("GET", "");
  server.ScriptWrites({{1, FAKE_STEP::kAll}, {0, 0}});
  Sent sent = Send(path, server);
  // The first write takes its whole piece and the second is refused; no third write is tried.
  EXPECT_EQ(sent.writes, 2u);
  EXPECT_TRUE(sent.bytes == Pattern(1024));
  EXPECT_FALSE(sent.whole) << "a cut file is not sent";
}

TEST(FileSenderTest, AFileThatCannotBeOpenedSendsNothingAndSaysSo) {
  ScopedTempDir dir;
  std::string path = WriteFile(dir, 100);
  {
    CFakeServer server("GET", "");
    Sent sent = Send(dir.path() + "/missing.jpg", server);
    EXPECT_FALSE(sent.whole);
    EXPECT_EQ(sent.writes, 0u);
  }
  CFile holder;
  // While another holder has the file open exclusively, the sender's open fails and nothing is
  // written.
  ASSERT_TRUE(holder.Open(path.c_str(), CFile::modeRead | CFile::shareExclusive));
  CFakeServer server("GET", "");
  Sent held = Send(path, server);
  EXPECT_FALSE(held.whole);
  EXPECT_EQ(held.writes, 0u);
  holder.Close();
  CFakeServer again("GET", "");
  Sent sent = Send(path, again);
  EXPECT_TRUE(sent.whole);
  // All 100 bytes fit in one piece.
  EXPECT_EQ(sent.writes, 1u) << "the sender closes the file it opened";
}

}  // namespace
