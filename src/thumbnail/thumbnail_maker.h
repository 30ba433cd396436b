// The thumbnail maker: one image file in, one thumbnail file in the temporary directory out.
#pragma once

#include <cstdint>
#include <string>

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

// Loads the image at `strImagePath`, converts it to the depth the format text asks for ("JPG":
// 24 bits, "GIF": 8 bits, searched in the upper-cased text, both may apply), fits it into the
// bounds and saves it beside a fresh placeholder file in the temporary directory (".jpg" or
// ".gif"; a format text that names neither saves over the placeholder itself, and the result
// equals `strPlaceholderPath`).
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
