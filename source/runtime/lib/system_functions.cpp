// System functions: OS, VERSION, HB_VERSION, HB_IDLESLEEP and EVAL.
#include <sys/utsname.h>

#include <chrono>
#include <thread>

#include "runtime/lang/eval.h"
#include "runtime/lib/lib_support.h"

namespace rilo::runtime::lib {

namespace {

// Longest single HB_IDLESLEEP, so that a stray call cannot park a thread for days.
constexpr double kMaxSleepSeconds = 3600.0;

Value FnOs(CallArgs) {
  struct utsname u;
  if (uname(&u) != 0) return Value::String("Linux");
  return Value::String(std::string(u.sysname) + " " + u.release);
}

Value FnVersion(CallArgs) { return Value::String("RiloDBx 3.0.0 xBase runtime"); }

Value FnHbVersion(CallArgs a) {
  int64_t what = IntArg(a[0], 0);
  switch (what) {
    case 1: return Value::Integer(3);  // major
    case 2: return Value::Integer(0);  // minor
    case 3: return Value::Integer(0);  // release
    default: return FnVersion(a);
  }
}

Value FnIdleSleep(CallArgs a) {
  double secs = a[0].IsNumeric() ? a[0].AsNumber() : 0.0;
  if (secs > kMaxSleepSeconds) secs = kMaxSleepSeconds;
  if (secs > 0) std::this_thread::sleep_for(std::chrono::duration<double>(secs));
  return Value();
}

Value FnEval(CallArgs a) {
  uint32_t n = a.size();
  return EvalBlock(a[0], n > 1 ? a.data() + 1 : nullptr, n > 1 ? n - 1 : 0);
}

constexpr FunctionDef kSystemFunctions[] = {
    {"OS", FnOs, 0},
    {"VERSION", FnVersion, 0},
    {"HB_VERSION", FnHbVersion, 0},
    {"HB_IDLESLEEP", FnIdleSleep, 0},
    {"EVAL", FnEval, 0},
};

}  // namespace

void RegisterSystemFunctions(FunctionTable& table) { RegisterAll(table, kSystemFunctions); }

}  // namespace rilo::runtime::lib
