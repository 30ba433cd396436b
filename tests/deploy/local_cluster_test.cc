// deploy/local-cluster end to end: two parvix-hosts behind Debian's nginx with
// deploy/nginx/parvix.conf, over loopback HTTP. The cache, the X-Cache-Status header, the hidden
// /metrics, the cache entry per format class of Accept (for every header of the Accept reader's
// table, the class of the hosts' own choice), the retry on another host when one is killed, a
// rolling restart, and the clean-up of every process and file at SIGINT and SIGTERM.
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <memory>
#include <mutex>
#include <regex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "accept_cases.h"
#include "accept_format.h"
#include "host_process.h"
#include "output_formats.h"

extern char** environ;

namespace {

namespace fs = std::filesystem;
using host_test::Client;
using host_test::ReadUntil;
using host_test::Reply;
using Clock = std::chrono::steady_clock;

constexpr char kImages[] = "/usr/share/backgrounds/mate/nature";
constexpr const char* kPhotos[] = {"Garden.jpg", "Aqua.jpg", "Dune.jpg", "Blinds.jpg"};

bool Running(pid_t pid) { return kill(pid, 0) == 0 || errno != ESRCH; }

// Waits up to `timeout` for `done` to hold, checking every 50 ms.
template <typename Predicate>
bool WaitFor(std::chrono::milliseconds timeout, Predicate done) {
  auto deadline = Clock::now() + timeout;
  while (!done()) {
    if (Clock::now() >= deadline) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  return true;
}

// The thumbnail request text of a distinct box for each n (120,000 of them) over four photos.
std::string ThumbnailPath(unsigned n) {
  return "/parvix?" + std::to_string(40 + n % 400) + ":" + std::to_string(30 + n / 400 % 300) +
         ";JPG:75;" + kImages + "/" + kPhotos[n % 4] + ";";
}

bool IsJpeg(const std::string& body) {
  return body.size() > 3 && static_cast<unsigned char>(body[0]) == 0xFF &&
         static_cast<unsigned char>(body[1]) == 0xD8;
}

// A process's TMPDIR as it was started with (local-cluster gives each host its own).
std::string StartTmpdirOf(pid_t pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/environ", std::ios::binary);
  std::string entry;
  while (std::getline(in, entry, '\0')) {
    if (entry.rfind("TMPDIR=", 0) == 0) return entry.substr(7);
  }
  return "";
}

// The private temporary folders ("parvix-host.*") that hosts made in `dir`.
std::vector<std::string> HostFoldersIn(const std::string& dir) {
  std::vector<std::string> found;
  for (const std::string& name : host_test::ListDir(dir)) {
    if (name.rfind("parvix-host.", 0) == 0) found.push_back(dir + "/" + name);
  }
  return found;
}

// deploy/local-cluster with two hosts and nginx on a free loopback port, its temporary folder
// under `temp_parent`. The destructor stops whatever is left.
class LocalCluster {
 public:
  // `host_flags`: more flags for every host.
  explicit LocalCluster(const std::string& temp_parent,
                        const std::vector<std::string>& host_flags = {}) {
    int out[2];
    if (pipe2(out, O_CLOEXEC) != 0) return;
    std::vector<std::string> args = {LOCAL_CLUSTER, "--hosts", "2", "--listen", "127.0.0.1:0",
                                     "--images", kImages, "--parvix-host", PARVIX_HOST, "--",
                                     // Room for all 16 test connections on one host.
                                     "--threads", "4"};
    args.insert(args.end(), host_flags.begin(), host_flags.end());
    std::vector<std::string> env = {"TMPDIR=" + temp_parent};
    for (char** e = environ; *e != nullptr; ++e) {
      if (std::strncmp(*e, "TMPDIR=", 7) != 0) env.emplace_back(*e);
    }
    std::vector<char*> argv, envp;
    for (std::string& a : args) argv.push_back(a.data());
    for (std::string& e : env) envp.push_back(e.data());
    argv.push_back(nullptr);
    envp.push_back(nullptr);

    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, out[1], STDOUT_FILENO);
    posix_spawnattr_t attributes;
    posix_spawnattr_init(&attributes);
    posix_spawnattr_setflags(&attributes, POSIX_SPAWN_SETPGROUP);  // its own group, see below
    posix_spawnattr_setpgroup(&attributes, 0);
    if (posix_spawn(&pid_, LOCAL_CLUSTER, &actions, &attributes, argv.data(), envp.data()) != 0) {
      pid_ = -1;
    }
    posix_spawn_file_actions_destroy(&actions);
    posix_spawnattr_destroy(&attributes);
    close(out[1]);
    stdout_ = out[0];
    if (pid_ > 0) ReadLine();
  }

  ~LocalCluster() {
    if (pid_ > 0 && Stop(SIGTERM) < 0) {
      kill(-pid_, SIGKILL);  // everything it started, should it hang
      waitpid(pid_, nullptr, 0);
    }
    if (stdout_ >= 0) close(stdout_);
  }
  LocalCluster(const LocalCluster&) = delete;
  LocalCluster& operator=(const LocalCluster&) = delete;

  bool started() const { return port_ != 0; }
  const std::string& line() const { return line_; }
  std::string Url(const std::string& path) const {
    return "http://127.0.0.1:" + std::to_string(port_) + path;
  }
  const std::vector<pid_t>& hosts() const { return hosts_; }
  pid_t pid() const { return pid_; }
  pid_t nginx() const { return nginx_; }
  // Whether local-cluster itself still runs.
  bool Alive() { return pid_ > 0 && waitpid(pid_, &status_, WNOHANG) == 0; }

  // Sends `signal` and waits up to 60 s for the end; returns the wait status, or -1.
  int Stop(int signal) {
    if (pid_ <= 0) return status_;
    kill(pid_, signal);
    bool ended = WaitFor(std::chrono::seconds(60), [&] {
      pid_t waited = waitpid(pid_, &status_, WNOHANG);
      return waited == pid_ || (waited < 0 && errno == ECHILD);
    });
    if (!ended) return -1;
    pid_ = -1;
    return status_;
  }

 private:
  // Its one stdout line, within 120 s (it may build and check packages first).
  void ReadLine() {
    std::string text;
    ReadUntil(stdout_, &text, std::chrono::seconds(120),
              [](const std::string& t) { return t.find('\n') != std::string::npos; });
    line_ = text.substr(0, text.find('\n'));
    static const std::regex kLine(
        R"(parvix cluster: listening on http://127\.0\.0\.1:(\d+)/ ; hosts (\d+(?:,\d+)*) ; nginx (\d+))");
    std::smatch m;
    if (!std::regex_match(line_, m, kLine)) return;
    std::stringstream hosts(m[2].str());
    for (std::string pid; std::getline(hosts, pid, ',');) hosts_.push_back(std::stoi(pid));
    nginx_ = std::stoi(m[3].str());
    port_ = std::stoi(m[1].str());
  }

  pid_t pid_ = -1;
  int status_ = -1;
  int stdout_ = -1;
  std::string line_;
  int port_ = 0;
  std::vector<pid_t> hosts_;
  pid_t nginx_ = 0;
};

// Each test gets its own cluster in a scratch temporary folder; at the end the cluster is
// stopped with the test's signal, and must leave no process and no file behind.
class LocalClusterTest : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!fs::exists(fs::path(kImages) / kPhotos[0])) GTEST_SKIP() << "no photos in " << kImages;
    std::string pattern = (fs::temp_directory_path() / "local-cluster-test.XXXXXX").string();
    ASSERT_NE(mkdtemp(pattern.data()), nullptr);
    scratch_ = pattern;
    // Run as root, local-cluster runs nginx as nobody, which must pass through to its files.
    fs::permissions(scratch_,
                    fs::perms::owner_all | fs::perms::group_exec | fs::perms::others_exec);
    cluster_ = std::make_unique<LocalCluster>(scratch_, host_flags_);
    ASSERT_TRUE(cluster_->started()) << "local-cluster printed: '" << cluster_->line() << "'";
    ASSERT_EQ(cluster_->hosts().size(), 2u);
  }

  void TearDown() override {
    if (!cluster_) return;
    std::vector<pid_t> processes = cluster_->hosts();
    processes.push_back(cluster_->nginx());
    int status = cluster_->Stop(stop_signal_);
    ASSERT_NE(status, -1) << "local-cluster did not stop within 60 s";
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 128 + stop_signal_)
        << "wait status " << status;
    for (pid_t pid : processes) {
      if (pid > 0) {
        EXPECT_FALSE(Running(pid)) << "process " << pid << " outlived local-cluster";
      }
    }
    EXPECT_EQ(host_test::ListDir(scratch_), std::vector<std::string>{})
        << "local-cluster left files in " << scratch_;
    std::error_code ignored;
    fs::remove_all(scratch_, ignored);
  }

  int stop_signal_ = SIGINT;
  std::vector<std::string> host_flags_;  // more flags for every host, set before SetUp
  std::string scratch_;
  std::unique_ptr<LocalCluster> cluster_;
};

