// Threads for handlers that block (outbound HTTP, database, embedded store, files).
// The pool grows whenever no thread is idle, up to a cap far above the CPU count, so a
// handful of requests waiting minutes on a slow peer never hold up the others. Threads
// beyond the initial ones end after they have been idle for a while, and the queue of
// jobs waiting for a thread is bounded: past it, submit refuses and the caller answers
// "busy" instead of letting the backlog (and its memory) grow without end.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <deque>
#include <functional>
#include <mutex>

namespace brindlewick::http {

struct BlockingPoolLimits {
  const char* name = "blocking pool";  // names the pool in the line of a refused job
  size_t initial = 8;        // started at once, never retired
  size_t max_threads = 256;  // threads at most
  size_t max_queued = 1024;  // jobs waiting for a thread at most
  std::chrono::milliseconds idle_retire = std::chrono::seconds(30);
};

class BlockingPool {
 public:
  // Starts `limits.initial` threads; std::system_error when not all of them can be made
  // (the ones that were started are stopped again first).
  explicit BlockingPool(BlockingPoolLimits limits);
  ~BlockingPool();
  BlockingPool(const BlockingPool&) = delete;
  BlockingPool& operator=(const BlockingPool&) = delete;

  // The job must not throw (callers catch what their work throws). False, and the job is
  // dropped unrun, when every thread is busy and the queue is full; the refusal is one
  // (rate-limited) failure line, so that an overloaded server is heard.
  [[nodiscard]] bool submit(std::function<void()> job);

  size_t thread_count() const;

 private:
  void start_thread();  // with mu_ held
  void work();

  mutable std::mutex mu_;
  std::condition_variable ready_;
  std::condition_variable ended_;
  std::deque<std::function<void()>> jobs_;
  BlockingPoolLimits limits_;
  size_t threads_ = 0;
  size_t busy_ = 0;  // threads running a job
  bool stopping_ = false;
};

// One pool per lane (see Run in router.h): a lane full of slow work refuses its own jobs
// while the others go on.
struct Lanes {
  BlockingPool blocking;   // local waits; also inline routes with large bodies
  BlockingPool url_check;
  BlockingPool peers;
};

// The answer when the pool refuses a job.
inline constexpr int kBusyStatus = 503;
inline constexpr const char* kBusyText = "The server is busy; try again shortly";

}  // namespace brindlewick::http
