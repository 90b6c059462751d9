// How much of the calling thread's stack is still free, so that code whose nesting a client
// decides (expressions calling blocks that move work areas that evaluate filters again, ...)
// can stop with an error before the stack runs out instead of crashing the process.
#ifndef RILO_RUNTIME_BASE_STACK_ROOM_H_
#define RILO_RUNTIME_BASE_STACK_ROOM_H_

#include <cstddef>

namespace rilo::base {

// True when less than the reserve is left below the caller's frame: a quarter of the thread's
// stack, at least 512 KiB. False when the stack's bounds cannot be told. Safe from any thread;
// the bounds are looked up once per thread.
bool StackNearlyExhausted() noexcept;

}  // namespace rilo::base

#endif  // RILO_RUNTIME_BASE_STACK_ROOM_H_
