// The host against hostile clients: a half-sent request costs no CPU, a client gone before its
// head is whole is dropped at once, heads, bodies and answers each have a deadline however often
// bytes come and end when they idle, the descriptor limit does not spin the accept loop, idle
// kept-alive connections give their places to connections waiting for one, and slow bodies from
// many addresses leave places for whole requests.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

#include "host_process.h"

namespace host_test {
namespace {

using std::chrono::milliseconds;
using Clock = std::chrono::steady_clock;

std::vector<std::string> HostArgs(std::vector<std::string> more) {
  std::vector<std::string> args = {"--mount", std::string("/t=") + STUB_EXTENSION, "--threads",
                                   "2"};
  args.insert(args.end(), more.begin(), more.end());
  return args;
}

// The value of one sample of the host's /metrics, or -1.
double Sample(const HostProcess& host, const std::string& key) {
  Client client;
  Reply reply = client.Fetch(host.Url("/metrics"));
  std::string error;
  auto samples = ParseMetrics(reply.body, &error);
  EXPECT_EQ(error, "");
  auto it = samples.find(key);
  return it == samples.end() ? -1 : it->second;
}

// Whether the host's log holds `text` within a few seconds: its lines are written once a request
// completes, which its client may not wait for.
bool LogSoonHolds(HostProcess& host, const std::string& text) {
  for (int attempt = 0; attempt < 50; ++attempt) {
    if (host.Log().find(text) != std::string::npos) return true;
    std::this_thread::sleep_for(milliseconds(100));
  }
  return false;
}

std::string Ended(const char* reason) {
  return std::string("parvix_host_connections_ended_total{reason=\"") + reason + "\"}";
}

// Sends `piece` on `fd` every `every` until the host ends the connection or `limit` passes;
// returns how long the host let it go on.
Clock::duration TrickleUntilClosed(int fd, const std::string& piece, milliseconds every,
                                   milliseconds limit) {
  auto start = Clock::now();
  while (Clock::now() - start < limit) {
    if (send(fd, piece.data(), piece.size(), MSG_NOSIGNAL) < 0) break;
    std::this_thread::sleep_for(every);
  }
  return Clock::now() - start;
}

// Waits, sending nothing, until the host ends `fd` or `limit` passes; returns how long it held it.
Clock::duration HeldSilent(int fd, milliseconds limit) {
  timeval wait{static_cast<time_t>(limit.count() / 1000),
               static_cast<suseconds_t>(limit.count() % 1000 * 1000)};
  setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &wait, sizeof wait);
  auto start = Clock::now();
  char buffer[4096];
  while (read(fd, buffer, sizeof buffer) > 0) {
  }
  return Clock::now() - start;
}

// A connection to the host on `port` from the loopback address `from` ("127.0.0.2"); -1 when
// none.
int ConnectFrom(int port, const char* from) {
  int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in local{};
  local.sin_family = AF_INET;
  inet_pton(AF_INET, from, &local.sin_addr);
  sockaddr_in host{};
  host.sin_family = AF_INET;
  host.sin_port = htons(static_cast<uint16_t>(port));
  host.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (bind(fd, reinterpret_cast<sockaddr*>(&local), sizeof local) != 0 ||
      connect(fd, reinterpret_cast<sockaddr*>(&host), sizeof host) != 0) {
    close(fd);
    return -1;
  }
  return fd;
}

// The host's CPU time over `span` while the caller's connections wait.
double CpuOver(pid_t pid, milliseconds span) {
  double before = ProcessCpuSeconds(pid);
  std::this_thread::sleep_for(span);
  return ProcessCpuSeconds(pid) - before;
}

TEST(HostHardening, AHalfSentRequestLineCostsTheHostNoCpu) {
  HostProcess host(HostArgs({"--quiet"}));
  ASSERT_TRUE(host.started()) << host.Log();
  int fd = Connect(host.port());
  ASSERT_GE(fd, 0);
  ASSERT_EQ(write(fd, "GET /parv", 9), 9);
  std::this_thread::sleep_for(milliseconds(100));
  // A loop that woke for the same bytes again and again would take most of a core.
  EXPECT_LT(CpuOver(host.pid(), milliseconds(1000)), 0.1);
  close(fd);
}

TEST(HostHardening, AClientThatClosesBeforeItsHeadIsWholeIsDroppedAtOnce) {
  HostProcess host(HostArgs({"--quiet"}));
  ASSERT_TRUE(host.started()) << host.Log();
  int fd = Connect(host.port());
  ASSERT_GE(fd, 0);
  ASSERT_EQ(write(fd, "GET /parv", 9), 9);
  shutdown(fd, SHUT_WR);  // the client is done sending: the head can never be whole
  timeval limit{2, 0};
  setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit);
  char byte;
  auto start = Clock::now();
  ssize_t n = read(fd, &byte, 1);
  EXPECT_LE(n, 0);
  EXPECT_LT(Clock::now() - start, milliseconds(1500)) << "held after the client closed";
  close(fd);
  EXPECT_LT(CpuOver(host.pid(), milliseconds(500)), 0.1);
  EXPECT_EQ(Sample(host, Ended("closed_early")), 1);
}

