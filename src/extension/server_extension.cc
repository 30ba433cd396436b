// CServerExtension: registration, one request from entry to response, and the body read.
#include "server_extension.h"

#include <algorithm>
#include <atomic>
#include <cstring>
#include <new>
#include <utility>

#include "frame_util.h"

namespace {

std::atomic<CServerExtension*> g_pExtension{nullptr};

// The command text of a POST whose URL has no query text; dispatch only reads it.
char g_szNoCommand[1] = "";

// Writes all `cb` bytes through WriteClient. False when a call fails, takes nothing or claims
// more than it was given: the client would otherwise get a cut page.
bool WriteAll(EXTENSION_CONTROL_BLOCK* pECB, const char* pBytes, DWORD cb) {
  if (pECB->WriteClient == nullptr) return false;
  while (cb != 0) {
    DWORD cbTaken = cb;
    if (!pECB->WriteClient(pECB->ConnID, const_cast<char*>(pBytes), &cbTaken, 0) || cbTaken == 0 ||
        cbTaken > cb) {
      return false;
    }
    pBytes += cbTaken;
    cb -= cbTaken;
  }
  return true;
}

// The status the frame answers each dispatch result with: the one place the two meet.
struct DISPATCH_STATUS {
  DispatchResult nResult;
  DWORD dwStatus;
};

constexpr DISPATCH_STATUS kDispatchStatuses[] = {
    {DISPATCH_DONE, 200},      {DISPATCH_ARG_COUNT, 400}, {DISPATCH_NO_COMMAND, 501},
    {DISPATCH_NO_STREAM, 204}, {DISPATCH_FAULT, 500},
};

DWORD StatusOf(DispatchResult nResult) {
  for (const DISPATCH_STATUS& row : kDispatchStatuses) {
    if (row.nResult == nResult) return row.dwStatus;
  }
  return 500;
}

// The request as its first phase takes it.
struct TAKEN_REQUEST {
  char* pszRequest = nullptr;     // the request text, writable and trimmed, or null
  char* pszCommand = nullptr;     // POST: the URL query text; GET: null
  std::unique_ptr<char[]> pBody;  // POST: the buffer the request text lies in
};

// What dispatch hands to the response: the request's result so far and the frame's page.
struct REQUEST_RESULT {
  DWORD dwResult = HSE_STATUS_SUCCESS;
  std::unique_ptr<char[]> pPage;  // header lines, then the body, zero-terminated; null: no page
  DWORD cbPage = 0;
  DWORD cbHeaders = 0;  // how many leading bytes of pPage are header lines
};

// Phase 1: takes the request's method, text and body into `pRequest`. Returns DISPATCH_DONE
// for a request to dispatch; DISPATCH_NO_COMMAND for a method other than GET or POST and
// DISPATCH_ARG_COUNT for a body that cannot be read whole (a failed or empty read, or more than
// kMaxPostBodyBytes), each refused with that result's status and page.
DispatchResult TakeRequest(CServerExtension& ext, CRequestContext* pCtxt, TAKEN_REQUEST* pRequest) {
  EXTENSION_CONTROL_BLOCK* pECB = pCtxt->m_pRequestBlock;
  const char* pszMethod = pECB->lpszMethod != nullptr ? pECB->lpszMethod : "";
  if (frame_util::EqualsNoCase(pszMethod, "GET")) {
    pRequest->pszRequest = pECB->lpszQueryString;
  } else if (frame_util::EqualsNoCase(pszMethod, "POST")) {
    pRequest->pszCommand = pECB->lpszQueryString != nullptr ? pECB->lpszQueryString : g_szNoCommand;
    if (pECB->cbTotalBytes <= CServerExtension::kMaxPostBodyBytes) {
      pRequest->pBody.reset(new (std::nothrow) char[pECB->cbTotalBytes + 1]);
    }
    if (pRequest->pBody != nullptr) {
      pRequest->pszRequest = ext.ReadRequestBody(pCtxt, pRequest->pBody.get());
    }
    if (pRequest->pszRequest == nullptr) return DISPATCH_ARG_COUNT;
  } else {
    return DISPATCH_NO_COMMAND;
  }
  if (pRequest->pszRequest != nullptr) TrimRequestText(pRequest->pszRequest);
  return DISPATCH_DONE;
}

// Takes the page into `pResult`: after a failure the error page of the request's status (none
// when it cannot be made), after DISPATCH_DONE whatever the command left in the stream (none,
// for a command that writes its own bytes).
void TakePage(CServerExtension& ext, CRequestContext* pCtxt, DispatchResult nResult,
              REQUEST_RESULT* pResult) {
  try {
    if (nResult != DISPATCH_DONE && !ext.ReportParseError(pCtxt, nResult)) return;
  } catch (...) {
    return;
  }
  if (pCtxt->m_pOutput == nullptr) return;
  pResult->cbPage = pCtxt->m_pOutput->GetSize();
  pResult->cbHeaders = std::min(pCtxt->m_cbHeaders, pResult->cbPage);
  pResult->pPage = pCtxt->m_pOutput->TakeBytes();
  if (pResult->pPage == nullptr) FRAME_TRACE("Error: No body content!\n");
}

// Phase 2: calls the command that a taken request names, or refuses the request with the
// result `nTaken`; sets the request's status and returns the result and the page to send.
REQUEST_RESULT Dispatch(CServerExtension& ext, CRequestContext* pCtxt, const TAKEN_REQUEST& request,
                        DispatchResult nTaken) {
  EXTENSION_CONTROL_BLOCK* pECB = pCtxt->m_pRequestBlock;
  REQUEST_RESULT result;
  DispatchResult nResult = nTaken;
  if (nResult != DISPATCH_DONE) {
    // Refused before any command could run: answered with its status and page, never as served.
    result.dwResult = HSE_STATUS_ERROR;
    pECB->dwHttpStatusCode = StatusOf(nResult);
    try {
      pCtxt->m_pOutput = ext.CreateOutputStream();
    } catch (...) {
      return result;
    }
  } else {
    if (!ext.BeginRequest(pCtxt)) {
      result.dwResult = HSE_STATUS_ERROR;
      return result;
    }
    pECB->dwHttpStatusCode = 200;
    try {
      nResult = ext.DispatchCommand(pCtxt, request.pszRequest, request.pszCommand);
    } catch (...) {
      nResult = DISPATCH_FAULT;
    }
    // A command that set a status of its own keeps it, and the request stays a success.
    if (nResult != DISPATCH_DONE && pECB->dwHttpStatusCode == 200) {
      result.dwResult = HSE_STATUS_ERROR;
      pECB->dwHttpStatusCode = StatusOf(nResult);
    }
  }
  TakePage(ext, pCtxt, nResult, &result);
  return result;
}

// Phase 3: completes the response with exactly one header request and then the page, if there
// is one. A failed header request (other than a reset by the peer) or page write turns the
// request into a 500 and an error.
void CompleteResponse(CRequestContext* pCtxt, REQUEST_RESULT* pResult) {
  EXTENSION_CONTROL_BLOCK* pECB = pCtxt->m_pRequestBlock;
  char szStatus[64];
  CServerExtension::BuildStatusLine(pECB->dwHttpStatusCode, szStatus);
  // The header lines are handed over as a zero-terminated text: a terminator stands after them
  // in the page for the length of the call.
  char* pszHeaders = pResult->pPage.get();
  char chAfterHeaders = '\0';
  if (pszHeaders != nullptr) std::swap(chAfterHeaders, pszHeaders[pResult->cbHeaders]);
  // The header text travels in the data-type argument: that is the interface's own convention
  // for the header request.
  BOOL bSent = pECB->ServerSupportFunction != nullptr &&
               pECB->ServerSupportFunction(pECB->ConnID, HSE_REQ_SEND_RESPONSE_HEADER, szStatus,
                                           nullptr, reinterpret_cast<LPDWORD>(pszHeaders));
  if (pszHeaders != nullptr) pszHeaders[pResult->cbHeaders] = chAfterHeaders;
  if (!bSent && GetLastError() != WSAECONNRESET) {
    pECB->dwHttpStatusCode = 500;
    pResult->dwResult = HSE_STATUS_ERROR;
    return;
  }
  if (pszHeaders == nullptr) return;
  if (!WriteAll(pECB, "\r\n", 2) ||
      !WriteAll(pECB, pszHeaders + pResult->cbHeaders, pResult->cbPage - pResult->cbHeaders)) {
    FRAME_TRACE("Error: Unable to write content body!\n");
    pECB->dwHttpStatusCode = 500;
    pResult->dwResult = HSE_STATUS_ERROR;
  }
}

}  // namespace

