// Tests of the frame through the exported HttpExtensionProc, with the recording test table.
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "fake_server.h"
#include "request_cases.h"
#include "server_extension.h"
#include "test_extension.h"

namespace {

using Args = std::vector<std::string>;

class FrameTest : public ::testing::Test {
 protected:
  // Every test here drives requests through the exported HttpExtensionProc. It then reads what the
  // recording test extension saw, so each test depends on that entry point routing to
  // TestExtension().
  void SetUp() override {
    // If another extension were registered, no handler calls would be recorded, and every
    // expectation about them would pass or fail for the wrong reason.
    ASSERT_EQ(GetServerExtension(), &TestExtension());
    // Recorded calls outlive a test, so they are cleared here. Tests that run several requests
    // clear them again before each request.
    ClearHandlerCalls();
  }
};

// The one call the handler got, or a failure when it got none or several.
HANDLER_CALL OnlyCall() {
  // EXPECT rather than ASSERT lets the caller go on checking. When several calls were recorded,
  // the first one is returned after the failure is noted.
  EXPECT_EQ(HandlerCalls().size(), 1u);
  // The empty check keeps [0] from indexing an empty vector; a default HANDLER_CALL then fails the
  // caller's comparisons instead.
  return HandlerCalls().empty() ? HANDLER_CALL{} : HandlerCalls()[0];
}

// Checks that `pszCommand` (null: no handler) was called once, with `args`.
void ExpectHandlerCall(const char* pszCommand, const Args& args) {
  // A null command stands for requests that must not reach any handler, such as the 400 and 501
  // cases.
  if (pszCommand == nullptr) {
    EXPECT_TRUE(HandlerCalls().empty());
    return;
  }
  HANDLER_CALL call = OnlyCall();
  EXPECT_EQ(call.strCommand, pszCommand);
  EXPECT_EQ(call.args, args);
}

// One GET query with the status, handler call and shown request text it must produce.
struct DISPATCH_CASE {
  const char* pszQuery;
  const char* pszCommand;  // the handler expected, or null for none
  Args args;
  DWORD dwStatus;
  const char* pszShown;  // for a 400: the request text the page shows
};

TEST_F(FrameTest, GetQueryTextsReachTheirCommandOrGetA400) {
  // Worked example: "Numbers&70000&-5&2.5&1e3" expects the handler to record 4464 for 70000, which
  // is 70000 − 65536, and floats with six decimals. A first token that names no command becomes
  // Default's only argument ("Thumb"). Any extra token then gives a 400 that shows the first
  // token, decoded ("%41+b" shows "A b"). Command names match without case ("DEFAULT"), and '?'
  // also splits ("DEFAULT?P").
  const DISPATCH_CASE cases[] = {
      {"120:90;JPG:75;D:%5Cimages%5Cmy+photo.jpg;",
       "Default",
       {"120:90;JPG:75;D:\\images\\my photo.jpg;"},
       200,
       nullptr},
      {"Default&P", "Default", {"P"}, 200, nullptr},
      {"DEFAULT?P", "Default", {"P"}, 200, nullptr},
      {"mfcisapicommand=Default&P", "Default", {"P"}, 200, nullptr},
      {"&P", "Default", {"P"}, 200, nullptr},
      {"P&", "Default", {"P"}, 200, nullptr},
      {"P?", "Default", {"P"}, 200, nullptr},
      {"p=x", "Default", {"p=x"}, 200, nullptr},
      {"Thumb", "Default", {"Thumb"}, 200, nullptr},
      {"Thumb&P", nullptr, {}, 400, "Thumb"},
      {"Echo&hi", "Echo", {"hi"}, 200, nullptr},
      {"Numbers&70000&-5&2.5&1e3",
       "Numbers",
       {"4464", "-5", "2.500000", "1000.000000"},
       200,
       nullptr},
      {"Nothing", "Nothing", {}, 200, nullptr},
      {"Nothing&x", nullptr, {}, 400, "Nothing"},
      {"P&&", nullptr, {}, 400, "P"},
      {"P&P", nullptr, {}, 400, "P"},
      {"?", nullptr, {}, 400, ""},
      {"%41+b&c", nullptr, {}, 400, "A b"},  // the first token stands decoded
  };
  for (const DISPATCH_CASE& c : cases) {
    SCOPED_TRACE(c.pszQuery);
    ClearHandlerCalls();
    CFakeServer server("GET", c.pszQuery);
    DWORD dwResult = HttpExtensionProc(server.Ecb());
    // The status code on the request block is checked apart from the returned value, because the
    // two are set separately.
    EXPECT_EQ(server.Ecb()->dwHttpStatusCode, c.dwStatus);
    // Only a dispatched 200 returns HSE_STATUS_SUCCESS here; every 400 case returns
    // HSE_STATUS_ERROR.
    EXPECT_EQ(dwResult, c.dwStatus == 200 ? HSE_STATUS_SUCCESS : HSE_STATUS_ERROR);
    ExpectHandlerCall(c.pszCommand, c.args);
    if (c.pszShown != nullptr) {
      // The 400 page carries the request text on its own "Request: ...\r\n" line, so a match on
      // the whole line rules out a truncated or longer text.
      EXPECT_NE(server.Wire().strBody.find(std::string("Request: ") + c.pszShown + "\r\n"),
                std::string::npos)
          << server.Wire().strBody;
    }
  }
}

// Each input has no '&', so it reaches Default as its single argument. "%26x" giving "&x" shows
// that splitting happens before decoding. The table fixes how much a bad escape consumes: "%G1"
// gives "?1", "%4G" gives "?" and "%%41" gives "?41". A decoded "%00" ends the text, so "a%00b"
// gives "a".
TEST_F(FrameTest, DecodingTurnsPlusAndEscapesIntoBytesAndBadEscapesIntoQuestionMarks) {
  const std::pair<const char*, const char*> cases[] = {
      {"%41", "A"},   {"%4a", "J"},           {"%G1", "?1"},   {"%4G", "?"},
      {"x%", "x?"},   {"x%4", "x?"},          {"a%00b", "a"},  {"a+b", "a b"},
      {"%26x", "&x"}, {"%c3%a9", "\xc3\xa9"}, {"%%41", "?41"}, {"%4", "?"},
  };
  for (const auto& [pszIn, pszOut] : cases) {
    ClearHandlerCalls();
    CFakeServer server("GET", pszIn);
    HttpExtensionProc(server.Ecb());
    EXPECT_EQ(OnlyCall().args, Args{pszOut}) << pszIn;
  }
}

struct POST_CASE {
  const char* pszQuery;
  std::string strBody;
  const char* pszCommand;
  Args args;
  DWORD dwStatus;
};

// For a POST the body is the request text. A query that names a command selects it ("default");
// otherwise an "MfcISAPICommand=" prefix in the body does, even when the query is "Thumb". The
// text ends at its first line break, so " \r\n \n" leaves a single space. An empty body gives a
// 400.
TEST_F(FrameTest, PostBodiesAreTheRequestTextAndTheQueryNamesTheCommand) {
  const POST_CASE cases[] = {
      {"Default", "P\r\n", "Default", {"P"}, 200},
      {"", "P", "Default", {"P"}, 200},
      {"default", "a+b", "Default", {"a b"}, 200},
      {"Thumb", "MfcISAPICommand=Default&P", "Default", {"P"}, 200},
      {"", "MfcISAPICommand=Echo&hi", "Echo", {"hi"}, 200},
      {"", "MfcISAPICommand=Nothing&x", nullptr, {}, 400},
      {"", " \r\n \n", "Default", {" "}, 200},
      {"Default", "", nullptr, {}, 400},
  };
  for (const POST_CASE& c : cases) {
    // Both query and body decide each outcome, so both go into the trace.
    SCOPED_TRACE(std::string(c.pszQuery) + " / " + c.strBody);
    ClearHandlerCalls();
    CFakeServer server("POST", c.pszQuery, c.strBody);
    HttpExtensionProc(server.Ecb());
    EXPECT_EQ(server.Ecb()->dwHttpStatusCode, c.dwStatus);
    ExpectHandlerCall(c.pszCommand, c.args);
  }
}

// A POST whose query names no command and whose body names none either gets a 501. The page shows
// the query as the method, HTML-escaped, so "<u>" appears as "&lt;u&gt;".
TEST_F(FrameTest, PostOfAnUnknownCommandShowsItUnchangedOnThe501Page) {
  CFakeServer server("POST", "Th<u>mb", "P");
  EXPECT_EQ(HttpExtensionProc(server.Ecb()), HSE_STATUS_ERROR);
  WIRE_RESPONSE wire = server.Wire();
  EXPECT_EQ(wire.strStatusLine, "501 Not Implemented");
  EXPECT_NE(wire.strBody.find("the method <b>Th&lt;u&gt;mb</b> at this time."), std::string::npos)
      << wire.strBody;
}

TEST_F(FrameTest, MethodsOtherThanGetAndPostGetThe501PageAndNoHandler) {
  // "get " with its trailing space and the empty method are not GET, so these four all get the
  // 501.
  for (const char* pszMethod : {"HEAD", "OPTIONS", "", "get "}) {
    SCOPED_TRACE(pszMethod);
    ClearHandlerCalls();
    CFakeServer server(pszMethod, "Default&P");
    EXPECT_EQ(HttpExtensionProc(server.Ecb()), HSE_STATUS_ERROR);
    EXPECT_EQ(server.Ecb()->dwHttpStatusCode, 501u);
    EXPECT_TRUE(HandlerCalls().empty());
    WIRE_RESPONSE wire = server.Wire();
    EXPECT_EQ(wire.cHeaderRequests, 1);
    EXPECT_EQ(wire.strStatusLine, "501 Not Implemented");
    // The 501 header request carries exactly the Content-Type line and nothing more.
    EXPECT_EQ(wire.strHeaders, "Content-Type: text/html\r\n");
    // The 501 page shows the query text escaped, so its '&' appears as "&amp;".
    EXPECT_NE(wire.strBody.find("<b>Default&amp;P</b>"), std::string::npos) << wire.strBody;
  }
  // Method names compare without regard to case.
  const struct {
    const char* pszMethod;
    const char* pszQuery;  // a GET's request text is its query, a POST's its body
  } served[] = {{"get", "P"}, {"Post", ""}};
  for (const auto& c : served) {
    ClearHandlerCalls();
    // The body "P" is passed for both methods; the GET ignores it and uses its query "P", while
    // the POST, with an empty query, takes "P" from its body.
    CFakeServer request(c.pszMethod, c.pszQuery, "P");
    HttpExtensionProc(request.Ecb());
    EXPECT_EQ(HandlerCalls().size(), 1u) << c.pszMethod;
  }
}

// With 10 of the 30 body bytes available up front, the first read asks for the other 20. The
// script makes it return 12, so the second read asks for 30 − 10 − 12 = 8, and the handler gets
// the body whole.
TEST_F(FrameTest, TheBodyIsReadOnUntilWholeAskingForWhatIsStillDue) {
  std::string strBody = "MfcISAPICommand=Echo&" + std::string(9, 'x');  // 30 bytes
  ASSERT_EQ(strBody.size(), 30u);
  CFakeServer server("POST", "", strBody, 10);
  server.ScriptReads({{true, 12}});
  EXPECT_EQ(HttpExtensionProc(server.Ecb()), HSE_STATUS_SUCCESS);
  std::vector<FAKE_CALL> reads = server.CallsOf(FAKE_CALL::READ);
  ASSERT_EQ(reads.size(), 2u);
  EXPECT_EQ(reads[0].cbOffered, 20u);
  EXPECT_EQ(reads[0].cbDone, 12u);
  EXPECT_EQ(reads[1].cbOffered, 8u);
  // Echo receives only what follows its "&", the nine x's.
  EXPECT_EQ(OnlyCall().args, Args{std::string(9, 'x')});
}

TEST_F(FrameTest, ABodyThatCannotBeReadWholeGetsThe400PageAndNoHandler) {
  // Each case makes the 30-byte body unreadable in a different way: a failing read, a read that
  // returns nothing, or a declared size the server cannot or must not supply.
  struct Case {
    const char* pszWhat;
    std::vector<FAKE_STEP> reads;
    DWORD cbDeclared;  // 0: the body's own size
  } cases[] = {
      {"read fails", {{false, 0}}, 0},
      {"read fails after a short one", {{true, 5}, {false, 0}}, 0},
      {"read succeeds with nothing", {{true, 0}}, 0},
      {"more declared than the server has", {}, 64},
      {"declared over 1 MiB", {}, (1u << 20) + 1},
      {"declared the largest size", {}, ~DWORD{0}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.pszWhat);
    ClearHandlerCalls();
    // 10 of the 30 bytes come up front, so reads must supply the other 20 unless the declared size
    // is changed below.
    CFakeServer server("POST", "Default", "P" + std::string(29, 'y'), 10);
    server.ScriptReads(c.reads);
    if (c.cbDeclared != 0) server.DeclareBodySize(c.cbDeclared);
    // Each failure gives HSE_STATUS_ERROR and a 400 before any handler is called.
    EXPECT_EQ(HttpExtensionProc(server.Ecb()), HSE_STATUS_ERROR);
    EXPECT_EQ(server.Ecb()->dwHttpStatusCode, 400u);
    EXPECT_TRUE(HandlerCalls().empty());
    WIRE_RESPONSE wire = server.Wire();
    EXPECT_EQ(wire.strStatusLine, "400 Bad Request");
    // The body was never taken, so the page shows the request text as the query alone.
    EXPECT_NE(wire.strBody.find("Request: Default\r\n"), std::string::npos) << wire.strBody;
    // At most two reads are made, so a read that returns nothing or an impossible size stops the
    // request instead of retrying.
    EXPECT_LE(server.CallsOf(FAKE_CALL::READ).size(), 2u);
  }
}

// An error page is sent in exactly three server calls: a header request with the status line and
// Content-Type, a "\r\n" write that ends the headers, then the 162-byte page. That page is the
// same as the first shared request case's body, and every call uses flags 0.
TEST_F(FrameTest, AnEmptyGetMakesExactlyTheHeaderRequestTheLineEndAndThePage) {
  CFakeServer server("GET", "");
  EXPECT_EQ(HttpExtensionProc(server.Ecb()), HSE_STATUS_ERROR);
  EXPECT_EQ(server.Ecb()->dwHttpStatusCode, 400u);
  const std::vector<FAKE_CALL>& calls = server.Calls();
  ASSERT_EQ(calls.size(), 3u);
  EXPECT_EQ(calls[0].nKind, FAKE_CALL::HEADER);
  EXPECT_EQ(calls[0].strBytes, "400 Bad Request");
  EXPECT_EQ(calls[0].strHeaders, "Content-Type: text/html\r\n");
  EXPECT_EQ(calls[1].nKind, FAKE_CALL::WRITE);
  EXPECT_EQ(calls[1].strBytes, "\r\n");
  EXPECT_EQ(calls[2].nKind, FAKE_CALL::WRITE);
  EXPECT_EQ(calls[2].strBytes.size(), 162u);
  EXPECT_EQ(calls[2].strBytes, RequestCases()[0].pszBody);
  for (const FAKE_CALL& call : calls) EXPECT_EQ(call.dwFlags, 0u);
}

// For a served request the handler's bytes go out first, and only after them comes the single 200
// header request, which carries no header text ("thumb+bytes" decodes to "thumb bytes").
TEST_F(FrameTest, AServedRequestGetsTheHandlersBytesThenOneHeaderRequestOf200) {
  CFakeServer server("GET", "Echo&thumb+bytes");
  EXPECT_EQ(HttpExtensionProc(server.Ecb()), HSE_STATUS_SUCCESS);
  EXPECT_EQ(server.Ecb()->dwHttpStatusCode, 200u);
  const std::vector<FAKE_CALL>& calls = server.Calls();
  ASSERT_EQ(calls.size(), 2u);
  EXPECT_EQ(calls[0].strBytes, "thumb bytes");
  EXPECT_EQ(calls[1].nKind, FAKE_CALL::HEADER);
  EXPECT_EQ(calls[1].strBytes, "200 OK");
  EXPECT_FALSE(calls[1].bHeaderText);
}

// Each exception kind, including a thrown int, ends the same way. The bytes the handler wrote
// before throwing ("partial") stay in front of the 500 header request, the line end and the 500
// page.
TEST_F(FrameTest, AHandlerExceptionOfAnyKindGetsThe500PageAfterWhatTheHandlerWrote) {
  const std::string strPage =
      "<HEAD><TITLE>HTTP Error 500</TITLE></HEAD>"
      "<BODY><H1>SERVER ERROR</H1>The server encountered an internal error or misconfiguration "
      "and was unable to complete your request.</BODY>\r\n</body></html>";
  for (const char* pszWhat : {"memory", "file", "bad_alloc", "int"}) {
    SCOPED_TRACE(pszWhat);
    CFakeServer server("GET", (std::string("Throw&") + pszWhat).c_str());
    EXPECT_EQ(HttpExtensionProc(server.Ecb()), HSE_STATUS_ERROR);
    EXPECT_EQ(server.Ecb()->dwHttpStatusCode, 500u);
    const std::vector<FAKE_CALL>& calls = server.Calls();
    ASSERT_EQ(calls.size(), 4u);
    EXPECT_EQ(calls[0].strBytes, "partial");
    EXPECT_EQ(calls[1].strBytes, "500 Internal Server Error");
    EXPECT_EQ(calls[2].strBytes, "\r\n");
    EXPECT_EQ(calls[3].strBytes, strPage);
    EXPECT_EQ(server.Wire().strBody, "partial" + strPage);
  }
}

// A handler that sets a status and reports it gets that status's page. A status without its own
// text, such as 502, gets the generic "No message available" page.
TEST_F(FrameTest, AHandlerThatSetsAStatusAndReportsItGetsThatStatusAndPage) {
  struct Case {
    const char* pszStatus;
    const char* pszLine;
    const char* pszPart;
  } cases[] = {
      {"404", "404 Not Found",
       "<BODY><H1>NOT FOUND</H1><P>The requested URL was not found on this server.</BODY>\r\n"
       "</body></html>"},
      {"500", "500 Internal Server Error", "<H1>SERVER ERROR</H1>"},
      {"403", "403 Forbidden", "<H1>FORBIDDEN</H1>"},
      {"401", "401 Unauthorized", "<H1>AUTH REQUIRED</H1>"},
      {"502", "502 Bad Gateway", "<BODY><H1>HTTP Error 502: No message available</H1></BODY>"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.pszStatus);
    CFakeServer server("GET", (std::string("Status&") + c.pszStatus).c_str());
    // The request was dispatched: the result stays a success while the client sees the status.
    EXPECT_EQ(HttpExtensionProc(server.Ecb()), HSE_STATUS_SUCCESS);
    EXPECT_EQ(server.Ecb()->dwHttpStatusCode, static_cast<DWORD>(std::atoi(c.pszStatus)));
    WIRE_RESPONSE wire = server.Wire();
    EXPECT_EQ(wire.cHeaderRequests, 1);
    EXPECT_EQ(wire.strStatusLine, c.pszLine);
    EXPECT_EQ(wire.strHeaders, "Content-Type: text/html\r\n");
    // rfind at position 0 returning 0 tests that the body starts with the page's title head.
    EXPECT_EQ(wire.strBody.rfind(std::string("<HEAD><TITLE>HTTP Error ") + c.pszStatus, 0), 0u);
    EXPECT_NE(wire.strBody.find(c.pszPart), std::string::npos) << wire.strBody;
  }
}

// Error 10054, the peer reset named in this test, is ignored: the 400 page still follows in its
// two writes. Any other header failure, including 0, turns the status into 500 and writes nothing.
TEST_F(FrameTest, AHeaderRequestResetByThePeerIsIgnoredAnyOtherFailureEndsTheResponse) {
  {
    CFakeServer server("GET", "");
    server.FailHeader(10054);
    EXPECT_EQ(HttpExtensionProc(server.Ecb()), HSE_STATUS_ERROR);
    EXPECT_EQ(server.Ecb()->dwHttpStatusCode, 400u);
    ASSERT_EQ(server.CallsOf(FAKE_CALL::WRITE).size(), 2u);
    EXPECT_EQ(server.CallsOf(FAKE_CALL::WRITE)[1].strBytes.size(), 162u);
  }
  for (DWORD dwError : {DWORD{32}, DWORD{0}, DWORD{10053}}) {
    CFakeServer server("GET", "");
    server.FailHeader(dwError);
    EXPECT_EQ(HttpExtensionProc(server.Ecb()), HSE_STATUS_ERROR);
    EXPECT_EQ(server.Ecb()->dwHttpStatusCode, 500u) << dwError;
    EXPECT_TRUE(server.CallsOf(FAKE_CALL::WRITE).empty()) << dwError;
  }
  // After a served request too: the result turns into an error.
  CFakeServer server("GET", "Default&P");
  // A header failure after the handler has run also turns the returned value into HSE_STATUS_ERROR
  // and the status into 500.
  server.FailHeader(32);
  EXPECT_EQ(HttpExtensionProc(server.Ecb()), HSE_STATUS_ERROR);
  EXPECT_EQ(server.Ecb()->dwHttpStatusCode, 500u);
}

// The first scripted step answers the 2-byte line end. In the three-piece case, 100 and then 50 of
// the 162 page bytes go out, so a further write must send the last 12 for the page to arrive
// whole. A write that takes nothing turns the request into a 500.
TEST_F(FrameTest, PageWritesAreCompletedOrTheRequestFailsWith500) {
  struct Case {
    const char* pszWhat;
    std::vector<FAKE_STEP> writes;
    DWORD dwStatus;
    size_t cbBody;
  } cases[] = {
      {"line end fails", {{false, 0}}, 500, 0},
      {"page fails", {{true, FAKE_STEP::kAll}, {false, 0}}, 500, 0},
      {"page taken in three pieces", {{true, 2}, {true, 100}, {true, 50}}, 400, 162},
      {"page write takes nothing", {{true, 2}, {true, 0}}, 500, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.pszWhat);
    CFakeServer server("GET", "");
    server.ScriptWrites(c.writes);
    EXPECT_EQ(HttpExtensionProc(server.Ecb()), HSE_STATUS_ERROR);
    EXPECT_EQ(server.Ecb()->dwHttpStatusCode, c.dwStatus);
    EXPECT_EQ(server.Wire().strBody.size(), c.cbBody);
  }
}

// Statuses missing from the table, such as 0 and 418, fall back to "200 OK".
TEST(BuildStatusLine, UsesTheStatusTableAndFallsBackTo200) {
  const std::pair<DWORD, const char*> cases[] = {
      {0, "200 OK"},
      {418, "200 OK"},
      {503, "503 Service Unavailable"},
      {204, "204 No Content"},
      {302, "302 Moved Temporarily"},
      {404, "404 Not Found"},
      {501, "501 Not Implemented"},
  };
  for (const auto& [dwStatus, pszLine] : cases) {
    char szLine[64];
    CServerExtension::BuildStatusLine(dwStatus, szLine);
    EXPECT_STREQ(szLine, pszLine) << dwStatus;
  }
}

// The 5000 copies of "%3C%22%27%3E%26" decode to 25000 characters that must each be escaped. The
// whole run, with no cut, must sit directly before the "\r\n</body></html>" ending.
TEST_F(FrameTest, LongAndHostileQueryTextsAreShownEscapedWhole) {
  std::string strFirst;
  for (int i = 0; i < 5000; ++i) strFirst += "%3C%22%27%3E%26";
  CFakeServer server("GET", (strFirst + "&x&y").c_str());
  EXPECT_EQ(HttpExtensionProc(server.Ecb()), HSE_STATUS_ERROR);
  std::string strExpected;
  for (int i = 0; i < 5000; ++i) strExpected += "&lt;&quot;&#39;&gt;&amp;";
  EXPECT_NE(server.Wire().strBody.find("Request: " + strExpected + "\r\n</body></html>"),
            std::string::npos);
}

// A GET with no query text gets a 501 whose page keeps its "%s" placeholder. A POST with none
// reaches Default through its body.
TEST_F(FrameTest, ARequestBlockWithoutQueryTextGetsItsPageUnfilled) {
  CFakeServer server("GET", nullptr);
  EXPECT_EQ(HttpExtensionProc(server.Ecb()), HSE_STATUS_ERROR);
  EXPECT_EQ(server.Ecb()->dwHttpStatusCode, 501u);
  EXPECT_NE(server.Wire().strBody.find("the method <b>%s</b>"), std::string::npos);
  CFakeServer post("POST", nullptr, "P");
  HttpExtensionProc(post.Ecb());
  EXPECT_EQ(post.Ecb()->dwHttpStatusCode, 200u);
}

// With no output stream the page operations write nothing and ReportParseError returns false. Once
// a stream exists, the Content-Type line is counted in m_cbHeaders as 25 bytes, ahead of the page.
TEST_F(FrameTest, PageOperationsWriteOnlyWhereThereIsAStream) {
  CFakeServer server("GET", "");
  CRequestContext ctxt(server.Ecb());
  CTestExtension& ext = TestExtension();
  EXPECT_STREQ(ext.GetPageTitle(), "Default MFC Web Server Extension");
  ext.WritePageHead(&ctxt);
  ext.WriteContentType(&ctxt);
  ext.WritePageEnd(&ctxt);
  EXPECT_EQ(ctxt.m_pOutput, nullptr);
  EXPECT_FALSE(ext.ReportParseError(&ctxt, DISPATCH_ARG_COUNT));
  ctxt.m_pOutput = ext.CreateOutputStream();
  ext.WriteContentType(&ctxt);
  ext.WritePageHead(&ctxt);
  ext.WritePageEnd(&ctxt);
  EXPECT_EQ(ctxt.m_cbHeaders, 25u);
  std::unique_ptr<char[]> pBytes = ctxt.m_pOutput->TakeBytes();
  EXPECT_STREQ(pBytes.get(),
               "Content-Type: text/html\r\n<html><head><title>Default MFC Web Server Extension"
               "</title></head><body></body></html>");
}

// The 404 set on the request block chooses the NOT FOUND page. The error page keeps the line added
// with AddStandingHeaderLine, drops the one added with AddHeaderLine and drops the body written so
// far. m_cbHeaders marks where the kept header block ends.
TEST_F(FrameTest, AnErrorPageKeepsTheStandingHeaderLinesAndDropsTheRest) {
  CFakeServer server("GET", "");
  server.Ecb()->dwHttpStatusCode = 404;
  CRequestContext ctxt(server.Ecb());
  CTestExtension& ext = TestExtension();
  ctxt.m_pOutput = ext.CreateOutputStream();
  CServerExtension::AddStandingHeaderLine(&ctxt, "Vary: Accept\r\n");
  CServerExtension::AddHeaderLine(&ctxt, "X-Made: 1\r\n");
  ctxt.m_pOutput->WriteText("a page cut short");
  ASSERT_TRUE(ext.ReportParseError(&ctxt, DISPATCH_DONE));
  std::unique_ptr<char[]> pBytes = ctxt.m_pOutput->TakeBytes();
  const std::string strPage = pBytes.get();
  EXPECT_EQ(strPage.substr(0, ctxt.m_cbHeaders), "Vary: Accept\r\nContent-Type: text/html\r\n");
  EXPECT_NE(strPage.find("<H1>NOT FOUND</H1>"), std::string::npos);
  EXPECT_EQ(strPage.find("cut short"), std::string::npos);
}

TEST(GetExtensionVersion, TheBaseReportsInterface2AndNoDescription) {
  HSE_VERSION_INFO info;
  // Filling the struct with 'x' first shows that both fields are written, not left as they were.
  std::memset(&info, 'x', sizeof info);
  EXPECT_TRUE(TestExtension().CServerExtension::GetExtensionVersion(&info));
  // 0x20000 puts 2 in the high word and 0 in the low word of the version.
  EXPECT_EQ(info.dwExtensionVersion, 0x20000u);
  EXPECT_EQ(info.lpszExtensionDesc[0], '\0');
}

// An empty stream hands over null, and a zero-byte write allocates nothing. 4095 bytes plus the
// terminator fit in 4096, but one more byte needs 8192. Clear keeps the buffer, and after
// TakeBytes the stream is empty again.
TEST(COutputStream, GrowsInWholeStepsLargerThanItsSizeAndHandsItsBytesOver) {
  COutputStream out;
  EXPECT_EQ(out.TakeBytes(), nullptr);
  out.Write("", 0);
  EXPECT_EQ(out.GetCapacity(), 0u);
  std::string strPiece(4095, 'a');
  out.WriteText(strPiece.c_str());
  EXPECT_EQ(out.GetCapacity(), 4096u);
  out.Write("b", 1);  // 4096 bytes need a larger buffer: the terminator must fit
  EXPECT_EQ(out.GetCapacity(), 8192u);
  out.Clear();
  EXPECT_EQ(out.GetSize(), 0u);
  EXPECT_EQ(out.GetCapacity(), 8192u);
  out.WriteText("page");
  std::unique_ptr<char[]> pBytes = out.TakeBytes();
  EXPECT_STREQ(pBytes.get(), "page");
  EXPECT_EQ(out.GetSize(), 0u);
  EXPECT_EQ(out.TakeBytes(), nullptr);
}

// Each shared case is answered by the frame alone: exactly one header request, the expected result
// and no handler call.
TEST_F(FrameTest, TheSharedRequestCasesGetTheirAnswers) {
  for (const REQUEST_CASE& c : RequestCases()) {
    DWORD dwResult = 0;
    WIRE_RESPONSE wire = RunRequestCase(c, &HttpExtensionProc, &dwResult);
    EXPECT_EQ(CheckResponse(c, wire), "") << c.pszName;
    EXPECT_EQ(dwResult, c.dwHseResult) << c.pszName;
    EXPECT_EQ(wire.cHeaderRequests, 1) << c.pszName;
    EXPECT_TRUE(HandlerCalls().empty()) << c.pszName;
  }
}

}  // namespace