TEST(HostHardening, AHeadMustArriveWholeWithinTheHeaderTimeoutHoweverOftenBytesCome) {
  HostProcess host(HostArgs({"--header-timeout", "0.5", "--timeout", "1"}));
  ASSERT_TRUE(host.started()) << host.Log();
  // A first request's header lines, one every 100 ms: each renews an idle timeout, none the head's.
  int first = Connect(host.port());
  ASSERT_GE(first, 0);
  ASSERT_EQ(write(first, "GET /t?echo HTTP/1.1\r\nHost: x\r\n", 31), 31);
  Clock::duration lasted =
      TrickleUntilClosed(first, "X: y\r\n", milliseconds(100), milliseconds(6000));
  EXPECT_GE(lasted, milliseconds(400));
  EXPECT_LT(lasted, milliseconds(3500));  // a loaded machine's margin; unbounded, it lasts 6 s
  close(first);
  // On a kept-alive connection the next head may start within the idle timeout (1 s) and must
  // then be whole within the header timeout: 1.5 s after the answer at most.
  int kept = Connect(host.port());
  ASSERT_GE(kept, 0);
  const std::string request = "GET /t?echo HTTP/1.1\r\nHost: x\r\n\r\n";
  ASSERT_EQ(write(kept, request.data(), request.size()), static_cast<ssize_t>(request.size()));
  char buffer[512];
  ASSERT_GT(read(kept, buffer, sizeof buffer), 0);
  ASSERT_EQ(write(kept, "GET /t?echo HTTP/1.1\r\n", 22), 22);
  lasted = TrickleUntilClosed(kept, "X: y\r\n", milliseconds(100), milliseconds(7000));
  EXPECT_LT(lasted, milliseconds(4000));
  close(kept);
  EXPECT_EQ(Sample(host, Ended("header_timeout")), 2);
  EXPECT_TRUE(LogSoonHolds(host, " ended=header_timeout")) << host.Log();
}

TEST(HostHardening, ABodyMustArriveWholeWithinTheBodyTimeout) {
  HostProcess host(HostArgs({"--body-timeout", "0.5"}));
  ASSERT_TRUE(host.started()) << host.Log();
  const struct {
    const char* name;
    std::string head;
    std::string piece;
  } kCases[] = {
      // A small declared body: the front door waits for it with the head.
      {"declared", "POST /t?echo HTTP/1.1\r\nHost: x\r\nContent-Length: 1000\r\n\r\n", "b"},
      // A chunked one: the server reads it.
      {"chunked", "POST /t?echo HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: chunked\r\n\r\n",
       "1\r\nb\r\n"},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    int fd = Connect(host.port());
    ASSERT_GE(fd, 0);
    ASSERT_EQ(write(fd, c.head.data(), c.head.size()), static_cast<ssize_t>(c.head.size()));
    Clock::duration lasted = TrickleUntilClosed(fd, c.piece, milliseconds(100), milliseconds(6000));
    EXPECT_GE(lasted, milliseconds(400));
    EXPECT_LT(lasted, milliseconds(3500));  // a loaded machine's margin; unbounded, it lasts 6 s
    close(fd);
  }
  EXPECT_EQ(Sample(host, Ended("body_timeout")), 2);
}

