// The thumbnail maker: one image file in, one thumbnail file in the temporary directory out.
#pragma once

#include <cstdint>
#include <string>

// `strText` with its ASCII letters upper-cased (format texts are read in upper case).
std::string UpperCased(std::string strText);

// Whether the format text holds, in any case, a word that chooses the thumbnail's format: JPG,
// GIF, AVIF, WEBP or PNG (kOutputFormats in output_formats.h). A text that holds none saves over
// the placeholder.
bool NamesOutputFormat(const std::string& strFormat);

// Reads a decimal integer as the "%d" scan conversion does: optional white space, an optional
// sign, then digits accumulated in 32 bits with wrap-around. A text that holds no digit there
// reads as 0.
int32_t ReadDecimal(const std::string& strText);

// What the format text asks of the box beyond the fit, found in it (in any case) as the format
// words are: COVER fills the box exactly and cuts what overflows; FOCUSx,y (x and y whole percents
// of the width and height, 0 to 100) centres the cut on that point; SMART places it on the
// image's subject. FOCUS and SMART count only with COVER; FOCUS wins over SMART (a point the site
// chose for the image). A FOCUS without two such numbers is not one.
struct FILL_WORDS {
  bool bCover = false;
  bool bSmart = false;
  bool bFocus = false;
  int32_t nFocusX = 50;
  int32_t nFocusY = 50;
};
FILL_WORDS ReadFillWords(const std::string& strFormat);

// Where COVER cuts an image and what it makes of the cut: the window (nLeft, nTop, nWidth x
// nHeight) of the image, and the size it is stretched to.
struct COVER_CUT {
  int32_t nLeft = 0;
  int32_t nTop = 0;
  int32_t nWidth = 0;
  int32_t nHeight = 0;
  int32_t nOutWidth = 0;
  int32_t nOutHeight = 0;
};

// The cut for an image of nImageWidth x nImageHeight and a box of nBoxWidth x nBoxHeight (all
// above 0): the largest window of the box's shape inside the image (its sides rounded to the
// nearest pixel), stretched to the box exactly, or kept at its own size where it is smaller
// than the box (never enlarged). The window is centred, or centred on the focal point of `words`
// and moved inside the image where the point is nearer an edge than half the window.
COVER_CUT PlanCover(int32_t nImageWidth, int32_t nImageHeight, int32_t nBoxWidth,
                    int32_t nBoxHeight, const FILL_WORDS& words);

// Fits an image of nImageWidth x nImageHeight into the bounds, keeping its proportions and never
// enlarging it. The width ratio is held as a 32-bit float and the quotients are truncated, so the
// dimension that sets the scale ends at its bound or one below (60 x 60 in 50 x 50 gives 49 x 49).
// A bound of 0 leaves its side unbounded (both 0: the image's own size). A side that would come
// out 0 is 1, so that a very wide or tall image still asks for a thumbnail (20000 x 100 in
// 120 x 90 gives 119 x 1); negative bounds give the sizes the arithmetic yields (negative ones
// where both are negative, which the stretch refuses).
void FitToBounds(int32_t nImageWidth, int32_t nImageHeight, int32_t nWidthBound,
                 int32_t nHeightBound, int32_t* pnNewWidth, int32_t* pnNewHeight);

// Loads the image at `strImagePath`, converts it as the format text asks, fits it into the
// bounds and saves it beside a fresh placeholder file in the temporary directory. The
// upper-cased format text is searched for "JPG" (24 bits, the quality text set, ".jpg") and
// then "GIF" (8 bits, ".gif"); both may apply, and the later wins the path's ending. A text
// that holds neither takes the first of "AVIF", "WEBP" and "PNG" that it holds (no depth
// change, so transparency is kept; the quality text set; ".avif", ".webp", ".png"). A format
// text that names none of these saves over the placeholder itself, and the result equals
// `strPlaceholderPath`. With COVER (see FILL_WORDS) and both bounds above 0 the thumbnail is the
// box exactly (see PlanCover; SMART asks the imaging library where the subject is); else the
// image is fitted into the bounds (see FitToBounds). Where both bounds are negative the stretch
// refuses their sizes and the image is saved at its own size.
// Returns the thumbnail path and sets `strPlaceholderPath` to the placeholder file's path; the
// caller owns both files and deletes them. Where `pnLoadedBits` is given, sets it to the image's
// bits per pixel as loaded (32: it has alpha), before any conversion. When the image cannot be
// loaded, returns an empty text, leaves `strPlaceholderPath` as it was and creates no file. A
// non-empty result does not say that the thumbnail was written: look for the file, which a failed
// stretch (nothing is saved: never the image at its full size) or a failed save leaves missing or,
// over the placeholder, empty. Throws CFileException when no name can be reserved in the temporary
// directory, and the class library's exceptions for exhausted memory; the image handle and any
// placeholder file are released on the way.
std::string MakeThumbnail(std::string strWidth, std::string strHeight, std::string strFormat,
                          std::string strQuality, std::string strImagePath,
                          std::string& strPlaceholderPath, int32_t* pnLoadedBits = nullptr);
