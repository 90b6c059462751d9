// The index lock bytes of each lock scheme, as every index driver places them: the first byte
// and the size of the pool of read bytes after it (0: that one byte serves reads and writes).
// Threads: any (pure).  Layer: rdd.
#pragma once

#include <cstdint>

#include "runtime/rdd/rdd_types.h"

namespace rilo::runtime::rdd {

struct IndexLockBytes {
  uint64_t base;
  uint64_t pool;
};

// The default scheme answers the CLIPPER byte; a driver with another default asks for its own.
constexpr IndexLockBytes IndexLockBytesFor(LockScheme scheme) {
  switch (scheme) {
    case LockScheme::kComix:
    case LockScheme::kHb32:
      return {0xFFFEFFFFull, 0x10000};
    case LockScheme::kVfp:
      return {0x7FFFFFFEull, 0};
    case LockScheme::kHb64:
      return {0x7FFFFFFF00000001ull, 0x10000};
    default:
      return {1000000000ull, 0};
  }
}

}  // namespace rilo::runtime::rdd
