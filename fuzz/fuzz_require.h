// A fuzz target's check: a property that does not hold ends the run, so the fuzzer
// keeps the input that broke it.
#pragma once

#include <cstdlib>

namespace brindlewick::fuzz {

inline void require(bool holds) {
  if (!holds) std::abort();
}

}  // namespace brindlewick::fuzz
