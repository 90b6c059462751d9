#include "runtime/base/stack_room.h"

#include <pthread.h>

#include <algorithm>
#include <cstdint>

namespace rilo::base {

namespace {

constexpr uintptr_t kMinReserve = 512u << 10;

// The lowest address the thread may still use before the reserve; 0 when unknown.
uintptr_t LowWater() noexcept {
  uintptr_t low = 0;
  pthread_attr_t attr;
  if (pthread_getattr_np(pthread_self(), &attr) != 0) return 0;
  void* base = nullptr;
  size_t size = 0;
  if (pthread_attr_getstack(&attr, &base, &size) == 0 && base != nullptr && size > 0) {
    const uintptr_t reserve = std::max<uintptr_t>(kMinReserve, size / 4);
    if (size > reserve) low = reinterpret_cast<uintptr_t>(base) + reserve;
  }
  pthread_attr_destroy(&attr);
  return low;
}

}  // namespace

bool StackNearlyExhausted() noexcept {
  // The stack grows down on every platform the server runs on.
  thread_local const uintptr_t low = LowWater();
  if (low == 0) return false;
  const char here = 0;
  return reinterpret_cast<uintptr_t>(&here) < low;
}

}  // namespace rilo::base
