// Interrupting a running evaluation: a per-thread deadline (the time budget of client
// expressions and module code) and a process-wide cancel flag (the server's stop).
// Owns: nothing; the cancel flag is borrowed (its owner outlives its installation).
// Threads: the deadline is per thread; the cancel flag is read by every thread.  Layer: lang.
//
// CheckInterrupt() is called by the evaluator at every function call and by the module
// language at every statement; CheckInterrupt(cost) by every evaluation of a compiled expression
// or code block, weighed by its size, so that a long evaluation without calls (an operator chain
// tested on every record of a walk) is stopped too. When nothing is set it costs one
// thread-local subtraction and a compare; the clock and the cancel flag are only read once the
// calls (or the weights) since the last look reach kInterruptPollCalls. When
// the deadline has passed or the cancel flag is set it raises a runtime error (BASE, "Limit
// exceeded", no recovery choices) through the thread's error handler, so the evaluation
// unwinds with BreakSignal to the request's guard or to a BEGIN SEQUENCE of module code.
#pragma once

#include <atomic>
#include <cstdint>

namespace rilo::runtime {

// Calls between two looks at the clock and the cancel flag while a deadline or a cancel flag
// is set.
inline constexpr int32_t kInterruptPollCalls = 256;

// Sub-codes of the errors CheckInterrupt raises.
inline constexpr int kSubTimeBudget = 1300;  // operation "time limit"
inline constexpr int kSubCancelled = 1301;   // operation "cancelled"

// Gives the running evaluation of this thread `budget_ms` milliseconds from now (0 = no
// limit). Nested scopes keep the earlier deadline: an inner scope never extends the time of
// an outer one. The previous deadline comes back when the scope ends.
class ScopedEvalDeadline {
 public:
  explicit ScopedEvalDeadline(uint32_t budget_ms) noexcept;
  ~ScopedEvalDeadline();
  ScopedEvalDeadline(const ScopedEvalDeadline&) = delete;
  ScopedEvalDeadline& operator=(const ScopedEvalDeadline&) = delete;

 private:
  int64_t saved_;
};

// Installs the process-wide cancel flag (null removes it). While it reads true, every
// CheckInterrupt raises the cancel error.
void SetCancelFlag(const std::atomic<bool>* flag) noexcept;

// Milliseconds left before this thread's deadline: -1 when none is set, 0 once it passed.
int64_t EvalTimeLeft() noexcept;

namespace detail {
// Calls left before the next poll; the poll resets it.
[[gnu::tls_model("initial-exec")]] extern thread_local int32_t t_interrupt_countdown;
void PollInterrupt();
}  // namespace detail

inline void CheckInterrupt() {
  if (--detail::t_interrupt_countdown <= 0) [[unlikely]]
    detail::PollInterrupt();
}

// As CheckInterrupt, counting as `cost` calls (the node count of an expression).
inline void CheckInterrupt(int32_t cost) {
  if ((detail::t_interrupt_countdown -= cost) <= 0) [[unlikely]]
    detail::PollInterrupt();
}

}  // namespace rilo::runtime
