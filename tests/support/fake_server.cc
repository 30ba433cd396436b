// The fake web server: a request block whose callbacks record and answer as scripted.
#include "fake_server.h"

#include <algorithm>
#include <cctype>
#include <cstdio>
#include <cstring>

#include "winapi.h"

namespace {

// Copies a C string with its terminator into a buffer the request block can hold as a writable
// pointer. For example, "GET" becomes 4 bytes. A null argument gives an empty vector, which TextOf
// turns back into null.
std::vector<char> Writable(const char* psz) {
  if (psz == nullptr) return {};
  return std::vector<char>(psz, psz + std::strlen(psz) + 1);
}

// An empty vector stands for a null argument and stays null in the request block. m_empty holds
// just the terminator, so it yields a pointer to an empty text, not null.
char* TextOf(std::vector<char>& text) { return text.empty() ? nullptr : text.data(); }

// The next scripted answer, taken off `steps`; once the script is used up, success for every byte.
FAKE_STEP NextStep(std::deque<FAKE_STEP>& steps) {
  // Once the script is used up, kAll is the count, so the min with any offered or asked count is
  // that count itself.
  if (steps.empty()) return {true, FAKE_STEP::kAll};
  FAKE_STEP step = steps.front();
  steps.pop_front();
  return step;
}

}  // namespace

// Each byte goes through unsigned char, so isalnum sees a defined value and %02X prints exactly
// two digits for every byte. For example, "a b/" becomes "a+b%2F".
std::string EncodeQueryText(const std::string& text) {
  std::string out;
  for (unsigned char c : text) {
    if (c == ' ') {
      out += '+';
    } else if (std::isalnum(c) || c == '.' || c == '_' || c == '-') {
      out += static_cast<char>(c);
    } else {
      // Four bytes: the '%', two hex digits and the terminator.
      char hex[4];
      std::snprintf(hex, sizeof hex, "%%%02X", c);
      out += hex;
    }
  }
  return out;
}

CFakeServer::CFakeServer(const char* pszMethod, const char* pszQuery, const std::string& strBody,
                         DWORD cbAvailable, const char* pszPathInfo)
    : m_method(Writable(pszMethod)),
      m_query(Writable(pszQuery)),
      m_pathInfo(Writable(pszPathInfo)),
      m_empty(Writable("")),
      m_strBody(strBody) {
  // Delivery starts after the read-ahead, capped at the body. With a 10-byte body, kAll gives 10
  // and ReadClient then hands out nothing more; cbAvailable 3 gives 3, and ReadClient starts at
  // byte 3.
  m_cbDelivered = std::min<size_t>(cbAvailable, strBody.size());
  m_ecb.cbSize = sizeof m_ecb;
  m_ecb.dwVersion = (HSE_VERSION_MAJOR << 16) | HSE_VERSION_MINOR;
  // The static callbacks get the object back from hConn. The block's text pointers and lpbData
  // point into this object's own members.
  m_ecb.ConnID = this;
  m_ecb.lpszMethod = TextOf(m_method);
  m_ecb.lpszQueryString = TextOf(m_query);
  m_ecb.lpszPathInfo = TextOf(m_pathInfo);
  m_ecb.lpszPathTranslated = TextOf(m_empty);
  // This is the body's real size unless DeclareBodySize overrides it later.
  m_ecb.cbTotalBytes = static_cast<DWORD>(strBody.size());
  m_ecb.cbAvailable = static_cast<DWORD>(m_cbDelivered);
  m_ecb.lpbData = reinterpret_cast<LPBYTE>(m_strBody.data());
  m_ecb.lpszContentType = TextOf(m_empty);
  m_ecb.GetServerVariable = &GetServerVariable;
  m_ecb.WriteClient = &WriteClient;
  m_ecb.ReadClient = &ReadClient;
  m_ecb.ServerSupportFunction = &ServerSupportFunction;
}

void CFakeServer::FailHeader(DWORD dwLastError) {
  m_bFailHeader = true;
  m_dwHeaderError = dwLastError;
}

std::vector<FAKE_CALL> CFakeServer::CallsOf(FAKE_CALL::Kind nKind) const {
  std::vector<FAKE_CALL> calls;
  for (const FAKE_CALL& call : m_calls) {
    if (call.nKind == nKind) calls.push_back(call);
  }
  return calls;
}

// Replays the recorded calls in order. Only the first header request sets the status line and
// code; strtoul reads its leading digits, so "400 Bad Request" gives 400. Later header requests
// are only counted. Writes go before or after that first request, and READ calls are ignored.
WIRE_RESPONSE CFakeServer::Wire() const {
  WIRE_RESPONSE wire;
  std::string strBefore, strAfter, strHeaderText;
  for (const FAKE_CALL& call : m_calls) {
    if (call.nKind == FAKE_CALL::HEADER) {
      if (wire.cHeaderRequests++ == 0) {
        wire.strStatusLine = call.strBytes;
        wire.dwStatus = static_cast<DWORD>(std::strtoul(call.strBytes.c_str(), nullptr, 10));
        strHeaderText = call.strHeaders;
      }
    } else if (call.nKind == FAKE_CALL::WRITE) {
      (wire.cHeaderRequests == 0 ? strBefore : strAfter) += call.strBytes;
    }
  }
  // Header text and the later writes are joined so a block the extension ends with its own writes
  // is still split. For example, "A: 1\r\n" plus a write of "\r\nhi" gives headers "A: 1\r\n" and
  // body "hi".
  std::string strBlock = strHeaderText + strAfter;
  // With no header text there is nothing to split, and every write is body.
  size_t nEnd = strHeaderText.empty() ? std::string::npos : strBlock.find("\r\n\r\n");
  if (nEnd == std::string::npos) {
    wire.strHeaders = strHeaderText;
    wire.strBody = strBefore + strAfter;
  } else {
    // Adding 2 keeps the last header line's CRLF; adding 4 skips the blank line.
    wire.strHeaders = strBlock.substr(0, nEnd + 2);
    wire.strBody = strBefore + strBlock.substr(nEnd + 4);
  }
  return wire;
}

