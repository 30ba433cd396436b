// The host's HTTP behaviour, through real HTTP on loopback, with the scriptable stub extension.
#include <arpa/inet.h>
#include <ifaddrs.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <map>
#include <memory>
#include <optional>
#include <regex>
#include <sstream>
#include <thread>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "framing_cases.h"
#include "host_process.h"

namespace host_test {
namespace {

// All TEST_F cases share one host process, started once for the suite with the stub mounted at /t
// and two workers. Each test gets a new fixture, so client_ starts with no open connection.
class HostBehaviour : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    // The two workers are what the metrics test expects to see as parvix_host_workers.
    host_ = new HostProcess({"--mount", std::string("/t=") + STUB_EXTENSION, "--threads", "2"});
  }
  static void TearDownTestSuite() {
    delete host_;
    host_ = nullptr;
  }
  // When the shared host failed to start, each test fails here with the host's log, before
  // anything dereferences a host that is not running.
  void SetUp() override { ASSERT_TRUE(host_->started()) << host_->Log(); }

  static HostProcess* host_;
  Client client_;
};
HostProcess* HostBehaviour::host_ = nullptr;

TEST_F(HostBehaviour, RequestBlockCarriesMethodUndecodedQueryPathInfoAndType) {
  // The query reaches the extension undecoded: %20 and + stay as sent. The part of the path after
  // the mount, /sub/dir, becomes the path info. Without a body, total and avail are 0 and the type
  // is empty.
  Reply reply = client_.Fetch(host_->Url("/t/sub/dir?echo:a%20b+c"));
  EXPECT_EQ(reply.status, 200);
  EXPECT_EQ(reply.body,
            "method=GET query=echo:a%20b+c path=/sub/dir type= total=0 avail=0 read=ok\n");
}

TEST_F(HostBehaviour, SmallBodyArrivesWholeInThePreloadedPart) {
  // The 25-byte body fits in the preloaded part, so total and avail are both 25. The stub echoes
  // the body after its line.
  Request post = Post("MfcISAPICommand=Default&x", "text/x");
  Reply reply = client_.Fetch(host_->Url("/t?echo"), post);
  EXPECT_EQ(reply.body,
            "method=POST query=echo path= type=text/x total=25 avail=25 read=ok\n" + post.body);
}

TEST_F(HostBehaviour, LargeBodyArrivesPartlyPreloadedAndTheRestThroughReadClient) {
  std::string body(1 << 20, 'b');  // the most the host holds
  // Every 997th byte gets a letter, so a chunk delivered twice, dropped or out of order would not
  // compare equal.
  for (size_t i = 0; i < body.size(); i += 997) body[i] = static_cast<char>('a' + i % 26);
  Reply reply = client_.Fetch(host_->Url("/t?echo"), Post(body));
  // Of the 1048576 bytes, 49152 come preloaded. The remaining 999424 reach the stub through its
  // reads, which must all succeed.
  std::string expected_line =
      "method=POST query=echo path= type=application/x-www-form-urlencoded"
      " total=1048576 avail=49152 read=ok\n";
  ASSERT_EQ(reply.body.substr(0, expected_line.size()), expected_line);
  // The comparison runs inside EXPECT_TRUE, so a mismatch reports without printing two
  // megabyte-long strings.
  EXPECT_TRUE(reply.body.substr(expected_line.size()) == body);
}

TEST_F(HostBehaviour, BodyDeclaredOverTheLimitReachesTheExtensionUnheldAndCloses) {
  // 2 << 20 is 2097152 bytes, twice what the host holds. The extension is still called, with
  // nothing preloaded and a failing read, and the answer closes the connection.
  Reply reply = client_.Fetch(host_->Url("/t?echo"), Post(std::string(2 << 20, 'x')));
  EXPECT_EQ(reply.status, 200);
  EXPECT_NE(reply.body.find("total=2097152 avail=0 read=failed"), std::string::npos)
      << reply.body.substr(0, 200);
  EXPECT_EQ(reply.Header("connection"), "close");
}

TEST_F(HostBehaviour, ChunkedBodyOverTheLimitIsRefusedWith413) {
  // libcurl is used directly here because the body has to go out chunked with no declared length.
  // The read callback streams 3 MiB from sent.
  CURL* curl = curl_easy_init();
  std::string sent(3 << 20, 'c');
  size_t offset = 0;
  // The unary + turns the captureless lambda into a plain function pointer, which is what
  // curl_easy_setopt's variadic argument needs.
  auto read = +[](char* buffer, size_t size, size_t count, void* user) -> size_t {
    auto* state = static_cast<std::pair<std::string*, size_t*>*>(user);
    // Each call copies at most what is left. Returning 0 once offset reaches the end finishes the
    // upload.
    size_t n = std::min(size * count, state->first->size() - *state->second);
    std::memcpy(buffer, state->first->data() + *state->second, n);
    *state->second += n;
    return n;
  };
  std::pair<std::string*, size_t*> state{&sent, &offset};
  curl_slist* headers = curl_slist_append(nullptr, "Transfer-Encoding: chunked");
  curl_easy_setopt(curl, CURLOPT_URL, host_->Url("/t?echo").c_str());
  curl_easy_setopt(curl, CURLOPT_POST, 1L);
  curl_easy_setopt(curl, CURLOPT_READFUNCTION, read);
  curl_easy_setopt(curl, CURLOPT_READDATA, &state);
  curl_easy_setopt(curl, CURLOPT_HTTPHEADER, headers);
  // The response body is discarded, but every byte is claimed as taken so that libcurl does not
  // abort the transfer.
  curl_easy_setopt(
      curl, CURLOPT_WRITEFUNCTION, +[](char*, size_t s, size_t n, void*) { return s * n; });
  curl_easy_setopt(curl, CURLOPT_TIMEOUT, 20L);
  // The result of the transfer is not checked, since the host may stop reading partway through the
  // upload. Only the status code it answered is compared.
  curl_easy_perform(curl);
  long status = 0;
  curl_easy_getinfo(curl, CURLINFO_RESPONSE_CODE, &status);
  curl_slist_free_all(headers);
  curl_easy_cleanup(curl);
  // With no length declared, the host can only find out while reading chunks that 3 MiB exceeds
  // its 1 MiB, and it refuses with 413.
  EXPECT_EQ(status, 413);
}

// How the host turns what the extension wrote into the response.
struct ShapeCase {
  // The query is the stub's instruction, sent after "/t?".
  const char* query;
  long status;
  const char* header;  // "name: value" expected, or ""
  // An empty string in header or absent skips that check.
  const char* absent;  // header name that must not appear, or ""
  // When body is nullptr, the body is not compared and only the headers are checked.
  const char* body;
};

TEST_F(HostBehaviour, ResponseIsShapedFromTheExtensionsWritesAndHeaderRequest) {
  // A query that appears twice checks two headers of the same answer, such as both of split's
  // fields. twice expects the first header request's field to be kept and the second's dropped.
  const ShapeCase kCases[] = {
      {"early", 200, "x-mode: early", "", "early-late"},
      {"split", 201, "x-b: 2", "", "body"},
      {"split", 201, "x-a: 1", "", "body"},
      {"twice", 202, "x-first: 1", "x-second", "second-accepted"},
      {"sniff:jpeg", 200, "content-type: image/jpeg", "", "\xFF\xD8\xFF\xE0rest"},
      {"sniff:gif", 200, "content-type: image/gif", "", "GIF89a...."},
      {"sniff:png", 200, "content-type: image/png", "", "\x89PNG\r\n\x1A\n...."},
      {"sniff:webp", 200, "content-type: image/webp", "", nullptr},
      {"sniff:avif", 200, "content-type: image/avif", "", nullptr},
      {"vary", 200, "vary: Accept", "", "\x89PNG\r\n\x1A\nvaried"},
      {"vary", 200, "content-type: image/png", "", nullptr},
      {"sniff:other", 200, "content-type: application/octet-stream", "", "plain words"},
      {"status:404", 404, "", "", "status only"},
      {"echo", 200, "content-type: text/plain", "", nullptr},
  };
  for (const ShapeCase& c : kCases) {
    SCOPED_TRACE(c.query);
    Reply reply = client_.Fetch(host_->Url(std::string("/t?") + c.query));
    EXPECT_EQ(reply.status, c.status);
    if (*c.header != '\0') {
      std::string line = c.header;
      size_t colon = line.find(": ");
      // The expected line is split at its first ": " into a name and a value.
      EXPECT_EQ(reply.Header(line.substr(0, colon)), line.substr(colon + 2));
    }
    if (*c.absent != '\0') {
      EXPECT_EQ(reply.Header(c.absent), "");
    }
    if (c.body != nullptr) {
      EXPECT_EQ(reply.body, c.body);
    }
    // Every shaped answer must carry a Content-Length equal to the bytes actually received, a Date
    // and the host's Server field, whatever the extension wrote.
    EXPECT_EQ(reply.Header("content-length"), std::to_string(reply.body.size()));
    EXPECT_NE(reply.Header("date"), "");
    EXPECT_EQ(reply.Header("server"), "parvix-host/1.0");
  }
}

