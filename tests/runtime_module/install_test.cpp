// Installing modules in the function table: replacing, unregistering, and running calls that
// keep their module alive through a reload.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <thread>

#include "runtime/lang/interrupt.h"
#include "runtime_module/module_test_support.h"

namespace rilo::runtime::testing {
namespace {

// Compiles modules from inline source, installs them in the global function table and checks what
// macros and direct calls then reach. The table is shared by the whole process, so tests that
// install a module uninstall it at the end. The reload test holds a call still on a second thread
// while its module is replaced; the last two tests check that runaway code ends in a BreakSignal.
ModulePtr Compile(const char* source) {
  RegisterRuntimeFunctions();
  std::vector<ModuleDiagnostic> diags;
  ModulePtr m = CompileModule(source, "inline.prg", &diags);
  EXPECT_TRUE(m) << (diags.empty() ? "" : FormatDiagnostic(diags[0]));
  return m;
}

Value Eval(const char* text) { return MacroEval(text, CompileContext::kTrusted); }

TEST(ModuleInstall, AReloadReplacesAndDropsNames) {
  InstallModule(Compile("FUNCTION ModA()\nRETURN 1\nFUNCTION ModB()\nRETURN 2\n"));
  EXPECT_EQ(AsExp(Eval("ModA() + ModB()")), "3");
  InstallModule(Compile("FUNCTION ModA()\nRETURN 10\n"));
  EXPECT_EQ(AsExp(Eval("ModA()")), "10");
  // ModB isn't in the second module, so installing that module must remove the name. Names are
  // looked up in upper case.
  EXPECT_EQ(FunctionTable::Global().Find("MODB"), nullptr);
  UninstallModule();
  EXPECT_EQ(FunctionTable::Global().Find("MODA"), nullptr);
}

TEST(ModuleInstall, TheProgramsFunctionsKeepTheirDefinition) {
  ModulePtr m = Compile("FUNCTION Upper( x )\nRETURN 'mine'\nFUNCTION CallsUpper()\nRETURN Upper( 'a' )\n");
  InstallModule(m);
  EXPECT_EQ(AsExp(Eval("Upper('b')")), "\"B\"");
  // The call inside the module also reaches the program's function, so 'a' gives "A" and not
  // "mine".
  EXPECT_EQ(AsExp(CallModuleFunction(*m, "CALLSUPPER", nullptr, 0)), "\"A\"");
  UninstallModule();
  EXPECT_NE(FunctionTable::Global().Find("UPPER"), nullptr);
}

// TEST_PAUSE() tells the test it runs, then waits until the test lets it go on.
std::mutex g_mu;
std::condition_variable g_cv;
bool g_paused = false, g_go_on = false;

// Waiting releases g_mu, so the test can take it to set g_go_on. Both sides wait on a flag and not
// on the bare notification, so a wake-up sent too early isn't lost. Neither flag is reset, so a
// later pause would return at once.
Value FnTestPause(CallArgs) {
  std::unique_lock lock(g_mu);
  g_paused = true;
  g_cv.notify_all();
  g_cv.wait(lock, [] { return g_go_on; });
  return Value();
}

TEST(ModuleInstall, ARunningCallSurvivesAReload) {
  FunctionTable::Global().Register("TEST_PAUSE", &FnTestPause);
  // LongCall uses its static Repeat once before the pause and three times after it, so it still
  // needs the old module's code when the new one is in place.
  InstallModule(Compile(
      "FUNCTION LongCall()\n"
      "   LOCAL c := Repeat( 'x' ), i\n"
      "   TEST_PAUSE()\n"
      "   FOR i := 1 TO 3\n"
      "      c += Repeat( hb_NToS( i ) )\n"
      "   NEXT\n"
      "   RETURN c\n"
      "STATIC FUNCTION Repeat( c )\n"
      "   RETURN Replicate( c, 20 )\n"));
  std::string result;
  std::thread t([&] { result = std::string(Eval("LongCall()").Str()); });
  {
    std::unique_lock lock(g_mu);
    g_cv.wait(lock, [] { return g_paused; });
  }
  // The wait above makes sure that LongCall is inside TEST_PAUSE when its name is replaced.
  InstallModule(Compile("FUNCTION LongCall()\nRETURN 'new'\n"));  // the old module's last owner
  {
    std::lock_guard lock(g_mu);
    g_go_on = true;
  }
  g_cv.notify_all();
  t.join();
  EXPECT_EQ(result, std::string(20, 'x') + std::string(20, '1') + std::string(20, '2') + std::string(20, '3'));
  EXPECT_EQ(AsExp(Eval("LongCall()")), "\"new\"");
  UninstallModule();
}

TEST(ModuleInstall, DeepRecursionIsAnErrorNotACrash) {
  ModulePtr m = Compile("FUNCTION Down( n )\nRETURN Down( n + 1 )\n");
  Value zero = Value::Integer(0);
  EXPECT_THROW(CallModuleFunction(*m, "DOWN", &zero, 1), BreakSignal);
}

TEST(ModuleInstall, AnEndlessLoopEndsAtItsDeadlineOrTheCancelFlag) {
  // SpinFor sets its counter back to 1 in every pass, so it never gets beyond the limit of 2.
  ModulePtr m = Compile(
      "FUNCTION Spin()\n   LOCAL n := 0\n   DO WHILE .T.\n      n++\n   ENDDO\n   RETURN n\n"
      "FUNCTION SpinFor()\n   LOCAL i\n   FOR i := 1 TO 2\n      i := 1\n   NEXT\n   RETURN i\n");
  {
    ScopedEvalDeadline deadline(50);
    try {
      CallModuleFunction(*m, "SPIN", nullptr, 0);
      ADD_FAILURE() << "the loop was not stopped";
    } catch (const BreakSignal& b) {
      ASSERT_NE(b.error(), nullptr);
      EXPECT_EQ(b.error()->sub_code, kSubTimeBudget);
    }
  }
  std::atomic<bool> cancel{false};
  SetCancelFlag(&cancel);
  std::thread stopper([&] {
    std::this_thread::sleep_for(std::chrono::milliseconds(30));
    cancel = true;
  });
  try {
    CallModuleFunction(*m, "SPINFOR", nullptr, 0);
    ADD_FAILURE() << "the loop was not stopped";
  } catch (const BreakSignal& b) {
    ASSERT_NE(b.error(), nullptr);
    EXPECT_EQ(b.error()->sub_code, kSubCancelled);
  }
  stopper.join();
  // The flag is a local of this test, so the pointer to it is cleared before it goes out of scope.
  SetCancelFlag(nullptr);
}

}  // namespace
}  // namespace rilo::runtime::testing
