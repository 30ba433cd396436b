// The Accept header's reader: the header is cut into ranges, each range parsed on its own.
#include "accept_format.h"

#include <cstddef>

namespace {

bool IsSpace(char ch) { return ch == ' ' || ch == '\t'; }

// A character of an HTTP token.
bool IsTokenChar(char ch) {
  if ((ch >= 'a' && ch <= 'z') || (ch >= 'A' && ch <= 'Z') || (ch >= '0' && ch <= '9')) {
    return true;
  }
  switch (ch) {
    case '!':
    case '#':
    case '$':
    case '%':
    case '&':
    case '\'':
    case '*':
    case '+':
    case '-':
    case '.':
    case '^':
    case '_':
    case '`':
    case '|':
    case '~':
      return true;
    default:
      return false;
  }
}

// A byte a quoted string may hold as it is, or after a backslash.
bool IsQuotedTextChar(char ch) {
  auto by = static_cast<unsigned char>(ch);
  return by == '\t' || (by >= 0x20 && by != 0x7F);
}

char Lower(char ch) { return ch >= 'A' && ch <= 'Z' ? static_cast<char>(ch - 'A' + 'a') : ch; }

bool EqualsNoCase(std::string_view strA, std::string_view strB) {
  if (strA.size() != strB.size()) return false;
  for (size_t i = 0; i < strA.size(); ++i) {
    if (Lower(strA[i]) != Lower(strB[i])) return false;
  }
  return true;
}

// The end of the range that starts at `nStart`: the first comma outside a quoted string, or the
// header's end (also for a quote never closed).
size_t RangeEnd(std::string_view strText, size_t nStart) {
  bool bQuoted = false;
  for (size_t i = nStart; i < strText.size(); ++i) {
    const char ch = strText[i];
    if (bQuoted && ch == '\\') {
      ++i;  // the escaped byte, whatever it is
    } else if (ch == '"') {
      bQuoted = !bQuoted;
    } else if (!bQuoted && ch == ',') {
      return i;
    }
  }
  return strText.size();
}

// Reads the characters of one range in order; every read stops at the range's end.
class CRangeReader {
 public:
  explicit CRangeReader(std::string_view strRange) : m_strRange(strRange) {}

  bool AtEnd() const { return m_nPos == m_strRange.size(); }
  size_t Position() const { return m_nPos; }
  // The text from `nStart` up to the present position.
  std::string_view Since(size_t nStart) const { return m_strRange.substr(nStart, m_nPos - nStart); }
  void SkipSpace() {
    while (!AtEnd() && IsSpace(m_strRange[m_nPos])) ++m_nPos;
  }
  // Whether `ch` comes next.
  bool Next(char ch) const { return !AtEnd() && m_strRange[m_nPos] == ch; }
  // Takes `ch` if it comes next.
  bool Take(char ch) {
    if (!Next(ch)) return false;
    ++m_nPos;
    return true;
  }
  // Takes a token (one or more token characters); empty when none comes next.
  std::string_view TakeToken() {
    size_t nStart = m_nPos;
    while (!AtEnd() && IsTokenChar(m_strRange[m_nPos])) ++m_nPos;
    return m_strRange.substr(nStart, m_nPos - nStart);
  }
  // Takes a whole quoted string, its quotes included. False when it is not closed or holds a
  // byte no quoted string may hold.
  bool TakeQuotedString() {
    if (!Take('"')) return false;
    while (!AtEnd()) {
      char ch = m_strRange[m_nPos++];
      if (ch == '"') return true;
      if (ch == '\\') {
        if (AtEnd()) return false;
        ch = m_strRange[m_nPos++];
      }
      if (!IsQuotedTextChar(ch)) return false;
    }
    return false;
  }

 private:
  std::string_view m_strRange;
  size_t m_nPos = 0;
};

// A weight in thousandths, 0 to 1000; -1 for a text that is no weight. A weight is "0" or "1",
// then optionally "." and up to three digits (for "1", zeros only).
int ReadWeight(std::string_view strValue) {
  if (strValue.empty() || (strValue[0] != '0' && strValue[0] != '1')) return -1;
  int nWeight = strValue[0] == '1' ? 1000 : 0;
  if (strValue.size() == 1) return nWeight;
  if (strValue[1] != '.' || strValue.size() > 5) return -1;
  int nScale = 100;
  for (size_t i = 2; i < strValue.size(); ++i, nScale /= 10) {
    const char ch = strValue[i];
    if (ch < '0' || ch > '9') return -1;
    nWeight += (ch - '0') * nScale;
  }
  return nWeight <= 1000 ? nWeight : -1;
}

// One range read: the type it names and its weight.
struct MEDIA_RANGE {
  std::string_view strType;  // "type/subtype"
  int nWeight = 1000;
};

// Parses one range (the text between two separating commas). False for a range that does not
// parse, which then counts for nothing.
bool ParseRange(std::string_view strRange, MEDIA_RANGE* pRange) {
  CRangeReader reader(strRange);
  reader.SkipSpace();
  const size_t nTypeStart = reader.Position();
  if (reader.TakeToken().empty() || !reader.Take('/') || reader.TakeToken().empty()) return false;
  pRange->strType = reader.Since(nTypeStart);
  bool bWeighed = false;
  while (true) {
    reader.SkipSpace();
    if (reader.AtEnd()) return true;
    if (!reader.Take(';')) return false;
    reader.SkipSpace();
    if (reader.AtEnd() || reader.Next(';')) continue;  // an empty parameter
    const std::string_view strName = reader.TakeToken();
    if (strName.empty() || !reader.Take('=')) return false;
    std::string_view strValue = reader.TakeToken();
    if (strValue.empty() && !reader.TakeQuotedString()) return false;
    if (!bWeighed && EqualsNoCase(strName, "q")) {
      // A quoted weight is no weight: strValue is empty then.
      pRange->nWeight = ReadWeight(strValue);
      if (pRange->nWeight < 0) return false;
      bWeighed = true;
    }
  }
}

// Applies one range's weight to the verdict on its type.
void Apply(int nWeight, AcceptVerdict* pVerdict) {
  if (nWeight == 0) {
    *pVerdict = AcceptVerdict::kRefused;
  } else if (*pVerdict != AcceptVerdict::kRefused) {
    *pVerdict = AcceptVerdict::kAdmitted;
  }
}

}  // namespace

ACCEPTED_IMAGES ReadAcceptHeader(std::string_view strAccept) noexcept {
  ACCEPTED_IMAGES accepted;
  size_t nStart = 0;
  while (nStart <= strAccept.size()) {
    const size_t nEnd = RangeEnd(strAccept, nStart);
    MEDIA_RANGE range;
    if (ParseRange(strAccept.substr(nStart, nEnd - nStart), &range)) {
      for (size_t i = 0; i < kOutputFormatCount; ++i) {
        if (kOutputFormats[i].bAutoNeedsAccept &&
            EqualsNoCase(range.strType, kOutputFormats[i].pszContentType)) {
          Apply(range.nWeight, &accepted.aVerdicts[i]);
        }
      }
    }
    nStart = nEnd + 1;
  }
  return accepted;
}
