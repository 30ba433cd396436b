// The owner of one temporary file of a request.
#pragma once

#include <string>
#include <utility>

#include "winapi.h"

// Deletes the file at its path when it goes out of scope, on every path out (an error passing
// included), unless the path has been handed over or the file deleted already. An empty path
// owns nothing.
class CTemporaryFile {
 public:
  // Takes the path over; moving it in cannot fail.
  explicit CTemporaryFile(std::string strPath) noexcept : m_strPath(std::move(strPath)) {}
  CTemporaryFile(const CTemporaryFile&) = delete;
  CTemporaryFile& operator=(const CTemporaryFile&) = delete;
  ~CTemporaryFile() { Delete(); }

  const std::string& Path() const { return m_strPath; }

  // Deletes the file now (whether that succeeds is not looked at); afterwards nothing is owned.
  void Delete() noexcept {
    if (!m_strPath.empty()) DeleteFileA(m_strPath.c_str());
    m_strPath.clear();
  }

  // Gives up the file: returns its path, and the file stays.
  std::string HandOver() noexcept { return std::exchange(m_strPath, std::string()); }

 private:
  std::string m_strPath;
};
