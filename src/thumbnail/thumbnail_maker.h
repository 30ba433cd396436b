// The thumbnail maker: one image file in, one thumbnail file in the temporary directory out.
#pragma once

#include <cstdint>
#include <string>

// `strText` with its ASCII letters upper-cased (format texts are read in upper case).
std::string UpperCased(std::string strText);

// Whether the format text holds, in any case, a word that chooses the thumbnail's format: JPG,
// GIF, AVIF, WEBP or PNG. A text that holds none saves over the placeholder.
bool NamesOutputFormat(const std::string& strFormat);

// Reads a decimal integer as the "%d" scan conversion does: optional white space, an optional
// sign, then digits accumulated in 32 bits with wrap-around. A text that holds no digit there
// reads as 0.
int32_t ReadDecimal(const std::string& strText);

// Fits an image of nImageWidth x nImageHeight into the bounds, keeping its proportions and never
// enlarging it. The width ratio is held as a 32-bit float and the quotients are truncated, so the
// dimension that sets the scale ends at its bound or one below (60 x 60 in 50 x 50 gives 49 x 49).
// A side that would come out 0 is 1, so that a very wide or tall image, or a bound of 0, still
// asks for a thumbnail (20000 x 100 in 120 x 90 gives 119 x 1); negative bounds give the negative
// sizes the arithmetic yields.
void FitToBounds(int32_t nImageWidth, int32_t nImageHeight, int32_t nWidthBound,
                 int32_t nHeightBound, int32_t* pnNewWidth, int32_t* pnNewHeight);

// Loads the image at `strImagePath`, converts it as the format text asks, fits it into the
// bounds and saves it beside a fresh placeholder file in the temporary directory. The
// upper-cased format text is searched for "JPG" (24 bits, the quality text set, ".jpg") and
// then "GIF" (8 bits, ".gif"); both may apply, and the later wins the path's ending. A text
// that holds neither takes the first of "AVIF", "WEBP" and "PNG" that it holds (no depth
// change, so transparency is kept; the quality text set; ".avif", ".webp", ".png"). A format
// text that names none of these saves over the placeholder itself, and the result equals
// `strPlaceholderPath`.
// Returns the thumbnail path and sets `strPlaceholderPath` to the placeholder file's path; the
// caller owns both files and deletes them. When the image cannot be loaded, returns an empty
// text, leaves `strPlaceholderPath` as it was and creates no file. A non-empty result does not
// say that the thumbnail was written: look for the file, which a failed stretch (nothing is
// saved: never the image at its full size) or a failed save leaves missing or, over the
// placeholder, empty.
// Throws CFileException when no name can be reserved in the temporary directory, and the class
// library's exceptions for exhausted memory; the image handle and any placeholder file are
// released on the way.
std::string MakeThumbnail(std::string strWidth, std::string strHeight, std::string strFormat,
                          std::string strQuality, std::string strImagePath,
                          std::string& strPlaceholderPath);