TEST_F(HostBehaviour, ErrorResultClosesTheConnectionAfterTheResponse) {
  // The extension's error result becomes a 500 with body "failed", and the connection is closed
  // once it is sent.
  Reply reply = client_.Fetch(host_->Url("/t?error"));
  EXPECT_EQ(reply.status, 500);
  EXPECT_EQ(reply.body, "failed");
  EXPECT_EQ(reply.Header("connection"), "close");
  Reply next = client_.Fetch(host_->Url("/t?echo"));
  EXPECT_EQ(next.status, 200);
  // The next fetch opened exactly one new connection, so libcurl found the previous one closed.
  EXPECT_EQ(next.new_connections, 1);  // the closed connection was not reused
}

TEST_F(HostBehaviour, KeepAliveCarriesSeveralRequestsOnOneConnection) {
  long opened = 0;
  // Five fetches on one Client add up to a single new connection, so all five travelled on one
  // kept-alive connection.
  for (int i = 0; i < 5; ++i) {
    Reply reply = client_.Fetch(host_->Url("/t?sniff:png"));
    ASSERT_EQ(reply.status, 200);
    opened += reply.new_connections;
  }
  EXPECT_EQ(opened, 1);
}

TEST_F(HostBehaviour, HeadAnswersLikeGetWithoutTheBody) {
  Reply get = client_.Fetch(host_->Url("/t?sniff:gif"));
  Reply head = client_.Fetch(host_->Url("/t?sniff:gif"), Head());
  EXPECT_EQ(head.status, 200);
  EXPECT_EQ(head.body, "");
  // HEAD declares the same length the GET answer had, but sends no body.
  EXPECT_EQ(head.Header("content-length"), get.Header("content-length"));
  EXPECT_EQ(head.Header("content-type"), "image/gif");
}

TEST_F(HostBehaviour, ServerVariablesAnswerTheBasics) {
  EXPECT_EQ(client_.Fetch(host_->Url("/t?var:REQUEST_METHOD")).body, "GET");
  // The client connects over IPv4 loopback, so this is the address the extension sees.
  EXPECT_EQ(client_.Fetch(host_->Url("/t?var:REMOTE_ADDR")).body, "127.0.0.1");
  // A variable the host does not know comes back as the stub's failure text instead of a value.
  EXPECT_EQ(client_.Fetch(host_->Url("/t?var:NO_SUCH")).body, "missing 1413");
}

TEST_F(HostBehaviour, ServerVariablesCarryTheRequestsHeaderFields) {
  // The value is longer than the stub's first buffer, so the case checks that it still arrives
  // whole.
  const std::string long_value(6000, 'v');  // larger than the stub's first buffer
  const struct {
    std::vector<std::string> fields;
    const char* variable;
    std::string value;
  } kCases[] = {
      {{"Accept: image/avif,image/webp,*/*;q=0.8"},
       "HTTP_ACCEPT",
       "image/avif,image/webp,*/*;q=0.8"},
      {{"accept: image/webp"}, "HTTP_ACCEPT", "image/webp"},  // names in any case
      {{"X-Dashed-Name: d"}, "HTTP_X_DASHED_NAME", "d"},
      {{"X-Dashed-Name: d"}, "HTTP_x_dashed_name", "d"},
      {{"X-Two: a", "X-Other: o", "x-two: b, c"}, "HTTP_X_TWO", "a, b, c"},
      {{"X-Empty;"}, "HTTP_X_EMPTY", ""},  // libcurl sends "Name;" as an empty field
      {{"X-Long: " + long_value}, "HTTP_X_LONG", long_value},
      {{}, "HTTP_ACCEPT", "missing 1413"},  // the client sent none
      {{"X-Dashed-Name: d"}, "HTTP_X-DASHED-NAME", "missing 1413"},
      {{"X-Dashed-Name: d"}, "HTTP_", "missing 1413"},
      {{"Accept: */*"}, "ACCEPT", "missing 1413"},
      {{"X-Two: a", "X-One: 1", "X-Two: b"},
       "ALL_HTTP",
       "HTTP_HOST:127.0.0.1:" + std::to_string(host_->port()) +
           "\nHTTP_X_TWO:a, b\nHTTP_X_ONE:1\n"},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.variable);
    Request request;
    request.headers = c.fields;
    // An empty "Accept:" keeps libcurl from sending its own default Accept, so the cases that send
    // none really have none.
    request.headers.push_back("Accept:");  // no Accept of libcurl's own unless the case sends one
    // Among the cases: names match whatever their case. Repeated fields are joined with ", " in
    // the order sent. Dashes in a variable name do not match, and neither does "HTTP_" alone or a
    // name without the prefix. ALL_HTTP lists each field once, the Host too, as "HTTP_NAME:value"
    // lines.
    Reply reply = client_.Fetch(host_->Url(std::string("/t?var:") + c.variable), request);
    EXPECT_EQ(reply.status, 200);
    EXPECT_EQ(reply.body, c.value);
  }
}

TEST_F(HostBehaviour, AnAnswerThatVariesByAcceptSaysSoOnIts304Too) {
  Reply fresh = client_.Fetch(host_->Url("/t?vary"));
  // vary is the stub answer that carries "Vary: Accept". Its etag is then sent back to revalidate.
  ASSERT_EQ(fresh.Header("vary"), "Accept");
  ASSERT_FALSE(fresh.Header("etag").empty());
  Request revalidate;
  revalidate.headers.push_back("If-None-Match: " + fresh.Header("etag"));
  Reply not_modified = client_.Fetch(host_->Url("/t?vary"), revalidate);
  EXPECT_EQ(not_modified.status, 304);
  // The 304 carries Vary exactly once, with the same value, and the same etag as the 200.
  EXPECT_EQ(not_modified.headers.count("vary"), 1u);
  EXPECT_EQ(not_modified.Header("vary"), "Accept");
  EXPECT_EQ(not_modified.Header("etag"), fresh.Header("etag"));
}

TEST_F(HostBehaviour, ExtensionGetsAPrivateTemporaryFolder) {
  Reply reply = client_.Fetch(host_->Url("/t?tmpdir"));
  // The stub reports the folder's path and mode: 700, so only the host's user can enter it.
  EXPECT_EQ(reply.body, host_->temp_dir() + " 700");
  // "/parvix-host." starts at the last slash, so the folder's own name begins with that prefix.
  EXPECT_EQ(host_->temp_dir().find("/parvix-host."), host_->temp_dir().rfind('/'));
}

TEST_F(HostBehaviour, HostPagesAnswer) {
  // The host answers /healthz itself. A path under no mount is a 404.
  EXPECT_EQ(client_.Fetch(host_->Url("/healthz")).status, 200);
  EXPECT_EQ(client_.Fetch(host_->Url("/nothing/here")).status, 404);
  Reply index = client_.Fetch(host_->Url("/"));
  EXPECT_EQ(index.status, 200);
  EXPECT_EQ(index.Header("content-type"), "text/html; charset=utf-8");
}

