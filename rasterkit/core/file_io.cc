// Bounded file reading and replace-by-rename saving.
#include "core/file_io.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <new>
#include <string>

namespace rasterkit {
namespace {

// Owns `fd` and closes it on destruction; `size_` is the size seen at open and bounds every read,
// even if the file changes later.
class FileSource final : public Source {
 public:
  FileSource(int fd, uint64_t size) : fd_(fd), size_(size) {}
  FileSource(const FileSource&) = delete;
  FileSource& operator=(const FileSource&) = delete;
  ~FileSource() override { ::close(fd_); }

  // Loops because pread may return fewer bytes than asked. It retries on EINTR and stops at end of
  // file, on error, or at the recorded size, returning the short count. For example, with a size
  // of 100, offset 90 and n 20, pread returns 10 and the loop ends because offset + done reaches
  // 100.
  size_t Read(uint64_t offset, void* buf, size_t n) noexcept override {
    size_t done = 0;
    while (done < n && offset + done < size_) {
      ssize_t got =
          ::pread(fd_, static_cast<char*>(buf) + done, n - done, static_cast<off_t>(offset + done));
      if (got < 0 && errno == EINTR) continue;
      if (got <= 0) break;
      done += static_cast<size_t>(got);
    }
    return done;
  }
  uint64_t Size() const noexcept override { return size_; }

 private:
  int fd_;
  uint64_t size_;
};

// Owns a file descriptor and, until Keep(), the file created under `path`.
class CreatedFile {
 public:
  // Unless Keep() is called, the destructor unlinks `path`, so every early return in
  // WriteFileReplacing removes the file it created.
  CreatedFile(int fd, std::string path) : fd_(fd), path_(std::move(path)) {}
  CreatedFile(const CreatedFile&) = delete;
  CreatedFile& operator=(const CreatedFile&) = delete;
  ~CreatedFile() {
    if (fd_ >= 0) ::close(fd_);
    if (!kept_) ::unlink(path_.c_str());
  }
  int fd() const { return fd_; }
  const std::string& path() const { return path_; }
  bool Close() {
    // fd_ is set to -1 before closing, so the destructor never closes it a second time, even when
    // close fails.
    int fd = fd_;
    fd_ = -1;
    return ::close(fd) == 0;
  }
  void Keep() { kept_ = true; }

 private:
  int fd_;
  std::string path_;
  bool kept_ = false;
};

bool WriteAll(int fd, const uint8_t* data, size_t size) {
  while (size > 0) {
    // A short write is continued from where it stopped. A return of 0 counts as failure, so the
    // loop cannot spin forever.
    ssize_t put = ::write(fd, data, size);
    if (put < 0 && errno == EINTR) continue;
    if (put <= 0) return false;
    data += put;
    size -= static_cast<size_t>(put);
  }
  return true;
}

}  // namespace

Status OpenFileSource(const char* path, uint64_t max_bytes, std::unique_ptr<Source>* source) {
  // O_NONBLOCK keeps the open of a FIFO from waiting for a writer before fstat can refuse it.
  // O_NOCTTY keeps a terminal from becoming the controlling terminal.
  int fd = ::open(path, O_RDONLY | O_CLOEXEC | O_NOCTTY | O_NONBLOCK);
  if (fd < 0) return Status::InputOutput("the file cannot be opened");
  struct stat st;
  Status refused;
  if (::fstat(fd, &st) != 0) {
    refused = Status::InputOutput("the file cannot be examined");
  } else if (!S_ISREG(st.st_mode) || st.st_size <= 0) {
    refused = Status::NotRecognised("not a regular file with bytes in it");
  } else if (static_cast<uint64_t>(st.st_size) > max_bytes) {
    refused = Status::OverLimits("the file is larger than allowed");
  }
  if (!refused.ok()) {
    ::close(fd);
    return refused;
  }
  // Once constructed, the FileSource owns fd; until then, fd is closed here.
  source->reset(new (std::nothrow) FileSource(fd, static_cast<uint64_t>(st.st_size)));
  if (!*source) {
    ::close(fd);
    return Status::OutOfMemory("the file source");
  }
  return Status::Ok();
}

Status WriteFileReplacing(const char* path, const uint8_t* data, size_t size) {
  if (path == nullptr || *path == '\0') return Status::InputOutput("no path to write to");
  struct stat st;
  // lstat does not follow links, so a symbolic link at the path fails S_ISREG and is refused.
  // ENOENT just means there is nothing to replace.
  if (::lstat(path, &st) == 0) {
    if (!S_ISREG(st.st_mode)) return Status::InputOutput("the path is not a regular file");
  } else if (errno != ENOENT) {
    return Status::InputOutput("the path cannot be examined");
  }
  // mkostemp replaces the six X's and creates the file exclusively, beside the path, so that the
  // rename stays within one directory.
  std::string temp_path = std::string(path) + ".rk-XXXXXX";
  int fd = ::mkostemp(temp_path.data(), O_CLOEXEC);
  if (fd < 0) return Status::InputOutput("no file can be created beside the path");
  CreatedFile temp(fd, temp_path);
  // Close is checked because a write error may be reported only when the file is closed.
  if (!WriteAll(temp.fd(), data, size) || !temp.Close()) {
    return Status::InputOutput("the new file cannot be written");
  }
  // rename replaces a link that appeared meanwhile instead of writing through it.
  if (::rename(temp.path().c_str(), path) != 0) {
    return Status::InputOutput("the new file cannot be renamed over the path");
  }
  // Only after a successful rename does Keep stop the destructor from unlinking the temporary
  // name.
  temp.Keep();
  return Status::Ok();
}

}  // namespace rasterkit
