#include "runtime/lang/interrupt.h"

#include <chrono>

#include "runtime/lang/error.h"

namespace rilo::runtime {

namespace {

// With neither a deadline nor a cancel flag the poll still comes, rarely: a thread that was
// idle-polling when the cancel flag was installed notices it within this many calls.
constexpr int32_t kIdlePollCalls = int32_t{1} << 20;

std::atomic<const std::atomic<bool>*> g_cancel_flag{nullptr};

// Steady-clock milliseconds of this thread's deadline; 0: none.
thread_local int64_t t_deadline_ms = 0;

int64_t NowMs() noexcept {
  return std::chrono::duration_cast<std::chrono::milliseconds>(
             std::chrono::steady_clock::now().time_since_epoch())
      .count();
}

int32_t PollInterval() noexcept {
  if (t_deadline_ms != 0 || g_cancel_flag.load(std::memory_order_relaxed) != nullptr)
    return kInterruptPollCalls;
  return kIdlePollCalls;
}

[[noreturn]] void RaiseInterrupt(int sub_code, const char* operation) {
  // The flags allow no recovery, so RaiseError never returns here.
  RaiseError(MakeError(kEgLimit, sub_code, "BASE", operation, 0));
  Break(Value());
}

}  // namespace

namespace detail {

// A new thread polls at its first call, which sets the interval it needs.
thread_local int32_t t_interrupt_countdown = 1;

void PollInterrupt() {
  t_interrupt_countdown = PollInterval();
  const std::atomic<bool>* cancel = g_cancel_flag.load(std::memory_order_acquire);
  if (cancel && cancel->load(std::memory_order_relaxed)) {
    t_interrupt_countdown = 1;  // raised again at the next call after a recovery
    RaiseInterrupt(kSubCancelled, "cancelled");
  }
  if (t_deadline_ms != 0 && NowMs() >= t_deadline_ms) {
    t_interrupt_countdown = 1;
    RaiseInterrupt(kSubTimeBudget, "time limit");
  }
}

}  // namespace detail

ScopedEvalDeadline::ScopedEvalDeadline(uint32_t budget_ms) noexcept : saved_(t_deadline_ms) {
  if (budget_ms != 0) {
    int64_t mine = NowMs() + budget_ms;
    if (t_deadline_ms == 0 || mine < t_deadline_ms) t_deadline_ms = mine;
  }
  detail::t_interrupt_countdown = PollInterval();
}

ScopedEvalDeadline::~ScopedEvalDeadline() {
  t_deadline_ms = saved_;
  detail::t_interrupt_countdown = PollInterval();
}

void SetCancelFlag(const std::atomic<bool>* flag) noexcept {
  g_cancel_flag.store(flag, std::memory_order_release);
  detail::t_interrupt_countdown = PollInterval();
}

int64_t EvalTimeLeft() noexcept {
  if (t_deadline_ms == 0) return -1;
  int64_t left = t_deadline_ms - NowMs();
  return left > 0 ? left : 0;
}

}  // namespace rilo::runtime
