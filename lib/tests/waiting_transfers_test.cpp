// Which bodies being read are cut when the memory budget runs short: those that hold the
// most for the least recent progress, only as many as the room wanted, never one that
// would earn what it holds within a few seconds.
#include "waiting_transfers.h"

#include <chrono>
#include <cstddef>
#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>

namespace brindlewick {
namespace {

using waiting_transfers::Candidate;
using waiting_transfers::Clock;
using waiting_transfers::Registry;
using waiting_transfers::Transfer;
using std::chrono::milliseconds;
using std::chrono::seconds;

constexpr size_t kKiB = 1024;
constexpr size_t kMiB = 1024 * kKiB;

// The kinds of transfer seen in practice.
const Candidate kDripper{2 * kMiB, 1200, false};         // a burst, then just above the floor
const Candidate kSlowHonest{216 * kKiB, 2048, false};    // a small body sent slowly throughout
const Candidate kFastUpload{2 * kMiB, 10.0 * kMiB, false};
const Candidate kStalled{64 * kKiB, 0, false};
const Candidate kDripperCut{2 * kMiB, 1200, true};

TEST(ChooseVictims, TheWorstGoFirstAndOnlyAsManyAsNeeded) {
  struct Case {
    std::string name;
    std::vector<Candidate> transfers;
    size_t wanted;
    std::vector<size_t> victims;  // in the order chosen
  };
  const std::vector<Case> cases = {
      {"drippers before an honest slow body", {kSlowHonest, kDripper, kDripper}, 3 * kMiB, {1, 2}},
      {"one dripper is enough", {kDripper, kSlowHonest, kDripper}, kMiB, {0}},
      {"a fast upload is spared even when room is short", {kFastUpload, kDripper}, 8 * kMiB, {1}},
      {"an honest slow body goes when nothing worse is left", {kSlowHonest, kDripper}, 4 * kMiB, {1, 0}},
      {"a stalled body is as bad as a crawling one", {kStalled, kSlowHonest}, 100 * kKiB, {0, 1}},
      {"those cut already count as room coming", {kDripperCut, kDripper}, 2 * kMiB, {}},
      {"and only the rest is asked of others", {kDripperCut, kSlowHonest, kDripper}, 3 * kMiB, {2}},
      {"nothing to cut", {}, kMiB, {}},
      {"nothing wanted", {kDripper}, 0, {}},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(waiting_transfers::choose_victims(c.transfers, c.wanted), c.victims) << c.name;
  }
}

// Through the registry: transfers report their progress as they go, and a refusal asks
// the worst of them to let go, each once.
TEST(Registry, ARefusalCutsTheDripperNotTheSteadyBodyAndEachOnlyOnce) {
  Registry registry;
  const auto t0 = Clock::time_point() + seconds(1000);
  int dripper_cuts = 0;
  int steady_cuts = 0;
  {
    Transfer dripper(registry, [&] { ++dripper_cuts; }, t0);
    Transfer steady(registry, [&] { ++steady_cuts; }, t0);
    EXPECT_EQ(registry.size(), 2u);
    // The dripper sends almost 2 MB at once, then 1,200 bytes a second; the steady body
    // keeps coming at 200 KB a second (after 10 s it could be cut too, but is not needed).
    uint64_t dripped = 1990000;
    dripper.progress(2 * kMiB, dripped, t0 + milliseconds(100));
    uint64_t steady_bytes = 0;
    for (int s = 1; s <= 10; ++s) {
      dripped += 1200;
      dripper.progress(2 * kMiB, dripped, t0 + seconds(s));
      steady_bytes += 200000;
      steady.progress(steady_bytes + 64 * kKiB, steady_bytes, t0 + seconds(s));
      // Freshly begun, even the dripper is judged by its burst: nothing is cut.
      if (s == 1) {
        EXPECT_EQ(registry.make_room(kMiB, t0 + seconds(s)), 0u);
      }
    }
    EXPECT_EQ(registry.make_room(kMiB, t0 + seconds(10)), 2 * kMiB);
    EXPECT_EQ(dripper_cuts, 1);
    EXPECT_EQ(steady_cuts, 0);
    // Asked again before the dripper has let go: its bytes are already on their way.
    EXPECT_EQ(registry.make_room(kMiB, t0 + seconds(10)), 0u);
    EXPECT_EQ(dripper_cuts, 1);
  }
  EXPECT_EQ(registry.size(), 0u);
}

TEST(Registry, TransfersLeaveInAnyOrder) {
  Registry registry;
  const auto t0 = Clock::time_point() + seconds(1000);
  int cuts = 0;
  auto a = std::make_unique<Transfer>(registry, [&] { ++cuts; }, t0);
  auto b = std::make_unique<Transfer>(registry, [&] { ++cuts; }, t0);
  auto c = std::make_unique<Transfer>(registry, [&] { ++cuts; }, t0);
  a.reset();
  EXPECT_EQ(registry.size(), 2u);
  // The stalled ones left are both cut.
  b->progress(kMiB, 10, t0);
  c->progress(kMiB, 10, t0);
  EXPECT_EQ(registry.make_room(2 * kMiB, t0 + seconds(30)), 2 * kMiB);
  EXPECT_EQ(cuts, 2);
  c.reset();
  b.reset();
  EXPECT_EQ(registry.size(), 0u);
}

}  // namespace
}  // namespace brindlewick