TEST_F(LocalClusterTest, RepeatedRequestIsServedFromNginxCache) {
  Client client;
  std::string url = cluster_->Url(ThumbnailPath(7));
  Reply first = client.Fetch(url);
  ASSERT_EQ(first.code, CURLE_OK);
  ASSERT_EQ(first.status, 200);
  EXPECT_TRUE(IsJpeg(first.body));
  EXPECT_EQ(first.Header("x-cache-status"), "MISS");

  Reply again = client.Fetch(url);
  ASSERT_EQ(again.status, 200);
  EXPECT_EQ(again.Header("x-cache-status"), "HIT");
  EXPECT_EQ(again.body, first.body);

  // Another box of the same photo is another entry.
  Reply other = client.Fetch(cluster_->Url(ThumbnailPath(8)));
  ASSERT_EQ(other.status, 200);
  EXPECT_EQ(other.Header("x-cache-status"), "MISS");
}

// Browsers' Accept headers for images, and curl's.
constexpr char kChromeAccept[] = "image/avif,image/webp,image/apng,image/svg+xml,image/*,*/*;q=0.8";
constexpr char kFirefoxAvifAccept[] = "image/avif,image/webp,*/*";
constexpr char kFirefoxAccept[] = "image/webp,*/*";  // before AVIF was on
constexpr char kCurlAccept[] = "*/*";

