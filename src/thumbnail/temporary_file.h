// The owner of one temporary file of a request.
#pragma once

#include <string>
#include <utility>

#include "winapi.h"

// Deletes the file at its path when it goes out of scope, on every path out (an error passing
// included), unless the path has been handed over. An empty path owns nothing.
class CTemporaryFile {
 public:
  explicit CTemporaryFile(std::string strPath) : m_strPath(std::move(strPath)) {}
  CTemporaryFile(const CTemporaryFile&) = delete;
  CTemporaryFile& operator=(const CTemporaryFile&) = delete;
  ~CTemporaryFile() {
    if (!m_strPath.empty()) DeleteFileA(m_strPath.c_str());
  }

  // Gives up the file: returns its path, and the file stays.
  std::string HandOver() { return std::exchange(m_strPath, std::string()); }

 private:
  std::string m_strPath;
};
