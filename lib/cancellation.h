// Whether the client of the work this thread runs has gone. The server sets a flag per
// request (its HTTP/1 connection closed, its HTTP/2 stream reset) and installs it for the
// thread that runs the handler; code that calls an outside peer looks here first, so
// abandoned work makes no further calls. Deep module code needs no extra parameter.
#pragma once

#include <atomic>

namespace brindlewick::cancellation {

using Flag = std::atomic<bool>;

// The flag of the work running on this thread; nullptr when none is installed.
const Flag* current();

// True when the installed flag is set.
bool requested();

// Installs `flag` for this thread for the lifetime of the scope (nullptr: none).
class Scope {
 public:
  explicit Scope(const Flag* flag);
  ~Scope();
  Scope(const Scope&) = delete;
  Scope& operator=(const Scope&) = delete;

 private:
  const Flag* previous_;
};

}  // namespace brindlewick::cancellation