// A head or body that stops coming is ended by the idle timeout when that comes before the
// phase's own bound, wherever the connection waits: at the front door or in the server.
TEST(HostHardening, TheIdleTimeoutEndsAHeadOrBodyThatStopsComingBeforeItsOwnBound) {
  HostProcess host(HostArgs({"--timeout", "1", "--header-timeout", "20", "--body-timeout", "20"}));
  ASSERT_TRUE(host.started()) << host.Log();
  const struct {
    const char* name;
    std::string sent;
  } kCases[] = {
      {"half a head", "GET /t?echo HTTP/1.1\r\nHost: x\r\n"},
      {"half a small body", "POST /t?echo HTTP/1.1\r\nHost: x\r\nContent-Length: 1000\r\n\r\nbb"},
      {"half a chunked body",
       "POST /t?echo HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: chunked\r\n\r\n1\r\nb\r\n"},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    int fd = Connect(host.port());
    ASSERT_GE(fd, 0);
    ASSERT_EQ(write(fd, c.sent.data(), c.sent.size()), static_cast<ssize_t>(c.sent.size()));
    Clock::duration held = HeldSilent(fd, milliseconds(8000));
    EXPECT_GE(held, milliseconds(800));
    EXPECT_LT(held, milliseconds(4000));  // a loaded machine's margin; the phase's bound is 20 s
    close(fd);
  }
}

// Slow bodies the server reads itself (past the look-ahead, chunked, behind Expect), from more
// addresses than places, take only the places kept for such bodies: a whole request from
// another client is served at once, not after the body timeout.
TEST(HostHardening, SlowBodiesFromManyAddressesLeaveAPlaceForWholeRequests) {
  HostProcess host(HostArgs({"--max-connections", "16", "--max-per-client", "8", "--quiet"}));
  ASSERT_TRUE(host.started()) << host.Log();
  const std::string kHeads[] = {
      "POST /t?echo HTTP/1.1\r\nHost: x\r\nContent-Length: 200000\r\n\r\nbbbb",
      "POST /t?echo HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: chunked\r\n\r\n1\r\nb\r\n",
      "POST /t?echo HTTP/1.1\r\nHost: x\r\nContent-Length: 200000\r\nExpect: 100-continue\r\n\r\n",
  };
  const char* kAddresses[] = {"127.0.0.2", "127.0.0.3", "127.0.0.4", "127.0.0.5"};
  std::vector<int> slow;
  for (const char* address : kAddresses) {
    for (int i = 0; i < 6; ++i) {
      int fd = ConnectFrom(host.port(), address);
      ASSERT_GE(fd, 0) << address;
      const std::string& head = kHeads[i % 3];
      ASSERT_EQ(write(fd, head.data(), head.size()), static_cast<ssize_t>(head.size()));
      slow.push_back(fd);
    }
  }
  std::this_thread::sleep_for(milliseconds(300));  // handed over or waiting for a body place
  for (int fd : slow) ASSERT_EQ(send(fd, "b", 1, MSG_NOSIGNAL), 1);  // still coming
  Client client;
  Request quick;
  quick.timeout_ms = 5000;
  for (int attempt = 0; attempt < 3; ++attempt) {
    auto start = Clock::now();
    EXPECT_EQ(client.Fetch(host.Url("/t?echo"), quick).status, 200);
    EXPECT_LT(Clock::now() - start, milliseconds(1000));  // unbounded, a place frees after 10 s
  }
  for (int fd : slow) close(fd);
}

