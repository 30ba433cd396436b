// The thumbnail request handler: the extension's one command, Default.
#include <algorithm>
#include <cstring>
#include <memory>
#include <string>
#include <utility>

#include "accept_format.h"
#include "afx.h"
#include "field_cutter.h"
#include "file_sender.h"
#include "output_formats.h"
#include "parvix_extension.h"
#include "rasterkit.h"
#include "request_context.h"
#include "temporary_file.h"
#include "thumbnail_maker.h"

namespace {

// The two temporary files of one request, deleted when the handler leaves on every path (after
// a send, when no thumbnail was written, when an error passes on its way to the frame): the
// thumbnail first and the placeholder second, so that the placeholder keeps the name reserved
// until the thumbnail is gone. A thumbnail saved over the placeholder itself is one file,
// deleted once.
class CThumbnailFiles {
 public:
  // Takes both paths over by moving them: nothing can fail between the maker's return and the
  // moment the files have their owner.
  CThumbnailFiles(std::string&& strThumbnail, std::string&& strPlaceholder) noexcept
      : m_fileThumbnail(std::move(strThumbnail)), m_filePlaceholder(std::move(strPlaceholder)) {
    if (m_filePlaceholder.Path() == m_fileThumbnail.Path()) m_filePlaceholder.HandOver();
  }
  CThumbnailFiles(const CThumbnailFiles&) = delete;
  CThumbnailFiles& operator=(const CThumbnailFiles&) = delete;
  ~CThumbnailFiles() {
    m_fileThumbnail.Delete();
    m_filePlaceholder.Delete();
  }

  // The thumbnail's path; empty when the image could not be loaded.
  const std::string& Thumbnail() const { return m_fileThumbnail.Path(); }

