// A bounded busy wait before a blocking receive. A thread that sleeps in recv pays a scheduler
// wake-up for every message it gets; when the peer answers within microseconds, polling the
// socket for that long first takes the bytes without the wake-up. Between two looks the thread
// yields the processor to any other thread that can run, so a spin on a busy machine does not
// keep the peer it waits for off the processor. The wait only spins where that can pay: while
// the connection is hot (its last wait ended within the spin time), while fewer threads of this
// process spin than a share of the processors, and while no more than twice that many of its
// connections are hot: with many busy connections the processors have work enough, and what a
// spin saves one connection it takes from the others. A connection that waits longer, or one
// among many, sleeps at once as it would without the spin, so idle connections use no
// processor time.
// Owns: the spin state of one connection; the process-wide count of spinning threads.
// Threads: one ReceiveSpin per connection, used by one thread at a time; the count is atomic.
// Layer: common.
#pragma once

#include <sys/types.h>

#include <cstddef>
#include <cstdint>

namespace rilo::common {

class ReceiveSpin {
 public:
  // spin_us: longest busy wait of one receive in microseconds; 0 never spins.
  explicit ReceiveSpin(uint32_t spin_us = 0) { Start(spin_us); }
  ~ReceiveSpin();
  ReceiveSpin(const ReceiveSpin&) = delete;
  ReceiveSpin& operator=(const ReceiveSpin&) = delete;

  // Starts over for a new connection with this spin time: hot, no wait open.
  void Start(uint32_t spin_us);
  uint32_t spin_us() const { return uint32_t(spin_ns_ / 1000); }
  // True while the next Recv will try to spin (the last wait was short).
  bool hot() const { return hot_; }

  // Starts a wait for bytes on fd: when the connection is hot and a spin slot is free, receives
  // without blocking for at most the spin time, and never longer than limit_ms (-1: no limit).
  // Returns what recv returned: the byte count (> 0, at most n), 0 when the peer closed, or -1
  // with errno set. -1 with errno EAGAIN means nothing came, or the wait did not spin: the
  // caller then waits as it would without the spin and calls Arrived once bytes are there.
  ssize_t Recv(int fd, void* p, size_t n, int limit_ms = -1);
  // Bytes came after Recv gave up: the connection stays (or becomes) hot when they came
  // within the spin time of the start of the wait. Does nothing when no wait is open.
  void Arrived();

 private:
  void SetHot(bool hot);

  uint64_t spin_ns_ = 0;
  uint64_t wait_start_ns_ = 0;
  bool waiting_ = false;
  bool hot_ = false;
};

// Most threads of this process that spin at once (a quarter of the processors, at least one),
// and how many spin now.
int ReceiveSpinCap();
int ReceiveSpinThreadsNow();
// Connections of this process that are hot now (spin time not 0); past twice the cap none spins.
int ReceiveSpinHotNow();

}  // namespace rilo::common
