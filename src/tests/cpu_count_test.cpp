// The I/O loop count follows the CPUs the process may run on, not the machine's count.
#include "http/cpu_count.h"

#include <gtest/gtest.h>
#include <sched.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <optional>
#include <thread>

namespace brindlewick {

namespace {

// The count that a child process sees with its affinity mask pinned to `cpus`; nothing
// when the child could not be run or pinned.
std::optional<unsigned> count_in_child_pinned_to(const cpu_set_t& cpus) {
  const pid_t pid = ::fork();
  if (pid < 0) return std::nullopt;
  if (pid == 0) {
    if (::sched_setaffinity(0, sizeof cpus, &cpus) != 0) ::_exit(255);
    ::_exit(static_cast<int>(std::min(http::usable_cpu_count(), 254u)));
  }
  int status = 0;
  if (::waitpid(pid, &status, 0) != pid || !WIFEXITED(status) || WEXITSTATUS(status) == 255) return std::nullopt;
  return static_cast<unsigned>(WEXITSTATUS(status));
}

TEST(CpuCount, FollowsTheAffinityMask) {
  unsigned seen = 0;
  // On a thread of its own: the affinity mask is per thread and read from the caller.
  std::thread([&] {
    cpu_set_t one;
    CPU_ZERO(&one);
    CPU_SET(0, &one);
    if (::sched_setaffinity(0, sizeof one, &one) != 0) return;
    seen = http::usable_cpu_count();
  }).join();
  EXPECT_EQ(seen, 1u);

  cpu_set_t own;
  CPU_ZERO(&own);
  ASSERT_EQ(::sched_getaffinity(0, sizeof own, &own), 0);
  const unsigned allowed = static_cast<unsigned>(CPU_COUNT(&own));
  const unsigned unpinned = http::usable_cpu_count();
  EXPECT_LE(unpinned, allowed) << "more than the affinity mask allows";

  // A whole process pinned to the first one or two of its CPUs: the count is the pin's,
  // lowered only by a CPU quota, which the unpinned count already reflects.
  for (unsigned pin = 1; pin <= std::min(2u, allowed); ++pin) {
    cpu_set_t pinned;
    CPU_ZERO(&pinned);
    unsigned taken = 0;
    for (int cpu = 0; cpu < CPU_SETSIZE && taken < pin; ++cpu) {
      if (CPU_ISSET(cpu, &own)) {
        CPU_SET(cpu, &pinned);
        ++taken;
      }
    }
    EXPECT_EQ(count_in_child_pinned_to(pinned), std::min(pin, unpinned)) << pin << " CPUs pinned";
  }
}

TEST(CpuCount, CgroupQuota) {
  const struct {
    const char* text;
    std::optional<unsigned> cpus;
  } cases[] = {
      {"max 100000\n", std::nullopt},  {"200000 100000\n", 2u}, {"150000 100000", 2u},
      {"50000 100000", 1u},            {"-1 100000", std::nullopt}, {"", std::nullopt},
      {"garbage", std::nullopt},       {"100000 0", std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(http::cpus_from_cpu_max(c.text), c.cpus) << c.text;
}

}  // namespace

}  // namespace brindlewick
