// A trim is asked for from destructors (a connection's count, a reservation's release),
// which must never throw: where no thread can be made for the trimmer (a process limit
// reached), asking must not end the server.
#include "heap_trim.h"

#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include "memory_budget.h"

namespace brindlewick {
namespace {

TEST(HeapTrim, ATrimAskedForWhereNoThreadCanBeMadeDoesNotEndTheProcess) {
  // Root is not held to a process limit; the child drops to another user first.
  if (::geteuid() != 0) GTEST_SKIP() << "needs root to run a child under a process limit that binds";
  const pid_t child = ::fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    const rlimit one_process{1, 1};
    if (::setgid(65534) != 0 || ::setuid(65534) != 0 || ::setrlimit(RLIMIT_NPROC, &one_process) != 0) ::_exit(2);
    {
      memory_budget::Budget budget(2 * heap_trim::kTrimAfterBytes);
      auto large = budget.try_reserve(heap_trim::kTrimAfterBytes);
      // Its release, in a destructor, asks for a trim.
    }
    ::_exit(0);
  }
  int status = 0;
  ASSERT_EQ(::waitpid(child, &status, 0), child);
  ASSERT_TRUE(WIFEXITED(status)) << "the child ended by signal " << WTERMSIG(status);
  EXPECT_EQ(WEXITSTATUS(status), 0);
}

}  // namespace
}  // namespace brindlewick