host_test::Request Accepting(const char* accept) {
  host_test::Request request;
  request.headers = {std::string("Accept: ") + accept};
  return request;
}

// One request of a sequence against one URL: what the cache makes of its Accept.
struct AcceptCase {
  const char* accept;
  const char* cache_status;
  const char* answer;  // what the answer says (a body, or a Content-Type)
};

// nginx keys its cache by the format class of Accept (which of AVIF and WebP it admits, since
// AUTO sends the smallest of those and JPEG), not by Accept itself: with an extension that
// answers with the Accept it was given and "Vary: Accept", requests of one class share one entry,
// the hosts are told the class's one Accept, and Vary reaches the client.
class LocalClusterAcceptTest : public LocalClusterTest {
 protected:
  LocalClusterAcceptTest() { host_flags_ = {"--mount", std::string("/parvix=") + STUB_EXTENSION}; }
};

TEST_F(LocalClusterAcceptTest, OneCacheEntryPerFormatClassAndVaryPassesOn) {
  const AcceptCase kCases[] = {
      {kChromeAccept, "MISS", "image/avif,image/webp,*/*;q=0.8"},
      // another string, the same class: AVIF and WebP admitted
      {kFirefoxAvifAccept, "HIT", "image/avif,image/webp,*/*;q=0.8"},
      {"image/avif;q=0.5", "MISS", "image/avif,*/*;q=0.8"},  // AVIF without WebP
      {"image/avif,image/webp;q=0", "HIT", "image/avif,*/*;q=0.8"},
      {kFirefoxAccept, "MISS", "image/webp,*/*;q=0.8"},
      {"image/avif;q=0,image/webp", "HIT", "image/webp,*/*;q=0.8"},  // AVIF refused
      {kCurlAccept, "MISS", "*/*"},
      {"image/*", "HIT", "*/*"},
      {"image/avif;q=0.000, image/webp;q=0", "HIT", "*/*"},
      {kChromeAccept, "HIT", "image/avif,image/webp,*/*;q=0.8"},
  };
  Client client;
  for (const AcceptCase& c : kCases) {
    SCOPED_TRACE(c.accept);
    Reply reply = client.Fetch(cluster_->Url("/parvix?accept"), Accepting(c.accept));
    ASSERT_EQ(reply.code, CURLE_OK);
    EXPECT_EQ(reply.status, 200);
    EXPECT_EQ(reply.Header("x-cache-status"), c.cache_status);
    EXPECT_EQ(reply.body, c.answer);
    EXPECT_EQ(reply.Header("vary"), "Accept");
  }
}