TEST_F(HostBehaviour, AccessLogHasOneLinePerRequestWithItsFields) {
  // "/t?status:200&marker=" is 21 characters, so the 300 q's are cut to 179 to make 200. The 11
  // bytes are the stub's body "status only".
  client_.Fetch(host_->Url("/t?status:200&marker=" + std::string(300, 'q')));
  // The access line is written after the answer goes out, so the log is read a moment later.
  std::this_thread::sleep_for(std::chrono::milliseconds(100));
  std::string log = host_->Log();
  size_t at = log.find("127.0.0.1 GET /t?status:200&marker=");
  ASSERT_NE(at, std::string::npos) << log;
  std::string line = log.substr(at, log.find('\n', at) - at);
  // The path and query are cut at 200 characters; status, bytes and milliseconds follow.
  EXPECT_NE(line.find("/t?status:200&marker=" + std::string(179, 'q') + " 200 11 "),
            std::string::npos)
      << line;
  // The line ends with the duration's unit.
  EXPECT_EQ(line.back(), 's');
}

TEST_F(HostBehaviour, TwoHundredCarriesAStrongEtagOfItsBodyAndCacheControl) {
  Reply jpeg = client_.Fetch(host_->Url("/t?sniff:jpeg"));
  Reply again = client_.Fetch(host_->Url("/t?sniff:jpeg"));
  Reply gif = client_.Fetch(host_->Url("/t?sniff:gif"));
  // A strong tag is 16 lowercase hex digits in quotes with no W/ prefix. The same body gives the
  // same tag, a different body a different one.
  EXPECT_TRUE(std::regex_match(jpeg.Header("etag"), std::regex(R"re("[0-9a-f]{16}")re")))
      << jpeg.Header("etag");
  EXPECT_EQ(again.Header("etag"), jpeg.Header("etag"));
  EXPECT_NE(gif.Header("etag"), jpeg.Header("etag"));
  // This is the default Cache-Control when no --cache-control is given.
  EXPECT_EQ(jpeg.Header("cache-control"), "public, max-age=3600");
}

TEST_F(HostBehaviour, IfNoneMatchNamingTheEtagAnswers304WithoutABody) {
  Reply fresh = client_.Fetch(host_->Url("/t?sniff:png"));
  const std::string etag = fresh.Header("etag");
  ASSERT_FALSE(etag.empty());
  const struct {
    std::string if_none_match;
    std::string method;
    long status;
  } kCases[] = {
      {etag, "GET", 304},        {etag, "HEAD", 304},
      {"W/" + etag, "GET", 304}, {"\"0123456789abcdef\", " + etag, "GET", 304},
      {"*", "GET", 304},         {"\"0123456789abcdef\"", "GET", 200},
      {"not a tag", "GET", 200}, {etag, "POST", 200},  // only GET and HEAD are revalidated
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.method + " If-None-Match: " + c.if_none_match);
    // Request{} is a plain GET. Post("") and Head() give the other two methods.
    Request request = c.method == "POST" ? Post("") : c.method == "HEAD" ? Head() : Request{};
    request.headers.push_back("If-None-Match: " + c.if_none_match);
    Reply reply = client_.Fetch(host_->Url("/t?sniff:png"), request);
    EXPECT_EQ(reply.status, c.status);
    // Every answer, 304 or 200 and POST included, carries the same etag and Cache-Control.
    EXPECT_EQ(reply.Header("etag"), etag);
    EXPECT_EQ(reply.Header("cache-control"), "public, max-age=3600");
    if (c.status == 304) {
      EXPECT_EQ(reply.body, "");
      // A 304 may only carry the length the 200 would have had.
      EXPECT_EQ(reply.Header("content-length"), fresh.Header("content-length"));
    } else if (c.method != "HEAD") {
      EXPECT_EQ(reply.body, fresh.body);
    }
  }
}

// The queue and work durations of a Server-Timing field "queue;dur=Q, work;dur=W", in
// milliseconds; nullopt when the field is not exactly that.
std::optional<std::pair<double, double>> ServerTimingOf(const std::string& field) {
  std::smatch m;
  // Both durations must have exactly three decimals. For example, "queue;dur=0.012,
  // work;dur=61.300" gives (0.012, 61.3), while "work;dur=1.5" or the two parts in the other order
  // give nullopt.
  if (!std::regex_match(field, m,
                        std::regex(R"re(queue;dur=(\d+\.\d{3}), work;dur=(\d+\.\d{3}))re"))) {
    return std::nullopt;
  }
  return std::make_pair(std::stod(m[1]), std::stod(m[2]));
}

TEST_F(HostBehaviour, EveryAnswerTheExtensionMakesSaysItsQueueAndWorkTime) {
  Reply fresh = client_.Fetch(host_->Url("/t?sniff:png"));
  Request revalidate;
  revalidate.headers.push_back("If-None-Match: " + fresh.Header("etag"));
  const struct {
    const char* target;
    Request request;
    long status;
    double least_work_ms;
  } kCases[] = {
      {"/t?sleep:60", {}, 200, 60},     {"/t?sniff:png", revalidate, 304, 0},
      {"/t?error", {}, 500, 0},  // the extension's own error page
      {"/t?status:404", {}, 404, 0},    {"/t?unknown", {}, 400, 0},
      {"/t?sleep:30", Head(), 200, 30},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.target);
    Reply reply = client_.Fetch(host_->Url(c.target), c.request);
    EXPECT_EQ(reply.status, c.status);
    // Server-Timing appears exactly once, even on answers the host shapes itself from the
    // extension's result.
    EXPECT_EQ(reply.headers.count("server-timing"), 1u);
    auto timing = ServerTimingOf(reply.Header("server-timing"));
    ASSERT_TRUE(timing) << reply.Header("server-timing");
    auto [queue_ms, work_ms] = *timing;
    // Work covers at least the stub's sleep. The 10 s bound only catches a value in the wrong unit
    // or an absurd one.
    EXPECT_GE(work_ms, c.least_work_ms);
    EXPECT_LT(work_ms, c.least_work_ms + 10000);
    EXPECT_LT(queue_ms, 10000);  // an idle host's queue
  }
}

TEST_F(HostBehaviour, ErrorAnswersAreNeverStored) {
  // The host's own 404 is included next to the extension's errors. No error answer may be stored
  // or revalidated.
  for (const char* target : {"/nothing/here", "/t?error", "/t?status:404", "/t?unknown"}) {
    SCOPED_TRACE(target);
    Reply reply = client_.Fetch(host_->Url(target));
    EXPECT_GE(reply.status, 400);
    EXPECT_EQ(reply.Header("cache-control"), "no-store");
    EXPECT_EQ(reply.Header("etag"), "");
  }
}

TEST_F(HostBehaviour, MetricsParseAsPrometheusTextAndMoveWithRequests) {
  // Each scrape also checks the exposition content type and that the text parses with no error. It
  // returns the samples by series name.
  auto scrape = [&] {
    Reply reply = client_.Fetch(host_->Url("/metrics"));
    EXPECT_EQ(reply.status, 200);
    EXPECT_EQ(reply.Header("content-type"), "text/plain; version=0.0.4; charset=utf-8");
    EXPECT_EQ(reply.Header("cache-control"), "no-store");
    std::string error;
    auto samples = ParseMetrics(reply.body, &error);
    EXPECT_EQ(error, "") << reply.body;
    return samples;
  };
  const std::string ok = "parvix_host_requests_total{mount=\"/t\",status=\"200\"}";
  const std::string missing = "parvix_host_requests_total{mount=\"(host)\",status=\"404\"}";
  const std::string durations = "parvix_host_request_duration_seconds_count{mount=\"/t\"}";
  // Only differences between two scrapes are compared, so requests made by earlier tests against
  // the shared host do not count. A series missing from the first scrape reads as 0 through
  // operator[].
  auto before = scrape();
  for (int i = 0; i < 3; ++i) client_.Fetch(host_->Url("/t?sniff:png"));  // 12 bytes each
  client_.Fetch(host_->Url("/nothing/here"));
  auto after = scrape();
  // The three PNGs add 3 to the /t 200 counter. The host's own 404 is counted under the mount
  // "(host)", and only requests to /t add to the mount's duration histogram.
  EXPECT_EQ(after[ok] - before[ok], 3);
  EXPECT_EQ(after[missing] - before[missing], 1);
  EXPECT_EQ(after[durations] - before[durations], 3);
  // The three PNGs, the 404 page, and the first scrape's page.
  EXPECT_GT(after["parvix_host_sent_bytes_total"] - before["parvix_host_sent_bytes_total"], 36);
  EXPECT_EQ(after["parvix_host_build_info{version=\"1.0.0.1\"}"], 1);
  // Two is the --threads this suite's host was started with. 256 is the queue limit when no
  // --max-queue is given.
  EXPECT_EQ(after["parvix_host_workers"], 2);
  EXPECT_EQ(after["parvix_host_queue_limit"], 256);
  // Queue depth, busy workers and queue wait vary with load, so only their presence is checked.
  EXPECT_EQ(after.count("parvix_host_queue_depth"), 1u);
  EXPECT_EQ(after.count("parvix_host_workers_busy"), 1u);
  EXPECT_EQ(after.count("parvix_host_queue_wait_seconds_count"), 1u);
}

