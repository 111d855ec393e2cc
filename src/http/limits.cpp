#include "http/limits.h"

#include "test_timeouts.h"

namespace brindlewick::http {
namespace {

Limits read_limits() {
  Limits l;
  // Test-only: lets black-box tests see every time limit fire in about a second.
  if (const auto ms = test_timeouts::override_ms()) {
    l.head = l.idle = l.body_stall = l.write_stall = l.pool_idle = l.payload_grace = Duration(*ms);
  }
  return l;
}

}  // namespace

const Limits& limits() {
  static const Limits l = read_limits();
  return l;
}

}  // namespace brindlewick::http
