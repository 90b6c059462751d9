// The call stack of module code on this thread: one entry per running module function, with the
// line of the statement it is at. Error reports read it, the crash report from inside a
// fatal-signal handler: reading allocates nothing and takes no lock.
// Owns: nothing (entries live in the frames of the running calls).  Threads: per thread.
// Layer: lang.
#pragma once

#include <cstddef>
#include <cstdint>

namespace rilo::runtime {

struct CallStackEntry {
  const char* name = "";    // the function's name (upper case)
  const char* module = "";  // the module's file name, or ""
  uint32_t line = 0;        // the line of the statement running now
  const CallStackEntry* outer = nullptr;
};

// Pushes an entry for the life of a call.
class ScopedCallFrame {
 public:
  ScopedCallFrame(const char* name, const char* module) noexcept;
  ~ScopedCallFrame();
  ScopedCallFrame(const ScopedCallFrame&) = delete;
  ScopedCallFrame& operator=(const ScopedCallFrame&) = delete;
  void SetLine(uint32_t line) noexcept { entry_.line = line; }

 private:
  CallStackEntry entry_;
};

// The innermost entry of the calling thread, or null.
const CallStackEntry* CurrentCallStack() noexcept;

// Writes "Called from NAME(LINE)" and, when the module is known, " in MODULE", one line (ended by
// LF) per entry from the innermost outwards, at most cap bytes; returns the length written.
// Async-signal-safe.
size_t WriteCallStack(char* out, size_t cap) noexcept;

}  // namespace rilo::runtime