TEST_F(HostBehaviour, ResetConnectionFailsTheExtensionsWritesWithLastError10054) {
  // In the extension's temporary folder: the only one a worker process may write.
  std::string outcome_file = host_->temp_dir() + "/drip-outcome-" + std::to_string(getpid());
  // A raw socket is used so that the connection can be reset in the middle of the request, which
  // libcurl offers no way to do.
  int fd = Connect(host_->port());
  ASSERT_GE(fd, 0);
  std::string request = "GET /t?drip:200:10:" + outcome_file + " HTTP/1.1\r\nHost: x\r\n\r\n";
  ASSERT_EQ(write(fd, request.data(), request.size()), static_cast<ssize_t>(request.size()));
  std::this_thread::sleep_for(std::chrono::milliseconds(300));
  // SO_LINGER with l_onoff 1 and l_linger 0 makes close send a reset instead of an orderly
  // shutdown, while the stub is still writing.
  linger reset{1, 0};
  setsockopt(fd, SOL_SOCKET, SO_LINGER, &reset, sizeof reset);
  close(fd);  // a reset, mid-request
  std::string outcome;
  // The stub writes its outcome when its writes end. The file is polled up to 100 times, 50 ms
  // apart, about 5 s in all.
  for (int i = 0; i < 100 && outcome.empty(); ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    std::ifstream in(outcome_file);
    std::getline(in, outcome);
  }
  std::remove(outcome_file.c_str());
  // rfind with position 0 only matches at the start, so the outcome must begin with the failure
  // and its error number.
  EXPECT_EQ(outcome.rfind("failed 10054 after ", 0), 0u) << outcome;
  // The host goes on serving after the reset.
  EXPECT_EQ(client_.Fetch(host_->Url("/healthz")).status, 200);
}

// Two kept-alive connections fill a client's share of two: its next two connections wait for a
// place, a fifth is closed unanswered, and a closed connection's place goes to the oldest waiting.
TEST(HostLimits, ClientHoldsAtMostItsShareAndItsWaitingConnectionsGetPlacesInTurn) {
  // --max-per-client 2 gives one client, here every connection from loopback, two places. --quiet
  // keeps the host from logging each request.
  HostProcess host(
      {"--mount", std::string("/t=") + STUB_EXTENSION, "--max-per-client", "2", "--quiet"});
  ASSERT_TRUE(host.started()) << host.Log();
  auto first = std::make_unique<Client>();
  Client second;
  // Each Client keeps its connection alive after the first fetch, so these two hold both places.
  ASSERT_EQ(first->Fetch(host.Url("/t?sleep:1")).status, 200);
  ASSERT_EQ(second.Fetch(host.Url("/t?sleep:1")).status, 200);
  const std::string request = "GET /t?sleep:1 HTTP/1.1\r\nHost: x\r\n\r\n";
  int waiting[2];
  for (int& fd : waiting) {
    fd = Connect(host.port());
    ASSERT_GE(fd, 0);
    // Raw sockets send a whole request and then wait. These two are the waiting connections.
    ASSERT_EQ(write(fd, request.data(), request.size()), static_cast<ssize_t>(request.size()));
  }
  pollfd answered{waiting[0], POLLIN, 0};
  // No byte becomes readable within 300 ms, so the request on a third connection was not answered.
  EXPECT_EQ(poll(&answered, 1, 300), 0) << "answered beyond the client's share";
  {
    Client fifth;
    Reply refused = fifth.Fetch(host.Url("/t?sleep:1"));
    // The fifth connection is closed before any answer, so libcurl reports a transfer error and no
    // status.
    EXPECT_NE(refused.code, CURLE_OK);
    EXPECT_EQ(refused.status, 0);
  }
  // Destroying the first Client closes its kept-alive connection and frees one place.
  first.reset();  // closes its connection: the oldest waiting one takes its place
  timeval limit{5, 0};
  // The read below gives up after 5 s instead of blocking the test forever.
  setsockopt(waiting[0], SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit);
  char buffer[256] = {};
  ssize_t n = read(waiting[0], buffer, sizeof buffer - 1);
  EXPECT_GT(n, 0);
  EXPECT_EQ(std::string(buffer).rfind("HTTP/1.1 200 OK", 0), 0u) << buffer;
  // answered is reassigned inside the call. The second waiting connection is still unanswered 100
  // ms later, because only one place was freed.
  EXPECT_EQ(poll(&(answered = {waiting[1], POLLIN, 0}), 1, 100), 0);
  for (int fd : waiting) close(fd);
  // Closing both waiting connections leaves the second client's kept-alive place in use, and it is
  // still served.
  EXPECT_EQ(second.Fetch(host.Url("/t?sleep:1")).status, 200);
}

TEST_F(HostBehaviour, RequestLinesThatCannotBeHttpGet400AndAreClosedAtOnce) {
  using namespace std::string_literals;
  // The s suffix keeps the embedded NULs, which a plain C string would cut off. The lines without
  // NULs convert as usual.
  const std::string kLines[] = {
      "\x00\xff\xfe hello\r\n\r\n"s,                 // NUL first
      "G\x00T / HTTP/1.1\r\nHost: x\r\n\r\n"s,       // NUL in the method
      "GET /t?a\x00b HTTP/1.1\r\nHost: x\r\n\r\n"s,  // NUL in the target
      "\xff\xfe / HTTP/1.1\r\nHost: x\r\n\r\n",      // a method of bytes that are not a token
      "G(T /healthz HTTP/1.1\r\nHost: x\r\n\r\n",
      "hello\r\n\r\n",  // no target
      "GET  HTTP/1.1\r\nHost: x\r\n\r\n",
      "GET /healthz\r\n\r\n",  // no version
      "GET /healthz HTTP/1.1 extra\r\nHost: x\r\n\r\n",
  };
  for (const std::string& line : kLines) {
    SCOPED_TRACE(testing::PrintToString(line));
    std::chrono::milliseconds took{};
    std::string response = RawExchange(host_->port(), line, &took);
    EXPECT_EQ(response.rfind("HTTP/1.1 400 Bad Request\r\n", 0), 0u) << response;
    EXPECT_NE(response.find("Connection: close\r\n"), std::string::npos);
    EXPECT_NE(response.find("Cache-Control: no-store\r\n"), std::string::npos);
    // Each is refused and closed in under a second, well before any read timeout would have ended
    // the exchange.
    EXPECT_LT(took, std::chrono::milliseconds(1000));
  }
  // Empty lines before a request line are allowed.
  std::chrono::milliseconds took{};
  // A leading empty line before the request line is skipped, and the request is answered normally.
  std::string response = RawExchange(
      host_->port(), "\r\nGET /healthz HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n", &took);
  EXPECT_EQ(response.rfind("HTTP/1.1 200 OK\r\n", 0), 0u) << response;
}

