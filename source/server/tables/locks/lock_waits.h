// Waiting for a record or file lock that another connection holds: the waiter sleeps on the
// queue of that lock (a physical file and a record number, 0 for the file lock) and one waiter
// is woken for each release by a connection of this process, instead of every waiter asking
// again every few milliseconds. A woken waiter that finds the lock taken again sleeps on.
// Locks held by other programs are not announced here: a waiter also looks again every
// kForeignLockPollMs.
//
// Use: after a refused attempt, make a LockWaiter, attempt again (a release after the waiter was
// made is never missed), then Wait. Releases: rilo_LockReleased after the lock is gone.
// Threads: any (one mutex, never held across I/O). Layer: server tables.
#pragma once

#include <chrono>
#include <cstdint>

namespace rilo::server {

inline constexpr int kForeignLockPollMs = 20;

class LockWaiter {
 public:
  using Clock = std::chrono::steady_clock;
  // file: the identity of the physical file (its GLOBESTRU); recno 0 = the file lock.
  LockWaiter(const void* file, uint32_t recno);
  ~LockWaiter();
  LockWaiter(const LockWaiter&) = delete;
  LockWaiter& operator=(const LockWaiter&) = delete;

  // Sleeps until a release of the lock reaches this waiter (true), or until `until` (false).
  // A waiter may wait again: it then waits for a further release.
  bool Wait(Clock::time_point until);

  struct Queue;  // the waiters of one lock (lock_waits.cpp)

 private:
  uintptr_t file_;
  uint32_t recno_;
  Queue* queue_;
};

// A record lock (recno) or the file lock (recno 0) of the file was released: wakes one waiter
// of that lock. A released file lock wakes one waiter of every record of the file too, and a
// released record one waiter of the file lock. Costs one atomic load when nobody waits.
void rilo_LockReleased(const void* file, uint32_t recno);

}  // namespace rilo::server
