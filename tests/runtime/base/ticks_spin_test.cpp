/*
 * Checks tick arithmetic across the 32-bit wrap and the spin lock in its two forms, the SpinLock
 * class and the bare SpinWord, which share one guard.
 */
#include <gtest/gtest.h>

#include <thread>
#include <vector>

#include "runtime/base/spin_lock.h"
#include "runtime/base/ticks.h"

namespace rilo::base {
namespace {

TEST(Ticks, DifferenceSurvivesWrapAround) {
  const uint64_t before_wrap = 0xFFFFFFFFull - 9;  // 10 ms before the counter wraps
  EXPECT_EQ(TickDiff(before_wrap, 0), 10u);
  EXPECT_EQ(TickDiff(before_wrap, 5), 15u);
  EXPECT_EQ(TickDiff(100, 250), 150u);
  EXPECT_EQ(TickDiff(7, 7), 0u);
}

TEST(Ticks, CounterIsThirtyTwoBitAndMonotonicWithinAWrap) {
  uint64_t a = MilliSec();
  uint64_t b = MilliSec();
  EXPECT_LT(a, 0x100000000ull);
  EXPECT_LT(b, 0x100000000ull);
  // If b lay before a, the wrapped difference would be close to 2^32.
  EXPECT_LT(TickDiff(a, b), 60000u);  // b is not "before" a
  EXPECT_GE(CpuCount(), 1);
}

// The counters are plain longs, so two threads inside at once could lose an increment and end
// below 80000.
TEST(SpinLock, ExcludesConcurrentWriters) {
  SpinLock lock;
  SpinWord word{0};
  long counter_a = 0;
  long counter_b = 0;
  constexpr int kThreads = 4;
  constexpr int kRounds = 20000;
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&] {
      for (int i = 0; i < kRounds; ++i) {
        {
          SpinLockGuard g(lock);
          ++counter_a;
        }
        // The inner block has already released the first lock, so no thread holds both.
        SpinLockGuard g(word);
        ++counter_b;
      }
    });
  }
  for (auto& t : threads) t.join();
  EXPECT_EQ(counter_a, kThreads * kRounds);
  EXPECT_EQ(counter_b, kThreads * kRounds);
  EXPECT_EQ(word.load(), 0);
}

TEST(SpinLock, TryAcquireFailsWhileHeld) {
  SpinWord word{0};
  ASSERT_TRUE(SpinTryAcquire(word));
  // The lock is not recursive: even the holding thread is refused, and the call returns instead of
  // spinning.
  EXPECT_FALSE(SpinTryAcquire(word));
  SpinRelease(word);
  EXPECT_TRUE(SpinTryAcquire(word));
  SpinRelease(word);
}

}  // namespace
}  // namespace rilo::base
