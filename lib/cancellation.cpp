/*
 * Keeps one flag pointer per thread, which nested scopes replace and then restore.
 */
#include "cancellation.h"

namespace brindlewick::cancellation {

namespace {
thread_local const Flag* installed = nullptr;
}  // namespace

const Flag* current() { return installed; }

bool requested() { return installed != nullptr && installed->load(std::memory_order_relaxed); }

Scope::Scope(const Flag* flag) : previous_(installed) { installed = flag; }

// Right only if scopes end in reverse order, on the thread that made them.
Scope::~Scope() { installed = previous_; }

}  // namespace brindlewick::cancellation
