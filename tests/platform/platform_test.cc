// Tests of the platform stand-ins: temporary files, the find-first, CFile's lock, strings.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <set>
#include <string>

#include "afx.h"
#include "winapi.h"

namespace {

// A private directory for one test, removed with what it holds.
class CTempDir {
 public:
  // mkdtemp replaces the XXXXXX in the template with a unique suffix and creates the directory
  // with mode 0700, so each test gets a fresh directory of its own.
  CTempDir() {
    char szTemplate[] = "/tmp/parvix-platform-XXXXXX";
    m_strPath = mkdtemp(szTemplate);
  }
  ~CTempDir() {
    // The path is single-quoted for the shell. Removal must succeed, and leftovers fail the test
    // instead of piling up under /tmp.
    std::string strCmd = "rm -rf '" + m_strPath + "'";
    EXPECT_EQ(std::system(strCmd.c_str()), 0);
  }
  const std::string& Path() const { return m_strPath; }

 private:
  std::string m_strPath;
};

// Sets an environment variable for one scope.
class CScopedEnv {
 public:
  CScopedEnv(const char* pszName, const char* pszValue) : m_strName(pszName) {
    // The old value is saved before anything changes. A null pszValue removes the variable, which
    // lets a case test TMPDIR being unset.
    if (const char* pszOld = getenv(pszName)) m_strOld = pszOld, m_bHadOld = true;
    if (pszValue != nullptr)
      setenv(pszName, pszValue, 1);
    else
      unsetenv(pszName);
  }
  ~CScopedEnv() {
    if (m_bHadOld)
      setenv(m_strName.c_str(), m_strOld.c_str(), 1);
    else
      unsetenv(m_strName.c_str());
  }