const COMMAND_MAP CServerExtension::s_commandMap = {[]() -> size_t { return 0; }, nullptr, nullptr};

CServerExtension* GetServerExtension() { return g_pExtension.load(std::memory_order_acquire); }

CServerExtension::CServerExtension(char chParamSeparator) : m_chParamSeparator(chParamSeparator) {
  g_pExtension.store(this, std::memory_order_release);
}

CServerExtension::~CServerExtension() { g_pExtension.store(nullptr, std::memory_order_release); }

BOOL CServerExtension::GetExtensionVersion(HSE_VERSION_INFO* pVer) {
  pVer->dwExtensionVersion = (HSE_VERSION_MAJOR << 16) | HSE_VERSION_MINOR;
  pVer->lpszExtensionDesc[0] = '\0';
  return true;
}

std::unique_ptr<COutputStream> CServerExtension::CreateOutputStream() {
  return std::unique_ptr<COutputStream>(new (std::nothrow) COutputStream(4096));
}

BOOL CServerExtension::BeginRequest(CRequestContext* /*pCtxt*/) { return true; }

const COMMAND_MAP* CServerExtension::GetCommandMap() { return nullptr; }

char* CServerExtension::ReadRequestBody(CRequestContext* pCtxt, char* pBuffer) {
  EXTENSION_CONTROL_BLOCK* pECB = pCtxt->m_pRequestBlock;
  const DWORD cbTotal = pECB->cbTotalBytes;
  DWORD cbRead = std::min(pECB->cbAvailable, cbTotal);
  if (cbRead != 0) {
    if (pECB->lpbData == nullptr) return nullptr;
    std::memcpy(pBuffer, pECB->lpbData, cbRead);
  }
  while (cbRead < cbTotal) {
    DWORD cbAsked = cbTotal - cbRead;
    DWORD cbGot = cbAsked;
    // A read that fails, delivers nothing while bytes are due, or claims more than it was
    // asked for ends the read: the body cannot be had whole.
    if (pECB->ReadClient == nullptr || !pECB->ReadClient(pECB->ConnID, pBuffer + cbRead, &cbGot) ||
        cbGot == 0 || cbGot > cbAsked) {
      FRAME_TRACE("Error: only %d of %d bytes read!\n", static_cast<int>(cbRead),
                  static_cast<int>(cbTotal));
      return nullptr;
    }
    cbRead += cbGot;
  }
  pBuffer[cbTotal] = '\0';
  return pBuffer;
}

DWORD CServerExtension::HttpExtensionProc(EXTENSION_CONTROL_BLOCK* pECB) {
  pECB->dwHttpStatusCode = 0;
  CRequestContext ctxt(pECB);
  TAKEN_REQUEST request;
  DispatchResult nTaken = TakeRequest(*this, &ctxt, &request);
  REQUEST_RESULT result = Dispatch(*this, &ctxt, request, nTaken);
  CompleteResponse(&ctxt, &result);
  // A served request reads 200 here already, unless its command set another status itself (a
  // 404 page, say), which it keeps: the server's log must not call that request a success.
  return result.dwResult;
}
