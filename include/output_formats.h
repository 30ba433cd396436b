// The formats a thumbnail is written in, one row each, and the endings of the files the imaging
// library reads: the one table the service, the host's site, the page and the tests read.
#pragma once

#include <cstddef>
#include <iterator>
#include <string_view>

// Bytes a format's files carry at a fixed offset from their start.
struct FORMAT_MAGIC_PART {
  size_t nOffset = 0;
  std::string_view strBytes;  // empty: no part
};

// One way a format's files begin: every part present holds.
struct FORMAT_MAGIC {
  FORMAT_MAGIC_PART aParts[2];
};

// One output format: what the service, the server and the client each know it by, what the
// service does to an image before saving it, and where AUTO ranks it.
struct OUTPUT_FORMAT {
  const char* pszWord;           // the request's format word, upper case: "JPG"
  const char* pszSuffix;         // the thumbnail file's ending, which chooses the imaging library's
                                 // saver
  const char* pszContentType;    // "image/jpeg"
  FORMAT_MAGIC aMagics[2] = {};  // any one tells a file of the format (none: read by brands)
  // For an ISO base media file (AVIF): the major brands that tell it, and a compatible brand
  // that tells it whatever the major brand is (a "mif1" file that an AVIF reader can show).
  std::string_view aMajorBrands[2] = {};
  std::string_view strCompatibleBrand = {};
  int nBits;             // the depth the image is converted to before saving; 0: kept as loaded
  bool bQuality;         // whether the maker reads the request's quality and sets it
  bool bQualityMatters;  // whether the saver's output depends on it (PNG's does not)
  bool bKeepsAlpha;      // whether a transparent image keeps its transparency
  // Where AUTO tries the format: 1 first; 0 never.
  int nAutoRank;
  // Whether AUTO needs the Accept header to name pszContentType itself (a format every client
  // takes needs nothing).
  bool bAutoNeedsAccept;
};

// Every output format, in the order the maker reads a format text: the formats that convert
// (JPG, then GIF) are each taken where the text holds their word, in this order, so that
// "JPG GIF" converts twice and ends in a GIF; where none of them is held, the first of the others
// whose word the text holds is taken alone.
inline constexpr OUTPUT_FORMAT kOutputFormats[] = {
    {.pszWord = "JPG",
     .pszSuffix = ".jpg",
     .pszContentType = "image/jpeg",
     .aMagics = {{{{0, "\xFF\xD8\xFF"}}}},
     .nBits = 24,
     .bQuality = true,
     .bQualityMatters = true,
     .bKeepsAlpha = false,
     .nAutoRank = 3,
     .bAutoNeedsAccept = false},
    {.pszWord = "GIF",
     .pszSuffix = ".gif",
     .pszContentType = "image/gif",
     .aMagics = {{{{0, "GIF87a"}}}, {{{0, "GIF89a"}}}},
     .nBits = 8,
     .bQuality = false,
     .bQualityMatters = false,
     .bKeepsAlpha = false,
     .nAutoRank = 0,
     .bAutoNeedsAccept = false},
    {.pszWord = "AVIF",
     .pszSuffix = ".avif",
     .pszContentType = "image/avif",
     .aMajorBrands = {"avif", "avis"},
     .strCompatibleBrand = "avif",
     .nBits = 0,
     .bQuality = true,
     .bQualityMatters = true,
     .bKeepsAlpha = true,
     .nAutoRank = 1,
     .bAutoNeedsAccept = true},
    {.pszWord = "WEBP",
     .pszSuffix = ".webp",
     .pszContentType = "image/webp",
     .aMagics = {{{{0, "RIFF"}, {8, "WEBP"}}}},
     .nBits = 0,
     .bQuality = true,
     .bQualityMatters = true,
     .bKeepsAlpha = true,
     .nAutoRank = 2,
     .bAutoNeedsAccept = true},
    {.pszWord = "PNG",
     .pszSuffix = ".png",
     .pszContentType = "image/png",
     .aMagics = {{{{0, "\x89PNG\r\n\x1A\n"}}}},
     .nBits = 0,
     .bQuality = true,
     .bQualityMatters = false,
     .bKeepsAlpha = true,
     .nAutoRank = 0,
     .bAutoNeedsAccept = false},
};

