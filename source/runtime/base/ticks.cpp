/*
 * Reads the monotonic clock as wrapping milliseconds or as plain seconds, and counts the online
 * processors.
 */
#include "runtime/base/ticks.h"

#include <time.h>
#include <unistd.h>

namespace rilo::base {

uint64_t MilliSec() noexcept {
  timespec ts{};
  clock_gettime(CLOCK_MONOTONIC, &ts);
  uint64_t ms =
      static_cast<uint64_t>(ts.tv_sec) * 1000u + static_cast<uint64_t>(ts.tv_nsec) / 1000000u;
  // The cast drops the high bits, so 4294967296 ms reads as 0.
  return static_cast<uint32_t>(ms);
}

int CpuCount() noexcept {
  long n = sysconf(_SC_NPROCESSORS_ONLN);
  // A failing sysconf answers -1, which becomes 1.
  return n < 1 ? 1 : static_cast<int>(n);
}

uint64_t MonotonicSeconds() noexcept {
  timespec ts{};
  clock_gettime(CLOCK_MONOTONIC, &ts);
  return static_cast<uint64_t>(ts.tv_sec);
}

}  // namespace rilo::base