// The same with parvix's AUTO thumbnails: the format each class gets, one entry per class.
TEST_F(LocalClusterTest, AutoThumbnailsAreCachedOncePerFormatClass) {
  const AcceptCase kCases[] = {
      {kChromeAccept, "MISS", "image/avif"},  {kFirefoxAvifAccept, "HIT", "image/avif"},
      {kFirefoxAccept, "MISS", "image/webp"}, {"image/webp", "HIT", "image/webp"},
      {kCurlAccept, "MISS", "image/jpeg"},    {"image/*", "HIT", "image/jpeg"},
  };
  const std::string url =
      cluster_->Url(std::string("/parvix?160:120;AUTO:75;") + kImages + "/Aqua.jpg;");
  Client client;
  for (const AcceptCase& c : kCases) {
    SCOPED_TRACE(c.accept);
    Reply reply = client.Fetch(url, Accepting(c.accept));
    ASSERT_EQ(reply.code, CURLE_OK);
    EXPECT_EQ(reply.status, 200);
    EXPECT_EQ(reply.Header("x-cache-status"), c.cache_status);
    EXPECT_EQ(reply.Header("content-type"), c.answer);
    EXPECT_EQ(reply.Header("vary"), "Accept");
  }
  // A URL that names its format answers the same whatever the class, and says no Vary.
  Reply named =
      client.Fetch(cluster_->Url(std::string("/parvix?160:120;WEBP:75;") + kImages + "/Aqua.jpg;"),
                   Accepting(kCurlAccept));
  EXPECT_EQ(named.Header("content-type"), "image/webp");
  EXPECT_EQ(named.Header("vary"), "");
}

// The content type of the format AUTO answers with where the Accept reader reads `accept`.
std::string AutoContentTypeFor(const std::string& accept) {
  const ACCEPTED_IMAGES accepted = ReadAcceptHeader(accept);
  for (int rank = 1; AutoFormat(rank) != nullptr; ++rank) {
    const OUTPUT_FORMAT& format = *AutoFormat(rank);
    if (!format.bAutoNeedsAccept || Admits(accepted.Of(format))) return format.pszContentType;
  }
  return "";
}

bool HoldsControlByte(const std::string& text) {
  return std::any_of(text.begin(), text.end(), [](char c) {
    return (static_cast<unsigned char>(c) < 0x20 && c != '\t') || c == 0x7F;
  });
}

// Every header of the Accept reader's table that can travel in a request (no NUL or line end, and
// short enough for nginx's header buffers) gets through nginx the format a host given the header
// itself answers with: nginx's map of Accept to a format class is the host's own choice, so
// that no client is sent, from the cache or from a host told its class's Accept, a format it
// refused or does not take.
TEST_F(LocalClusterTest, AutoThroughNginxIsTheHostsOwnAnswerForEveryHeaderOfTheReadersTable) {
  host_test::HostProcess host({"--images", kImages});
  ASSERT_TRUE(host.started());
  const std::string path = std::string("/parvix?48:36;AUTO:75;") + kImages + "/Aqua.jpg;";
  Client through_nginx, direct;
  size_t compared = 0;
  for (const accept_cases::AcceptCase& c : accept_cases::AllAcceptCases()) {
    if (c.header.find_first_of(std::string("\r\n\0", 3)) != std::string::npos ||
        c.header.size() > 4096) {
      continue;
    }
    SCOPED_TRACE(std::string(c.what) + ": " + c.header);
    // "Accept;" is how libcurl sends a header with an empty value.
    host_test::Request request;
    request.headers = {c.header.empty() ? "Accept;" : "Accept: " + c.header};
    Reply own = direct.Fetch(host.Url(path), request);
    Reply proxied = through_nginx.Fetch(cluster_->Url(path), request);
    ASSERT_EQ(own.code, CURLE_OK);
    ASSERT_EQ(proxied.code, CURLE_OK);
    EXPECT_EQ(proxied.status, 200);
    // The host's HTTP server refuses a header value holding a control byte (400) before the
    // extension reads it, where nginx lets it through; the extension's own choice for the
    // header is then the one its Accept reader makes.
    if (own.status == 400 && HoldsControlByte(c.header)) {
      EXPECT_EQ(proxied.Header("content-type"), AutoContentTypeFor(c.header));
    } else {
      EXPECT_EQ(own.status, 200);
      EXPECT_EQ(proxied.Header("content-type"), own.Header("content-type"));
    }
    ++compared;
  }
  // Left out: the NUL and the line end, and the four headers of a megabyte or more.
  EXPECT_EQ(accept_cases::AllAcceptCases().size() - compared, 6u);
}

