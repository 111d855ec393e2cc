#include "http/read_room.h"

#include <array>

namespace brindlewick::http {

std::span<char> read_room() {
  thread_local std::array<char, kReadRoom> room;
  return room;
}

std::span<char> discard_room() {
  thread_local std::array<char, kReadRoom> room;
  return room;
}

}  // namespace brindlewick::http