inline constexpr size_t kOutputFormatCount = std::size(kOutputFormats);

// The row whose word is `strWord` (upper case), or null.
constexpr const OUTPUT_FORMAT* FindOutputFormat(std::string_view strWord) {
  for (const OUTPUT_FORMAT& format : kOutputFormats) {
    if (std::string_view(format.pszWord) == strWord) return &format;
  }
  return nullptr;
}

// The format AUTO tries `nRank`-th (1 first), or null past the last.
constexpr const OUTPUT_FORMAT* AutoFormat(int nRank) {
  for (const OUTPUT_FORMAT& format : kOutputFormats) {
    if (format.nAutoRank == nRank) return &format;
  }
  return nullptr;
}

// AUTO ends in a format every client takes, so that an answer is always tried.
constexpr bool AutoEndsInEveryClientsFormat() {
  int nRank = 1;
  while (AutoFormat(nRank + 1) != nullptr) ++nRank;
  return AutoFormat(nRank) != nullptr && !AutoFormat(nRank)->bAutoNeedsAccept;
}
static_assert(AutoEndsInEveryClientsFormat());

// Whether `bytes` begin as a file of `format`.
constexpr bool IsFileOf(const OUTPUT_FORMAT& format, std::string_view bytes) {
  for (const FORMAT_MAGIC& magic : format.aMagics) {
    if (magic.aParts[0].strBytes.empty()) continue;
    bool bAll = true;
    for (const FORMAT_MAGIC_PART& part : magic.aParts) {
      if (part.strBytes.empty()) continue;
      bAll = bAll && bytes.size() >= part.nOffset + part.strBytes.size() &&
             bytes.substr(part.nOffset, part.strBytes.size()) == part.strBytes;
    }
    if (bAll) return true;
  }
  if (format.strCompatibleBrand.empty()) return false;
  // An ISO base media file opens with its "ftyp" box: its size, "ftyp", the major brand, a
  // version, then compatible brands up to the box's end (or the bytes' end).
  if (bytes.size() < 16 || bytes.substr(4, 4) != "ftyp") return false;
  auto byte = [&](size_t i) { return static_cast<size_t>(static_cast<unsigned char>(bytes[i])); };
  const size_t nBoxSize = byte(0) << 24 | byte(1) << 16 | byte(2) << 8 | byte(3);
  if (nBoxSize < 16) return false;  // not even the major brand and its version fit
  for (std::string_view strBrand : format.aMajorBrands) {
    if (!strBrand.empty() && bytes.substr(8, 4) == strBrand) return true;
  }
  const size_t nEnd = nBoxSize < bytes.size() ? nBoxSize : bytes.size();
  for (size_t nBrand = 16; nBrand + 4 <= nEnd; nBrand += 4) {
    if (bytes.substr(nBrand, 4) == format.strCompatibleBrand) return true;
  }
  return false;
}

// The row of the format `bytes` begin as, or null.
constexpr const OUTPUT_FORMAT* FindOutputFormatOfFile(std::string_view bytes) {
  for (const OUTPUT_FORMAT& format : kOutputFormats) {
    if (IsFileOf(format, bytes)) return &format;
  }
  return nullptr;
}

// The endings of the files the imaging library reads (lower case; compared without regard to
// case), whatever it writes them as: the page lists the images whose names end in one.
inline constexpr std::string_view kInputSuffixes[] = {
    ".jpg", ".jpeg", ".png", ".gif", ".webp", ".tif", ".tiff", ".bmp", ".heic", ".heif", ".avif",
};
