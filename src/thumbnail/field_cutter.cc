// Cutting the thumbnail request's five fields out of its parameter text.
#include "field_cutter.h"

namespace {

// The field before the first `chSeparator` of `strRest`, or empty when there is none. With
// `bConsume`, `strRest` keeps what follows the separator (all of it when there is none).
std::string CutField(std::string& strRest, char chSeparator, bool bConsume) {
  std::string::size_type nEnd = strRest.find(chSeparator);
  if (nEnd == std::string::npos) return std::string();
  std::string strField = strRest.substr(0, nEnd);
  if (bConsume) strRest.erase(0, nEnd + 1);
  return strField;
}

}  // namespace

THUMBNAIL_FIELDS CutThumbnailFields(const char* pszParam) {
  std::string strRest = pszParam != nullptr ? pszParam : "";
  THUMBNAIL_FIELDS fields;
  fields.strWidth = CutField(strRest, ':', true);
  fields.strHeight = CutField(strRest, ';', true);
  fields.strFormat = CutField(strRest, ':', true);
  fields.strQuality = CutField(strRest, ';', true);
  fields.strImagePath = CutField(strRest, ';', false);
  return fields;
}