// The framing judge's table over real HTTP: each ambiguous request is refused at once on a
// closing connection, each plain one answered as always.
TEST_F(HostBehaviour, RequestsWhoseFramingIsAmbiguousAreRefusedAtOnceAndClosed) {
  for (const FramingCase& c : kFramingCases) {
    SCOPED_TRACE(c.name);
    std::chrono::milliseconds took{};
    // A plain request's connection stays open after its answer: read what comes within 300 ms.
    std::string response = RawExchange(host_->port(), c.request, &took,
                                       std::chrono::milliseconds(c.status == 200 ? 300 : 5000));
    EXPECT_EQ(response.rfind("HTTP/1.1 " + std::to_string(c.status) + " ", 0), 0u) << response;
    if (c.status != 200) {
      EXPECT_NE(response.find("Connection: close\r\n"), std::string::npos) << response;
      EXPECT_EQ(response.find("(still open)"), std::string::npos);
      EXPECT_LT(took, std::chrono::milliseconds(1000));
    } else {
      // "method=" is the start of the stub's echo, so plain requests reached the extension.
      EXPECT_NE(response.find("method="), std::string::npos) << response;
    }
  }
}

// Heads whose raw bytes frame them ambiguously: each is refused at once on a closing connection
// that answers nothing else, before any parser reads the request hidden in its body.
TEST_F(HostBehaviour, HeadsFramedAmbiguouslyInTheirRawBytesAreRefusedAndNothingElseAnswered) {
  for (const RawHeadCase& c : kRawHeadCases) {
    SCOPED_TRACE(c.name);
    std::chrono::milliseconds took{};
    // std::string keeps the NULs in the case's string_view.
    std::string response = RawExchange(host_->port(), std::string(c.request), &took);
    EXPECT_EQ(response.rfind("HTTP/1.1 " + std::to_string(c.status) + " ", 0), 0u) << response;
    EXPECT_NE(response.find("Connection: close\r\n"), std::string::npos) << response;
    EXPECT_NE(response.find("Cache-Control: no-store\r\n"), std::string::npos) << response;
    // No second status line appears after the first, so the request hidden in the body was never
    // answered.
    EXPECT_EQ(response.find("HTTP/1.1 ", 1), std::string::npos) << response;
    EXPECT_EQ(response.find("(still open)"), std::string::npos);
    EXPECT_LT(took, std::chrono::milliseconds(1000));
  }
}

// A head or request line longer than the server could hold is refused by the host's own page,
// which forbids caching as every error does.
TEST_F(HostBehaviour, HeadsLongerThanTheServerHoldsAreRefusedWithNoStore) {
  // 40000 bytes in the target gives a 414, and 40000 in a header gives a 431. Both come from the
  // host's own page.
  struct LongCase {
    const char* name;
    std::string request;
    const char* status_line;
  } cases[] = {
      {"a long target", "GET /t?" + std::string(40000, 'a') + " HTTP/1.1\r\nHost: x\r\n\r\n",
       "HTTP/1.1 414 URI Too Long\r\n"},
      {"a long header",
       "GET /t?echo HTTP/1.1\r\nHost: x\r\nX-A: " + std::string(40000, 'a') + "\r\n\r\n",
       "HTTP/1.1 431 Request Header Fields Too Large\r\n"},
  };
  for (const LongCase& c : cases) {
    SCOPED_TRACE(c.name);
    std::chrono::milliseconds took{};
    std::string response = RawExchange(host_->port(), c.request, &took);
    EXPECT_EQ(response.rfind(c.status_line, 0), 0u) << response.substr(0, 200);
    EXPECT_NE(response.find("Cache-Control: no-store\r\n"), std::string::npos) << response;
    EXPECT_LT(took, std::chrono::milliseconds(1000));
  }
}

// A later request on a kept-alive connection never passes the front door: the server's reading
// of it is judged, so a name with a space before its colon and an unknown version are refused
// there too.
TEST_F(HostBehaviour, LaterRequestsOnAKeptAliveConnectionAreJudgedToo) {
  struct LaterCase {
    const char* name;
    std::string_view second;
    const char* status_line;
  } cases[] = {
      {"a space before a colon",
       "POST /t?echo HTTP/1.1\r\nHost: x\r\nContent-Length : 3\r\n\r\nabc"sv,
       "HTTP/1.1 400 Bad Request\r\n"},
      {"HTTP/1.2", "GET /t?echo HTTP/1.2\r\nHost: x\r\n\r\n"sv,
       "HTTP/1.1 505 HTTP Version Not Supported\r\n"},
  };
  for (const LaterCase& c : cases) {
    SCOPED_TRACE(c.name);
    std::chrono::milliseconds took{};
    std::string first = "GET /t?echo HTTP/1.1\r\nHost: x\r\n\r\n";
    // Both requests go out in one write, so the second arrives on the kept-alive connection right
    // after the first.
    std::string response = RawExchange(host_->port(), first + std::string(c.second), &took);
    // The search starts one past the beginning, so it finds the second status line, not the first.
    size_t second = response.find("HTTP/1.1 ", 1);
    ASSERT_EQ(response.rfind("HTTP/1.1 200 ", 0), 0u) << response;
    ASSERT_NE(second, std::string::npos) << response;
    // The first answer is a 200, the second is the case's refusal, and nothing follows it.
    EXPECT_EQ(response.compare(second, std::strlen(c.status_line), c.status_line), 0) << response;
    EXPECT_EQ(response.find("HTTP/1.1 ", second + 1), std::string::npos) << response;
  }
}

TEST_F(HostBehaviour, SlowClientHoldsUpNobodyElse) {
  // A raw socket lets the request be written one byte at a time.
  int fd = Connect(host_->port());
  ASSERT_GE(fd, 0);
  std::string request = "GET /t?sniff:png HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n";
  // The 57-byte request is written with 20 ms between bytes, so it takes over a second to arrive.
  std::thread slow([&] {
    for (char c : request) {
      ASSERT_EQ(write(fd, &c, 1), 1);
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
  });
  // While the slow request trickles in, others are answered at once.
  std::this_thread::sleep_for(std::chrono::milliseconds(100));
  auto start = std::chrono::steady_clock::now();
  // Another client's fetch during the trickle must finish within 500 ms, so reading the slow head
  // ties up nothing the other connection needs.
  EXPECT_EQ(client_.Fetch(host_->Url("/t?sniff:jpeg")).status, 200);
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::milliseconds(500));
  slow.join();
  std::string response;
  char buffer[4096];
  ssize_t n;
  while ((n = read(fd, buffer, sizeof buffer)) > 0) response.append(buffer, n);
  close(fd);
  EXPECT_EQ(response.rfind("HTTP/1.1 200 OK\r\n", 0), 0u) << response;
  EXPECT_NE(response.find("Content-Type: image/png"), std::string::npos);
}

// Command-line and loading errors are reported clearly, with a failing exit code.
TEST(HostCommandLine, BadFlagsAndLibrariesAreReportedClearly) {
  const struct {
    std::vector<std::string> args;
    int exit_code;
    const char* message;
  } kCases[] = {
      {{"--bogus"}, 2, "unknown flag '--bogus'"},
      {{"--threads", "zero"}, 2, "bad --threads 'zero'"},
      {{"--listen", "nowhere"}, 2, "bad --listen 'nowhere'"},
      {{"--mount", "/x=/no/such/lib.so"}, 1, "cannot load extension library /no/such/lib.so"},
      {{"--mount", "/x=" + std::string(NO_EXPORTS_LIBRARY)}, 1, "lacks the export"},
      {{"--images", "/no/such/folder", "--mount", std::string("/t=") + STUB_EXTENSION},
       1,
       "is not a folder"},
      {{"--queue-timeout", "0"}, 2, "bad --queue-timeout '0'"},
      {{"--max-queue", "-1"}, 2, "bad --max-queue '-1'"},
      {{"--cache-control", ""}, 2, "bad --cache-control ''"},
      {{"--log-format", "xml"}, 2, "bad --log-format 'xml'"},
      {{"--index-page", "yes"}, 2, "bad --index-page 'yes': expected on or off"},
      {{"--metrics-listen", "9100"}, 2, "bad --metrics-listen '9100'"},
      {{"--mount", "/metrics=" + std::string(STUB_EXTENSION)}, 2, "bad --mount '/metrics="},
      {{"--page-with-keys"}, 2, "--page-with-keys needs --url-keys"},
      {{"--version"}, 0, "parvix-host 1.0.0.1\n"},
  };
  for (const auto& c : kCases) {
    std::string output;
    // RunHostToEnd gives back the exit code, and output gathers what the host printed.
    EXPECT_EQ(RunHostToEnd(c.args, &output), c.exit_code) << output;
    EXPECT_NE(output.find(c.message), std::string::npos) << output;
  }
}

