#include "http/blocking_pool.h"

#include <algorithm>
#include <string>
#include <system_error>
#include <thread>

#include "failure_log.h"
#include "http/idle_thread_memory.h"

namespace brindlewick::http {
namespace {

// A thread idle this long gives back what the allocator holds for it alone: after a
// burst the pool's threads may wait many seconds before they run again or retire. Long
// enough that a steadily busy pool never does it between jobs.
constexpr std::chrono::milliseconds kIdleRelease{1000};

}  // namespace

BlockingPool::BlockingPool(BlockingPoolLimits limits) : limits_(limits) {
  std::unique_lock lock(mu_);
  try {
    for (size_t i = 0; i < limits_.initial; ++i) start_thread();
  } catch (...) {
    // Stop what was started: the caller fails cleanly instead of terminating.
    stopping_ = true;
    ready_.notify_all();
    ended_.wait(lock, [this] { return threads_ == 0; });
    throw;
  }
}

BlockingPool::~BlockingPool() {
  std::unique_lock lock(mu_);
  stopping_ = true;
  ready_.notify_all();
  ended_.wait(lock, [this] { return threads_ == 0; });
}

void BlockingPool::start_thread() {
  std::thread(&BlockingPool::work, this).detach();
  ++threads_;
}

size_t BlockingPool::thread_count() const {
  std::lock_guard lock(mu_);
  return threads_;
}

bool BlockingPool::submit(std::function<void()> job) {
  bool queued = false;
  {
    std::lock_guard lock(mu_);
    // Threads not running a job (started ones count even before they first wait).
    size_t available = threads_ - busy_;
    if (available <= jobs_.size() && threads_ < limits_.max_threads) {
      try {
        start_thread();
        ++available;
      } catch (const std::system_error&) {
        // Out of threads: the job waits for a busy one to come free.
      }
    }
    if (jobs_.size() < available + limits_.max_queued) {
      jobs_.push_back(std::move(job));
      queued = true;
    }
  }
  if (queued) {
    ready_.notify_one();
    return true;
  }
  failure_log::report(limits_.name, "busy",
                      std::to_string(limits_.max_threads) + " threads at work and " +
                          std::to_string(limits_.max_queued) + " jobs waiting; the request was refused");
  return false;
}

void BlockingPool::work() {
  const auto has_work = [this] { return stopping_ || !jobs_.empty(); };
  const auto release_after = std::min(kIdleRelease, limits_.idle_retire);
  // Whether a job ran since the thread last gave its memory back. A thread that never
  // ran one holds nothing, and asking the allocator would bind it to an arena of its own.
  bool holds_memory = false;
  std::unique_lock lock(mu_);
  for (;;) {
    bool woke = ready_.wait_for(lock, holds_memory ? release_after : limits_.idle_retire, has_work);
    if (!woke && holds_memory) {
      lock.unlock();
      release_idle_thread_memory();
      holds_memory = false;
      lock.lock();
      woke = ready_.wait_for(lock, limits_.idle_retire - release_after, has_work);
    }
    if (stopping_ || (!woke && threads_ > limits_.initial)) break;
    if (!woke) continue;
    auto job = std::move(jobs_.front());
    jobs_.pop_front();
    ++busy_;
    lock.unlock();
    job();
    job = nullptr;  // release what the job holds before taking the lock again
    holds_memory = true;
    lock.lock();
    --busy_;
  }
  --threads_;
  ended_.notify_all();
}

}  // namespace brindlewick::http
