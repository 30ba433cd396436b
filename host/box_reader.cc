// The frame run in the host over a query text, with a command table of the extension's shape
// whose one command keeps its parameter.
#include "box_reader.h"

#include <string>

#include "field_cutter.h"
#include "server_extension.h"

namespace parvix_host {
namespace {

// What the command received, reached through the request block's connection handle.
struct READ_PARAMETER {
  bool bCalled = false;
  std::string strParam;
};

// The extension's command table (Default named and as the default command), with a Default
// that keeps the decoded parameter instead of making a thumbnail.
class CParameterReader : public CServerExtension {
 public:
  CParameterReader() : CServerExtension('&') {}
  const COMMAND_MAP* GetCommandMap() override { return &s_readerMap; }
  void Default(CRequestContext* pCtxt, char* pszParam) {
    auto* pRead = static_cast<READ_PARAMETER*>(pCtxt->m_pRequestBlock->ConnID);
    pRead->bCalled = true;
    pRead->strParam = pszParam;
  }

 private:
  static const COMMAND_MAP_ENTRY s_entries[];
  static size_t EntryCount() { return 2; }
  static const COMMAND_MAP s_readerMap;
};

const COMMAND_MAP_ENTRY CParameterReader::s_entries[] = {
    COMMAND_ENTRY("Default", &CParameterReader::Default),
    DEFAULT_COMMAND_ENTRY("Default", &CParameterReader::Default),
};
const COMMAND_MAP CParameterReader::s_readerMap = {&CParameterReader::EntryCount,
                                                   &CServerExtension::s_commandMap, s_entries};

// The frame's pages and header go nowhere.
BOOL DropWrite(HCONN, LPVOID, LPDWORD, DWORD) { return true; }
BOOL AcceptSupport(HCONN, DWORD, LPVOID, LPDWORD, LPDWORD) { return true; }
BOOL NoVariable(HCONN, LPSTR, LPVOID, LPDWORD) { return false; }
BOOL NoBody(HCONN, LPVOID, LPDWORD) { return false; }

CParameterReader& Reader() {
  static CParameterReader reader;
  return reader;
}

}  // namespace

bool ReadRequestedBox(std::string_view query, std::string* width, std::string* height) {
  READ_PARAMETER read;
  std::string text(query);  // the frame parses in place
  char method[] = "GET";
  char empty[] = "";
  EXTENSION_CONTROL_BLOCK block{};
  block.cbSize = sizeof block;
  block.ConnID = &read;
  block.lpszMethod = method;
  block.lpszQueryString = text.data();
  block.lpszPathInfo = empty;
  block.lpszPathTranslated = empty;
  block.lpszContentType = empty;
  block.GetServerVariable = &NoVariable;
  block.WriteClient = &DropWrite;
  block.ReadClient = &NoBody;
  block.ServerSupportFunction = &AcceptSupport;
  Reader().HttpExtensionProc(&block);
  if (!read.bCalled) return false;
  THUMBNAIL_FIELDS fields = CutThumbnailFields(read.strParam.c_str());
  *width = std::move(fields.strWidth);
  *height = std::move(fields.strHeight);
  return true;
}

}  // namespace parvix_host
