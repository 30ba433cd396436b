// The thumbnail request handler: the extension's one command, Default.
#include <string>
#include <utility>

#include "afx.h"
#include "field_cutter.h"
#include "file_sender.h"
#include "parvix_extension.h"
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

}  // namespace

void CParvixExtension::Default(CRequestContext* pCtxt, char* pszParam) {
  THUMBNAIL_FIELDS fields = CutThumbnailFields(pszParam);
  std::string strPlaceholder;
  std::string strThumbnail = MakeThumbnail(fields.strWidth, fields.strHeight, fields.strFormat,
                                           fields.strQuality, fields.strImagePath, strPlaceholder);
  const CThumbnailFiles files(std::move(strThumbnail), std::move(strPlaceholder));
  const std::string& strPath = files.Thumbnail();

  // A failed save leaves no file, or, where the thumbnail was to replace the placeholder, the
  // empty placeholder: only a file that holds bytes is a thumbnail.
  CFileFind finder;
  if (!strPath.empty() && finder.FindFile(strPath.c_str()) && finder.GetLength() != 0 &&
      SendFileToClient(strPath, pCtxt)) {
    finder.Close();
    return;
  }

  // No thumbnail sent whole: an image that could not be loaded is not found; one that loaded but
  // left no thumbnail, or one the sender could not open or could not send whole, is the server's
  // failure. Either way the client gets the page, never an empty or cut success.
  pCtxt->m_pRequestBlock->dwHttpStatusCode = strPath.empty() ? 404 : 500;
  ReportParseError(pCtxt, DISPATCH_DONE);
}
