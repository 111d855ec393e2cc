// Which bodies being read and answers being written are cut when the memory budget runs
// short: those that hold the most for the least recent progress, by one rule for both,
// only as many as the room wanted, never one that would earn what it holds within a few
// seconds.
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
using waiting_transfers::Cuts;
using waiting_transfers::Kind;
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
// Answers: a large one its client takes at 1,300 bytes a second, one taken at once.
const Candidate kSlowReader{4 * kMiB, 1300, false};
const Candidate kFastReader{4 * kMiB, 20.0 * kMiB, false};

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
      {"a slowly read answer before an honest slow body", {kSlowHonest, kSlowReader, kSlowHonest}, kMiB, {1}},
      {"answers and bodies in one order", {kSlowHonest, kDripper, kSlowReader}, 8 * kMiB, {2, 1, 0}},
      {"an answer read fast is spared", {kFastReader, kSlowHonest}, 8 * kMiB, {1}},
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
    Transfer dripper(registry, Kind::Body, [&] { ++dripper_cuts; }, t0);
    Transfer steady(registry, Kind::Body, [&] { ++steady_cuts; }, t0);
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
        EXPECT_EQ(registry.make_room(kMiB, t0 + seconds(s)).bytes(), 0u);
      }
    }
    EXPECT_EQ(registry.make_room(kMiB, t0 + seconds(10)).body_bytes, 2 * kMiB);
    EXPECT_EQ(dripper_cuts, 1);
    EXPECT_EQ(steady_cuts, 0);
    // Asked again before the dripper has let go: its bytes are already on their way.
    EXPECT_EQ(registry.make_room(kMiB, t0 + seconds(10)).bytes(), 0u);
    EXPECT_EQ(dripper_cuts, 1);
  }
  EXPECT_EQ(registry.size(), 0u);
}

TEST(Registry, TransfersLeaveInAnyOrder) {
  Registry registry;
  const auto t0 = Clock::time_point() + seconds(1000);
  int cuts = 0;
  auto a = std::make_unique<Transfer>(registry, Kind::Body, [&] { ++cuts; }, t0);
  auto b = std::make_unique<Transfer>(registry, Kind::Body, [&] { ++cuts; }, t0);
  auto c = std::make_unique<Transfer>(registry, Kind::Answer, [&] { ++cuts; }, t0);
  a.reset();
  EXPECT_EQ(registry.size(), 2u);
  // The stalled ones left are both cut.
  b->progress(kMiB, 10, t0);
  c->progress(kMiB, 10, t0);
  const Cuts made = registry.make_room(2 * kMiB, t0 + seconds(30));
  EXPECT_EQ(made.body_bytes, kMiB);
  EXPECT_EQ(made.answer_bytes, kMiB);
  EXPECT_EQ(cuts, 2);
  c.reset();
  b.reset();
  EXPECT_EQ(registry.size(), 0u);
}

// The attack the answers' place in the registry is for: answers taken just above the
// payload rate hold the budget beside honest uploads sent slowly throughout. A refusal
// cuts the answers and spares the uploads while the answers cover the room wanted; an
// answer's progress is what its client takes, so a reader who keeps up is spared too.
TEST(Registry, SlowlyReadAnswersGoBeforeSlowHonestUploads) {
  Registry registry;
  const auto t0 = Clock::time_point() + seconds(1000);
  constexpr int kAnswers = 6;
  constexpr int kUploads = 3;
  std::vector<int> answer_cuts(kAnswers, 0);
  std::vector<int> upload_cuts(kUploads, 0);
  int fast_reader_cuts = 0;
  std::vector<std::unique_ptr<Transfer>> answers;
  std::vector<std::unique_ptr<Transfer>> uploads;
  for (int i = 0; i < kAnswers; ++i) {
    answers.push_back(std::make_unique<Transfer>(registry, Kind::Answer, [&, i] { ++answer_cuts[i]; }, t0));
  }
  for (int i = 0; i < kUploads; ++i) {
    uploads.push_back(std::make_unique<Transfer>(registry, Kind::Body, [&, i] { ++upload_cuts[i]; }, t0));
  }
  Transfer fast_reader(registry, Kind::Answer, [&] { ++fast_reader_cuts; }, t0);
  for (int s = 1; s <= 20; ++s) {
    const auto now = t0 + seconds(s);
    for (auto& a : answers) a->progress(3 * kMiB, 1300ull * s, now);
    for (auto& u : uploads) u->progress(256 * kKiB, 2048ull * s, now);
    fast_reader.progress(3 * kMiB, 2ull * kMiB * s, now);
  }
  const Cuts made = registry.make_room(10 * kMiB, t0 + seconds(20));
  EXPECT_EQ(made.answers, 4u);
  EXPECT_EQ(made.answer_bytes, 12 * kMiB);
  EXPECT_EQ(made.bodies, 0u);
  EXPECT_EQ(upload_cuts, std::vector<int>(kUploads, 0));
  EXPECT_EQ(fast_reader_cuts, 0);
  // More room wanted than the slow answers hold: the uploads are next, the fast reader never.
  const Cuts more = registry.make_room(20 * kMiB, t0 + seconds(20));
  EXPECT_EQ(more.answers, 2u);
  EXPECT_EQ(more.bodies, static_cast<size_t>(kUploads));
  EXPECT_EQ(answer_cuts, std::vector<int>(kAnswers, 1));
  EXPECT_EQ(fast_reader_cuts, 0);
}

}  // namespace
}  // namespace brindlewick
