// System functions: OS, VERSION, HB_VERSION, HB_IDLESLEEP, EVAL, the console output functions,
// HB_RANDOM / HB_RANDOMINT and the line end and path separator of the server's system.
#include <sys/utsname.h>
#include <unistd.h>

#include <chrono>
#include <cmath>
#include <random>
#include <string>
#include <thread>

#include "runtime/lang/eval.h"
#include "runtime/lib/lib_support.h"
#include "runtime/lib/standard_functions.h"

namespace rilo::runtime::lib {

namespace {

// Longest single HB_IDLESLEEP the clock type can represent safely (about 31 years).
constexpr double kMaxSleepSeconds = 1e9;

Value FnOs(CallArgs) {
  struct utsname u;
  if (uname(&u) != 0) return Value::String("Linux");
  return Value::String(std::string(u.sysname) + " " + u.release);
}

Value FnVersion(CallArgs) { return Value::String("RiloDBx 3.0.0 xBase runtime"); }

Value FnHbVersion(CallArgs a) {
  int64_t what = IntArg(a[0], 0);
  switch (what) {
    case 1:
      return Value::Integer(3);  // major
    case 2:
      return Value::Integer(0);  // minor
    case 3:
      return Value::Integer(0);  // release
    default:
      return FnVersion(a);
  }
}

Value FnIdleSleep(CallArgs a) {
  double secs = a[0].IsNumeric() ? a[0].AsNumber() : 0.0;
  if (std::isnan(secs)) secs = 0.0;
  if (secs > kMaxSleepSeconds) secs = kMaxSleepSeconds;
  if (secs > 0) std::this_thread::sleep_for(std::chrono::duration<double>(secs));
  return Value();
}

Value FnEval(CallArgs a) {
  uint32_t n = a.size();
  return EvalBlock(a[0], n > 1 ? a.data() + 1 : nullptr, n > 1 ? n - 1 : 0);
}

// QOUT/QQOUT write to the terminal, which in this program is the null terminal: the values are
// formatted (so that errors in them still show) and dropped.
Value FnQOut(CallArgs a) {
  for (uint32_t i = 0; i < a.size(); ++i) (void)ValueToText(a[i]);
  return Value();
}

// OUTSTD/OUTERR: the values separated by one space, to the process's stdout or stderr.
Value WriteValues(const CallArgs& a, int fd) {
  std::string out;
  for (uint32_t i = 0; i < a.size(); ++i) {
    if (i) out.push_back(' ');
    out += ValueToText(a[i]);
  }
  size_t put = 0;
  while (put < out.size()) {
    ssize_t r = write(fd, out.data() + put, out.size() - put);
    if (r <= 0) break;
    put += static_cast<size_t>(r);
  }
  return Value();
}

Value FnOutStd(CallArgs a) { return WriteValues(a, 1); }
Value FnOutErr(CallArgs a) { return WriteValues(a, 2); }

std::mt19937_64& Rng() {
  thread_local std::mt19937_64 rng{std::random_device{}()};
  return rng;
}

// HB_RANDOM(): [0, 1); HB_RANDOM(n): [0, n); HB_RANDOM(a, b): [a, b).
Value FnRandom(CallArgs a) {
  double lo = 0.0, hi = 1.0;
  if (a[0].IsNumeric() && a[1].IsNumeric()) {
    lo = a[0].AsNumber();
    hi = a[1].AsNumber();
  } else if (a[0].IsNumeric()) {
    hi = a[0].AsNumber();
  }
  double u = std::uniform_real_distribution<double>(0.0, 1.0)(Rng());
  return DecimalsResult(lo + (hi - lo) * u);
}

// HB_RANDOMINT(): 0 or 1; HB_RANDOMINT(n): 1..n; HB_RANDOMINT(a, b): a..b.
Value FnRandomInt(CallArgs a) {
  int64_t lo = 0, hi = 1;
  if (a[0].IsNumeric() && a[1].IsNumeric()) {
    lo = IntArg(a[0], 0);
    hi = IntArg(a[1], 0);
  } else if (a[0].IsNumeric()) {
    lo = 1;
    hi = IntArg(a[0], 1);
  }
  if (hi < lo) std::swap(lo, hi);
  return Value::Integer(std::uniform_int_distribution<int64_t>(lo, hi)(Rng()));
}

// The server runs on a POSIX system: lines end with LF, paths are separated by "/".
Value FnEol(CallArgs) { return Value::String("\n"); }
Value FnPathSeparator(CallArgs) { return Value::String("/"); }

constexpr FunctionDef kSystemFunctions[] = {
    {"QOUT", FnQOut, 0},
    {"QQOUT", FnQOut, 0},
    {"OUTSTD", FnOutStd, kFnClientRefused},
    {"OUTERR", FnOutErr, kFnClientRefused},
    {"HB_RANDOM", FnRandom, 0},
    {"HB_RANDOMINT", FnRandomInt, 0},
    {"OS", FnOs, 0},
    {"VERSION", FnVersion, 0},
    {"HB_VERSION", FnHbVersion, 0},
    {"HB_IDLESLEEP", FnIdleSleep, kFnClientRefused},  // a client may not hold its thread
    {"EVAL", FnEval, 0},
    {"HB_EOL", FnEol, 0},
    {"HB_OSNEWLINE", FnEol, 0},
    {"HB_PS", FnPathSeparator, 0},
    {"HB_OSPATHSEPARATOR", FnPathSeparator, 0},
};

}  // namespace

void RegisterSystemFunctions(FunctionTable& table) { RegisterAll(table, kSystemFunctions); }

}  // namespace rilo::runtime::lib
