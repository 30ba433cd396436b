// The caching decision of an extension's answer, without a server.
#include "policy/caching.h"

#include <gtest/gtest.h>

namespace parvix_host {
namespace {

// The match on name is exact and case-sensitive, and the first match wins. A missing header gives
// "(none)", so its absence can be compared like any value.
std::string Header(const HeaderList& headers, const std::string& name) {
  for (const auto& [key, value] : headers) {
    if (key == name) return value;
  }
  return "(none)";
}

// A 200 gains the host's Cache-Control and a strong ETag computed from the body bytes, keeps the
// extension's Content-Type, and different bodies give different tags.
TEST(Caching, TwoHundredGainsTheHostsCacheControlAndTheBodysStrongEtag) {
  CachedAnswer answer = DecideCaching(200, {{"Content-Type", "image/jpeg"}}, "thumb",
                                      {true, nullptr, "public, max-age=60"});
  EXPECT_EQ(answer.status, 200u);
  EXPECT_FALSE(answer.not_modified);
  EXPECT_EQ(Header(answer.headers, "Cache-Control"), "public, max-age=60");
  EXPECT_EQ(Header(answer.headers, "ETag"), StrongEtag("thumb"));
  EXPECT_EQ(Header(answer.headers, "Content-Type"), "image/jpeg");
  EXPECT_NE(StrongEtag("thumb"), StrongEtag("thumb2"));
}

TEST(Caching, IfNoneMatchNamingTheTagGives304WithOnlyTheCachingHeaders) {
  std::string tag = StrongEtag("thumb");
  // The field lists an unrelated tag and the body's tag in weak form; the weak form still matches,
  // so a 304 follows.
  std::string field = "\"0000000000000000\", W/" + tag;
  struct Case {
    bool safe_method;
    const char* if_none_match;
    unsigned status;
  } cases[] = {
      {true, field.c_str(), 304},          {true, "*", 304},
      {true, "\"0000000000000000\"", 200}, {true, "garbage", 200},
      {false, field.c_str(), 200},  // a POST is answered, not revalidated
  };
  for (const Case& c : cases) {
    CachedAnswer answer = DecideCaching(200, {{"Content-Type", "image/jpeg"}}, "thumb",
                                        {c.safe_method, c.if_none_match, "public"});
    EXPECT_EQ(answer.status, c.status) << c.if_none_match;
    EXPECT_EQ(answer.not_modified, c.status == 304);
    if (c.status == 304) {
      // When the extension sent no caching headers, a 304 carries exactly the ETag and the host's
      // Cache-Control.
      ASSERT_EQ(answer.headers.size(), 2u);
      EXPECT_EQ(Header(answer.headers, "ETag"), tag);
      EXPECT_EQ(Header(answer.headers, "Cache-Control"), "public");
    }
  }
}

TEST(Caching, A304RepeatsWhatACacheKeysAndRefreshesTheStored200By) {
  // An answer chosen by the request's Accept field: the 304 must say so too, or a cache that
  // updates its stored 200 from the 304 loses the Vary it keys the entry by.
  const HeaderList extension = {{"Content-Type", "image/webp"},
                                {"Vary", "Accept"},
                                {"X-Other", "1"},
                                {"Expires", "Thu, 01 Jan 2037 00:00:00 GMT"},
                                {"content-location", "/thumb.webp"}};
  CachedAnswer fresh = DecideCaching(200, extension, "thumb", {true, nullptr, "public"});
  CachedAnswer answer =
      DecideCaching(200, extension, "thumb", {true, StrongEtag("thumb").c_str(), "public"});
  ASSERT_EQ(answer.status, 304u);
  const struct {
    const char* name;
    bool kept;
  } kCases[] = {{"Vary", true},    {"Expires", true},       {"content-location", true},
                {"ETag", true},    {"Cache-Control", true}, {"Content-Type", false},
                {"X-Other", false}};
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    // A kept header must carry the same value as on the fresh 200; a dropped one must be absent.
    EXPECT_EQ(Header(answer.headers, c.name), c.kept ? Header(fresh.headers, c.name) : "(none)");
  }
  // The five are Vary, Expires and content-location from the extension, plus ETag and
  // Cache-Control.
  EXPECT_EQ(answer.headers.size(), 5u);
}

// The extension's own Cache-Control and ETag stand, and a request naming that tag still gets the
// 200. An empty host setting adds no Cache-Control, but the ETag is still added.
TEST(Caching, TheExtensionsOwnHeadersAndAnEmptyHostSettingAreKept) {
  CachedAnswer own = DecideCaching(200, {{"Cache-Control", "private"}, {"ETag", "\"mine\""}}, "b",
                                   {true, "\"mine\"", "public"});
  EXPECT_EQ(own.status, 200u);  // the extension's own tag is not judged by the host
  EXPECT_EQ(Header(own.headers, "Cache-Control"), "private");
  EXPECT_EQ(own.headers.size(), 2u);
  CachedAnswer none = DecideCaching(200, {}, "b", {true, nullptr, ""});
  EXPECT_EQ(Header(none.headers, "Cache-Control"), "(none)");
  EXPECT_EQ(Header(none.headers, "ETag"), StrongEtag("b"));
}

// A 404 without its own Cache-Control gets "no-store", a 500 keeps the extension's own value, and
// a 302 is neither revalidated nor given new headers, even for "*".
TEST(Caching, ErrorsAreNeverStoredAndOtherStatusesAreLeftAlone) {
  EXPECT_EQ(
      Header(DecideCaching(404, {}, "page", {true, nullptr, "public"}).headers, "Cache-Control"),
      "no-store");
  EXPECT_EQ(
      Header(DecideCaching(500, {{"Cache-Control", "max-age=5"}}, "page", {true, nullptr, "public"})
                 .headers,
             "Cache-Control"),
      "max-age=5");
  CachedAnswer moved = DecideCaching(302, {{"Location", "/x"}}, "", {true, "*", "public"});
  EXPECT_EQ(moved.status, 302u);
  EXPECT_EQ(moved.headers.size(), 1u);
}

}  // namespace
}  // namespace parvix_host
