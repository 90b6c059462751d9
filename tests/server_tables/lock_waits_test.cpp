// The queues on which connections wait for a lock another connection holds: a release wakes the
// waiter of that lock, a release that comes between the refused attempt and the sleep is not
// lost, and file-lock and record-lock releases wake each other's waiters.
#include "server/tables/locks/lock_waits.h"

#include <gtest/gtest.h>

#include <chrono>
#include <thread>

namespace rilo::server {
namespace {

using Clock = LockWaiter::Clock;
using std::chrono::milliseconds;
using std::chrono::seconds;

int file_a, file_b;  // two physical files, known by address

TEST(LockWaits, AReleaseBetweenTheWaiterAndItsSleepIsNotLost) {
  LockWaiter w(&file_a, 12);
  rilo_LockReleased(&file_a, 12);  // the holder lets go before the waiter sleeps
  EXPECT_TRUE(w.Wait(Clock::now() + seconds(30)));
}

TEST(LockWaits, WithoutAReleaseTheWaitEndsAtItsTimeOut) {
  LockWaiter w(&file_a, 13);
  EXPECT_FALSE(w.Wait(Clock::now() + milliseconds(30)));
  rilo_LockReleased(&file_a, 13);
  EXPECT_TRUE(w.Wait(Clock::now() + seconds(30))) << "a second wait sees the next release";
  EXPECT_FALSE(w.Wait(Clock::now() + milliseconds(30))) << "a release is seen once";
}

TEST(LockWaits, AReleaseInAnotherThreadWakesTheSleeper) {
  LockWaiter w(&file_b, 7);
  std::thread holder([] {
    std::this_thread::sleep_for(milliseconds(50));
    rilo_LockReleased(&file_b, 7);
  });
  EXPECT_TRUE(w.Wait(Clock::now() + seconds(60)));
  holder.join();
}

TEST(LockWaits, FileAndRecordReleasesWakeEachOthersWaiters) {
  struct Case {
    uint32_t waiting_for, released;
  };
  for (const Case c : {Case{0, 44}, Case{44, 0}, Case{45, 0}}) {
    LockWaiter w(&file_b, c.waiting_for);
    rilo_LockReleased(&file_b, c.released);
    EXPECT_TRUE(w.Wait(Clock::now() + seconds(30)))
        << "waiting for " << c.waiting_for << ", released " << c.released;
  }
}

}  // namespace
}  // namespace rilo::server