 private:
  std::string m_strName, m_strOld;
  // Separates a variable that was unset from one set to the empty string, so the destructor puts
  // back exactly the earlier state.
  bool m_bHadOld = false;
};

// Returns what GetTempPathA writes into a MAX_PATH buffer. A zero return means failure and fails
// the calling test.
std::string TempPath() {
  char szPath[MAX_PATH];
  EXPECT_GT(GetTempPathA(MAX_PATH, szPath), 0u);
  return szPath;
}

TEST(GetTempPathA, FollowsTmpdirWhenItNamesADirectoryElseTmp) {
  CTempDir dir;
  std::string strSlashed = dir.Path() + "/";
  struct Case {
    const char* pszTmpdir;
    std::string strExpected;
  } cases[] = {
      {dir.Path().c_str(), strSlashed},
      {strSlashed.c_str(), strSlashed},
      {"/nonexistent/parvix", "/tmp/"},
      {"", "/tmp/"},
      {nullptr, "/tmp/"},
  };
  // A fresh CScopedEnv each round restores TMPDIR before the next case. A directory comes back
  // with exactly one trailing slash, whether or not TMPDIR had one. A missing directory, an empty
  // value or no variable all fall back to "/tmp/".
  for (const Case& c : cases) {
    CScopedEnv env("TMPDIR", c.pszTmpdir);
    EXPECT_EQ(TempPath(), c.strExpected) << (c.pszTmpdir ? c.pszTmpdir : "(unset)");
  }
}

TEST(GetTempPathA, ReportsTheSizeNeededAndLeavesASmallBufferAlone) {
  CScopedEnv env("TMPDIR", nullptr);
  // With TMPDIR unset the path is "/tmp/", five characters. Too small a buffer gets the size
  // needed, counting the terminator, and nothing is written.
  char szSmall[4] = "abc";
  EXPECT_EQ(GetTempPathA(sizeof szSmall, szSmall), 6u);  // "/tmp/" and its terminator
  EXPECT_STREQ(szSmall, "abc");
  char szExact[6];
  // Once the path fits, the return is its length without the terminator, 5. Six bytes is the
  // smallest buffer that fits.
  EXPECT_EQ(GetTempPathA(sizeof szExact, szExact), 5u);
  EXPECT_STREQ(szExact, "/tmp/");
}

TEST(GetTempFileNameA, CreatesUniqueEmptyPrivateFilesNamedFromThreePrefixChars) {
  CTempDir dir;
  std::set<std::string> names;
  for (int i = 0; i < 200; ++i) {
    char szName[MAX_PATH];
    // The prefix is cut to its first three characters, and the returned number in uppercase hex
    // forms the rest of the name: n = 0x1A2 gives Par1A2.tmp.
    UINT n = GetTempFileNameA(dir.Path().c_str(), "Parvix", 0, szName);
    ASSERT_NE(n, 0u);
    std::string strName = szName;
    char szHex[16];
    snprintf(szHex, sizeof szHex, "%X", n);
    EXPECT_EQ(strName, dir.Path() + "/Par" + szHex + ".tmp");
    struct stat st;
    ASSERT_EQ(lstat(szName, &st), 0);
    EXPECT_TRUE(S_ISREG(st.st_mode));
    EXPECT_EQ(st.st_size, 0);
    // Each file must be created as an empty regular file that only its owner can read and write.
    EXPECT_EQ(st.st_mode & 0777, 0600u);
    // 200 calls must give 200 distinct names. insert returns false for a repeat.
    EXPECT_TRUE(names.insert(strName).second) << "name handed out twice: " << strName;
  }
}

TEST(GetTempFileNameA, WritesIntoTheDirectoryBufferItself) {
  CTempDir dir;
  char szBuffer[MAX_PATH];
  snprintf(szBuffer, sizeof szBuffer, "%s/", dir.Path().c_str());
  // One buffer is both the directory argument and the output, so the directory must be read before
  // the name overwrites it. The trailing slash must not be doubled.
  ASSERT_NE(GetTempFileNameA(szBuffer, "ab", 0, szBuffer), 0u);
  EXPECT_EQ(std::string(szBuffer).rfind(dir.Path() + "/ab", 0), 0u);
}

TEST(GetTempFileNameA, MakesOnlyTheNameForACallersNumber) {
  CTempDir dir;
  char szName[MAX_PATH];
  // A nonzero number only builds the name: the number is returned unchanged and no file is
  // created, as access confirms.
  ASSERT_EQ(GetTempFileNameA(dir.Path().c_str(), "Px", 0xBEEF, szName), 0xBEEFu);
  EXPECT_EQ(std::string(szName), dir.Path() + "/PxBEEF.tmp");
  EXPECT_NE(access(szName, F_OK), 0);
}

TEST(GetTempFileNameA, StepsPastAnExistingNameWithoutOpeningIt) {
  CTempDir dir;
  char szName[MAX_PATH];
  UINT n = GetTempFileNameA(dir.Path().c_str(), "Par", 0, szName);
  ASSERT_NE(n, 0u);
  // Plant a file and a link at the next two names: both are passed over, neither is touched.
  char szPlanted[MAX_PATH];
  // A caller's number gives just the name, and the test then fills that name by hand.
  ASSERT_EQ(GetTempFileNameA(dir.Path().c_str(), "Par", n + 1, szPlanted), n + 1);
  int fd = open(szPlanted, O_WRONLY | O_CREAT, 0644);
  ASSERT_EQ(write(fd, "kept", 4), 4);
  close(fd);
  std::string strPlantedFile = szPlanted;
  std::string strTarget = dir.Path() + "/target";
  ASSERT_EQ(GetTempFileNameA(dir.Path().c_str(), "Par", n + 2, szPlanted), n + 2);
  ASSERT_EQ(symlink(strTarget.c_str(), szPlanted), 0);
  // With n + 1 and n + 2 taken, the next free name is n + 3. The search must pass over both
  // without following the link or truncating the file, so the target never appears and the planted
  // file keeps its 4 bytes.
  EXPECT_EQ(GetTempFileNameA(dir.Path().c_str(), "Par", 0, szName), n + 3);
  EXPECT_NE(access(strTarget.c_str(), F_OK), 0) << "followed the planted link";
  struct stat st;
  ASSERT_EQ(stat(strPlantedFile.c_str(), &st), 0);
  EXPECT_EQ(st.st_size, 4) << "truncated the planted file";
}

TEST(GetTempFileNameA, FailsInAMissingDirectoryOrForATooLongPath) {
  char szName[MAX_PATH];
  EXPECT_EQ(GetTempFileNameA("/nonexistent/parvix", "Par", 0, szName), 0u);
  // The failure reason is errno, read back through GetLastError.
  EXPECT_EQ(GetLastError(), static_cast<DWORD>(ENOENT));
  // MAX_PATH characters of directory alone leave no room for the name and its terminator, so the
  // call must fail.
  std::string strLong(MAX_PATH, 'd');
  EXPECT_EQ(GetTempFileNameA(strLong.c_str(), "Par", 0, szName), 0u);
}

TEST(DeleteFileA, RemovesAFileAndFailsForAMissingOne) {
  CTempDir dir;
  char szName[MAX_PATH];
  ASSERT_NE(GetTempFileNameA(dir.Path().c_str(), "Par", 0, szName), 0u);
  EXPECT_TRUE(DeleteFileA(szName));
  // Deleting a second time fails, and the cause is ENOENT.
  EXPECT_FALSE(DeleteFileA(szName));
  EXPECT_EQ(GetLastError(), static_cast<DWORD>(ENOENT));
}

TEST(CFileFind, FindsExistingFilesAndDirectoriesOnly) {
  CTempDir dir;
  std::string strFile = dir.Path() + "/present.jpg";
  close(open(strFile.c_str(), O_WRONLY | O_CREAT, 0600));
  CFileFind finder;
  // FindFile succeeds for a directory as well as for a regular file, and fails for the missing
  // path.
  EXPECT_TRUE(finder.FindFile(strFile.c_str()));
  EXPECT_TRUE(finder.FindFile(dir.Path().c_str()));
  EXPECT_FALSE(finder.FindFile((dir.Path() + "/absent.jpg").c_str()));
  WIN32_FIND_DATAA data;
  HANDLE hFind = FindFirstFileA(strFile.c_str(), &data);
  ASSERT_NE(hFind, INVALID_HANDLE_VALUE);
  // cFileName holds only the last path component, not the full path.
  EXPECT_STREQ(data.cFileName, "present.jpg");
  EXPECT_EQ(data.dwFileAttributes, FILE_ATTRIBUTE_NORMAL);
  EXPECT_TRUE(FindClose(hFind));
}

TEST(CFileFind, GivesTheLengthOfTheEntryFoundAndNoneAfterAMiss) {
  CTempDir dir;
  std::string strEmpty = dir.Path() + "/empty.tmp";
  std::string strFull = dir.Path() + "/full.jpg";
  close(open(strEmpty.c_str(), O_WRONLY | O_CREAT, 0600));
  int fd = open(strFull.c_str(), O_WRONLY | O_CREAT, 0600);
  ASSERT_EQ(write(fd, "0123456789", 10), 10);
  close(fd);
  CFileFind finder;
  // Before any search, GetLength reports 0.
  EXPECT_EQ(finder.GetLength(), 0u);
  ASSERT_TRUE(finder.FindFile(strFull.c_str()));
  EXPECT_EQ(finder.GetLength(), 10u);
  ASSERT_TRUE(finder.FindFile(strEmpty.c_str()));
  EXPECT_EQ(finder.GetLength(), 0u);
  ASSERT_TRUE(finder.FindFile(strFull.c_str()));
  // This miss follows a hit on the 10-byte file, so the 0 after it shows the length is reset on a
  // miss and not kept from the last hit.
  EXPECT_FALSE(finder.FindFile((dir.Path() + "/absent.jpg").c_str()));
  EXPECT_EQ(finder.GetLength(), 0u);
}

TEST(CFile, ReadsAWholeFileAndKnowsItsLength) {
  CTempDir dir;
  std::string strFile = dir.Path() + "/data";
  int fd = open(strFile.c_str(), O_WRONLY | O_CREAT, 0600);
  ASSERT_EQ(write(fd, "0123456789", 10), 10);
  close(fd);
  CFile file;
  ASSERT_TRUE(file.Open(strFile.c_str(), CFile::modeRead | CFile::shareExclusive));
  EXPECT_EQ(file.GetLength(), 10u);
  // Zeroed so the ten bytes read stay terminated for EXPECT_STREQ.
  char szBuffer[16] = {};
  EXPECT_EQ(file.Read(szBuffer, 4), 4u);
  // Only 6 bytes remain after the first 4, so a 12-byte request returns 6.
  EXPECT_EQ(file.Read(szBuffer + 4, 12), 6u);
  EXPECT_STREQ(szBuffer, "0123456789");
  file.Close();
  EXPECT_FALSE(file.IsOpen());
  // Reading a closed file throws CFileException instead of returning 0.
  EXPECT_THROW(file.Read(szBuffer, 1), CFileException);
}

TEST(CFile, ASecondOpenerFailsWhileTheFirstHoldsTheFile) {
  CTempDir dir;
  std::string strFile = dir.Path() + "/locked";
  close(open(strFile.c_str(), O_WRONLY | O_CREAT, 0600));
  CFile first;
  ASSERT_TRUE(first.Open(strFile.c_str(), CFile::modeRead | CFile::shareExclusive));
  CFile second;
  CFileException error;
  // While the first handle holds shareExclusive, the second open fails, and the cause comes back
  // through the optional CFileException.
  EXPECT_FALSE(second.Open(strFile.c_str(), CFile::modeRead | CFile::shareExclusive, &error));
  EXPECT_EQ(error.m_cause, CFileException::sharingViolation);
  first.Close();
  // Closing the first handle releases the lock at once.
  EXPECT_TRUE(second.Open(strFile.c_str(), CFile::modeRead | CFile::shareExclusive));
}

TEST(CFile, RefusesMissingFilesDirectoriesAndFifos) {
  CTempDir dir;
  std::string strFifo = dir.Path() + "/fifo";
  ASSERT_EQ(mkfifo(strFifo.c_str(), 0600), 0);
  struct Case {
    std::string strPath;
    int nCause;
  } cases[] = {
      {dir.Path() + "/missing", CFileException::fileNotFound},
      {dir.Path(), CFileException::accessDenied},
      {strFifo, CFileException::accessDenied},
  };
  // A missing path gives fileNotFound. A directory and a FIFO exist but are not regular files, so
  // they give accessDenied. Each error carries the path it failed on.
  for (const Case& c : cases) {
    CFile file;
    CFileException error;
    EXPECT_FALSE(file.Open(c.strPath.c_str(), CFile::modeRead, &error)) << c.strPath;
    EXPECT_EQ(error.m_cause, c.nCause) << c.strPath;
    EXPECT_EQ(error.m_strFileName, c.strPath);
  }
}

TEST(Exceptions, ThrowTheClassLibrarysTypes) {
  EXPECT_THROW(AfxThrowMemoryException(), CMemoryException);
  // AfxThrowFileException carries its cause, OS error and file name into the thrown object.
  try {
    AfxThrowFileException(CFileException::endOfFile, 5, "f");
  } catch (const CFileException& e) {
    EXPECT_EQ(e.m_cause, CFileException::endOfFile);
    EXPECT_EQ(e.m_lOsError, 5);
    EXPECT_EQ(e.m_strFileName, "f");
  }
}

TEST(LoadStringA, CopiesTheStringCutToTheBufferAndTerminated) {
  struct Case {
    UINT nID;
    int cchBuffer;
    int nExpected;
    const char* pszExpected;
  } cases[] = {
      {102, 256, 16, "Parvix Extension"},
      {102, 17, 16, "Parvix Extension"},
      {102, 7, 6, "Parvix"},
      {102, 1, 0, ""},
      {62161, 256, 41, "<HEAD><TITLE>HTTP Error %d</TITLE></HEAD>"},
      {103, 256, 0, ""},
  };
  // String 102 has 16 characters. 17 bytes hold all of it, 7 bytes cut it to 6 characters plus the
  // terminator, and 1 byte leaves only the terminator. The return counts the characters copied,
  // without the terminator. ID 103 has no string: it returns 0 and still leaves an empty string.
  for (const Case& c : cases) {
    char szBuffer[260];
    // The 'X' fill shows where writing stopped: the byte at index cchBuffer must stay untouched.
    memset(szBuffer, 'X', sizeof szBuffer);
    EXPECT_EQ(LoadStringA(nullptr, c.nID, szBuffer, c.cchBuffer), c.nExpected) << c.nID;
    EXPECT_STREQ(szBuffer, c.pszExpected) << c.nID << " in " << c.cchBuffer;
    EXPECT_EQ(szBuffer[c.cchBuffer], 'X') << "wrote past the buffer";
  }
  char cUntouched = 'X';
  // A zero-length buffer gets nothing written, not even a terminator.
  EXPECT_EQ(LoadStringA(AfxGetResourceHandle(), 102, &cUntouched, 0), 0);
  EXPECT_EQ(cUntouched, 'X');
}

TEST(LastError, IsTheThreadsErrno) {
  // SetLastError and GetLastError write and read errno itself, so each side sees the other's
  // change.
  SetLastError(10054);
  EXPECT_EQ(errno, 10054);
  errno = 2;
  EXPECT_EQ(GetLastError(), 2u);
}

TEST(SetErrorMode, KeepsTheFlagsAndReturnsThePreviousOnes) {
  UINT nOld = SetErrorMode(SEM_FAILCRITICALERRORS);
  // The second call restores the earlier mode, and its return shows that the first call's flags
  // were kept.
  EXPECT_EQ(SetErrorMode(nOld), SEM_FAILCRITICALERRORS);
}

}  // namespace