TEST(HostCommandLine, PortInUseIsReportedClearly) {
  HostProcess first({"--mount", std::string("/t=") + STUB_EXTENSION});
  ASSERT_TRUE(first.started());
  std::string output;
  // A second host told to listen on the first one's port fails with exit code 1 and says why.
  EXPECT_EQ(RunHostToEnd({"--mount", std::string("/t=") + STUB_EXTENSION, "--listen",
                          "127.0.0.1:" + std::to_string(first.port())},
                         &output),
            1);
  EXPECT_NE(output.find("the port is in use"), std::string::npos) << output;
}

TEST(HostCommandLine, StopsCleanlyOnSigtermAndRemovesItsTemporaryFolder) {
  HostProcess host({"--mount", std::string("/t=") + STUB_EXTENSION});
  ASSERT_TRUE(host.started());
  ASSERT_EQ(access(host.temp_dir().c_str(), F_OK), 0);
  // Stop returns the process's wait status. Exit code 0 means the host shut down on its own after
  // the signal, and its temporary folder is gone.
  int status = host.Stop();
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
  EXPECT_NE(access(host.temp_dir().c_str(), F_OK), 0);
}

TEST(HostCaching, CacheControlFlagSetsTheHeaderOrLeavesItOut) {
  const struct {
    const char* flag;
    const char* header;
  } kCases[] = {{"none", ""}, {"private, max-age=60", "private, max-age=60"}};
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.flag);
    HostProcess host(
        {"--mount", std::string("/t=") + STUB_EXTENSION, "--cache-control", c.flag, "--quiet"});
    ASSERT_TRUE(host.started()) << host.Log();
    Client client;
    Reply reply = client.Fetch(host.Url("/t?sniff:gif"));
    EXPECT_EQ(reply.status, 200);
    EXPECT_EQ(reply.Header("cache-control"), c.header);
    EXPECT_NE(reply.Header("etag"), "");  // revalidation works without Cache-Control too
  }
}

TEST(HostMetrics, OwnAddressServesMetricsAndTheMainAddressDoesNot) {
  HostProcess host({"--mount", std::string("/t=") + STUB_EXTENSION, "--metrics-listen",
                    "127.0.0.1:0", "--quiet"});
  ASSERT_TRUE(host.started()) << host.Log();
  // When the metrics address is given with port 0, the host picks a port. metrics_url is empty
  // when the host did not report that address on start.
  ASSERT_NE(host.metrics_url(), "") << host.start_line();
  Client client;
  EXPECT_EQ(client.Fetch(host.Url("/t?sniff:gif")).status, 200);
  // A request is counted once its answer has gone, which the client may see first: asked again
  // for a while.
  const std::string counted = "parvix_host_requests_total{mount=\"/t\",status=\"200\"}";
  std::map<std::string, double> samples;
  // The request counter only moves once the answer has gone out, which the client may see first.
  // The scrape is retried up to 50 times, 100 ms apart.
  for (int attempt = 0; attempt < 50 && samples[counted] != 1; ++attempt) {
    if (attempt > 0) std::this_thread::sleep_for(std::chrono::milliseconds(100));
    Reply metrics = client.Fetch(host.metrics_url());
    ASSERT_EQ(metrics.status, 200);
    std::string error;
    samples = ParseMetrics(metrics.body, &error);
    ASSERT_EQ(error, "");
  }
  EXPECT_EQ(samples[counted], 1);
  // With a metrics address of its own, the main address no longer serves /metrics.
  EXPECT_EQ(client.Fetch(host.Url("/metrics")).status, 404);
}

// An address of this machine that is not loopback, or empty.
std::string NonLoopbackAddress() {
  ifaddrs* list = nullptr;
  // The result is empty when the interface list cannot be read.
  if (getifaddrs(&list) != 0) return "";
  std::string found;
  for (ifaddrs* a = list; a != nullptr && found.empty(); a = a->ifa_next) {
    // Only IPv4 addresses are considered, and entries without an address are skipped.
    if (a->ifa_addr == nullptr || a->ifa_addr->sa_family != AF_INET) continue;
    auto* v4 = reinterpret_cast<sockaddr_in*>(a->ifa_addr);
    // ntohl puts the address in host order, so shifting by 24 leaves its first octet. Any 127
    // address is loopback.
    if ((ntohl(v4->sin_addr.s_addr) >> 24) == 127) continue;
    char text[INET_ADDRSTRLEN];
    inet_ntop(AF_INET, &v4->sin_addr, text, sizeof text);
    found = text;
  }
  freeifaddrs(list);
  return found;
}

TEST(HostMetrics, MainAddressServesMetricsToLoopbackClientsOnly) {
  std::string address = NonLoopbackAddress();
  if (address.empty()) GTEST_SKIP() << "this machine has no address but loopback";
  HostProcess host(
      {"--mount", std::string("/t=") + STUB_EXTENSION, "--listen", "0.0.0.0:0", "--quiet"});
  ASSERT_TRUE(host.started()) << host.Log();
  std::string outside = "http://" + address + ":" + std::to_string(host.port());
  Client client;
  EXPECT_EQ(client.Fetch(host.Url("/metrics")).status, 200);
  // From the non-loopback address, /metrics is refused with 403 and no-store, while /healthz is
  // still answered.
  Reply refused = client.Fetch(outside + "/metrics");
  EXPECT_EQ(refused.status, 403);
  EXPECT_EQ(refused.Header("cache-control"), "no-store");
  EXPECT_EQ(client.Fetch(outside + "/healthz").status, 200);
}

TEST(HostLog, JsonLinesParseAndCarryQueueWaitAndWorkerTime) {
  HostProcess host({"--mount", std::string("/t=") + STUB_EXTENSION, "--log-format", "json"});
  ASSERT_TRUE(host.started()) << host.Log();
  Client client;
  ASSERT_EQ(client.Fetch(host.Url("/t?sleep:30&x=\"quoted\"")).status, 200);
  ASSERT_EQ(client.Fetch(host.Url("/healthz")).status, 200);
  std::this_thread::sleep_for(std::chrono::milliseconds(100));
  std::string log = host.Log();
  std::vector<nlohmann::json> lines;
  // The first log line is the start line, and lines not starting with '{' are skipped, so only the
  // two access lines remain.
  std::istringstream in(log.substr(log.find('\n') + 1));  // after the start line
  for (std::string line; std::getline(in, line);) {
    if (line.empty() || line[0] != '{') continue;
    lines.push_back(
        nlohmann::json::parse(line));  // throws (and fails the test) when it is not JSON
  }
  ASSERT_EQ(lines.size(), 2u) << log;
  const nlohmann::json& call = lines[0];
  EXPECT_EQ(call["client"], "127.0.0.1");
  EXPECT_EQ(call["method"], "GET");
  // The quotes in the target must come through the JSON escaping unchanged once parsed.
  EXPECT_EQ(call["uri"], "/t?sleep:30&x=\"quoted\"");
  EXPECT_EQ(call["status"], 200);
  // bytes is the length of the stub's reply to sleep:30, which echoes the rest of the query after
  // "slept ".
  EXPECT_EQ(call["bytes"], std::string("slept 30&x=\"quoted\"").size());
  // time is UTC to the second, with a trailing Z.
  EXPECT_TRUE(std::regex_match(call["time"].get<std::string>(),
                               std::regex(R"(\d{4}-\d\d-\d\dT\d\d:\d\d:\d\dZ)")));
  EXPECT_GE(call["worker_ms"].get<double>(), 30);
  EXPECT_GE(call["queue_ms"].get<double>(), 0);
  // The whole request's time includes the worker's time.
  EXPECT_GE(call["ms"].get<double>(), call["worker_ms"].get<double>());
  const nlohmann::json& page = lines[1];
  EXPECT_EQ(page["uri"], "/healthz");
  EXPECT_TRUE(page["queue_ms"].is_null());  // the host's pages never wait for a worker
  // Both fields are null, not 0, for requests that never went to a worker.
  EXPECT_TRUE(page["worker_ms"].is_null());
}

