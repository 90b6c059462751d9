/*
 * Keeps a per-thread linked list of the running module calls and renders it as text into a
 * caller's buffer. Each frame object links itself in front when constructed and puts the previous
 * head back when destroyed, so frames have to end in the reverse order of their start. The writer
 * walks from the head and stops at the buffer's limit, adding no terminating NUL.
 */
#include "runtime/lang/call_stack.h"

namespace rilo::runtime {
namespace {

thread_local const CallStackEntry* t_top = nullptr;

size_t Put(char* out, size_t cap, size_t at, const char* text) noexcept {
  while (*text != '\0' && at < cap) out[at++] = *text++;
  return at;
}

size_t PutNumber(char* out, size_t cap, size_t at, uint32_t v) noexcept {
  char digits[12];
  int n = 0;
  // The do loop makes 0 print one digit.
  do {
    digits[n++] = char('0' + v % 10);
    v /= 10;
  } while (v != 0);
  while (n > 0 && at < cap) out[at++] = digits[--n];
  return at;
}

}  // namespace

ScopedCallFrame::ScopedCallFrame(const char* name, const char* module) noexcept {
  entry_.name = name != nullptr ? name : "";
  entry_.module = module != nullptr ? module : "";
  entry_.outer = t_top;
  t_top = &entry_;
}

ScopedCallFrame::~ScopedCallFrame() { t_top = entry_.outer; }

const CallStackEntry* CurrentCallStack() noexcept { return t_top; }

size_t WriteCallStack(char* out, size_t cap) noexcept {
  size_t at = 0;
  for (const CallStackEntry* e = t_top; e != nullptr && at < cap; e = e->outer) {
    at = Put(out, cap, at, "Called from ");
    at = Put(out, cap, at, e->name);
    at = Put(out, cap, at, "(");
    at = PutNumber(out, cap, at, e->line);
    at = Put(out, cap, at, ")");
    if (e->module[0] != '\0') {
      at = Put(out, cap, at, " in ");
      at = Put(out, cap, at, e->module);
    }
    at = Put(out, cap, at, "\n");
  }
  return at;
}

}  // namespace rilo::runtime
