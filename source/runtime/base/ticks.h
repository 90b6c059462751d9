// A 32-bit millisecond tick counter and wrap-around-safe differences.
//
// The counter is monotonic, starts at an arbitrary value and wraps after 2^32 ms (about 49.7
// days), like the tick counters peers and stored figures assume. Differences are therefore taken
// modulo 2^32 and stay correct across one wrap. Safe from any thread.
#ifndef RILO_RUNTIME_BASE_TICKS_H_
#define RILO_RUNTIME_BASE_TICKS_H_

#include <cstdint>

namespace rilo::base {

// The current tick in milliseconds: always below 2^32.
uint64_t MilliSec() noexcept;

// Milliseconds from start to now, modulo 2^32.
inline uint32_t TickDiff(uint64_t start, uint64_t now) noexcept {
  return static_cast<uint32_t>(static_cast<uint32_t>(now) - static_cast<uint32_t>(start));
}

// Milliseconds since start (a value of MilliSec()), modulo 2^32.
inline uint32_t MilliDiff(uint64_t start) noexcept { return TickDiff(start, MilliSec()); }

// Number of processors available to the process, at least 1.
int CpuCount() noexcept;

// Seconds of the monotonic clock (the tick counter's source) without wrap; for uptimes.
uint64_t MonotonicSeconds() noexcept;

}  // namespace rilo::base

#endif  // RILO_RUNTIME_BASE_TICKS_H_
