/*
 * Exercises the two ways to stop a running evaluation, a time budget and a cancel flag, both
 * raised by CheckInterrupt as a BreakSignal carrying an error. SpinUntilInterrupted does the
 * polling and hands back the sub-code, so a test can tell an expired budget from a cancellation. A
 * deadline lives as long as its scope object, while a cancel flag is set by pointer and has to be
 * detached again with SetCancelFlag(nullptr). The last test goes through CompileExpr and Evaluate
 * instead, to show that evaluating function calls reaches the same check.
 */
#include "runtime/lang/interrupt.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>

#include "runtime/lang/error.h"
#include "runtime/lang/eval.h"
#include "runtime/lang/function_table.h"

namespace rilo::runtime {
namespace {

// Calls CheckInterrupt until it raises (or a generous wall-clock guard passes); returns the
// sub-code of the raised error, 0 when nothing was raised.
int SpinUntilInterrupted(std::chrono::milliseconds guard) {
  auto until = std::chrono::steady_clock::now() + guard;
  try {
    while (std::chrono::steady_clock::now() < until) {
      // Polls in batches because a single call need not raise even when an interrupt is pending.
      for (int i = 0; i < 1000; ++i) CheckInterrupt();
    }
  } catch (const BreakSignal& b) {
    // A break without an error object gives -1, which keeps it apart from the 0 of a run that
    // raised nothing.
    if (!b.error()) return -1;
    EXPECT_EQ(b.error()->gen_code, kEgLimit);
    EXPECT_EQ(b.error()->subsystem, "BASE");
    EXPECT_EQ(b.error()->flags, 0);
    return b.error()->sub_code;
  }
  return 0;
}

TEST(Interrupt, NothingSetNeverRaises) {
  for (int i = 0; i < 3'000'000; ++i) CheckInterrupt();
  EXPECT_EQ(EvalTimeLeft(), -1);
  // A budget of 0 sets no deadline, so the time left stays at -1.
  ScopedEvalDeadline none(0);
  EXPECT_EQ(EvalTimeLeft(), -1);
  for (int i = 0; i < 10'000; ++i) CheckInterrupt();
}

TEST(Interrupt, PassedDeadlineRaisesTimeBudgetError) {
  ScopedEvalDeadline d(5);
  EXPECT_EQ(SpinUntilInterrupted(std::chrono::seconds(30)), kSubTimeBudget);
  // It keeps raising while the scope lasts (a recovered error does not reset the budget).
  EXPECT_EQ(SpinUntilInterrupted(std::chrono::seconds(30)), kSubTimeBudget);
}

TEST(Interrupt, NestedScopesKeepTheEarlierDeadline) {
  {
    ScopedEvalDeadline outer(60'000);
    EXPECT_GT(EvalTimeLeft(), 50'000);
    {
      ScopedEvalDeadline longer(600'000);  // cannot extend the outer budget
      EXPECT_LE(EvalTimeLeft(), 60'000);
      {
        ScopedEvalDeadline shorter(1'000);
        EXPECT_LE(EvalTimeLeft(), 1'000);
      }
      EXPECT_GT(EvalTimeLeft(), 50'000);
      // A zero budget inside an outer scope does not lift the outer deadline.
      ScopedEvalDeadline none(0);
      EXPECT_GT(EvalTimeLeft(), 50'000);
    }
    EXPECT_GT(EvalTimeLeft(), 50'000);
  }
  EXPECT_EQ(EvalTimeLeft(), -1);
}

TEST(Interrupt, CancelFlagRaisesWhileSet) {
  std::atomic<bool> stop{false};
  SetCancelFlag(&stop);
  for (int i = 0; i < 10'000; ++i) CheckInterrupt();
  stop = true;
  EXPECT_EQ(SpinUntilInterrupted(std::chrono::seconds(30)), kSubCancelled);
  stop = false;
  for (int i = 0; i < 10'000; ++i) CheckInterrupt();
  stop = true;
  // The flag is still true here, so the quiet loop below proves that detaching the pointer alone
  // ends the cancellation.
  SetCancelFlag(nullptr);
  for (int i = 0; i < 10'000; ++i) CheckInterrupt();
}

TEST(Interrupt, EvaluatorChecksAtEveryFunctionCall) {
  FunctionTable::Global().Register("INTERRUPT_TEST_ONE",
                                   [](CallArgs) { return Value::Integer(1); });
  ExprPtr e = CompileExpr("INTERRUPT_TEST_ONE() + INTERRUPT_TEST_ONE()", CompileContext::kClient);
  ASSERT_TRUE(e);
  EXPECT_EQ(Evaluate(*e).AsInteger(), 2);
  std::atomic<bool> stop{true};
  SetCancelFlag(&stop);
  int raised = 0;
  // Each full evaluation makes two function calls, so this loop offers more calls than one polling
  // interval. Only some evaluations need to raise, hence the check for more than zero.
  for (int i = 0; i < 2 * kInterruptPollCalls; ++i) {
    try {
      Evaluate(*e);
    } catch (const BreakSignal& b) {
      ASSERT_NE(b.error(), nullptr);
      EXPECT_EQ(b.error()->sub_code, kSubCancelled);
      ++raised;
    }
  }
  SetCancelFlag(nullptr);
  EXPECT_GT(raised, 0);
}

}  // namespace
}  // namespace rilo::runtime
