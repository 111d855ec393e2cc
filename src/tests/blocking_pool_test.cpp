// The blocking pool: bounded threads and queue, idle threads retire, a failed start is
// an error value rather than a terminated process.
#include "http/blocking_pool.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <future>
#include <memory>
#include <thread>

namespace brindlewick {

namespace {

using namespace std::chrono_literals;

TEST(BlockingPool, RefusesPastItsThreadAndQueueBounds) {
  http::BlockingPool pool({.name = "test pool", .initial = 1, .max_threads = 2, .max_queued = 2, .idle_retire = 10s});
  std::promise<void> release;
  std::shared_future<void> released = release.get_future().share();
  std::atomic<int> ran{0};
  auto blocked = [&] {
    released.wait();
    ++ran;
  };
  EXPECT_TRUE(pool.submit(blocked));   // thread 1
  EXPECT_TRUE(pool.submit(blocked));   // thread 2
  EXPECT_TRUE(pool.submit(blocked));   // queued
  EXPECT_TRUE(pool.submit(blocked));   // queued
  testing::internal::CaptureStderr();
  EXPECT_FALSE(pool.submit(blocked));  // full
  EXPECT_EQ(testing::internal::GetCapturedStderr(),
            "brindlewick: failure: test pool: busy: 2 threads at work and 2 jobs waiting; the request was refused\n");
  EXPECT_EQ(pool.thread_count(), 2u);
  release.set_value();
  for (int i = 0; i < 6000 && ran < 4; ++i) std::this_thread::sleep_for(10ms);
  EXPECT_EQ(ran, 4);
}

TEST(BlockingPool, ExtraThreadsRetireWhenIdle) {
  http::BlockingPool pool({.initial = 1, .max_threads = 8, .max_queued = 8, .idle_retire = 50ms});
  std::promise<void> release;
  std::shared_future<void> released = release.get_future().share();
  for (int i = 0; i < 6; ++i) ASSERT_TRUE(pool.submit([released] { released.wait(); }));
  EXPECT_EQ(pool.thread_count(), 6u);
  release.set_value();
  for (int i = 0; i < 6000 && pool.thread_count() > 1; ++i) std::this_thread::sleep_for(10ms);
  EXPECT_EQ(pool.thread_count(), 1u);
  // The thread that stays has been idle (and given its memory back); it still takes the
  // next job.
  auto ran = std::make_shared<std::promise<void>>();
  auto done = ran->get_future();
  ASSERT_TRUE(pool.submit([ran] { ran->set_value(); }));
  EXPECT_EQ(done.wait_for(60s), std::future_status::ready);
}

}  // namespace

}  // namespace brindlewick
