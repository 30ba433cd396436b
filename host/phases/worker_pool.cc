// The worker pool and its deadline timer.
#include "phases/worker_pool.h"

#include <sys/resource.h>
#include <unistd.h>

#include <algorithm>

namespace parvix_host {

WorkerPool::WorkerPool(unsigned workers, size_t queue_limit, Clock::duration queue_timeout,
                       int niceness)
    : queue_limit_(queue_limit), queue_timeout_(queue_timeout) {
  threads_.reserve(workers);
  for (unsigned i = 0; i < workers; ++i) {
    threads_.emplace_back([this, niceness] { RunWorker(niceness); });
  }
  timer_ = std::thread([this] { RunTimer(); });
}

WorkerPool::~WorkerPool() {
  {
    std::lock_guard<std::mutex> lock(mutex_);
    stopping_ = true;
  }
  work_ready_.notify_all();
  queue_changed_.notify_all();
  for (std::thread& thread : threads_) thread.join();
  timer_.join();
}

WorkerPool::Admission WorkerPool::Submit(Job job, const std::function<void()>& on_accept) {
  bool new_front = false;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    if (queue_.size() >= queue_limit_) return Admission::kFull;
    if (on_accept) on_accept();
    queue_.push_back({std::move(job), Clock::now()});
    new_front = queue_.size() == 1;
  }
  work_ready_.notify_one();
  // The timer sleeps until the front's deadline; a job behind the front changes nothing for it.
  if (new_front) queue_changed_.notify_one();
  return Admission::kQueued;
}

size_t WorkerPool::queued() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return queue_.size();
}

WorkerPool::Clock::duration WorkerPool::oldest_wait() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return queue_.empty() ? Clock::duration::zero() : Clock::now() - queue_.front().queued_at;
}

void WorkerPool::RunWorker(int niceness) {
  // On Linux a thread's id names that thread alone to setpriority. Raising one's own niceness
  // needs no privilege; where it fails all the same, the worker runs at the process's.
  if (niceness > 0) {
    const int own = getpriority(PRIO_PROCESS, 0);
    setpriority(PRIO_PROCESS, static_cast<id_t>(gettid()), std::min(own + niceness, 19));
  }
  while (true) {
    Waiting waiting;
    {
      std::unique_lock<std::mutex> lock(mutex_);
      work_ready_.wait(lock, [this] { return stopping_ || !queue_.empty(); });
      if (queue_.empty()) return;  // stopping, and nothing left to do
      waiting = std::move(queue_.front());
      queue_.pop_front();
      busy_.fetch_add(1, std::memory_order_relaxed);
    }
    Clock::duration waited = Clock::now() - waiting.queued_at;
    // The timer may lag behind a deadline; a job found late is refused all the same.
    if (waited > queue_timeout_) {
      waiting.job.expire(waited);
    } else {
      waiting.job.run(waited);
    }
    busy_.fetch_sub(1, std::memory_order_relaxed);
  }
}

void WorkerPool::RunTimer() {
  std::unique_lock<std::mutex> lock(mutex_);
  while (!stopping_) {
    if (queue_.empty()) {
      queue_changed_.wait(lock);
      continue;
    }
    Clock::time_point deadline = queue_.front().queued_at + queue_timeout_;
    if (Clock::now() < deadline) {
      queue_changed_.wait_until(lock, deadline);
      continue;
    }
    Waiting late = std::move(queue_.front());
    queue_.pop_front();
    lock.unlock();
    late.job.expire(Clock::now() - late.queued_at);
    lock.lock();
  }
}

}  // namespace parvix_host
