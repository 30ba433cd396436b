// The host under load: bursts far beyond its workers wait in the queue and are served; only a
// request that waits past its deadline, or finds the queue full, is refused; the host's own
// pages never wait; a stop finishes the requests in flight.
#include <signal.h>
#include <strings.h>
#include <sys/wait.h>

#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <thread>

#include <gtest/gtest.h>

#include "host_process.h"

namespace host_test {
namespace {

using std::chrono::milliseconds;
using Clock = std::chrono::steady_clock;

struct Answer {
  long status = 0;
  std::string body;
  std::string retry_after;
};

size_t Collect(char* data, size_t size, size_t count, void* user) {
  static_cast<std::string*>(user)->append(data, size * count);
  return size * count;
}

size_t CollectRetryAfter(char* data, size_t size, size_t count, void* user) {
  std::string line(data, size * count);
  if (line.size() > 13 && strncasecmp(line.c_str(), "Retry-After: ", 13) == 0) {
    *static_cast<std::string*>(user) = line.substr(13, line.find_first_of("\r\n") - 13);
  }
  return size * count;
}

// Sends `count` requests for `url` at once, each on its own connection, each given
// `timeout_seconds` to finish.
std::vector<Answer> FetchAtOnce(const std::string& url, int count, long timeout_seconds = 60) {
  CURLM* multi = curl_multi_init();
  std::vector<Answer> answers(count);
  std::vector<CURL*> handles;
  for (int i = 0; i < count; ++i) {
    CURL* easy = curl_easy_init();
    curl_easy_setopt(easy, CURLOPT_URL, url.c_str());
    curl_easy_setopt(easy, CURLOPT_WRITEFUNCTION, &Collect);
    curl_easy_setopt(easy, CURLOPT_WRITEDATA, &answers[i].body);
    curl_easy_setopt(easy, CURLOPT_HEADERFUNCTION, &CollectRetryAfter);
    curl_easy_setopt(easy, CURLOPT_HEADERDATA, &answers[i].retry_after);
    curl_easy_setopt(easy, CURLOPT_TIMEOUT, timeout_seconds);
    curl_easy_setopt(easy, CURLOPT_FRESH_CONNECT, 1L);
    curl_multi_add_handle(multi, easy);
    handles.push_back(easy);
  }
  int running = 0;
  do {
    curl_multi_perform(multi, &running);
    curl_multi_poll(multi, nullptr, 0, 100, nullptr);
  } while (running > 0);
  for (int i = 0; i < count; ++i) {
    curl_easy_getinfo(handles[i], CURLINFO_RESPONSE_CODE, &answers[i].status);
    curl_multi_remove_handle(multi, handles[i]);
    curl_easy_cleanup(handles[i]);
  }
  curl_multi_cleanup(multi);
  return answers;
}

// The value of one sample of the host's /metrics (the page must parse), or -1.
double Sample(Client* client, const HostProcess& host, const std::string& key) {
  Reply reply = client->Fetch(host.Url("/metrics"));
  std::string error;
  std::map<std::string, double> samples = ParseMetrics(reply.body, &error);
  EXPECT_EQ(error, "");
  auto it = samples.find(key);
  return it == samples.end() ? -1 : it->second;
}

// Sends `query` to the stub extension on a thread of its own, expecting 200, and gives it
// 200 ms to reach a worker (or the queue) before returning.
std::thread CallInBackground(const HostProcess& host, const std::string& query) {
  std::thread call([&host, query] {
    Client client;
    EXPECT_EQ(client.Fetch(host.Url("/t?" + query)).status, 200) << query;
  });
  std::this_thread::sleep_for(milliseconds(200));
  return call;
}

TEST(HostConcurrency, BurstOf64AgainstTwoWorkersIsServedWholeFromTheQueue) {
  HostProcess host({"--mount", std::string("/t=") + STUB_EXTENSION, "--threads", "2",
                    "--max-per-client", "128", "--quiet"});
  ASSERT_TRUE(host.started()) << host.Log();
  std::vector<Answer> answers = FetchAtOnce(host.Url("/t?sleep:40"), 64);
  int served = 0;
  for (const Answer& answer : answers) {
    EXPECT_EQ(answer.status, 200);
    served += answer.status == 200 && answer.body == "slept 40";
  }
  EXPECT_EQ(served, 64);
  Client client;
  EXPECT_EQ(Sample(&client, host, "parvix_host_refused_total{reason=\"queue_full\"}"), 0);
  EXPECT_EQ(Sample(&client, host, "parvix_host_refused_total{reason=\"deadline\"}"), 0);
  // Most of the burst waited: at least the 62 that found both workers busy.
  EXPECT_GE(Sample(&client, host, "parvix_host_queue_wait_seconds_count"), 64);
  EXPECT_GT(Sample(&client, host, "parvix_host_queue_wait_seconds_sum"), 62 * 0.010);
  EXPECT_TRUE(ListDir(host.temp_dir()).empty());
}

// Bursts of exactly as many connections as the host allows, one client address: every request
// of every burst is read and answered at once, with no connection left unread until the idle
// timeout, and each burst's closed connections give their places back to the next.
TEST(HostConcurrency, BurstsAtExactlyTheConnectionLimitAreEachAnsweredWhole) {
  constexpr int kLimit = 256;
  HostProcess host({"--mount", std::string("/t=") + STUB_EXTENSION, "--threads", "2",
                    "--max-connections", std::to_string(kLimit), "--max-per-client",
                    std::to_string(kLimit), "--timeout", "60", "--quiet"});
  ASSERT_TRUE(host.started()) << host.Log();
  for (int burst = 0; burst < 10; ++burst) {
    // Well under the idle timeout: a connection left unread would wait for all of it.
    std::vector<Answer> answers = FetchAtOnce(host.Url("/t?sleep:1"), kLimit, 20);
    int served = 0;
    for (const Answer& answer : answers) served += answer.status == 200;
    ASSERT_EQ(served, kLimit) << "burst " << burst;
  }
}

TEST(HostConcurrency, RequestWaitingPastTheQueueTimeoutGets503WithRetryAfter) {
  HostProcess host({"--mount", std::string("/t=") + STUB_EXTENSION, "--threads", "1",
                    "--queue-timeout", "0.3", "--quiet"});
  ASSERT_TRUE(host.started()) << host.Log();
  std::thread busy = CallInBackground(host, "sleep:2500");
  Client client;
  auto start = Clock::now();
  Reply late = client.Fetch(host.Url("/t?sleep:1"));
  auto waited = Clock::now() - start;
  EXPECT_EQ(late.status, 503);
  EXPECT_EQ(late.Header("retry-after"), "1");
  EXPECT_EQ(late.Header("cache-control"), "no-store");
  EXPECT_NE(late.body.find("Service Unavailable"), std::string::npos);
  // Refused at its deadline, not when the worker came free.
  EXPECT_GE(waited, milliseconds(300));
  EXPECT_LT(waited, milliseconds(2000));
  EXPECT_EQ(Sample(&client, host, "parvix_host_refused_total{reason=\"deadline\"}"), 1);
  busy.join();
  // The refused connection stays usable.
  EXPECT_EQ(client.Fetch(host.Url("/t?sleep:1")).status, 200);
}

// A request whose format the extension picks by Accept (its format field holds AUTO, in any
// case) gets "Vary: Accept" on every answer the host makes itself: the 503 of a full queue and
// the 500 of an answer past the reply limit. A cache that keyed them by URL alone would hand
// one format's refusal to a client that asked with another Accept. Other requests get no Vary.
TEST(HostConcurrency, TheHostsOwnAnswersToAutoRequestsVaryByAccept) {
  HostProcess host({"--mount", std::string("/t=") + STUB_EXTENSION, "--threads", "1", "--max-queue",
                    "1", "--max-reply-bytes", "4096", "--quiet"});
  ASSERT_TRUE(host.started()) << host.Log();
  const struct {
    const char* query;
    const char* vary;
  } kLimitCases[] = {
      {"big:100000;Auto:", "Accept"}, {"big:100000;aUtO:80;", "Accept"}, {"big:100000;jpg:", ""}};
  Client client;
  for (const auto& c : kLimitCases) {
    SCOPED_TRACE(c.query);
    Reply cut = client.Fetch(host.Url(std::string("/t?") + c.query));
    EXPECT_EQ(cut.status, 500);
    EXPECT_EQ(cut.Header("vary"), c.vary);
    EXPECT_EQ(cut.Header("cache-control"), "no-store");
  }
  std::thread busy = CallInBackground(host, "sleep:2500");
  std::thread queued = CallInBackground(host, "sleep:1");  // waits, then is served
  Reply refused = client.Fetch(host.Url("/t?sleep:1;AUTO:"));
  EXPECT_EQ(refused.status, 503);
  EXPECT_EQ(refused.Header("vary"), "Accept");
  EXPECT_EQ(refused.Header("cache-control"), "no-store");
  Reply plain = client.Fetch(host.Url("/t?sleep:1;png:"));
  EXPECT_EQ(plain.status, 503);
  EXPECT_EQ(plain.Header("vary"), "");
  busy.join();
  queued.join();
}

// One worker busy and a queue of one filled: the next call is refused at once, while the host's
// own pages, which never queue, still answer and show the queue as it is.
TEST(HostConcurrency, FullQueueRefusesAtOnceWhileHealthAndMetricsStillAnswer) {
  HostProcess host({"--mount", std::string("/t=") + STUB_EXTENSION, "--threads", "1", "--max-queue",
                    "1", "--quiet"});
  ASSERT_TRUE(host.started()) << host.Log();
  std::thread busy = CallInBackground(host, "sleep:2500");
  std::thread queued = CallInBackground(host, "sleep:1");  // waits, then is served
  Client client;
  auto start = Clock::now();
  Reply refused = client.Fetch(host.Url("/t?sleep:1"));
  EXPECT_EQ(refused.status, 503);
  EXPECT_EQ(refused.Header("retry-after"), "10");  // the default queue timeout
  EXPECT_EQ(client.Fetch(host.Url("/healthz")).status, 200);
  EXPECT_EQ(Sample(&client, host, "parvix_host_queue_depth"), 1);
  EXPECT_EQ(Sample(&client, host, "parvix_host_workers_busy"), 1);
  EXPECT_EQ(Sample(&client, host, "parvix_host_workers"), 1);
  EXPECT_EQ(Sample(&client, host, "parvix_host_refused_total{reason=\"queue_full\"}"), 1);
  EXPECT_LT(Clock::now() - start, milliseconds(1500));
  busy.join();
  queued.join();
}

TEST(HostConcurrency, ASlowCallDoesNotHoldUpAnotherWhileAWorkerIsFree) {
  HostProcess host({"--mount", std::string("/t=") + STUB_EXTENSION, "--threads", "2", "--quiet"});
  ASSERT_TRUE(host.started());
  std::thread slow = CallInBackground(host, "sleep:1500");
  Client client;
  auto start = Clock::now();
  EXPECT_EQ(client.Fetch(host.Url("/t?sleep:1")).status, 200);
  EXPECT_LT(Clock::now() - start, milliseconds(1000));
  slow.join();
}

TEST(HostConcurrency, RequestWhoseClientLeftWhileQueuedIsNotRun) {
  HostProcess host({"--mount", std::string("/t=") + STUB_EXTENSION, "--threads", "1", "--quiet"});
  ASSERT_TRUE(host.started()) << host.Log();
  std::thread busy = CallInBackground(host, "sleep:1000");
  // The drip mode records in a file that it ran; the request waits, and its client leaves.
  std::string ran_file = host.temp_dir() + "/../left-" + std::to_string(getpid());
  {
    Client client;
    Request impatient;
    impatient.timeout_ms = 200;
    client.Fetch(host.Url("/t?drip:1:0:" + ran_file), impatient);
  }  // the connection closes here
  busy.join();
  Client client;
  EXPECT_EQ(client.Fetch(host.Url("/t?sleep:1")).status, 200);  // the worker is free again
  EXPECT_NE(access(ran_file.c_str(), F_OK), 0) << "the extension ran for a client that had left";
  std::remove(ran_file.c_str());
}

// Every connection place taken by slow calls: the probes still get their answers from the accept
// loop, /readyz turns 503 once the queue's oldest request has waited too long, and a request
// beyond the limit waits for a place and is then served.
TEST(HostConcurrency, ProbesAreAnsweredWhileEveryPlaceIsTaken) {
  HostProcess host({"--mount", std::string("/t=") + STUB_EXTENSION, "--threads", "1",
                    "--max-connections", "4", "--ready-max-wait", "0.3", "--quiet"});
  ASSERT_TRUE(host.started()) << host.Log();
  std::vector<Answer> held;
  std::thread load([&] { held = FetchAtOnce(host.Url("/t?sleep:1500"), 4); });
  std::this_thread::sleep_for(milliseconds(100));  // all four handed over: one runs, three wait
  Answer extra;
  std::thread beyond([&] { extra = FetchAtOnce(host.Url("/t?sleep:1"), 1)[0]; });
  std::this_thread::sleep_for(milliseconds(100));
  Client client;
  Request quick;
  quick.timeout_ms = 1000;  // well before any place frees
  Reply health = client.Fetch(host.Url("/healthz"), quick);
  EXPECT_EQ(health.status, 200);
  EXPECT_EQ(health.body, "ok\n");
  Reply ready = client.Fetch(host.Url("/readyz"), quick);
  EXPECT_EQ(ready.status, 200) << ready.body;
  std::this_thread::sleep_for(milliseconds(400));  // the oldest queued call has waited 0.6 s
  Reply late = client.Fetch(host.Url("/readyz"), quick);
  EXPECT_EQ(late.status, 503);
  EXPECT_NE(late.body.find("waited"), std::string::npos) << late.body;
  EXPECT_EQ(late.Header("cache-control"), "no-store");
  load.join();
  beyond.join();
  for (const Answer& answer : held) EXPECT_EQ(answer.status, 200);
  EXPECT_EQ(extra.status, 200);
  EXPECT_EQ(extra.body, "slept 1");
  EXPECT_EQ(client.Fetch(host.Url("/readyz")).status, 200);
}

// SIGTERM: /readyz turns 503 at once while requests are still served for the drain delay; then
// the listener closes, the call in flight finishes and the host exits cleanly.
TEST(HostConcurrency, SigtermDrainsThenStopsAccepting) {
  HostProcess host(
      {"--mount", std::string("/t=") + STUB_EXTENSION, "--drain-seconds", "1", "--quiet"});
  ASSERT_TRUE(host.started()) << host.Log();
  Client client;
  ASSERT_EQ(client.Fetch(host.Url("/readyz")).status, 200);
  std::vector<Answer> in_flight;
  std::thread load([&] { in_flight = FetchAtOnce(host.Url("/t?sleep:1600"), 1); });
  std::this_thread::sleep_for(milliseconds(100));
  auto signalled = Clock::now();
  int status = -1;
  std::thread stop([&] { status = host.Stop(); });
  std::this_thread::sleep_for(milliseconds(200));
  Client fresh;
  Reply draining = fresh.Fetch(host.Url("/readyz"));
  EXPECT_EQ(draining.status, 503);
  EXPECT_NE(draining.body.find("draining"), std::string::npos);
  EXPECT_EQ(fresh.Fetch(host.Url("/healthz")).status, 200);
  Reply served = fresh.Fetch(host.Url("/t?sleep:1"));
  EXPECT_EQ(served.status, 200);
  EXPECT_EQ(served.Header("connection"), "close");
  // Past the drain delay the port refuses connections, while the call in flight goes on.
  while (Clock::now() - signalled < milliseconds(1300))
    std::this_thread::sleep_for(milliseconds(50));
  Client after;
  Reply refused = after.Fetch(host.Url("/healthz"));
  EXPECT_EQ(refused.code, CURLE_COULDNT_CONNECT);
  load.join();
  stop.join();
  ASSERT_EQ(in_flight.size(), 1u);
  EXPECT_EQ(in_flight[0].status, 200);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
}

TEST(HostConcurrency, StopFinishesTheRequestsInFlight) {
  HostProcess host({"--mount", std::string("/t=") + STUB_EXTENSION, "--threads", "2", "--quiet"});
  ASSERT_TRUE(host.started());
  std::vector<Answer> answers;
  std::thread load([&] { answers = FetchAtOnce(host.Url("/t?sleep:600"), 2); });
  std::this_thread::sleep_for(milliseconds(200));
  int status = host.Stop();
  load.join();
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
  for (const Answer& answer : answers) {
    EXPECT_EQ(answer.status, 200);
    EXPECT_EQ(answer.body, "slept 600");
  }
}

}  // namespace
}  // namespace host_test