 private:
  CTemporaryFile m_fileThumbnail;
  CTemporaryFile m_filePlaceholder;
};

// What one format's making and sending came to.
enum class Outcome {
  kSent,          // the thumbnail reached the client whole
  kMade,          // the thumbnail is made and not yet sent (Make's answer)
  kNotLoaded,     // the image could not be loaded: nothing was made
  kNoThumbnail,   // the image loaded but left no thumbnail (a refused size, a failed save)
  kNotSentWhole,  // the thumbnail could not be opened or sent whole: bytes may be out already
};

// One thumbnail made and not yet sent: its files, deleted when it goes, its length, and the
// image's bits per pixel as loaded.
struct MADE_THUMBNAIL {
  std::unique_ptr<CThumbnailFiles> pFiles;
  uint64_t nBytes = 0;
  int32_t nLoadedBits = 0;
};

// Makes the thumbnail the fields ask for, in `strFormat` in place of their format text, into
// `made`. Returns kMade, or kNotLoaded or kNoThumbnail where none was made (no file is left).
Outcome Make(const THUMBNAIL_FIELDS& fields, const std::string& strFormat, MADE_THUMBNAIL& made) {
  std::string strPlaceholder;
  std::string strThumbnail =
      MakeThumbnail(fields.strWidth, fields.strHeight, strFormat, fields.strQuality,
                    fields.strImagePath, strPlaceholder, &made.nLoadedBits);
  auto pFiles =
      std::make_unique<CThumbnailFiles>(std::move(strThumbnail), std::move(strPlaceholder));
  const std::string& strPath = pFiles->Thumbnail();
  if (strPath.empty()) return Outcome::kNotLoaded;

  // A failed save leaves no file, or, where the thumbnail was to replace the placeholder, the
  // empty placeholder: only a file that holds bytes is a thumbnail.
  CFileFind finder;
  if (!finder.FindFile(strPath.c_str()) || finder.GetLength() == 0) return Outcome::kNoThumbnail;
  made.nBytes = finder.GetLength();
  made.pFiles = std::move(pFiles);
  return Outcome::kMade;
}

// Sends a made thumbnail to the client; its files are deleted when `made` goes.
Outcome Send(const MADE_THUMBNAIL& made, CRequestContext* pCtxt) {
  return SendFileToClient(made.pFiles->Thumbnail(), pCtxt) ? Outcome::kSent
                                                           : Outcome::kNotSentWhole;
}

// Makes the thumbnail in `strFormat` in place of the fields' format text, and sends it.
Outcome MakeAndSend(const THUMBNAIL_FIELDS& fields, const std::string& strFormat,
                    CRequestContext* pCtxt) {
  MADE_THUMBNAIL made;
  const Outcome nOutcome = Make(fields, strFormat, made);
  return nOutcome == Outcome::kMade ? Send(made, pCtxt) : nOutcome;
}

// AUTO: makes the thumbnail in every format the client admits (each at the look the request's
// number gives on this image: JPG's, which WebP and AVIF match) and sends the smallest, the
// earlier in AUTO's order where two weigh the same. A format that drops transparency (JPG) is
// not the same look of an image with alpha: it is sent only where no format that keeps it made
// a thumbnail. An image that cannot load will not load for another format; a format that leaves
// no thumbnail leaves the others to choose from.
Outcome MakeSmallestAndSend(const THUMBNAIL_FIELDS& fields, const ACCEPTED_IMAGES& accepted,
                            CRequestContext* pCtxt) {
  MADE_THUMBNAIL smallest;
  bool bSmallestLosesAlpha = false;
  for (int nRank = 1; AutoFormat(nRank) != nullptr; ++nRank) {
    const OUTPUT_FORMAT& format = *AutoFormat(nRank);
    if (format.bAutoNeedsAccept && !Admits(accepted.Of(format))) continue;
    // The chosen word leads the request's own text, whose other words (COVER, FOCUS, SMART)
    // still apply; it names no output format, so the chosen word is the only one.
    MADE_THUMBNAIL made;
    const Outcome nOutcome =
        Make(fields, std::string(format.pszWord) + "," + fields.strFormat, made);
    if (nOutcome == Outcome::kNotLoaded) return nOutcome;
    if (nOutcome != Outcome::kMade) continue;
    // Keeping transparency first, then fewer bytes; the earlier keeps a tie.
    const bool bLosesAlpha = made.nLoadedBits == 32 && !format.bKeepsAlpha;
    const bool bBetter =
        !smallest.pFiles ||
        (bLosesAlpha != bSmallestLosesAlpha ? !bLosesAlpha : made.nBytes < smallest.nBytes);
    if (bBetter) {
      smallest = std::move(made);
      bSmallestLosesAlpha = bLosesAlpha;
    }
  }
  return smallest.pFiles ? Send(smallest, pCtxt) : Outcome::kNoThumbnail;
}

// Whether the format text leaves the format to the request's Accept header: it holds "AUTO",
// in any case, and no word that names a format itself.
bool IsAutoFormat(const std::string& strFormat) {
  return !NamesOutputFormat(strFormat) && UpperCased(strFormat).find("AUTO") != std::string::npos;
}

// The value of the server variable `pszName`, of any length; empty when the server has no such
// variable (for a request header: the request did not send it) or cannot give it.
std::string ReadServerVariable(CRequestContext* pCtxt, const char* pszName) {
  EXTENSION_CONTROL_BLOCK* pECB = pCtxt->m_pRequestBlock;
  if (pECB->GetServerVariable == nullptr) return std::string();
  // The interface names the variable through a writable pointer, which it does not write.
  std::string strName(pszName);
  DWORD cbNeeded = 0;
  if (pECB->GetServerVariable(pECB->ConnID, strName.data(), nullptr, &cbNeeded) ||
      GetLastError() != ERROR_INSUFFICIENT_BUFFER || cbNeeded == 0) {
    return std::string();
  }
  std::string strValue(cbNeeded, '\0');
  DWORD cbValue = cbNeeded;
  if (!pECB->GetServerVariable(pECB->ConnID, strName.data(), strValue.data(), &cbValue)) {
    return std::string();
  }
  // The value ends at its terminator, within what the server said it wrote.
  strValue.resize(std::min<size_t>(cbValue, cbNeeded));
  strValue.resize(std::strlen(strValue.c_str()));
  return strValue;
}

// Why no thumbnail was sent, as one word for the operator: the image's absence, the imaging
// library's own reason for its last failed call, or the service's.
const char* FailureReason(const THUMBNAIL_FIELDS& fields, Outcome nOutcome) {
  if (nOutcome == Outcome::kNotSentWhole) return "send_failed";
  if (nOutcome == Outcome::kNotLoaded) {
    CFileFind finder;
    if (!finder.FindFile(fields.strImagePath.c_str())) return "not_found";
  }
  const char* pszLibrary = GetLastFailure();
  if (pszLibrary != nullptr && *pszLibrary != '\0') return pszLibrary;
  // The library refused nothing: the image did not load as one, or the text chose no format
  // that leaves a thumbnail.
  return nOutcome == Outcome::kNotLoaded ? "not_an_image" : "no_format";
}

// Hands `pszReason` to the server for the request's log entry.
void ReportReason(CRequestContext* pCtxt, const char* pszReason) {
  EXTENSION_CONTROL_BLOCK* pECB = pCtxt->m_pRequestBlock;
  if (pECB->ServerSupportFunction == nullptr) return;
  std::string strReason = pszReason;
  pECB->ServerSupportFunction(pECB->ConnID, HSE_REQ_APPEND_LOG_PARAMETER, strReason.data(), nullptr,
                              nullptr);
}

}  // namespace

void CParvixExtension::Default(CRequestContext* pCtxt, char* pszParam) {
  // The frame answers an error raised on the way with its 500 page; the log says which.
  try {
    THUMBNAIL_FIELDS fields = CutThumbnailFields(pszParam);
    Outcome nOutcome = Outcome::kNoThumbnail;
    if (!IsAutoFormat(fields.strFormat)) {
      nOutcome = MakeAndSend(fields, fields.strFormat, pCtxt);
    } else {
      // Caches must keep one answer per Accept header: the error pages too depend on it, since
      // a format may fail where another would not.
      AddStandingHeaderLine(pCtxt, "Vary: Accept\r\n");
      const ACCEPTED_IMAGES accepted = ReadAcceptHeader(ReadServerVariable(pCtxt, "HTTP_ACCEPT"));
      nOutcome = MakeSmallestAndSend(fields, accepted, pCtxt);
    }
    if (nOutcome == Outcome::kSent) return;
    ReportReason(pCtxt, FailureReason(fields, nOutcome));

    // No thumbnail sent whole: an image that could not be loaded is not found; one that loaded but
    // left no thumbnail, or one the sender could not open or could not send whole, is the server's
    // failure. Either way the client gets the page, never an empty or cut success.
    pCtxt->m_pRequestBlock->dwHttpStatusCode = nOutcome == Outcome::kNotLoaded ? 404 : 500;
    ReportParseError(pCtxt, DISPATCH_DONE);
  } catch (CMemoryException&) {
    ReportReason(pCtxt, "out_of_memory");
    throw;
  } catch (CFileException&) {
    ReportReason(pCtxt, "send_failed");
    throw;
  }
}
