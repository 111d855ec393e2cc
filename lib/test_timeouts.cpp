/*
 * Turns an environment variable into an optional time limit, read afresh on each call.
 */
#include "test_timeouts.h"

#include <charconv>
#include <cstdlib>
#include <string_view>

namespace brindlewick::test_timeouts {

std::optional<std::chrono::milliseconds> override_ms() {
  const char* env = std::getenv("BRINDLEWICK_TEST_TIMEOUTS");
  if (env == nullptr) return std::nullopt;
  const std::string_view text(env);
  long ms = 0;
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), ms);
  // The end check refuses "250ms", an overflowing number sets ec, and zero is refused too.
  if (ec != std::errc() || end != text.data() + text.size() || ms <= 0) return std::nullopt;
  return std::chrono::milliseconds(ms);
}

}  // namespace brindlewick::test_timeouts
