// The test-only environment variable BRINDLEWICK_TEST_TIMEOUTS: a number of milliseconds
// that black-box tests set so every time limit fires in about a second.
#pragma once

#include <chrono>
#include <optional>

namespace brindlewick::test_timeouts {

// The variable's value when it holds a positive whole number of milliseconds; nothing
// otherwise (unset, empty, signed or trailing text).
std::optional<std::chrono::milliseconds> override_ms();

}  // namespace brindlewick::test_timeouts
