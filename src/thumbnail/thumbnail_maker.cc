// The thumbnail maker: loads, converts, fits or covers, stretches and saves one image through
// rasterkit.
#include "thumbnail_maker.h"

#include <algorithm>
#include <cmath>
#include <iterator>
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

// What one format word asks of the image before it is saved.
struct FORMAT_STEP {
  const char* pszWord;       // searched in the upper-cased format text
  int32_t nBits;             // the depth the image is converted to; 0: kept as loaded
  bool bQuality;             // whether the quality text is read and set
  const char* pszExtension;  // the thumbnail path's ending, which chooses the saver
};

// The first formats' steps: each whose word the text holds is taken, in this order, so that
// "JPG GIF" converts twice and ends in a GIF.
constexpr FORMAT_STEP kEveryHeldStep[] = {
    {"JPG", 24, true, ".jpg"},
    {"GIF", 8, false, ".gif"},
};

// The later formats' steps, read only when no step above was taken: the first whose word the
// text holds is taken alone. None converts: WebP, AVIF and PNG keep an image's transparency.
constexpr FORMAT_STEP kFirstHeldStep[] = {
    {"AVIF", 0, true, ".avif"},
    {"WEBP", 0, true, ".webp"},
    {"PNG", 0, true, ".png"},
};

bool Holds(const std::string& strUpperFormat, const FORMAT_STEP& step) {
  return strUpperFormat.find(step.pszWord) != std::string::npos;
}

// Converts, sets the quality and names the thumbnail path as `step` asks.
void TakeStep(const FORMAT_STEP& step, ImageHandle hImage, const std::string& strQuality,
              std::string& strThumbnailPath) {
  if (step.nBits != 0 && GetNumBits(hImage) != step.nBits) ChangeImageFormat(hImage, step.nBits);
  if (step.bQuality) SetQuality(hImage, ReadDecimal(strQuality));
  ReplaceExtension(strThumbnailPath, step.pszExtension);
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
  auto held = [&](const FORMAT_STEP& step) { return Holds(strUpper, step); };
  return std::any_of(std::begin(kEveryHeldStep), std::end(kEveryHeldStep), held) ||
         std::any_of(std::begin(kFirstHeldStep), std::end(kFirstHeldStep), held);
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

  strFormat = UpperCased(std::move(strFormat));
  auto held = [&](const FORMAT_STEP& step) { return Holds(strFormat, step); };
  bool bEarlierWordHeld = false;
  for (const FORMAT_STEP& step : kEveryHeldStep) {
    if (!held(step)) continue;
    TakeStep(step, image.Get(), strQuality, strThumbnailPath);
    bEarlierWordHeld = true;
  }
  const FORMAT_STEP* pLater =
      std::find_if(std::begin(kFirstHeldStep), std::end(kFirstHeldStep), held);
  if (!bEarlierWordHeld && pLater != std::end(kFirstHeldStep)) {
    TakeStep(*pLater, image.Get(), strQuality, strThumbnailPath);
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
