// The thumbnail maker: loads, converts, fits or covers, stretches and saves one image through
// rasterkit.
#include "thumbnail_maker.h"

#include <algorithm>
#include <cmath>
#include <iterator>
#include <limits>
#include <string>
#include <string_view>
#include <utility>

#include "afx.h"
#include "output_formats.h"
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

// Keeps `strPath` up to its last '.' and appends `strExtension`.
void ReplaceExtension(std::string& strPath, std::string_view strExtension) {
  std::string::size_type nDot = strPath.rfind('.');
  if (nDot != std::string::npos) strPath.erase(nDot);
  strPath += strExtension;
}

// Whether the upper-cased format text holds `format`'s word.
bool Holds(const std::string& strUpperFormat, const OUTPUT_FORMAT& format) {
  return strUpperFormat.find(format.pszWord) != std::string::npos;
}

// Whether the maker takes `format` wherever its word is held, before and beside others: the
// formats that convert, as the table's order says.
constexpr bool TakenWheneverHeld(const OUTPUT_FORMAT& format) { return format.nBits != 0; }

// Converts, sets the quality and names the thumbnail path as `format` asks.
void TakeStep(const OUTPUT_FORMAT& format, ImageHandle hImage, const std::string& strQuality,
              std::string& strThumbnailPath) {
  if (format.nBits != 0 && GetNumBits(hImage) != format.nBits) {
    ChangeImageFormat(hImage, format.nBits);
  }
  if (format.bQuality) SetQuality(hImage, ReadDecimal(strQuality));
  ReplaceExtension(strThumbnailPath, format.pszSuffix);
}

// Whether `ch` is white space to the "%d" scan conversion.
bool IsScanSpace(char ch) {
  return ch == ' ' || ch == '\t' || ch == '\n' || ch == '\v' || ch == '\f' || ch == '\r';
}

// Reads a whole percent, 0 to 100, of at most three digits at strText[*pi]; false when there is
// none there.
bool ReadPercent(const std::string& strText, std::string::size_type* pi, int32_t* pnPercent) {
  std::string::size_type i = *pi;
  int32_t nValue = 0;
  while (i < strText.size() && i - *pi < 3 && strText[i] >= '0' && strText[i] <= '9') {
    nValue = nValue * 10 + (strText[i++] - '0');
  }
  if (i == *pi || nValue > 100 || (i < strText.size() && strText[i] >= '0' && strText[i] <= '9')) {
    return false;
  }
  *pi = i;
  *pnPercent = nValue;
  return true;
}

// floor(nNumerator / nDenominator) for a positive denominator.
int64_t FloorDivide(int64_t nNumerator, int64_t nDenominator) {
  int64_t nQuotient = nNumerator / nDenominator;
  return nQuotient * nDenominator > nNumerator ? nQuotient - 1 : nQuotient;
}

// The first pixel of a window of nWindow pixels centred on nPercent of nImage pixels, moved inside
// the image: at 50 the even cut, (nImage - nWindow) / 2.
int32_t PlaceWindow(int32_t nImage, int32_t nWindow, int32_t nPercent) {
  const int64_t nFirst = FloorDivide(int64_t{2} * nPercent * nImage - int64_t{100} * nWindow, 200);
  return static_cast<int32_t>(std::clamp<int64_t>(nFirst, 0, nImage - nWindow));
}

}  // namespace

FILL_WORDS ReadFillWords(const std::string& strFormat) {
  const std::string strUpper = UpperCased(strFormat);
  FILL_WORDS words;
  words.bCover = strUpper.find("COVER") != std::string::npos;
  words.bSmart = strUpper.find("SMART") != std::string::npos;
  constexpr char kFocus[] = "FOCUS";
  for (auto nAt = strUpper.find(kFocus); nAt != std::string::npos && !words.bFocus;
       nAt = strUpper.find(kFocus, nAt + 1)) {
    std::string::size_type i = nAt + sizeof(kFocus) - 1;
    int32_t nX = 0, nY = 0;
    if (!ReadPercent(strUpper, &i, &nX) || i >= strUpper.size() || strUpper[i++] != ',' ||
        !ReadPercent(strUpper, &i, &nY)) {
      continue;
    }
    words.bFocus = true;
    words.nFocusX = nX;
    words.nFocusY = nY;
  }
  return words;
}