// On success it takes the least of the scripted count and the bytes offered, records those bytes
// and reports the count through pcb. For example, step {true, 5} with 12 offered records 5. On
// failure it records and reports 0.
BOOL CFakeServer::WriteClient(HCONN hConn, LPVOID pBuffer, LPDWORD pcb, DWORD dwFlags) {
  auto* pServer = static_cast<CFakeServer*>(hConn);
  const FAKE_STEP step = NextStep(pServer->m_writes);
  DWORD cbOffered = *pcb;
  DWORD cbTaken = step.bResult ? std::min(step.cb, cbOffered) : 0;
  pServer->m_calls.push_back({FAKE_CALL::WRITE,
                              step.bResult,
                              std::string(static_cast<const char*>(pBuffer), cbTaken),
                              {},
                              false,
                              cbOffered,
                              cbTaken,
                              dwFlags});
  *pcb = cbTaken;
  return step.bResult;
}

// Hands out body bytes from m_cbDelivered on, the least of the scripted, asked and remaining
// counts. For example, with a 10-byte body, read-ahead 3 and 100 asked, 7 are given; the next call
// succeeds with 0. m_cbDelivered never passes the body size, so cbLeft cannot wrap.
BOOL CFakeServer::ReadClient(HCONN hConn, LPVOID pBuffer, LPDWORD pcb) {
  auto* pServer = static_cast<CFakeServer*>(hConn);
  const FAKE_STEP step = NextStep(pServer->m_reads);
  DWORD cbAsked = *pcb;
  size_t cbLeft = pServer->m_strBody.size() - pServer->m_cbDelivered;
  DWORD cbGiven = 0;
  if (step.bResult) {
    cbGiven = static_cast<DWORD>(std::min<size_t>({step.cb, cbAsked, cbLeft}));
    std::memcpy(pBuffer, pServer->m_strBody.data() + pServer->m_cbDelivered, cbGiven);
    pServer->m_cbDelivered += cbGiven;
  }
  pServer->m_calls.push_back({FAKE_CALL::READ, step.bResult, {}, {}, false, cbAsked, cbGiven, 0});
  *pcb = cbGiven;
  return step.bResult;
}

// Log parameters are appended, so repeated calls concatenate. A header request is recorded even
// when FailHeader makes it fail, with bResult false. The header text is read from pDataType as a C
// string.
BOOL CFakeServer::ServerSupportFunction(HCONN hConn, DWORD dwRequest, LPVOID pBuffer,
                                        LPDWORD /*pcb*/, LPDWORD pDataType) {
  auto* pServer = static_cast<CFakeServer*>(hConn);
  if (dwRequest == HSE_REQ_APPEND_LOG_PARAMETER && pBuffer != nullptr) {
    pServer->m_strLogParameter += static_cast<const char*>(pBuffer);
    return true;
  }
  if (dwRequest != HSE_REQ_SEND_RESPONSE_HEADER) {
    SetLastError(22);
    return false;
  }
  FAKE_CALL call{FAKE_CALL::HEADER, !pServer->m_bFailHeader, {}, {}, pDataType != nullptr, 0, 0, 0};
  if (pBuffer != nullptr) call.strBytes = static_cast<const char*>(pBuffer);
  if (pDataType != nullptr) call.strHeaders = reinterpret_cast<const char*>(pDataType);
  pServer->m_calls.push_back(call);
  if (pServer->m_bFailHeader) {
    SetLastError(pServer->m_dwHeaderError);
    return false;
  }
  return true;
}

// Names match exactly, case included. The first variable set under a name wins, because the loop
// returns on the first match. For example, "abc" needs 4 bytes, so a 3-byte buffer is refused and
// *pcb becomes 4.
BOOL CFakeServer::GetServerVariable(HCONN hConn, LPSTR pszName, LPVOID pBuffer, LPDWORD pcb) {
  auto* pServer = static_cast<CFakeServer*>(hConn);
  if (pszName == nullptr || pcb == nullptr) {
    SetLastError(87);
    return false;
  }
  for (const auto& [strName, strValue] : pServer->m_variables) {
    if (strName != pszName) continue;
    // As a server answers: the size with its terminator; a buffer missing or too small is
    // refused with that size, nothing written.
    const DWORD cbNeeded = static_cast<DWORD>(strValue.size() + 1);
    if (pBuffer == nullptr || *pcb < cbNeeded) {
      *pcb = cbNeeded;
      SetLastError(ERROR_INSUFFICIENT_BUFFER);
      return false;
    }
    // The copy includes the terminator, the size reported back.
    std::memcpy(pBuffer, strValue.c_str(), cbNeeded);
    *pcb = cbNeeded;
    return true;
  }
  SetLastError(1413);  // no such variable
  return false;
}
