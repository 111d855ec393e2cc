// The I/O loop count follows the CPUs the process may run on, not the machine's count.
#include "http/cpu_count.h"

#include <gtest/gtest.h>
#include <sched.h>

#include <thread>

namespace {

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
  EXPECT_GE(http::usable_cpu_count(), 1u);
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