// A place kept for a body is held only while the body comes: kept-alive connections whose large
// bodies have been read leave the body places to the next connection that brings one.
TEST(HostHardening, AConnectionGivesBackItsBodyPlaceOnceItsBodyIsRead) {
  // Two places for bodies the server reads (half of four).
  HostProcess host(HostArgs({"--max-connections", "4", "--max-per-client", "4", "--quiet"}));
  ASSERT_TRUE(host.started()) << host.Log();
  const std::string post =
      "POST /t?echo HTTP/1.1\r\nHost: x\r\nContent-Length: 40000\r\n\r\n" + std::string(40000, 'b');
  auto answered = [](const std::string& text) { return text.find("read=") != std::string::npos; };
  std::vector<int> kept;
  for (int i = 0; i < 3; ++i) {
    SCOPED_TRACE(i);
    int fd = Connect(host.port());
    ASSERT_GE(fd, 0);
    kept.push_back(fd);
    ASSERT_EQ(write(fd, post.data(), post.size()), static_cast<ssize_t>(post.size()));
    std::string text;
    auto start = Clock::now();
    EXPECT_TRUE(ReadUntil(fd, &text, milliseconds(5000), answered)) << text;
    EXPECT_LT(Clock::now() - start, milliseconds(1000));  // held, it waits for the idle timeout
  }
  for (int fd : kept) close(fd);
}

TEST(HostHardening, AnAnswerTheClientDoesNotTakeWithinTheSendTimeoutEndsItsConnection) {
  HostProcess host(HostArgs({"--send-timeout", "0.5"}));
  ASSERT_TRUE(host.started()) << host.Log();
  int fd = Connect(host.port(), 4096);
  ASSERT_GE(fd, 0);
  // More than the kernel's buffers on both sides hold.
  const std::string request = "GET /t?big:16777216 HTTP/1.1\r\nHost: x\r\n\r\n";
  ASSERT_EQ(write(fd, request.data(), request.size()), static_cast<ssize_t>(request.size()));
  std::this_thread::sleep_for(milliseconds(2500));  // the answer is made, then not read
  // Read what is buffered: the host must have ended the connection short of the whole answer.
  timeval limit{2, 0};
  setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit);
  size_t got = 0;
  char buffer[65536];
  ssize_t n;
  while ((n = read(fd, buffer, sizeof buffer)) > 0) got += static_cast<size_t>(n);
  EXPECT_LT(got, 16777216u);
  EXPECT_EQ(n == 0 || errno == ECONNRESET, true) << "still open after " << got << " bytes";
  close(fd);
  EXPECT_EQ(Sample(host, Ended("send_timeout")), 1);
  EXPECT_TRUE(LogSoonHolds(host, "GET /t?big:16777216 200 16777216 ")) << host.Log();
  EXPECT_TRUE(LogSoonHolds(host, " ended=send_timeout")) << host.Log();
}

