// The extension's calls in worker processes: a worker that crashes, aborts, loops, runs out of
// memory or dies mid-answer costs its own request alone, and a worker can reach nothing beyond
// the images folder and its temporary folder, and holds none of the host's keys.
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "host_process.h"

namespace host_test {
namespace {

using namespace std::chrono_literals;

std::vector<std::string> IsolatedHostArgs(std::vector<std::string> more) {
  std::vector<std::string> args = {
      "--mount", std::string("/t=") + STUB_EXTENSION, "--isolation", "process", "--threads", "2"};
  args.insert(args.end(), more.begin(), more.end());
  return args;
}

double Metric(Client& client, const HostProcess& host, const std::string& sample) {
  std::string error;
  auto samples = ParseMetrics(client.Fetch(host.Url("/metrics")).body, &error);
  auto found = samples.find(sample);
  return found == samples.end() ? -1 : found->second;
}

struct Misbehaviour {
  const char* how;
  const char* reason;  // as the log and the metrics name it
};

// Each misbehaviour, while a steady stream of good requests goes on beside it: the request gets
// the host's 500 page, its reason is logged and counted, every good request is answered, and a
// new worker is ready within a second.
TEST(HostIsolation, AWorkerThatDiesOrLoopsCostsItsOwnRequestAlone) {
  const Misbehaviour cases[] = {
      {"crash", "crash"},   {"abort", "crash"}, {"half", "crash"},
      {"loop", "deadline"}, {"hog", "memory"},
  };
  // The bound leaves the allocation without end time to reach the data limit on a loaded machine
  // (at 0.5 s it was sometimes killed at the bound first); the endless loop meets the bound.
  HostProcess host(IsolatedHostArgs({"--max-work-time", "1.5", "--worker-memory", "128"}));
  ASSERT_TRUE(host.started()) << host.Log();
  bool memory_limited = host.start_line().find("data limit 128 MiB") != std::string::npos;
  for (const Misbehaviour& c : cases) {
    SCOPED_TRACE(c.how);
    if (std::string(c.how) == "hog" && !memory_limited) {
      continue;  // a sanitizer's shadow memory takes the place of the data limit
    }
    std::atomic<bool> stop{false};
    std::atomic<int> good{0}, bad{0};
    std::thread beside([&] {
      Client client;
      while (!stop.load()) {
        Reply reply = client.Fetch(host.Url("/t?sleep:5"));
        (reply.status == 200 && reply.body == "slept 5" ? good : bad).fetch_add(1);
      }
    });
    Client client;
    std::string failures =
        std::string("parvix_host_worker_failures_total{reason=\"") + c.reason + "\"}";
    double before = Metric(client, host, failures);
    Reply reply = client.Fetch(host.Url(std::string("/t?misbehave:") + c.how));
    EXPECT_EQ(reply.status, 500);
    EXPECT_NE(reply.body.find("500"), std::string::npos) << reply.body;
    EXPECT_EQ(reply.Header("cache-control"), "no-store");
    EXPECT_EQ(Metric(client, host, failures), before + 1);
    auto until = std::chrono::steady_clock::now() + 1s;
    while (Metric(client, host, "parvix_host_worker_processes") != 2 &&
           std::chrono::steady_clock::now() < until) {
      std::this_thread::sleep_for(10ms);
    }
    EXPECT_EQ(Metric(client, host, "parvix_host_worker_processes"), 2)
        << "the worker was not replaced within a second";
    std::this_thread::sleep_for(100ms);
    stop = true;
    beside.join();
    EXPECT_GT(good.load(), 0);
    EXPECT_EQ(bad.load(), 0);
  }
  // Each access log line is written once its answer is sent, perhaps after the client has it.
  auto until = std::chrono::steady_clock::now() + 2s;
  while (host.Log().find(memory_limited ? "misbehave:hog" : "misbehave:loop") ==
             std::string::npos &&
         std::chrono::steady_clock::now() < until) {
    std::this_thread::sleep_for(10ms);
  }
  std::string log = host.Log();
  for (const Misbehaviour& c : cases) {
    SCOPED_TRACE(c.how);
    if (std::string(c.how) == "hog" && !memory_limited) continue;
    std::string line = std::string("misbehave:") + c.how + " 500 ";
    size_t at = log.find(line);
    ASSERT_NE(at, std::string::npos) << log;
    std::string rest = log.substr(at, log.find('\n', at) - at);
    EXPECT_NE(rest.find(std::string("worker=") + c.reason), std::string::npos) << rest;
  }
}

// A worker killed from outside while it waits for work is replaced before a request comes to
// it: no request pays for it, the gauge says so within a second, and the kill is a crash (the
// kernel's out-of-memory killer did not send it).
TEST(HostIsolation, AWorkerThatEndsWhileIdleIsReplacedBeforeARequestNeedsIt) {
  HostProcess host(IsolatedHostArgs({}));
  ASSERT_TRUE(host.started()) << host.Log();
  std::vector<pid_t> workers = ChildProcesses(host.pid(), "parvix-worker");
  ASSERT_EQ(workers.size(), 2u);
  for (pid_t worker : workers) ASSERT_EQ(kill(worker, SIGKILL), 0);
  Client client;
  auto until = std::chrono::steady_clock::now() + 1s;
  std::vector<pid_t> now;
  while (std::chrono::steady_clock::now() < until) {
    now = ChildProcesses(host.pid(), "parvix-worker");
    bool replaced = now.size() == 2 && std::find(now.begin(), now.end(), workers[0]) == now.end() &&
                    std::find(now.begin(), now.end(), workers[1]) == now.end();
    if (replaced && Metric(client, host, "parvix_host_worker_processes") == 2) break;
    std::this_thread::sleep_for(10ms);
  }
  EXPECT_LT(std::chrono::steady_clock::now(), until) << "not replaced within a second";
  for (int i = 0; i < 4; ++i) {
    Reply reply = client.Fetch(host.Url("/t?sleep:1"));
    EXPECT_EQ(reply.status, 200);
  }
  EXPECT_EQ(Metric(client, host, "parvix_host_worker_failures_total{reason=\"crash\"}"), 0);
  std::string log = host.Log();
  EXPECT_NE(log.find("ended while idle (crash)"), std::string::npos) << log;
}

// What a worker tries beyond its reach is refused, each by the layer meant to refuse it:
// files outside the images folder and writes outside its temporary folder by Landlock
// (EACCES), a socket, a program and ptrace of the host by the system call filter (EPERM). The
// file in the images folder is read, so the refusals are the sandbox's and not a missing file.
TEST(HostIsolation, AWorkerReachesNothingButItsImagesAndItsTemporaryFolder) {
  ScratchDir images("parvix-isolation-images");
  ScratchDir outside("parvix-isolation-outside");
  ASSERT_FALSE(images.path().empty());
  ASSERT_FALSE(outside.path().empty());
  std::ofstream(images.path() + "/inside.txt") << "in";
  std::ofstream(outside.path() + "/secret.txt") << "out";
  HostProcess host(IsolatedHostArgs({"--images", images.path(), "--quiet"}));
  ASSERT_TRUE(host.started()) << host.Log();
  bool landlock = host.start_line().find("landlock ABI") != std::string::npos;
  struct Case {
    std::string what;
    std::string answer;
    bool needs_landlock;
  };
  const Case cases[] = {
      {"read=" + images.path() + "/inside.txt", "allowed", false},
      {"write=" + host.temp_dir() + "/scratch.txt", "allowed", false},
      {"read=" + outside.path() + "/secret.txt", "denied 13", true},
      {"write=" + outside.path() + "/dropped.txt", "denied 13", true},
      {"write=" + images.path() + "/dropped.txt", "denied 13", true},
      {"read=/proc/" + std::to_string(host.pid()) + "/maps", "denied 13", true},
      {"socket", "denied 1", false},
      {"exec", "denied 1", false},
      {"ptrace", "denied 1", false},
      {"limits", "allowed", false},
      {"raise-limit", "denied 1", false},
  };
  Client client;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    if (c.needs_landlock && !landlock) continue;
    Reply reply = client.Fetch(host.Url("/t?try:" + c.what));
    ASSERT_EQ(reply.status, 200);
    EXPECT_EQ(reply.body, c.answer);
  }
}

// Whether `needle` stands in `pid`'s memory: every readable mapping of /proc/PID/mem up to
// 1 GiB (larger ones are a sanitizer's shadow, which holds no copies of data), read in pieces.
// *read is how many bytes were searched.
bool MemoryHolds(pid_t pid, const std::string& needle, uint64_t* read) {
  constexpr unsigned long kLargest = 1ul << 30, kPiece = 1ul << 20;
  *read = 0;
  std::ifstream maps("/proc/" + std::to_string(pid) + "/maps");
  std::ifstream mem("/proc/" + std::to_string(pid) + "/mem", std::ios::binary);
  std::string line, piece;
  while (std::getline(maps, line)) {
    unsigned long start = 0, end = 0;
    char perms[5] = {};
    if (std::sscanf(line.c_str(), "%lx-%lx %4s", &start, &end, perms) != 3) continue;
    if (perms[0] != 'r' || end - start > kLargest || line.find("[vvar]") != std::string::npos) {
      continue;
    }
    std::string carried;  // the end of the last piece, so that a needle across two is found
    for (unsigned long at = start; at < end; at += kPiece) {
      piece.assign(std::min(kPiece, end - at), '\0');
      mem.clear();
      mem.seekg(static_cast<std::streamoff>(at));
      mem.read(piece.data(), static_cast<std::streamsize>(piece.size()));
      piece.resize(static_cast<size_t>(std::max<std::streamsize>(mem.gcount(), 0)));
      *read += piece.size();
      std::string window = carried + piece;
      if (window.find(needle) != std::string::npos) return true;
      carried = window.substr(window.size() - std::min(window.size(), needle.size() - 1));
      if (piece.empty()) break;
    }
  }
  return false;
}

// The URL keys live in the host alone: the workers are started from their program, not copied
// from the host, and never read the key file. The host's own memory holds the key, so the
// search would find it where it is.
TEST(HostIsolation, NoWorkerHoldsTheUrlKeys) {
  if (geteuid() != 0) GTEST_SKIP() << "reading another process's memory needs root here";
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
  GTEST_SKIP() << "a sanitizer's heap is one mapping of many GiB, too large to read whole";
#elif defined(__has_feature)
#if __has_feature(address_sanitizer) || __has_feature(thread_sanitizer)
  GTEST_SKIP() << "a sanitizer's heap is one mapping of many GiB, too large to read whole";
#endif
#endif
  ScratchDir dir("parvix-isolation-keys");
  ASSERT_FALSE(dir.path().empty());
  const std::string secret = "9f3c1e0b7a5d4c2e8f6a0b1c3d5e7f9a1b3c5d7e9f0a2b4c6d8e0f1a3b5c7d9e";
  std::string key_file = dir.path() + "/keys";
  std::ofstream(key_file) << "k1 " << secret << "\n";
  chmod(key_file.c_str(), 0600);
  HostProcess host(IsolatedHostArgs({"--url-keys", key_file, "--quiet"}));
  ASSERT_TRUE(host.started()) << host.Log();
  std::vector<pid_t> workers = ChildProcesses(host.pid(), "parvix-worker");
  ASSERT_EQ(workers.size(), 2u);
  uint64_t read = 0;
  EXPECT_TRUE(MemoryHolds(host.pid(), secret, &read))
      << "the search cannot see the key where it is";
  for (pid_t worker : workers) {
    EXPECT_FALSE(MemoryHolds(worker, secret, &read)) << "worker " << worker << " holds the key";
    EXPECT_GT(read, uint64_t{1} << 20) << "the worker's memory was not read";
  }
}

}  // namespace
}  // namespace host_test
