// Signed URLs and allowed boxes through parvix-host with libparvix.so: which requests reach a
// worker and which are refused before the queue; the signing recipes against the host.
#include <sys/stat.h>

#include <array>
#include <csignal>
#include <cstdio>
#include <fstream>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "host_process.h"

namespace host_test {
namespace {

// `--images` gets this directory. The query asks for a 120:90 box, JPG at 75, of a file in that
// directory.
constexpr char kImages[] = "/usr/share/backgrounds/mate/nature";
constexpr char kQuery[] = "120:90;JPG:75;/usr/share/backgrounds/mate/nature/Aqua.jpg;";
// Each key line is an id followed by a key. The new key's 64 hex digits are the same hexkey the
// openssl recipe below uses.
const std::string kNewKey = "new " + std::string(64, '7');
const std::string kOldKey = "old MDEyMzQ1Njc4OWFiY2RlZjAxMjM0NTY3ODlhYmNkZWY";

// What a shell command printed on stdout, without its last line end.
std::string Output(const std::string& command) {
  // popen runs the command through the shell. Every trailing newline is stripped, not only one.
  std::string out;
  if (FILE* pipe = popen(command.c_str(), "r")) {
    char buffer[512];
    while (size_t n = std::fread(buffer, 1, sizeof buffer, pipe)) out.append(buffer, n);
    pclose(pipe);
  }
  while (!out.empty() && out.back() == '\n') out.pop_back();
  return out;
}

// A sample of the host's /metrics, or -1.
double Sample(Client* client, const HostProcess& host, const std::string& name) {
  // A /metrics body that fails to parse leaves `samples` empty, so the result is -1.
  std::string error;
  auto samples = ParseMetrics(client->Fetch(host.Url("/metrics")).body, &error);
  return samples.count(name) ? samples[name] : -1;
}

class SignedUrls : public ::testing::Test {
 protected:
  void SetUp() override {
    // An empty path means mkdtemp failed.
    ASSERT_FALSE(dir_.path().empty());
    WriteKeys(kNewKey + "\n" + kOldKey + "\n");
  }
  void WriteKeys(const std::string& text) {
    // The temporary stream is flushed and closed at the end of this statement, before chmod
    // restricts the file to its owner.
    std::ofstream(keys_) << text;
    chmod(keys_.c_str(), 0600);
  }
  // `url` ("/parvix?QUERY") signed with key `id` by the host's own sign command.
  std::string Sign(const std::string& url, const std::string& id, int bytes = 16) {
    // The URL is single-quoted so the shell passes ';' and '?' through unchanged. The default of
    // 16 bytes matches the host's --url-signature-bytes in Start.
    return Output(std::string(PARVIX_HOST_EXE) + " sign --url-keys " + keys_ + " --key " + id +
                  " --url-signature-bytes " + std::to_string(bytes) + " '" + url + "'");
  }
  std::unique_ptr<HostProcess> Start(std::vector<std::string> more) {
    // The same library is mounted twice, so a signature made for /parvix can be tried against
    // /other.
    std::vector<std::string> args = {"--images",
                                     kImages,
                                     "--url-keys",
                                     keys_,
                                     "--url-signature-bytes",
                                     "16",
                                     "--mount",
                                     std::string("/parvix=") + PARVIX_LIBRARY,
                                     "--mount",
                                     std::string("/other=") + PARVIX_LIBRARY};
    args.insert(args.end(), more.begin(), more.end());
    return std::make_unique<HostProcess>(args);
  }
  // dir_ is declared before keys_, so it is built first and keys_ can use its path.
  ScratchDir dir_{"signed-urls"};
  std::string keys_ = dir_.path() + "/url-keys";
};

struct Case {
  const char* what;
  std::string target;
  long status;
  // Whether a worker ran the request, measured by growth in the queue-wait count.
  bool worker;
  const char* reason;  // the 403's reason in /metrics, or null
  Request request = {};
};

// Each case reads the counters, makes its request, then fetches /metrics on the same connection.
// It checks that connection was reused (except after a POST), that the queue count grew by one
// only for requests that reached a worker, and that a refusal added one to its reason's counter
// and came with Cache-Control: no-store.
void RunCases(Client* client, const HostProcess& host, const std::vector<Case>& cases) {
  for (const Case& c : cases) {
    double queued = Sample(client, host, "parvix_host_queue_wait_seconds_count");
    std::string counter =
        c.reason ? std::string("parvix_host_forbidden_total{reason=\"") + c.reason + "\"}" : "";
    double refused = c.reason ? Sample(client, host, counter) : 0;
    Reply reply = client->Fetch(host.Url(c.target), c.request);
    EXPECT_EQ(reply.status, c.status) << c.what << ": " << c.target;
    Reply after = client->Fetch(host.Url("/metrics"));
    if (c.request.method != "POST") {
      EXPECT_EQ(after.new_connections, 0) << c.what << ": the answer kept the connection";
    }
    double ran = Sample(client, host, "parvix_host_queue_wait_seconds_count") - queued;
    EXPECT_EQ(ran, c.worker ? 1 : 0) << c.what;
    if (c.reason) {
      EXPECT_EQ(Sample(client, host, counter), refused + 1) << c.what;
      EXPECT_EQ(reply.Header("cache-control"), "no-store") << c.what;
    }
  }
}

TEST_F(SignedUrls, OnlyAValidSignatureOfTheMountAndRawQueryReachesAWorker) {
  auto host = Start({});
  ASSERT_TRUE(host->started()) << host->Log();
  Client client;
  // This opens the keep-alive connection, so even the first case's check for no new connection
  // concerns reuse.
  client.Fetch(host->Url("/healthz"));  // the connection the cases share
  const std::string url = std::string("/parvix?") + kQuery;
  const std::string good = Sign(url, "new");
  // The signature sits between "/parvix/" (8 characters) and '?'. 16 bytes in unpadded base64url
  // take 22 characters.
  const std::string signature = good.substr(8, good.find('?') - 8);
  ASSERT_EQ(signature.size(), 22u) << good;
  const std::string with_old = Sign(url, "old");
  const std::string other = Sign(std::string("/other?") + kQuery, "new");
  const std::string other_signature = other.substr(7, other.find('?') - 7);
  std::string changed = good;
  // The query's final ';' becomes 'x'.
  changed.back() = 'x';  // the query's last character
  // '+' is outside the base64url alphabet, so a 22-character segment containing it is malformed.
  std::string bad_base64 = "/parvix/" + signature.substr(0, 21) + "+?" + kQuery;
  // The slashes are sent as %2F. Because the URL is signed exactly as sent, the signature covers
  // the raw query bytes.
  const std::string encoded_query =
      "120:90;JPG:75;%2Fusr%2Fshare%2Fbackgrounds%2Fmate%2Fnature%2FAqua.jpg;";
  // 32 bytes give 43 characters and 15 bytes give 20, neither the 22 that 16 configured bytes
  // produce.
  const std::string full = Sign(url, "new", 32);
  const std::string short_by_one = Sign(url, "new", 15);

  RunCases(
      &client, *host,
      {
          {"signed", good, 200, true, nullptr},
          {"signed with the old key while both are loaded", with_old, 200, true, nullptr},
          {"query changed by one character", changed, 403, false, "signature_no_match"},
          {"path changed", "/parvix/x/" + signature + "?" + kQuery, 403, false,
           "signature_malformed"},
          {"a segment after the signature", "/parvix/" + signature + "/x?" + kQuery, 403, false,
           "signature_malformed"},
          {"the signature of another mount", "/parvix/" + other_signature + "?" + kQuery, 403,
           false, "signature_no_match"},
          {"sent to another mount", "/other/" + signature + "?" + kQuery, 403, false,
           "signature_no_match"},
          {"truncated at the configured 16 bytes, but 32 given", full, 403, false,
           "signature_malformed"},
          {"one byte shorter than configured", short_by_one, 403, false, "signature_malformed"},
          {"missing", url, 403, false, "signature_missing"},
          {"an empty segment", "/parvix/?" + std::string(kQuery), 403, false, "signature_missing"},
          {"not base64url", bad_base64, 403, false, "signature_malformed"},
          {"percent-encoded query signed as sent", Sign("/parvix?" + encoded_query, "new"), 200,
           true, nullptr},
          {"POST", good, 403, false, "method", Post("x")},
      });

  // The old key leaves the file; after SIGHUP it no longer signs, the new one still does.
  WriteKeys(kNewKey + "\n");
  // SIGHUP makes the host reread the key file. The loop waits up to 100 × 20 ms, that is 2 s, for
  // the log line.
  kill(host->pid(), SIGHUP);
  for (int i = 0; i < 100 && host->Log().find("URL keys reloaded: new\n") == std::string::npos;
       ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  ASSERT_NE(host->Log().find("URL keys reloaded: new\n"), std::string::npos) << host->Log();
  RunCases(&client, *host,
           {
               {"old key after it was removed", with_old, 403, false, "signature_no_match"},
               {"new key after the reload", good, 200, true, nullptr},
           });
  // A file that does not parse keeps the keys in use.
  WriteKeys("new short\n");
  // Here the new key is only the text "short", so the file fails to parse.
  kill(host->pid(), SIGHUP);
  for (int i = 0; i < 100 && host->Log().find("not reloaded") == std::string::npos; ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  EXPECT_NE(host->Log().find("URL keys not reloaded, still using new: "), std::string::npos);
  RunCases(&client, *host, {{"new key after a failed reload", good, 200, true, nullptr}});
}

TEST_F(SignedUrls, ASignedEmptyQueryGetsTheSame400PageAsUnsigned) {
  auto host = Start({});
  // `plain` runs with no keys, to supply the reference 400 page.
  HostProcess plain({"--images", kImages});
  ASSERT_TRUE(host->started() && plain.started());
  Client client;
  Reply unsigned_reply = client.Fetch(plain.Url("/parvix"));
  // With no query, the signed URL is "/parvix/" followed by the signature alone.
  Reply signed_reply = client.Fetch(host->Url(Sign("/parvix", "new")));
  EXPECT_EQ(unsigned_reply.status, 400);
  EXPECT_EQ(signed_reply.status, 400);
  EXPECT_EQ(signed_reply.body, unsigned_reply.body);
}

TEST_F(SignedUrls, AllowedBoxesAreReadAsTheExtensionReadsThem) {
  auto host = Start({"--allow-boxes", "120x90,400x300"});
  ASSERT_TRUE(host->started()) << host->Log();
  Client client;
  client.Fetch(host->Url("/healthz"));
  // Builds "fields;format;file;" and signs it, so the cases differ only in the fields and the
  // format.
  auto box = [&](const std::string& fields, const std::string& format = "JPG:75") {
    return Sign(
        "/parvix?" + fields + ";" + format + ";/usr/share/backgrounds/mate/nature/Aqua.jpg;",
        "new");
  };
  // A browser's Accept: a signed AUTO URL is the same URL whatever the client accepts.
  Request accepts_avif;
  // The same signed AUTO URL, sent with a browser-like Accept header.
  accepts_avif.headers = {"Accept: image/avif,image/webp,*/*"};
  RunCases(&client, *host,
           {
               {"allowed", box("120:90"), 200, true, nullptr},
               {"the other allowed", box("400:300"), 200, true, nullptr},
               {"not allowed", box("121:90"), 403, false, "box_not_allowed"},
               {"allowed, spelled with %XX", box("%3120:9%30"), 200, true, nullptr},
               {"allowed, with a sign", box("%2B120:90"), 403, false, "box_not_allowed"},
               {"allowed, with a '+' (a space)", box("+120:90"), 403, false, "box_not_allowed"},
               {"allowed, with a leading zero", box("0120:90"), 403, false, "box_not_allowed"},
               {"allowed, AUTO", box("120:90", "AUTO:75"), 200, true, nullptr},
               {"allowed, AUTO from a browser", box("120:90", "AUTO:75"), 200, true, nullptr,
                accepts_avif},
               {"allowed, WEBP", box("400:300", "WEBP:80"), 200, true, nullptr},
               {"allowed, AVIF", box("120:90", "AVIF"), 200, true, nullptr},
               {"allowed, PNG", box("120:90", "PNG"), 200, true, nullptr},
               {"not allowed, AUTO", box("121:90", "AUTO:75"), 403, false, "box_not_allowed"},
               {"not allowed, AVIF", box("400:301", "AVIF:50"), 403, false, "box_not_allowed"},
               {"allowed, AUTO, unsigned",
                "/parvix?120:90;AUTO:75;/usr/share/backgrounds/mate/nature/Aqua.jpg;", 403, false,
                "signature_missing", accepts_avif},
               {"allowed but unsigned",
                "/parvix?120:90;JPG:75;/usr/share/backgrounds/mate/nature/Aqua.jpg;", 403, false,
                "signature_missing"},
           });
}

// The python recipe and the openssl one-liner of the README sign as the host does.
TEST_F(SignedUrls, TheRecipesSignAsTheHostDoes) {
  auto host = Start({});
  ASSERT_TRUE(host->started());
  const std::string url = std::string("/parvix?") + kQuery;
  // The script receives the key file, the key id, the URL and the signature length in bytes.
  std::string python = Output(std::string("python3 ") + SCRIPTS_DIR + "/sign-url " + keys_ +
                              " old '" + url + "' 16");
  EXPECT_EQ(python, Sign(url, "old"));
  // The hex key shared with kNewKey's "new" entry.
  std::string hex(64, '7');
  // HMAC-SHA256 over "$P?$Q" with that key, truncated to 16 bytes, base64url-encoded with the '='
  // padding removed, and placed as a path segment: "$P/SIG?$Q".
  std::string openssl =
      Output("P=/parvix; Q='" + std::string(kQuery) +
             "'; echo \"$P/$(printf '%s' \"$P?$Q\" | openssl dgst -sha256 -mac HMAC -macopt "
             "hexkey:" +
             hex + " -binary | head -c 16 | basenc --base64url | tr -d =)?$Q\"");
  EXPECT_EQ(openssl, Sign(url, "new"));
  Client client;
  // Both recipe outputs must also be accepted by the running host, not just equal the host's own
  // signing.
  EXPECT_EQ(client.Fetch(host->Url(python)).status, 200);
  EXPECT_EQ(client.Fetch(host->Url(openssl)).status, 200);
}

}  // namespace
}  // namespace host_test
