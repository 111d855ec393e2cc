#include "heap_trim.h"

#include <malloc.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <system_error>
#include <thread>

namespace brindlewick::heap_trim {
namespace {

constexpr auto kMinGap = std::chrono::seconds(1);

struct Trimmer {
  std::mutex mu;
  std::condition_variable wanted;
  bool pending = false;

  [[noreturn]] void run() {
    for (;;) {
      {
        std::unique_lock lock(mu);
        wanted.wait(lock, [this] { return pending; });
        pending = false;
      }
      ::malloc_trim(0);
      std::this_thread::sleep_for(kMinGap);
    }
  }
};

// Set once the thread runs; never destroyed: the thread runs until the process ends.
std::atomic<Trimmer*> g_trimmer{nullptr};

}  // namespace

std::optional<std::string> start() {
  static std::mutex start_mu;
  std::lock_guard lock(start_mu);
  if (g_trimmer.load(std::memory_order_acquire) != nullptr) return std::nullopt;
  auto* made = new Trimmer;
  try {
    std::thread([made] { made->run(); }).detach();
  } catch (const std::system_error& e) {
    delete made;
    return std::string("the heap trimming thread did not start: ") + e.what();
  }
  g_trimmer.store(made, std::memory_order_release);
  return std::nullopt;
}

void request() noexcept {
  Trimmer* t = g_trimmer.load(std::memory_order_acquire);
  if (t == nullptr) return;
  // A lock on a valid mutex does not fail on Linux; should it ever, the trim is skipped.
  try {
    {
      std::lock_guard lock(t->mu);
      if (t->pending) return;
      t->pending = true;
    }
    t->wanted.notify_one();
  } catch (...) {
  }
}

}  // namespace brindlewick::heap_trim
