#include "heap_trim.h"

#include <malloc.h>

#include <chrono>
#include <condition_variable>
#include <mutex>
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

// Started on first use and never destroyed: the thread runs until the process ends.
Trimmer& trimmer() {
  static Trimmer* t = [] {
    auto* made = new Trimmer;
    std::thread([made] { made->run(); }).detach();
    return made;
  }();
  return *t;
}

}  // namespace

void request() {
  Trimmer& t = trimmer();
  {
    std::lock_guard lock(t.mu);
    if (t.pending) return;
    t.pending = true;
  }
  t.wanted.notify_one();
}

}  // namespace brindlewick::heap_trim
