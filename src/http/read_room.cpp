#include "http/read_room.h"

#include <memory>

namespace brindlewick::http {
namespace {

// Both rooms in one block from the heap on the thread's first use: in static
// thread-local storage every thread, blocking-pool threads included, would hold them.
struct Rooms {
  char read[kReadRoom];
  char discard[kReadRoom];
};

Rooms& rooms() {
  thread_local std::unique_ptr<Rooms> held;
  if (!held) held = std::make_unique_for_overwrite<Rooms>();
  return *held;
}

}  // namespace

std::span<char> read_room() { return rooms().read; }

std::span<char> discard_room() { return rooms().discard; }

}  // namespace brindlewick::http