TEST_F(LocalClusterTest, ConcurrentRequestsForOneThumbnailMakeItOnce) {
  // A large box, so that making it takes long enough for the requests to meet: the one that
  // reaches a host is the only MISS, the others wait for it and are HITs.
  const std::string url =
      cluster_->Url(std::string("/parvix?1600:1200;JPG:90;") + kImages + "/Wood.jpg;");
  constexpr int kClients = 8;
  std::vector<Reply> replies(kClients);
  std::vector<std::thread> clients;
  for (int i = 0; i < kClients; ++i) {
    clients.emplace_back([&, i] { replies[i] = Client().Fetch(url); });
  }
  for (std::thread& t : clients) t.join();
  int misses = 0;
  for (const Reply& reply : replies) {
    ASSERT_EQ(reply.status, 200);
    EXPECT_EQ(reply.body, replies[0].body);
    std::string cache_status = reply.Header("x-cache-status");
    EXPECT_TRUE(cache_status == "MISS" || cache_status == "HIT") << cache_status;
    misses += cache_status == "MISS";
  }
  EXPECT_EQ(misses, 1);
}

TEST_F(LocalClusterTest, EveryAnswerSaysWhetherTheCacheServedItAndMetricsStayInside) {
  stop_signal_ = SIGTERM;
  struct Case {
    const char* what;
    std::string path;
    host_test::Request request;
    long status;
    const char* cache_status;
  };
  const Case cases[] = {
      {"a thumbnail", ThumbnailPath(1), {}, 200, "MISS"},
      {"a missing image", "/parvix?120:90;JPG:75;/nowhere/none.jpg;", {}, 404, "MISS"},
      {"the health page, not cached", "/healthz", {}, 200, "NONE"},
      {"the hosts' page of thumbnails, not cached", "/", {}, 200, "NONE"},
      {"the hosts' metrics", "/metrics", {}, 404, "NONE"},
      {"the hosts' metrics, spelt with an escape", "/%6detrics", {}, 404, "NONE"},
      {"the hosts' metrics with a query", "/metrics?x=1", {}, 404, "NONE"},
      {"a body over 1 MiB", "/parvix", host_test::Post(std::string(1100000, 'x')), 413, "NONE"},
      {"a request line over 8 KiB", "/parvix?" + std::string(9000, 'a'), {}, 414, "NONE"},
  };
  Client client;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    Reply reply = client.Fetch(cluster_->Url(c.path), c.request);
    ASSERT_EQ(reply.code, CURLE_OK);
    EXPECT_EQ(reply.status, c.status);
    EXPECT_EQ(reply.Header("x-cache-status"), c.cache_status);
    if (c.path == "/metrics") {
      EXPECT_EQ(reply.body.find("parvix_"), std::string::npos);
    }
  }
}

// What a load of distinct thumbnails through nginx met.
struct LoadOutcome {
  int answered = 0;
  int answered_after_event = 0;
  std::vector<std::string> failures;  // each a request that was not a JPEG 200
};

// Loads the cluster with `connections` clients for `total`, calling `event` at `at`.
LoadOutcome LoadAround(const LocalCluster& cluster, int connections, std::chrono::seconds total,
                       std::chrono::seconds at, const std::function<void()>& event) {
  const auto start = Clock::now();
  const auto end = start + total;
  std::atomic<unsigned> next{0};
  std::atomic<int> answered{0}, answered_after{0};
  std::atomic<bool> happened{false};
  std::mutex mutex;
  LoadOutcome outcome;
  std::vector<std::thread> load;
  for (int i = 0; i < connections; ++i) {
    load.emplace_back([&] {
      Client client;
      while (Clock::now() < end) {
        bool after = happened.load();
        std::string path = ThumbnailPath(next++);
        Reply reply = client.Fetch(cluster.Url(path));
        if (reply.code != CURLE_OK || reply.status != 200 || !IsJpeg(reply.body)) {
          std::lock_guard<std::mutex> lock(mutex);
          outcome.failures.push_back(path + ": curl " + std::to_string(reply.code) + ", status " +
                                     std::to_string(reply.status));
        }
        ++answered;
        if (after) ++answered_after;
      }
    });
  }
  std::this_thread::sleep_until(start + at);
  event();
  happened = true;
  for (std::thread& t : load) t.join();
  outcome.answered = answered;
  outcome.answered_after_event = answered_after;
  return outcome;
}

