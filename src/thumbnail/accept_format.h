// Reading a request's Accept header for the image types an AUTO thumbnail may take only where the
// client names them.
#pragma once

#include <string_view>

#include "output_formats.h"

// What an Accept header says of one media type.
enum class AcceptVerdict {
  kUnlisted,  // no range names the type itself (wildcards do not count)
  kAdmitted,  // a range names it with a weight above 0, and none refuses it
  kRefused,   // a range names it with the weight 0
};

// The header's verdicts on the content types of the output formats whose AUTO answer needs the
// Accept header (image/avif, image/webp); every other format's stays kUnlisted.
struct ACCEPTED_IMAGES {
  AcceptVerdict aVerdicts[kOutputFormatCount] = {};

  // The verdict on the content type of the output format `strWord` (a word of kOutputFormats).
  constexpr AcceptVerdict Of(std::string_view strWord) const {
    return aVerdicts[FindOutputFormat(strWord) - kOutputFormats];
  }
  constexpr AcceptVerdict Of(const OUTPUT_FORMAT& format) const {
    return aVerdicts[&format - kOutputFormats];
  }
};

// Reads an Accept header's value: media ranges separated by commas (empty ones skipped), each
// with parameters after ';', white space (space, tab) allowed around both, names and types
// compared without regard to case. Only a range that names the type itself counts: "*/*" and
// "image/*" say nothing of AVIF or WebP (the types AUTO needs named), since every client that sends
// them takes JPEG and may not know the newer formats. The first "q" parameter is the weight: "0",
// "0.", "0.0" up to "0.000" refuse, any other well-formed weight ("0.001" to "1.000") admits, no
// weight admits. Other parameters are skipped (a parameter value may be a quoted string, with
// backslash escapes, in which commas and semicolons do not separate). A range that does not parse
// (a malformed type, weight or parameter, a control byte outside a quoted string, an unterminated
// quote, which runs to the header's end) is ignored whole: it neither admits nor refuses. A browser
// that sent it meant something we cannot know, and the answer then falls to the type the client
// surely takes. A type named more than once is refused if any of its ranges refuses it, whatever
// the order: a client that refuses a format once is never sent it. Reads the header once from start
// to end without allocating: linear in its length.
ACCEPTED_IMAGES ReadAcceptHeader(std::string_view strAccept) noexcept;

// Whether the verdict lets the answer take the type.
inline bool Admits(AcceptVerdict nVerdict) { return nVerdict == AcceptVerdict::kAdmitted; }
