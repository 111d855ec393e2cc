// Threads for handlers that block (outbound HTTP, database, embedded store, files).
// The pool grows whenever no thread is idle, up to a cap far above the CPU count, so a
// handful of requests waiting minutes on a slow peer never hold up the others.
#pragma once

#include <condition_variable>
#include <cstddef>
#include <deque>
#include <functional>
#include <mutex>
#include <thread>
#include <vector>

namespace http {

class BlockingPool {
 public:
  // Starts `initial` threads; std::system_error when not even those can be made.
  BlockingPool(size_t initial, size_t max_threads);
  ~BlockingPool();
  BlockingPool(const BlockingPool&) = delete;
  BlockingPool& operator=(const BlockingPool&) = delete;

  // The job must not throw (callers catch what their work throws).
  void submit(std::function<void()> job);

 private:
  void work();

  std::mutex mu_;
  std::condition_variable ready_;
  std::deque<std::function<void()>> jobs_;
  std::vector<std::thread> threads_;
  size_t idle_ = 0;
  size_t max_threads_;
  bool stopping_ = false;
};

}  // namespace http
