// A fixed set of worker threads behind a queue that admits by waiting time: the extension's calls
// run here, never on the threads that carry the connections, and a call that waits past its
// deadline is answered without a worker.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <deque>
#include <functional>
#include <mutex>
#include <thread>
#include <vector>

namespace parvix_host {

class WorkerPool {
 public:
  using Clock = std::chrono::steady_clock;

  // What becomes of a job: it runs on a worker, or its deadline passes while it waits. Either
  // function gets the time the job waited in the queue; exactly one of them is called, once.
  struct Job {
    std::function<void(Clock::duration waited)> run;     // on a worker thread
    std::function<void(Clock::duration waited)> expire;  // on the pool's timer thread
  };

  enum class Admission {
    kQueued,  // the job will run or expire
    kFull,    // the queue holds `queue_limit` jobs already; the job was dropped
  };

  // Starts `workers` threads and the timer thread. At most `queue_limit` jobs wait for a worker,
  // each at most `queue_timeout`. The workers run at `niceness` (0 to 19, above the process's
  // own), so that the threads that carry connections and answer probes, which need little CPU
  // but need it at once, never wait behind the extension's work for a core.
  WorkerPool(unsigned workers, size_t queue_limit, Clock::duration queue_timeout, int niceness);
  // Runs (or expires) every job already accepted, then joins the threads.
  ~WorkerPool();
  WorkerPool(const WorkerPool&) = delete;
  WorkerPool& operator=(const WorkerPool&) = delete;

  // Queues `job`, or returns kFull at once without taking it. `on_accept`, when given, runs
  // under the queue's lock once the job is sure to be taken, before a worker or the timer can
  // reach it.
  Admission Submit(Job job, const std::function<void()>& on_accept = nullptr);

  // Jobs waiting for a worker now.
  size_t queued() const;
  // How long the oldest job waiting for a worker has waited; zero when none waits.
  Clock::duration oldest_wait() const;
  // Workers running a job now.
  unsigned busy() const { return busy_.load(std::memory_order_relaxed); }
  unsigned workers() const { return static_cast<unsigned>(threads_.size()); }
  size_t queue_limit() const { return queue_limit_; }

 private:
  struct Waiting {
    Job job;
    Clock::time_point queued_at;
  };

  void RunWorker(int niceness);
  void RunTimer();

  const size_t queue_limit_;
  const Clock::duration queue_timeout_;
  mutable std::mutex mutex_;
  std::condition_variable work_ready_;
  std::condition_variable queue_changed_;  // wakes the timer
  std::deque<Waiting> queue_;              // oldest first: the front's deadline comes first
  bool stopping_ = false;
  std::atomic<unsigned> busy_{0};
  std::vector<std::thread> threads_;
  std::thread timer_;
};

}  // namespace parvix_host
