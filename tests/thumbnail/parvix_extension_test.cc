// Tests of the library's own extension object and command table, with a recording Default in
// place of the thumbnail command (which needs the imaging library).
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "fake_server.h"
#include "parvix_extension.h"
#include "winapi.h"

namespace {
// Texts Default received, in call order; each case clears it first so it holds only that request's
// calls.
std::vector<std::string> g_params;
}  // namespace

// Appends its text, so a test can check how many times Default ran and with what text after
// decoding.
void CParvixExtension::Default(CRequestContext* /*pCtxt*/, char* pszParam) {
  g_params.push_back(pszParam);
}

namespace {

TEST(ParvixExtension, GetExtensionVersionReportsInterface2AndTheDescription) {
  HSE_VERSION_INFO info;
  // Filling the struct with 'x' first means any field GetExtensionVersion does not write shows up
  // as a wrong value instead of zero.
  std::memset(&info, 'x', sizeof info);
  EXPECT_TRUE(GetExtensionVersion(&info));
  EXPECT_EQ(info.dwExtensionVersion, 0x20000u);
  EXPECT_STREQ(info.lpszExtensionDesc, "Parvix Extension");
}

TEST(ParvixExtension, LoadingAddsTheTwoErrorModeFlags) {
  // SetErrorMode returns the previous mode; the second call puts it back, so reading it leaves the
  // process's mode unchanged.
  UINT nMode = SetErrorMode(0);
  SetErrorMode(nMode);
  EXPECT_EQ(nMode & (SEM_FAILCRITICALERRORS | SEM_NOOPENFILEERRORBOX),
            SEM_FAILCRITICALERRORS | SEM_NOOPENFILEERRORBOX);
}

// A query segment before '&' or '?' is a command name in any case; an unknown name with a
// parameter gets 400 over GET and 501 over POST, while a lone unknown word is passed to Default.
// POST takes its parameter from the body.
TEST(ParvixExtension, NamedAndUnnamedRequestsReachDefaultOthersAreRefused) {
  struct Case {
    const char* pszMethod;
    const char* pszQuery;
    const char* pszBody;
    const char* pszParam;  // what Default gets, or null when it is not called
    DWORD dwStatus;
  } cases[] = {
      {"GET", "Default&P", "", "P", 200}, {"GET", "dEfAuLt?P", "", "P", 200},
      {"GET", "P", "", "P", 200},         {"GET", "Other&P", "", nullptr, 400},
      {"GET", "Other", "", "Other", 200}, {"POST", "DEFAULT", "P", "P", 200},
      {"POST", "", "P", "P", 200},        {"POST", "Other", "P", nullptr, 501},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.pszMethod) + " " + c.pszQuery);
    g_params.clear();
    CFakeServer server(c.pszMethod, c.pszQuery, c.pszBody);
    HttpExtensionProc(server.Ecb());
    EXPECT_EQ(server.Ecb()->dwHttpStatusCode, c.dwStatus);
    if (c.pszParam != nullptr) {
      EXPECT_EQ(g_params, std::vector<std::string>{c.pszParam});
    } else {
      EXPECT_TRUE(g_params.empty());
    }
  }
}

TEST(ParvixExtension, DefaultIsFoundByNameInAnyCaseAndAsTheDefaultAndTakesOneText) {
  auto* pExtension = static_cast<CParvixExtension*>(GetServerExtension());
  ASSERT_NE(pExtension, nullptr);
  struct Case {
    const char* pszName;  // null: the default command
    bool bFound;
  } cases[] = {{"Default", true},   {"dEfAuLt", true}, {nullptr, true},
               {"Defaults", false}, {"Other", false},  {"", false}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.pszName != nullptr ? c.pszName : "(default)");
    const COMMAND_MAP_ENTRY* pEntry = nullptr;
    const COMMAND_MAP_ENTRY* pNames = nullptr;
    // ASSERT stops here on a mismatch, because the calls below would use an unset entry.
    ASSERT_EQ(pExtension->FindCommand(c.pszName, &pEntry, &pNames), c.bFound);
    if (!c.bFound) continue;
    EXPECT_EQ(pNames, nullptr) << "parameters are taken by position";
    // The row found calls Default with exactly one text, decoded.
    CFakeServer server("GET", "");
    CRequestContext ctxt(server.Ecb());
    char szOne[] = "a+b", szNone[] = "", szTwo[] = "a&b";
    g_params.clear();
    EXPECT_EQ(pExtension->CallHandler(&ctxt, pEntry, pNames, szOne), DISPATCH_DONE);
    EXPECT_EQ(g_params, std::vector<std::string>{"a b"});
    EXPECT_EQ(pExtension->CallHandler(&ctxt, pEntry, pNames, nullptr), DISPATCH_ARG_COUNT);
    EXPECT_EQ(pExtension->CallHandler(&ctxt, pEntry, pNames, szNone), DISPATCH_ARG_COUNT);
    EXPECT_EQ(pExtension->CallHandler(&ctxt, pEntry, pNames, szTwo), DISPATCH_ARG_COUNT);
    EXPECT_EQ(g_params.size(), 1u);
  }
}

}  // namespace
