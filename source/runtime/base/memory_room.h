// The process's memory ceiling: big strings and arrays that client text asks for are refused
// (with an error of the caller's kind) once the process's resident memory would pass it, so
// that one connection cannot take the memory every other connection needs.
#ifndef RILO_RUNTIME_BASE_MEMORY_ROOM_H_
#define RILO_RUNTIME_BASE_MEMORY_ROOM_H_

#include <cstddef>
#include <cstdint>

namespace rilo::base {

// Requests below this size always pass: callers on hot paths test it before calling.
inline constexpr size_t kMemoryCheckedFrom = size_t{64} << 10;

// True when the process may take `bytes` more: requests below kMemoryCheckedFrom always pass,
// bigger ones when the resident set plus the request stays within the ceiling. Safe from any
// thread.
bool MemoryRoomFor(size_t bytes) noexcept;

// Sets the ceiling in bytes; 0 restores the default, three quarters of the physical memory.
void SetMemoryCeiling(uint64_t bytes) noexcept;

}  // namespace rilo::base

#endif  // RILO_RUNTIME_BASE_MEMORY_ROOM_H_
