#include "http/limits.h"

#include <charconv>
#include <cstdlib>
#include <string_view>

namespace brindlewick::http {
namespace {

Limits read_limits() {
  Limits l;
  // Test-only: lets black-box tests see every time limit fire in about a second.
  if (const char* env = std::getenv("BRINDLEWICK_TEST_TIMEOUTS")) {
    std::string_view text(env);
    long ms = 0;
    auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), ms);
    if (ec == std::errc() && end == text.data() + text.size() && ms > 0) {
      l.head = l.idle = l.body_stall = l.write_stall = l.pool_idle = Duration(ms);
    }
  }
  return l;
}

}  // namespace

const Limits& limits() {
  static const Limits l = read_limits();
  return l;
}

}  // namespace brindlewick::http