// Slow readers of large answers hold the answers' bytes until their send deadline. Past
// --max-answer-bytes, held by all answers together, the connections that have been sending
// longest are ended, so that the total stays bounded however many readers are slow.
TEST(HostHardening, AnswersHeldForSlowReadersAreBoundedInAllByEndingTheLongestSending) {
  HostProcess host(HostArgs({"--max-answer-bytes", "20971520", "--send-timeout", "60", "--quiet"}));
  ASSERT_TRUE(host.started()) << host.Log();
  const std::string request = "GET /t?big:8388608 HTTP/1.1\r\nHost: x\r\n\r\n";
  std::vector<int> readers;
  for (int i = 0; i < 4; ++i) {
    int fd = Connect(host.port(), 4096);  // reads nothing: the answer stays held
    ASSERT_GE(fd, 0);
    ASSERT_EQ(write(fd, request.data(), request.size()), static_cast<ssize_t>(request.size()));
    readers.push_back(fd);
    // The answer is held once its first bytes arrive; only then is the next asked for, so that
    // the answers are held in this order however long each takes to make.
    pollfd first{fd, POLLIN, 0};
    ASSERT_EQ(poll(&first, 1, 20000), 1) << "answer " << i << " never came";
  }
  // 4 x 8 MiB against 20 MiB: the third answer ended the first reader, the fourth the second.
  auto until = std::chrono::steady_clock::now() + std::chrono::seconds(5);
  while (Sample(host, Ended("send_reclaimed")) < 2 && std::chrono::steady_clock::now() < until) {
    std::this_thread::sleep_for(milliseconds(20));
  }
  EXPECT_EQ(Sample(host, Ended("send_reclaimed")), 2);
  auto received = [](int fd) {
    timeval limit{1, 0};
    setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit);
    size_t got = 0;
    char buffer[65536];
    ssize_t n;
    while ((n = read(fd, buffer, sizeof buffer)) > 0) got += static_cast<size_t>(n);
    return std::make_pair(got, n == 0 || (n < 0 && errno != EAGAIN));  // bytes, and whether ended
  };
  for (int i = 0; i < 2; ++i) {
    auto [got, ended] = received(readers[i]);
    EXPECT_TRUE(ended) << i;
    EXPECT_LT(got, 8388608u) << i;
  }
  // The newer two are still being sent.
  EXPECT_FALSE(received(readers[3]).second);
  Client client;
  EXPECT_EQ(client.Fetch(host.Url("/t?echo")).status, 200);
  for (int fd : readers) close(fd);
}

TEST(HostHardening, AtTheDescriptorLimitTheAcceptLoopRestsAndThenServesAgain) {
  HostProcess host(HostArgs({"--quiet"}));
  ASSERT_TRUE(host.started()) << host.Log();
  // Leave the host a few descriptors more than it holds, then take them with connections.
  rlimit now{};
  ASSERT_EQ(prlimit(host.pid(), RLIMIT_NOFILE, nullptr, &now), 0);
  size_t open_fds = ListDir("/proc/" + std::to_string(host.pid()) + "/fd").size();
  rlimit low{open_fds + 4, now.rlim_max};
  ASSERT_EQ(prlimit(host.pid(), RLIMIT_NOFILE, &low, nullptr), 0);
  std::vector<int> held;
  for (int i = 0; i < 12; ++i) {
    int fd = Connect(host.port());  // the kernel completes it; the host may not accept it
    if (fd >= 0) held.push_back(fd);
  }
  std::this_thread::sleep_for(milliseconds(200));
  EXPECT_LT(CpuOver(host.pid(), milliseconds(1000)), 0.1);
  for (int fd : held) close(fd);
  ASSERT_EQ(prlimit(host.pid(), RLIMIT_NOFILE, &now, nullptr), 0);
  Client client;
  Request quick;
  quick.timeout_ms = 3000;
  EXPECT_EQ(client.Fetch(host.Url("/t?echo"), quick).status, 200);
  EXPECT_GE(Sample(host, "parvix_host_descriptor_limit_total"), 1);
}

// Every place held by kept-alive connections that idle between requests: a new request does
// not wait for the idle timeout, the oldest idle connection gives it its place.
TEST(HostHardening, IdleKeptAliveConnectionsGiveTheirPlacesToWaitingOnes) {
  HostProcess host(HostArgs({"--max-connections", "2", "--timeout", "30", "--quiet"}));
  ASSERT_TRUE(host.started()) << host.Log();
  Client first;
  Client second;
  ASSERT_EQ(first.Fetch(host.Url("/t?echo")).status, 200);
  ASSERT_EQ(second.Fetch(host.Url("/t?echo")).status, 200);
  Client third;
  // Well within the 30 s for which the first two may stay idle: only a reclaimed place serves.
  Request within;
  within.timeout_ms = 10000;
  EXPECT_EQ(third.Fetch(host.Url("/t?echo"), within).status, 200);
  EXPECT_EQ(first.Fetch(host.Url("/t?echo"), within).status, 200);  // a client opens anew
  EXPECT_GE(Sample(host, Ended("idle_reclaimed")), 1);
}

}  // namespace
}  // namespace host_test