// The niceness of each of a process's threads by thread id, from /proc (the 19th field, counted
// from the one after the name's ')').
std::map<pid_t, int> ThreadNiceness(pid_t pid) {
  std::map<pid_t, int> niceness;
  // /proc/<pid>/task holds one entry per thread, named by its thread id.
  for (const auto& task : std::filesystem::directory_iterator(std::filesystem::path("/proc") /
                                                              std::to_string(pid) / "task")) {
    std::ifstream in(task.path() / "stat");
    std::string stat((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    // The name field may contain spaces or ')', so the fields are read from after the last ')'.
    // Skipping ") " starts at field 3, the state.
    std::istringstream fields(stat.substr(stat.rfind(')') + 2));
    std::string field;
    // Counting from 3 upward, field 19 is the niceness. A short or unreadable stat line yields no
    // entry for that thread.
    for (int i = 3; i <= 19 && fields >> field; ++i) {
      if (i == 19) niceness[std::stoi(task.path().filename())] = std::stoi(field);
    }
  }
  return niceness;
}

TEST(HostWorkers, WorkersRunNicerThanTheThreadsThatCarryConnections) {
  constexpr int kWorkers = 3;
  const struct {
    std::vector<std::string> flags;
    int above;          // the workers' niceness above the main thread's
    int nicer_threads;  // threads above the main thread's niceness
  } kCases[] = {
      {{}, 5, kWorkers}, {{"--worker-nice", "12"}, 12, kWorkers}, {{"--worker-nice", "0"}, 0, 0}};
  for (const auto& c : kCases) {
    std::vector<std::string> args = {"--mount", std::string("/t=") + STUB_EXTENSION, "--threads",
                                     std::to_string(kWorkers), "--quiet"};
    args.insert(args.end(), c.flags.begin(), c.flags.end());
    HostProcess host(args);
    ASSERT_TRUE(host.started()) << host.Log();
    const std::string label = c.flags.empty() ? "(default)" : c.flags[1];
    // Each worker sets its own niceness as it starts; give them a moment.
    std::map<pid_t, int> niceness;
    int base = 0;
    std::vector<int> nicer;
    // The workers set their niceness as they start, so the threads are read up to 100 times, 20 ms
    // apart, until enough differ.
    for (int attempt = 0; attempt < 100; ++attempt) {
      niceness = ThreadNiceness(host.pid());
      // The main thread's id is the process id, so its entry gives the base niceness.
      base = niceness.at(host.pid());
      nicer.clear();
      for (const auto& [tid, value] : niceness) {
        if (value != base) nicer.push_back(value);
      }
      if (static_cast<int>(nicer.size()) >= c.nicer_threads) break;
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    // The workers and only they; the threads that accept and carry connections stay at the main
    // thread's.
    EXPECT_EQ(static_cast<int>(nicer.size()), c.nicer_threads) << label;
    // Each worker sits at the base plus the flag's amount, capped at 19, the largest niceness
    // there is. For example, a base of 10 with 12 gives 19.
    for (int value : nicer) EXPECT_EQ(value, std::min(base + c.above, 19)) << label;
    // The host still answers with its workers reniced.
    EXPECT_EQ(Client().Fetch(host.Url("/healthz")).status, 200);
  }
}

TEST(HostPage, IndexPageFlagServesThePageOrLeavesSlash404) {
  const struct {
    std::vector<std::string> flags;
    long status;
  } kCases[] = {{{}, 200}, {{"--index-page", "on"}, 200}, {{"--index-page=off"}, 404}};
  ScratchDir images("host-page");
  for (const auto& c : kCases) {
    std::vector<std::string> args = {"--mount", std::string("/t=") + STUB_EXTENSION, "--images",
                                     images.path(), "--quiet"};
    args.insert(args.end(), c.flags.begin(), c.flags.end());
    HostProcess host(args);
    ASSERT_TRUE(host.started()) << host.Log();
    Client client;
    Reply page = client.Fetch(host.Url("/"));
    EXPECT_EQ(page.status, c.status) << (c.flags.empty() ? "(default)" : c.flags.back());
    // The page-description text appears exactly when the page was served.
    EXPECT_EQ(page.body.find("page-description") != std::string::npos, c.status == 200);
    EXPECT_EQ(client.Fetch(host.Url("/healthz")).status, 200);
  }
}

// With signed URLs the page would hand anyone valid signatures of every image in every box it
// offers: off unless --page-with-keys asks for it (and then, as the page's own test shows, for
// loopback clients only, the only address here).
TEST(HostPage, WithUrlKeysThePageIsOffUnlessAskedFor) {
  ScratchDir dir("host-page-keys");
  ASSERT_FALSE(dir.path().empty());
  const std::string keys = dir.path() + "/url-keys";
  // The host expects the keys file to be readable only by its owner, hence 0600.
  std::ofstream(keys) << "k " << std::string(64, '7') << "\n";
  chmod(keys.c_str(), 0600);
  // The image only has to exist for the page to list it. Its content is never read.
  std::ofstream(dir.path() + "/a.jpg") << "not read";
  const struct {
    std::vector<std::string> flags;
    long status;
  } kCases[] = {{{"--url-keys", keys}, 404},
                {{"--url-keys", keys, "--page-with-keys"}, 200},
                {{"--url-keys", keys, "--page-with-keys", "--index-page", "off"}, 404}};
  for (const auto& c : kCases) {
    std::vector<std::string> args = {"--mount", std::string("/t=") + STUB_EXTENSION, "--images",
                                     dir.path(), "--quiet"};
    args.insert(args.end(), c.flags.begin(), c.flags.end());
    HostProcess host(args);
    ASSERT_TRUE(host.started()) << host.Log();
    Reply page = Client().Fetch(host.Url("/"));
    EXPECT_EQ(page.status, c.status) << c.flags.size();
    // The page's URLs are signed: the mount path, then a signature segment.
    EXPECT_EQ(page.body.find("src=\"/t/") != std::string::npos, c.status == 200);
  }
}

// A proxy on this machine (the shipped nginx include) is a loopback peer for every client it
// serves: a request it forwards never gets the page with keys, unless --trust-forwarded-for says
// to take the last X-Forwarded-For address (the one the proxy saw) as the client's.
TEST(HostPage, BehindAProxyThePageWithKeysGoesOnlyToClientsTheProxySaysAreLocal) {
  ScratchDir dir("host-page-proxy");
  ASSERT_FALSE(dir.path().empty());
  const std::string keys = dir.path() + "/url-keys";
  std::ofstream(keys) << "k " << std::string(64, '7') << "\n";
  chmod(keys.c_str(), 0600);
  std::ofstream(dir.path() + "/a.jpg") << "not read";
  const struct {
    bool trust;
    std::vector<std::string> headers;
    long status;
  } kCases[] = {
      {false, {}, 200},
      {false, {"X-Forwarded-For: 203.0.113.9"}, 403},
      {false, {"X-Forwarded-For: 127.0.0.1"}, 403},
      {false, {"Forwarded: for=203.0.113.9"}, 403},
      {false, {"X-Real-IP: 203.0.113.9"}, 403},
      {true, {}, 200},
      {true, {"X-Forwarded-For: 127.0.0.1"}, 200},
      {true, {"X-Forwarded-For: ::1"}, 200},
      {true, {"X-Forwarded-For: 203.0.113.9"}, 403},
      {true, {"X-Forwarded-For: 127.0.0.1, 203.0.113.9"}, 403},  // the client's own word first
      {true, {"Forwarded: for=127.0.0.1"}, 403},
  };
  // One host is started per trust setting, and only that setting's cases are run against it.
  for (bool trust : {false, true}) {
    std::vector<std::string> args = {"--mount",  std::string("/t=") + STUB_EXTENSION,
                                     "--images", dir.path(),
                                     "--quiet",  "--url-keys",
                                     keys,       "--page-with-keys"};
    if (trust) args.push_back("--trust-forwarded-for");
    HostProcess host(args);
    ASSERT_TRUE(host.started()) << host.Log();
    Client client;
    for (const auto& c : kCases) {
      if (c.trust != trust) continue;
      Request request;
      request.headers = c.headers;
      EXPECT_EQ(client.Fetch(host.Url("/"), request).status, c.status)
          << trust << " " << (c.headers.empty() ? "(direct)" : c.headers[0]);
    }
  }
}

TEST(HostPage, AFolderOfManyImagesIsPagedAndAPageBeyondItIs404) {
  ScratchDir dir("host-page-many");
  ASSERT_FALSE(dir.path().empty());
  // 150 image files give one full page of 100 and a second page of 50.
  for (int i = 0; i < 150; ++i) std::ofstream(dir.path() + "/" + std::to_string(i) + ".png") << "x";
  HostProcess host(
      {"--mount", std::string("/t=") + STUB_EXTENSION, "--images", dir.path(), "--quiet"});
  ASSERT_TRUE(host.started()) << host.Log();
  Client client;
  const std::pair<const char*, long> kCases[] = {{"/", 100},       {"/?page=1", 100},
                                                 {"/?page=2", 50}, {"/?page=3", -1},
                                                 {"/?page=x", -1}, {"/?p=2", -1}};
  for (const auto& [target, images] : kCases) {
    Reply page = client.Fetch(host.Url(target));
    EXPECT_EQ(page.status, images < 0 ? 404 : 200) << target;
    if (images >= 0) {
      // The page's description lists exactly the images shown on that page.
      EXPECT_EQ(nlohmann::json::parse(PageDescriptionText(page.body))["images"].size(),
                static_cast<size_t>(images))
          << target;
      EXPECT_NE(page.body.find("Page "), std::string::npos) << target;
    }
  }
}

// The page lists the folder and signs its URLs: work for a worker, never for the loop that
// carries every connection. With the one worker held, the page waits in the queue while the
// loop goes on answering, and is served once the worker is free.
TEST(HostPage, ThePageIsBuiltOnAWorkerWhileTheLoopAnswersOthers) {
  ScratchDir dir("host-page-worker");
  ASSERT_FALSE(dir.path().empty());
  std::ofstream(dir.path() + "/a.jpg") << "x";
  HostProcess host({"--mount", std::string("/t=") + STUB_EXTENSION, "--images", dir.path(),
                    "--threads", "1", "--quiet"});
  ASSERT_TRUE(host.started()) << host.Log();
  // A series missing from the scrape reads as -1, so waiting for 0 or 1 cannot pass on its
  // absence.
  auto sample = [&](const std::string& name) {
    std::string error;
    auto samples = ParseMetrics(Client().Fetch(host.Url("/metrics")).body, &error);
    return samples.count(name) ? samples[name] : -1;
  };
  auto wait_for = [&](const std::string& name, double value) {
    // The metric is polled every 10 ms for up to about 5 s.
    for (int i = 0; i < 500 && sample(name) != value; ++i) {
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return sample(name) == value;
  };
  // The 4 s sleep holds the only worker while the checks below run.
  std::thread holder([&] { Client().Fetch(host.Url("/t?sleep:4000")); });
  ASSERT_TRUE(wait_for("parvix_host_workers_busy", 1));
  std::atomic<long> page_status{0};
  std::thread page([&] { page_status = Client().Fetch(host.Url("/")).status; });
  // The page request waits in the queue instead of being built on the thread that carries
  // connections.
  EXPECT_TRUE(wait_for("parvix_host_queue_depth", 1)) << "the page is not waiting for a worker";
  // The host's own /healthz is still answered while the page waits.
  EXPECT_EQ(Client().Fetch(host.Url("/healthz")).status, 200);
  // No status has been recorded yet, so the page is still unanswered.
  EXPECT_EQ(page_status.load(), 0);
  holder.join();
  page.join();
  // Once the holder's request ends, the freed worker builds the page.
  EXPECT_EQ(page_status.load(), 200);
}

TEST(HostPage, NamesWithHtmlAndUrlSpecialCharactersAreEscaped) {
  ScratchDir scratch("host-page");
  // The folder's name holds a space and the three HTML special characters, so both its text and
  // its URL need escaping.
  const std::string dir = scratch.path() + "/in <&> dir";
  std::filesystem::create_directory(dir);
  for (const char* name :
       {"a&b <i> \"q\" 'r'.jpg", "100% #1?.png", "x, y 2x.gif", "semi;colon.jpg", "notes.txt"}) {
    std::ofstream(dir + "/" + name) << "not read";
  }
  HostProcess host({"--mount", std::string("/t=") + STUB_EXTENSION, "--images", dir, "--quiet"});
  ASSERT_TRUE(host.started()) << host.Log();
  Reply page = Client().Fetch(host.Url("/"));
  ASSERT_EQ(page.status, 200);
  const std::string& html = page.body;
  // In URLs the space becomes %20, '<' %3C, '&' %26 and '>' %3E.
  const std::string encoded_dir = scratch.path() + "/in%20%3C%26%3E%20dir";
  EXPECT_NE(html.find("<code>" + scratch.path() + "/in &lt;&amp;&gt; dir</code>"),
            std::string::npos);
  // Text and attributes: character references; URLs: percent escapes, also of the commas and
  // spaces that would split a srcset.
  EXPECT_NE(html.find("alt=\"a&amp;b &lt;i&gt; &quot;q&quot; &#39;r&#39;.jpg\""),
            std::string::npos);
  EXPECT_NE(html.find("<span>100% #1?.png</span>"), std::string::npos);
  // Each image's src asks the mount for the 1x size. srcset pairs that with the 2x size, and the
  // encoded comma and spaces keep the list from splitting inside a name.
  EXPECT_NE(html.find("src=\"/t?120:90;JPG:75;" + encoded_dir +
                      "/a%26b%20%3Ci%3E%20%22q%22%20%27r%27.jpg;\""),
            std::string::npos);
  EXPECT_NE(html.find("srcset=\"/t?120:90;JPG:75;" + encoded_dir +
                      "/x%2C%20y%202x.gif; 1x, "
                      "/t?240:180;JPG:75;" +
                      encoded_dir + "/x%2C%20y%202x.gif; 2x\""),
            std::string::npos);
  // No raw tag or bare special character from a file or folder name reaches the HTML.
  EXPECT_EQ(html.find("<i>"), std::string::npos);
  EXPECT_EQ(html.find("<&>"), std::string::npos);
  // No request can name a file with ';'; files that are not images are not shown.
  EXPECT_EQ(html.find("semi"), std::string::npos);
  EXPECT_EQ(html.find("notes"), std::string::npos);

  // The script's description: JSON with nothing that could end its element, naming the same.
  std::string json = PageDescriptionText(html);
  ASSERT_FALSE(json.empty());
  // With none of '<', '>' or '&' in the JSON, the text cannot close the element that holds it.
  EXPECT_EQ(json.find_first_of("<>&"), std::string::npos) << json;
  nlohmann::json description = nlohmann::json::parse(json);
  // Three images are listed. The first is "100% #1?.png" and the last "x, y 2x.gif", as the byte
  // order of their names puts them.
  ASSERT_EQ(description["images"].size(), 3u);
  EXPECT_EQ(description["images"][2]["name"], "x, y 2x.gif");
  // Paths are percent-encoded like URLs: '%' becomes %25, '#' %23 and '?' %3F.
  EXPECT_EQ(description["images"][0]["path"], encoded_dir + "/100%25%20%231%3F.png");
  EXPECT_EQ(description["mount"], "/t");
}

}  // namespace
}  // namespace host_test
