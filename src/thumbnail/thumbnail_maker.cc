// The thumbnail maker: loads, converts, fits, stretches and saves one image through rasterkit.
#include "thumbnail_maker.h"

#include <cmath>
#include <limits>
#include <string>
#include <utility>

#include "afx.h"
#include "rasterkit.h"
#include "temporary_file.h"
#include "winapi.h"

namespace {

constexpr DWORD kNameBufferLength = 1024;
constexpr char kTempPrefix[] = "Parvix";

// Owns the image handle for one call: released on every path, also when an error passes.
class CImageHolder {
 public:
  explicit CImageHolder(ImageHandle hImage) : m_hImage(hImage) {}
  CImageHolder(const CImageHolder&) = delete;
  CImageHolder& operator=(const CImageHolder&) = delete;
  ~CImageHolder() { Release(); }
  ImageHandle Get() const { return m_hImage; }
  void Release() {
    if (m_hImage != nullptr) DeleteImageObject(m_hImage);
    m_hImage = nullptr;
  }

 private:
  ImageHandle m_hImage;
};

// The low 32 bits of a quotient truncated to a 64-bit integer; values no 64-bit integer holds
// (never reached by image sizes) saturate instead of being undefined.
int32_t TruncateToInt32(double dValue) {
  if (std::isnan(dValue)) return 0;
  constexpr double kLimit = 9223372036854775807.0;
  int64_t nWhole = dValue >= kLimit    ? std::numeric_limits<int64_t>::max()
                   : dValue <= -kLimit ? std::numeric_limits<int64_t>::min()
                                       : static_cast<int64_t>(dValue);
  return static_cast<int32_t>(static_cast<uint32_t>(static_cast<uint64_t>(nWhole)));
}

// Keeps `strPath` up to its last '.' and appends `pszExtension`.
void ReplaceExtension(std::string& strPath, const char* pszExtension) {
  std::string::size_type nDot = strPath.rfind('.');
  if (nDot != std::string::npos) strPath.erase(nDot);
  strPath += pszExtension;
}

// Whether `ch` is white space to the "%d" scan conversion.
bool IsScanSpace(char ch) {
  return ch == ' ' || ch == '\t' || ch == '\n' || ch == '\v' || ch == '\f' || ch == '\r';
}

}  // namespace

int32_t ReadDecimal(const std::string& strText) {
  std::string::size_type i = 0;
  while (i < strText.size() && IsScanSpace(strText[i])) ++i;
  bool bNegative = false;
  if (i < strText.size() && (strText[i] == '+' || strText[i] == '-')) {
    bNegative = strText[i++] == '-';
  }
  uint32_t nValue = 0;
  bool bAnyDigit = false;
  while (i < strText.size() && strText[i] >= '0' && strText[i] <= '9') {
    nValue = nValue * 10u + static_cast<uint32_t>(strText[i++] - '0');
    bAnyDigit = true;
  }
  if (!bAnyDigit) return 0;
  if (bNegative) nValue = 0u - nValue;
  return static_cast<int32_t>(nValue);
}

void FitToBounds(int32_t nImageWidth, int32_t nImageHeight, int32_t nWidthBound,
                 int32_t nHeightBound, int32_t* pnNewWidth, int32_t* pnNewHeight) {
  // The width ratio is kept in single precision on purpose: clients rely on the sizes it gives.
  float fWidthRatio = 1.0f;
  if (nImageWidth > nWidthBound) {
    fWidthRatio = static_cast<float>(static_cast<double>(nImageWidth) / nWidthBound);
  }
  double dHeightRatio = 1.0;
  if (nImageHeight > nHeightBound) {
    dHeightRatio = static_cast<double>(nImageHeight) / nHeightBound;
  }
  double dScale = static_cast<double>(fWidthRatio) > dHeightRatio ? fWidthRatio : dHeightRatio;
  *pnNewWidth = TruncateToInt32(nImageWidth / dScale);
  *pnNewHeight = TruncateToInt32(nImageHeight / dScale);
  // A 0 side is refused by the stretch, and what was loaded must never go out in its place.
  if (*pnNewWidth == 0) *pnNewWidth = 1;
  if (*pnNewHeight == 0) *pnNewHeight = 1;
}

std::string MakeThumbnail(std::string strWidth, std::string strHeight, std::string strFormat,
                          std::string strQuality, std::string strImagePath,
                          std::string& strPlaceholderPath) {
  CImageHolder image(InitImageObject(strImagePath.c_str(), nullptr, -1, -1));
  if (image.Get() == nullptr) return std::string();

  // Reserve a unique name. Without one the thumbnail would land in an unintended place, so a
  // failure here is a file error rather than something to carry on from. The owner's room is
  // had before the file exists, so that handing the file to it cannot fail.
  std::string strPlaceholder;
  strPlaceholder.reserve(kNameBufferLength);
  char szName[kNameBufferLength] = {};
  DWORD cchTempPath = GetTempPathA(kNameBufferLength, szName);
  if (cchTempPath == 0 || cchTempPath >= kNameBufferLength ||
      GetTempFileNameA(szName, kTempPrefix, 0, szName) == 0) {
    AfxThrowFileException(CFileException::genericException, static_cast<int>(GetLastError()),
                          szName);
  }
  strPlaceholder = szName;  // fits the room reserved: no allocation
  CTemporaryFile filePlaceholder(std::move(strPlaceholder));
  std::string strThumbnailPath = szName;

  for (char& ch : strFormat) {
    if (ch >= 'a' && ch <= 'z') ch = static_cast<char>(ch - 'a' + 'A');
  }
  if (strFormat.find("JPG") != std::string::npos) {
    if (GetNumBits(image.Get()) != 24) ChangeImageFormat(image.Get(), 24);
    SetQuality(image.Get(), ReadDecimal(strQuality));
    ReplaceExtension(strThumbnailPath, ".jpg");
  }
  if (strFormat.find("GIF") != std::string::npos) {
    if (GetNumBits(image.Get()) != 8) ChangeImageFormat(image.Get(), 8);
    ReplaceExtension(strThumbnailPath, ".gif");
  }

  int32_t nWidthBound = ReadDecimal(strWidth);
  int32_t nHeightBound = ReadDecimal(strHeight);
  int32_t nImageWidth = GetWidth(image.Get());
  int32_t nImageHeight = GetHeight(image.Get());
  int32_t nNewWidth = 0;
  int32_t nNewHeight = 0;
  FitToBounds(nImageWidth, nImageHeight, nWidthBound, nHeightBound, &nNewWidth, &nNewHeight);
  // An image the stretch refused is still the loaded one, perhaps far larger than the box: it
  // is not saved, and the missing thumbnail is the request's failure.
  if (Stretch(image.Get(), nNewWidth, nNewHeight) == 1) {
    Save(image.Get(), strThumbnailPath.c_str(), -1);
  }
  image.Release();

  strPlaceholderPath = filePlaceholder.HandOver();
  return strThumbnailPath;
}