// The parvix-host processes whose parent is `parent`.
std::vector<pid_t> HostChildrenOf(pid_t parent) {
  std::vector<pid_t> children;
  std::error_code ec;
  for (const auto& entry : fs::directory_iterator("/proc", ec)) {
    std::string name = entry.path().filename();
    if (name.find_first_not_of("0123456789") != std::string::npos) continue;  // not a process
    std::ifstream stat(entry.path() / "stat");
    std::string text((std::istreambuf_iterator<char>(stat)), std::istreambuf_iterator<char>());
    size_t close = text.rfind(')');
    if (close == std::string::npos || text.find("(parvix-host)") == std::string::npos) continue;
    std::istringstream rest(text.substr(close + 2));
    char state;
    pid_t ppid = 0;
    rest >> state >> ppid;
    if (ppid == parent && state != 'Z') children.push_back(std::stoi(name));
  }
  return children;
}

TEST_F(LocalClusterTest, KilledHostIsRetriedOnTheOtherAndItsTemporaryFolderRemoved) {
  stop_signal_ = SIGTERM;
  const pid_t victim = cluster_->hosts()[0];
  const pid_t survivor = cluster_->hosts()[1];
  const std::string victim_tmp = StartTmpdirOf(victim);
  const std::string survivor_tmp = StartTmpdirOf(survivor);
  ASSERT_FALSE(victim_tmp.empty());
  ASSERT_EQ(HostFoldersIn(victim_tmp).size(), 1u) << "in " << victim_tmp;
  ASSERT_EQ(HostFoldersIn(survivor_tmp).size(), 1u) << "in " << survivor_tmp;

  constexpr int kConnections = 16;
  bool removed = false;
  LoadOutcome load =
      LoadAround(*cluster_, kConnections, std::chrono::seconds(10), std::chrono::seconds(3), [&] {
        ASSERT_EQ(kill(victim, SIGKILL), 0);
        // SIGKILL leaves the host no chance to remove its folder; someone else must, within
        // seconds.
        removed = WaitFor(std::chrono::seconds(5), [&] {
          return !fs::exists(victim_tmp) || HostFoldersIn(victim_tmp).empty();
        });
      });

  EXPECT_TRUE(removed) << "the killed host's temporary folder is still in " << victim_tmp;
  EXPECT_EQ(HostFoldersIn(survivor_tmp).size(), 1u) << "the other host's folder went too";
  EXPECT_FALSE(Running(victim));
  EXPECT_TRUE(Running(survivor));
  EXPECT_TRUE(cluster_->Alive()) << "local-cluster ended with a host";
  EXPECT_GT(load.answered_after_event, kConnections) << "the load did not outlast the kill";
  EXPECT_EQ(load.failures.size(), 0u) << "of " << load.answered << " requests, e.g. "
                                      << (load.failures.empty() ? "" : load.failures.front());
}

// A rolling restart: one host gets SIGTERM under load, drains, stops and is started again on
// its port, and no request of the load fails.
TEST_F(LocalClusterTest, HostRestartedWithSigtermUnderLoadCostsNoRequest) {
  const pid_t victim = cluster_->hosts()[0];
  const pid_t survivor = cluster_->hosts()[1];
  constexpr int kConnections = 16;
  LoadOutcome load =
      LoadAround(*cluster_, kConnections, std::chrono::seconds(12), std::chrono::seconds(2),
                 [&] { ASSERT_EQ(kill(victim, SIGTERM), 0); });
  // The drain (5 s by default) is over within the load: the host has stopped and a new one
  // serves on its port.
  EXPECT_FALSE(Running(victim));
  std::vector<pid_t> hosts;
  EXPECT_TRUE(WaitFor(std::chrono::seconds(5),
                      [&] {
                        hosts = HostChildrenOf(cluster_->pid());
                        return hosts.size() == 2;
                      }))
      << hosts.size() << " hosts";
  EXPECT_NE(std::find(hosts.begin(), hosts.end(), survivor), hosts.end());
  EXPECT_TRUE(cluster_->Alive());
  EXPECT_GT(load.answered_after_event, kConnections);
  EXPECT_EQ(load.failures.size(), 0u) << "of " << load.answered << " requests, e.g. "
                                      << (load.failures.empty() ? "" : load.failures.front());
}

}  // namespace
