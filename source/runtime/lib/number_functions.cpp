// Number functions: ABS, INT, ROUND, MOD, MAX, MIN, SQRT, EXP, LOG, hex and binary packing.
#include <algorithm>
#include <cmath>
#include <cstdio>
#include <limits>

#include "runtime/item/num_format.h"
#include "runtime/lang/thread_state.h"
#include "runtime/lib/lib_support.h"

namespace rilo::runtime::lib {

namespace {

// As a double this literal rounds up to 2^63, one more than the largest int64_t, so comparisons
// against it must be strict.
constexpr double kInt64Limit = 9223372036854775807.0;

// Tells whether a double can be cast to int64_t without undefined behaviour. Both ends are
// exclusive, so 2^63 and -2^63 are refused, and NaN fails both comparisons. FnInt and FnRound keep
// the result a double when this is false.
bool FitsInt64(double d) { return d > -kInt64Limit && d < kInt64Limit; }

Value FnAbs(CallArgs a) {
  const Value& x = a[0];
  if (x.IsInteger()) {
    int64_t v = x.AsInteger();
    // The smallest int64_t has no positive counterpart, so negating it would overflow; the result
    // becomes a double, 2^63.
    if (v == std::numeric_limits<int64_t>::min())
      return Value::Double(-static_cast<double>(v), 0, 0);
    return Value::Integer(v < 0 ? -v : v);
  }
  if (x.IsDouble()) return Value::Double(std::fabs(x.AsDoubleRaw()), 0, x.decimals());
  return ArgError(a, 1089);
}

// Cuts the fraction toward zero, so INT(-3.7) is -3 and not -4. A positive display width is
// carried over from the argument; otherwise 10 is used.
Value FnInt(CallArgs a) {
  const Value& x = a[0];
  if (x.IsInteger()) return x;
  if (!x.IsDouble()) return ArgError(a, 1090);
  double t = std::trunc(x.AsDoubleRaw());
  // Casting an out-of-range double to an integer is undefined, so such values stay doubles with no
  // decimals.
  if (!FitsInt64(t)) return Value::Double(t, x.width(), 0);
  return Value::Integer(static_cast<int64_t>(t), x.width() > 0 ? x.width() : 10);
}

Value FnRound(CallArgs a) {
  const Value& x = a[0];
  if (!x.IsNumeric() || !a[1].IsNumeric()) return ArgError(a, 1094);
  int64_t n = IntArg(a[1], 0);
  // The clamp comes before the casts to int below, so a huge digit count cannot change its value
  // there.
  if (n > 64) n = 64;
  if (n < -64) n = -64;
  if (n == 0 && x.IsInteger()) return x;
  // A positive digit count gives a double that shows n decimals, even for an integer argument.
  // Zero and negative counts fall through to the integer result below.
  if (n > 0) {
    double r = item::RoundNumber(x.AsNumber(), static_cast<int>(n));
    return Value::Double(r, 0, static_cast<int>(n));
  }
  double r = x.IsInteger() && n == 0 ? x.AsNumber()
                                     : item::RoundNumber(x.AsNumber(), static_cast<int>(n));
  // The width is the default one for the value: 10, or 20 beyond the ten-digit range.
  if (!FitsInt64(r)) return Value::Double(r, 0, 0);
  return Value::Integer(static_cast<int64_t>(r), 0);
}

// The result takes the sign of the divisor, while fmod gives the sign of the dividend.
Value FnMod(CallArgs a) {
  if (!a[0].IsNumeric() || !a[1].IsNumeric()) return ArgError(a, 1085, "%");
  double x = a[0].AsNumber(), y = a[1].AsNumber();
  // Tested before fmod, which would return NaN for a zero divisor.
  if (y == 0.0) return BaseError(a, kEgZeroDiv, 1341, "%");
  double r = std::fmod(x, y);
  // When the signs differ the remainder is moved by one divisor: MOD(-7, 3) has r = -1 and gives
  // 2, MOD(7, -3) has r = 1 and gives -2. An exact zero is left alone, or MOD(-6, 3) would give 3.
  if (r != 0.0 && ((r < 0) != (y < 0))) r += y;
  return DecimalsResult(r);
}

// MAX/MIN: two numbers, two logicals, or two dates/timestamps.  The chosen argument comes back
// unchanged (the first one on a tie), except that logicals give .T. when either is (MAX) or
// both are (MIN), and MAX of a date with a date or timestamp is the date of the later day.
// MIN compares dates and timestamps by their moment (a date is its midnight).
Value MinMax(const CallArgs& a, bool want_max, int sub_code) {
  const Value& x = a[0];
  const Value& y = a[1];
  int cmp;  // sign of y - x
  if (x.IsNumeric() && y.IsNumeric()) {
    // The two comparisons give 1, 0 or -1 without a subtraction, so close or very large numbers
    // cannot round or overflow to a wrong sign.
    cmp = (y.AsNumber() > x.AsNumber()) - (y.AsNumber() < x.AsNumber());
  } else if (x.IsLogical() && y.IsLogical()) {
    return Value::Logical(want_max ? x.AsLogical() || y.AsLogical() : x.AsLogical() && y.AsLogical());
  } else if ((x.IsDate() || x.IsTimestamp()) && (y.IsDate() || y.IsTimestamp())) {
    if (want_max && (x.IsDate() || y.IsDate())) return Value::Date(std::max(x.Julian(), y.Julian()));
    // The day number is widened to 64 bits before it is multiplied by the milliseconds of a day,
    // because the product is far beyond 32 bits.
    int64_t kx = int64_t{x.Julian()} * 86400000 + x.Millis();
    int64_t ky = int64_t{y.Julian()} * 86400000 + y.Millis();
    cmp = (ky > kx) - (ky < kx);
  } else {
    return ArgError(a, sub_code);
  }
  if (want_max) return cmp > 0 ? y : x;
  return cmp < 0 ? y : x;
}

Value FnMax(CallArgs a) { return MinMax(a, true, 1093); }
Value FnMin(CallArgs a) { return MinMax(a, false, 1092); }

Value FnSqrt(CallArgs a) {
  if (!a[0].IsNumeric()) return ArgError(a, 1097);
  double x = a[0].AsNumber();
  // A negative argument gives 0, not NaN or an error.
  return DecimalsResult(x > 0 ? std::sqrt(x) : 0.0);
}

Value FnExp(CallArgs a) {
  if (!a[0].IsNumeric()) return ArgError(a, 1096);
  double r = std::exp(a[0].AsNumber());
  // An overflow to infinity is turned into 0, so EXP(1000) returns 0.
  return DecimalsResult(std::isfinite(r) ? r : 0.0);
}

Value FnLog(CallArgs a) {
  if (!a[0].IsNumeric()) return ArgError(a, 1095);
  double x = a[0].AsNumber();
  // Zero and negative arguments return minus infinity directly and do not go through
  // DecimalsResult.
  if (x <= 0) return Value::Double(-HUGE_VAL, 20, Thread().sets.decimals());
  return DecimalsResult(std::log(x));
}

// HB_HEXTONUM(s): leading blanks skipped, then hex digits only (anything else gives 0).
Value FnHexToNum(CallArgs a) {
  if (!a[0].IsString()) return Value::Integer(0);
  // The value is built unsigned so that wrapping is well defined. Sixteen F digits give -1 after
  // the final cast, and with more than sixteen digits only the low 64 bits remain.
  uint64_t v = 0;
  std::string_view s = a[0].Str();
  while (!s.empty() && s.front() == ' ') s.remove_prefix(1);
  for (char c : s) {
    int d;
    if (c >= '0' && c <= '9') {
      d = c - '0';
    } else if (c >= 'A' && c <= 'F') {
      d = c - 'A' + 10;
    } else if (c >= 'a' && c <= 'f') {
      d = c - 'a' + 10;
    } else {
      return Value::Integer(0);
    }
    v = v * 16 + static_cast<uint64_t>(d);
  }
  return Value::Integer(static_cast<int64_t>(v));
}

// A negative number prints as its 64-bit two's complement, so -1 becomes sixteen F digits, which
// FnHexToNum turns back into -1. Letters are upper case.
Value FnNumToHex(CallArgs a) {
  if (!a[0].IsNumeric() && !a[0].IsPointer()) return Value::String("");
  uint64_t v = a[0].IsPointer() ? reinterpret_cast<uintptr_t>(a[0].AsPointer())
                                : static_cast<uint64_t>(IntArg(a[0], 0));
  char buf[32];
  std::snprintf(buf, sizeof buf, "%llX", static_cast<unsigned long long>(v));
  std::string out(buf);
  int64_t len = IntArg(a[1], 0);
  // The length both pads and cuts: 255 with length 4 gives "00FF", with length 1 it gives "F",
  // since the low digits are kept. Lengths outside 1 to 64 are ignored.
  if (len > 0 && len <= 64) {
    if (out.size() < static_cast<size_t>(len)) {
      out.insert(0, static_cast<size_t>(len) - out.size(), '0');
    } else {
      out = out.substr(out.size() - static_cast<size_t>(len));
    }
  }
  return Value::String(out);
}

// Writes the low `bytes` bytes, lowest first; `bytes` must not exceed 8, the buffer size. Higher
// bits are dropped without an error: 258 packs to 02 01 in two bytes, and 65537 to 01 00.
Value PackLe(int64_t v, int bytes) {
  char buf[8];
  for (int i = 0; i < bytes; ++i)
    buf[i] = static_cast<char>((static_cast<uint64_t>(v) >> (8 * i)) & 0xFF);
  return Value::String(std::string_view(buf, static_cast<size_t>(bytes)));
}

// Reverse of PackLe, without sign; the callers choose the sign by their cast. A text that is too
// short reads as if filled with zero bytes, and extra bytes are ignored.
uint64_t UnpackLe(std::string_view s, int bytes) {
  uint64_t v = 0;
  for (int i = 0; i < bytes && i < static_cast<int>(s.size()); ++i) {
    // The step through uint8_t keeps a byte above 127 from being sign-extended over the higher
    // bits.
    v |= static_cast<uint64_t>(static_cast<uint8_t>(s[static_cast<size_t>(i)])) << (8 * i);
  }
  return v;
}

Value FnI2Bin(CallArgs a) { return PackLe(IntArg(a[0], 0), 2); }
Value FnL2Bin(CallArgs a) { return PackLe(IntArg(a[0], 0), 4); }

Value FnBin2I(CallArgs a) {
  if (!a[0].IsString()) return Value::Integer(0);
  // The 16-bit cast restores the sign: bytes FF FF give -1 here and 65535 in FnBin2W.
  return Value::Integer(static_cast<int16_t>(UnpackLe(a[0].Str(), 2)));
}
Value FnBin2W(CallArgs a) {
  if (!a[0].IsString()) return Value::Integer(0);
  return Value::Integer(static_cast<uint16_t>(UnpackLe(a[0].Str(), 2)));
}
Value FnBin2L(CallArgs a) {
  if (!a[0].IsString()) return Value::Integer(0);
  return Value::Integer(static_cast<int32_t>(UnpackLe(a[0].Str(), 4)));
}

constexpr FunctionDef kNumberFunctions[] = {
    {"ABS", FnAbs, kFnReserved},     {"INT", FnInt, kFnReserved},
    {"ROUND", FnRound, kFnReserved}, {"MOD", FnMod, 0},
    {"MAX", FnMax, kFnReserved},     {"MIN", FnMin, kFnReserved},
    {"SQRT", FnSqrt, kFnReserved},   {"EXP", FnExp, kFnReserved},
    {"LOG", FnLog, kFnReserved},     {"HB_HEXTONUM", FnHexToNum, 0},
    {"HB_NUMTOHEX", FnNumToHex, 0},  {"I2BIN", FnI2Bin, 0},
    {"L2BIN", FnL2Bin, 0},           {"BIN2I", FnBin2I, 0},
    {"BIN2W", FnBin2W, 0},           {"BIN2L", FnBin2L, 0},
};

}  // namespace

void RegisterNumberFunctions(FunctionTable& table) { RegisterAll(table, kNumberFunctions); }

}  // namespace rilo::runtime::lib
