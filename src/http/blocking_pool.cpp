#include "http/blocking_pool.h"

#include <system_error>

namespace http {

BlockingPool::BlockingPool(size_t initial, size_t max_threads) : max_threads_(max_threads) {
  std::lock_guard lock(mu_);
  for (size_t i = 0; i < initial; ++i) threads_.emplace_back([this] { work(); });
}

BlockingPool::~BlockingPool() {
  {
    std::lock_guard lock(mu_);
    stopping_ = true;
  }
  ready_.notify_all();
  for (auto& t : threads_) t.join();
}

void BlockingPool::submit(std::function<void()> job) {
  {
    std::lock_guard lock(mu_);
    jobs_.push_back(std::move(job));
    if (idle_ < jobs_.size() && threads_.size() < max_threads_) {
      try {
        threads_.emplace_back([this] { work(); });
      } catch (const std::system_error&) {
        // Out of threads: the job waits for a busy one to come free.
      }
    }
  }
  ready_.notify_one();
}

void BlockingPool::work() {
  std::unique_lock lock(mu_);
  for (;;) {
    ++idle_;
    ready_.wait(lock, [this] { return stopping_ || !jobs_.empty(); });
    --idle_;
    if (stopping_) return;
    auto job = std::move(jobs_.front());
    jobs_.pop_front();
    lock.unlock();
    job();
    job = nullptr;  // release what the job holds before taking the lock again
    lock.lock();
  }
}

}  // namespace http