COVER_CUT PlanCover(int32_t nImageWidth, int32_t nImageHeight, int32_t nBoxWidth,
                    int32_t nBoxHeight, const FILL_WORDS& words) {
  COVER_CUT cut;
  // The largest window of the box's shape: the image's whole height where the image is wider
  // than the box, else its whole width; the other side rounded to the nearest pixel.
  const int64_t nWide = int64_t{nImageWidth} * nBoxHeight;
  const int64_t nTall = int64_t{nImageHeight} * nBoxWidth;
  if (nWide >= nTall) {
    cut.nHeight = nImageHeight;
    cut.nWidth = static_cast<int32_t>((2 * nTall + nBoxHeight) / (2 * int64_t{nBoxHeight}));
  } else {
    cut.nWidth = nImageWidth;
    cut.nHeight = static_cast<int32_t>((2 * nWide + nBoxWidth) / (2 * int64_t{nBoxWidth}));
  }
  cut.nWidth = std::clamp(cut.nWidth, 1, nImageWidth);
  cut.nHeight = std::clamp(cut.nHeight, 1, nImageHeight);
  const int32_t nFocusX = words.bFocus ? words.nFocusX : 50;
  const int32_t nFocusY = words.bFocus ? words.nFocusY : 50;
  cut.nLeft = PlaceWindow(nImageWidth, cut.nWidth, nFocusX);
  cut.nTop = PlaceWindow(nImageHeight, cut.nHeight, nFocusY);
  // Never enlarged: a window smaller than the box keeps its own size.
  const bool bShrinks = nWide >= nTall ? nImageHeight >= nBoxHeight : nImageWidth >= nBoxWidth;
  cut.nOutWidth = bShrinks ? nBoxWidth : cut.nWidth;
  cut.nOutHeight = bShrinks ? nBoxHeight : cut.nHeight;
  return cut;
}

std::string UpperCased(std::string strText) {
  for (char& ch : strText) {
    if (ch >= 'a' && ch <= 'z') ch = static_cast<char>(ch - 'a' + 'A');
  }
  return strText;
}

bool NamesOutputFormat(const std::string& strFormat) {
  const std::string strUpper = UpperCased(strFormat);
  return std::any_of(std::begin(kOutputFormats), std::end(kOutputFormats),
                     [&](const OUTPUT_FORMAT& format) { return Holds(strUpper, format); });
}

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
  // A bound of 0 (also an unreadable one) is no bound on its side.
  float fWidthRatio = 1.0f;
  if (nWidthBound != 0 && nImageWidth > nWidthBound) {
    fWidthRatio = static_cast<float>(static_cast<double>(nImageWidth) / nWidthBound);
  }
  double dHeightRatio = 1.0;
  if (nHeightBound != 0 && nImageHeight > nHeightBound) {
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
                          std::string& strPlaceholderPath, int32_t* pnLoadedBits) {
  CImageHolder image(InitImageObject(strImagePath.c_str(), nullptr, -1, -1));
  if (image.Get() == nullptr) return std::string();
  if (pnLoadedBits != nullptr) *pnLoadedBits = GetNumBits(image.Get());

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

  strFormat = UpperCased(std::move(strFormat));
  bool bConvertingWordHeld = false;
  for (const OUTPUT_FORMAT& format : kOutputFormats) {
    if (!TakenWheneverHeld(format) || !Holds(strFormat, format)) continue;
    TakeStep(format, image.Get(), strQuality, strThumbnailPath);
    bConvertingWordHeld = true;
  }
  const OUTPUT_FORMAT* pOther = std::find_if(
      std::begin(kOutputFormats), std::end(kOutputFormats), [&](const OUTPUT_FORMAT& format) {
        return !TakenWheneverHeld(format) && Holds(strFormat, format);
      });
  if (!bConvertingWordHeld && pOther != std::end(kOutputFormats)) {
    TakeStep(*pOther, image.Get(), strQuality, strThumbnailPath);
  }

  int32_t nWidthBound = ReadDecimal(strWidth);
  int32_t nHeightBound = ReadDecimal(strHeight);
  int32_t nImageWidth = GetWidth(image.Get());
  int32_t nImageHeight = GetHeight(image.Get());
  const FILL_WORDS words = ReadFillWords(strFormat);
  bool bStretched = false;
  if (words.bCover && nWidthBound > 0 && nHeightBound > 0) {
    COVER_CUT cut = PlanCover(nImageWidth, nImageHeight, nWidthBound, nHeightBound, words);
    int32_t nLeft = 0, nTop = 0;
    if (words.bSmart && !words.bFocus &&
        FindSubject(image.Get(), cut.nWidth, cut.nHeight, &nLeft, &nTop) == 1) {
      cut.nLeft = nLeft;
      cut.nTop = nTop;
    }
    // A window the library did not cut would stretch the whole image out of shape: nothing is
    // saved then.
    bStretched = CropImage(image.Get(), cut.nLeft, cut.nTop, cut.nWidth, cut.nHeight) == 1 &&
                 Stretch(image.Get(), cut.nOutWidth, cut.nOutHeight) == 1;
  } else {
    int32_t nNewWidth = 0;
    int32_t nNewHeight = 0;
    FitToBounds(nImageWidth, nImageHeight, nWidthBound, nHeightBound, &nNewWidth, &nNewHeight);
    bStretched = Stretch(image.Get(), nNewWidth, nNewHeight) == 1;
    // Negative bounds ask for sizes the stretch refuses: the image keeps its own size, as the fit
    // always gave it. Any other refused size leaves the loaded image, perhaps far larger than the
    // box, unsaved, and the missing thumbnail is the request's failure.
    if (!bStretched && (nWidthBound < 0 || nHeightBound < 0)) bStretched = true;
  }
  if (bStretched) Save(image.Get(), strThumbnailPath.c_str(), -1);
  image.Release();

  strPlaceholderPath = filePlaceholder.HandOver();
  return strThumbnailPath;
}
