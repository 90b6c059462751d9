/*
 * Computes the language's operators on Values. ApplyBinary picks a helper by operator; the helper
 * tries the type pairs it supports in order and writes the result to *out, while an unsupported
 * pair ends in TypeError. The relational operators, = and <> share Relate, which CompareValues
 * also exposes, whereas == goes through the stricter ExactEqual. Results also depend on the
 * thread's settings: the exact flag and the codepage for strings, the number of decimals for
 * division, modulus and power.
 */
#include "runtime/lang/operators.h"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <limits>
#include <string>

#include "runtime/base/memory_room.h"
#include "runtime/item/date_format.h"
#include "runtime/item/string_limit.h"
#include "runtime/lang/error.h"
#include "runtime/lang/thread_state.h"

namespace rilo::runtime {

namespace {

// Sub-codes of the type errors of each binary operator.
int TypeSubCode(BinOp op) {
  switch (op) {
    case BinOp::kAdd:
      return 1081;
    case BinOp::kSub:
      return 1082;
    case BinOp::kMul:
      return 1083;
    case BinOp::kDiv:
      return 1084;
    case BinOp::kMod:
      return 1085;
    case BinOp::kPow:
      return 1088;
    case BinOp::kExactEq:
      return 1070;
    case BinOp::kEq:
      return 1071;
    case BinOp::kNe:
      return 1072;
    case BinOp::kLt:
      return 1073;
    case BinOp::kLe:
      return 1074;
    case BinOp::kGt:
      return 1075;
    case BinOp::kGe:
      return 1076;
    case BinOp::kIn:
      return 1109;
  }
  return 0;
}

// When the raise returns, its value becomes the operator's result, so callers just return
// afterwards.
void TypeError(BinOp op, const Value& a, const Value& b, Value* out) {
  *out = RaiseForSubstitute(
      MakeBaseError(kEgArg, TypeSubCode(op), BinOpText(op), kErrCanSubstitute, {&a, &b}));
}

// A string result longer than the runtime builds: BASE/1209 (+) or 1210 (-) "String overflow";
// Memory the process cannot spare: BASE/1209 or 1210 of the memory kind.
bool StringTooLong(BinOp op, const Value& a, const Value& b, Value* out) {
  // Written as a subtraction so that the two lengths are not added before they are known to fit;
  // the min keeps it from wrapping below zero. With a limit of 100, lengths 60 and 50 give 60 <=
  // 50, which does not fit.
  const bool fits = a.StrLen() <= kMaxStringBytes - std::min(b.StrLen(), kMaxStringBytes);
  // Room is asked for only when the length fits, so below, fits tells which of the two errors to
  // raise.
  if (fits && base::MemoryRoomFor(a.StrLen() + b.StrLen())) return false;
  *out = RaiseForSubstitute(MakeBaseError(fits ? kEgMem : kEgStrOverflow,
                                          op == BinOp::kAdd ? 1209 : 1210, BinOpText(op),
                                          kErrCanSubstitute, {&a, &b}));
  return true;
}

void ZeroDivide(BinOp op, const Value& a, const Value& b, Value* out) {
  *out = RaiseForSubstitute(MakeBaseError(kEgZeroDiv, op == BinOp::kDiv ? 1340 : 1341,
                                          BinOpText(op), kErrCanSubstitute, {&a, &b}));
}

// An integer counts as having no decimals when the result's decimals are worked out.
int Decimals(const Value& v) { return v.IsDouble() ? v.decimals() : 0; }

double TsDays(const Value& v) { return item::TimestampToDays(v.Julian(), v.Millis()); }

Value TsFromDays(double days) {
  int64_t jd = 0, ms = 0;
  item::DaysToTimestamp(days, &jd, &ms);
  return Value::Timestamp(static_cast<int32_t>(jd), static_cast<int32_t>(ms));
}

// Timestamp +/- number: an integer moves the day only.  A double number of days is split as the
// established runtime unpacks one,
// half a millisecond added, whole days cut toward zero and the rest of the day turned into
// milliseconds cut toward zero, so a negative fraction loses up to a millisecond
// (06:00 - 0.25 is 00:00:00.001).  The parts are added to the stamp's and carried over.
Value TsAddDays(const Value& ts, const Value& n, bool minus) {
  if (n.IsInteger()) {
    int64_t j = ts.Julian();
    // The sum is made in 64 bits and checked before it is narrowed to the 32-bit day number; a day
    // out of range gives the empty stamp.
    if (__builtin_add_overflow(j, minus ? -n.AsInteger() : n.AsInteger(), &j) || j < 0 ||
        j > std::numeric_limits<int32_t>::max()) {
      return Value::Timestamp(0, 0);
    }
    return Value::Timestamp(static_cast<int32_t>(j), ts.Millis());
  }
  const double days = minus ? -n.AsDoubleRaw() : n.AsDoubleRaw();
  // Tested before the casts below, since converting NaN, an infinity or a huge double to int64_t
  // is undefined.
  if (!std::isfinite(days) || std::fabs(days) > 1e12) return Value::Timestamp(0, 0);
  double whole;
  // For 06:00 - 0.25 the fraction is -0.25 days plus half a millisecond, that is -21599999.5 ms,
  // cut to -21599999. Added to the stamp's 21600000 ms this leaves 1 ms.
  const double frac = std::modf(days + 0.5 / static_cast<double>(item::kMsPerDay), &whole);
  int64_t j = ts.Julian() + static_cast<int64_t>(whole);
  int64_t ms = ts.Millis() + static_cast<int64_t>(frac * static_cast<double>(item::kMsPerDay));
  // Carries full days out of the milliseconds: 18:00 + 0.5 makes 108000000 ms, which is one day
  // more and 21600000 ms, 06:00.
  j += ms / item::kMsPerDay;
  ms %= item::kMsPerDay;
  // The remainder keeps the sign of ms in C++, so a negative one borrows a day: 06:00 - 0.5 leaves
  // -21599999 ms, which becomes 64800001 on the day before.
  if (ms < 0) {
    ms += item::kMsPerDay;
    --j;
  }
  if (j < 0 || j > std::numeric_limits<int32_t>::max()) return Value::Timestamp(0, 0);  // no such day: the empty stamp
  return Value::Timestamp(static_cast<int32_t>(j), static_cast<int32_t>(ms));
}

// Date +/- number: the number is truncated toward zero.
int64_t DayDelta(const Value& n) {
  return n.IsInteger() ? n.AsInteger() : static_cast<int64_t>(std::trunc(n.AsDoubleRaw()));
}

// The order of the branches matters: two integers are tried before the general numeric case, which
// would turn them into doubles, and two dates before the date-or-timestamp case, which would give
// a timestamp. A mixed numeric sum keeps the larger number of decimals: 1.5 + 2.25 has 2.
void Add(const Value& a, const Value& b, Value* out) {
  if (a.IsInteger() && b.IsInteger()) {
    int64_t r;
    // On overflow the sum is made again in double, so it loses low digits instead of wrapping
    // around.
    if (!__builtin_add_overflow(a.AsInteger(), b.AsInteger(), &r)) {
      *out = Value::Integer(r);
    } else {
      *out = Value::Double(static_cast<double>(a.AsInteger()) + static_cast<double>(b.AsInteger()));
    }
  } else if (a.IsNumeric() && b.IsNumeric()) {
    *out = Value::Double(a.AsNumber() + b.AsNumber(), 0, std::max(Decimals(a), Decimals(b)));
  } else if (a.IsString() && b.IsString()) {
    // The error's substitute is already in *out here.
    if (StringTooLong(BinOp::kAdd, a, b, out)) return;
    std::string s;
    s.reserve(a.StrLen() + b.StrLen());
    s.append(a.Str()).append(b.Str());
    *out = Value::String(s);
  } else if (a.IsDate() && b.IsNumeric()) {
    *out = Value::Date(static_cast<int32_t>(a.Julian() + DayDelta(b)));
  } else if (a.IsNumeric() && b.IsDate()) {
    *out = Value::Date(static_cast<int32_t>(b.Julian() + DayDelta(a)));
  } else if (a.IsDate() && b.IsDate()) {
    *out = Value::Date(a.Julian() + b.Julian());  // the sum of the day numbers
  } else if (a.IsTimestamp() && b.IsNumeric()) {
    *out = TsAddDays(a, b, false);
  } else if (a.IsNumeric() && b.IsTimestamp()) {
    *out = TsAddDays(b, a, false);
  } else if (a.IsDateOrTime() && b.IsDateOrTime()) {
    *out = TsFromDays(TsDays(a) + TsDays(b));
  } else {
    TypeError(BinOp::kAdd, a, b, out);
  }
}

// Not a mirror of Add: a date or timestamp may stand only on the left of a number. Two dates give
// a whole number of days, while a pair with a timestamp in it gives a double with 6 decimals.
void Sub(const Value& a, const Value& b, Value* out) {
  if (a.IsInteger() && b.IsInteger()) {
    int64_t r;
    if (!__builtin_sub_overflow(a.AsInteger(), b.AsInteger(), &r)) {
      *out = Value::Integer(r);
    } else {
      *out = Value::Double(static_cast<double>(a.AsInteger()) - static_cast<double>(b.AsInteger()));
    }
  } else if (a.IsNumeric() && b.IsNumeric()) {
    *out = Value::Double(a.AsNumber() - b.AsNumber(), 0, std::max(Decimals(a), Decimals(b)));
  } else if (a.IsString() && b.IsString()) {
    // The left side's trailing blanks move to the end of the result.
    if (StringTooLong(BinOp::kSub, a, b, out)) return;
    std::string_view l = a.Str();
    // "ab  " - "cd" keeps 2 characters and gives "abcd  ". The blanks are moved, not dropped, so
    // the length is that of a plain joining and the same limit check applies.
    size_t keep = l.size();
    while (keep > 0 && l[keep - 1] == ' ') --keep;
    std::string s;
    s.reserve(a.StrLen() + b.StrLen());
    s.append(l.substr(0, keep)).append(b.Str()).append(l.size() - keep, ' ');
    *out = Value::String(s);
  } else if (a.IsDate() && b.IsNumeric()) {
    *out = Value::Date(static_cast<int32_t>(a.Julian() - DayDelta(b)));
  } else if (a.IsDate() && b.IsDate()) {
    *out = Value::Integer(static_cast<int64_t>(a.Julian()) - b.Julian());
  } else if (a.IsTimestamp() && b.IsNumeric()) {
    *out = TsAddDays(a, b, true);
  } else if (a.IsDateOrTime() && b.IsDateOrTime()) {
    *out = Value::Double(TsDays(a) - TsDays(b), 0, 6);
  } else {
    // A number minus a date ends here, although Add takes that order.
    TypeError(BinOp::kSub, a, b, out);
  }
}

// Decimals add up here, where Add takes the larger: 1.5 * 2.25 = 3.375 carries 1 + 2 = 3. An
// integer product that overflows is made again in double.
void Mul(const Value& a, const Value& b, Value* out) {
  if (a.IsInteger() && b.IsInteger()) {
    int64_t r;
    if (!__builtin_mul_overflow(a.AsInteger(), b.AsInteger(), &r)) {
      *out = Value::Integer(r);
    } else {
      *out = Value::Double(static_cast<double>(a.AsInteger()) * static_cast<double>(b.AsInteger()));
    }
  } else if (a.IsNumeric() && b.IsNumeric()) {
    *out = Value::Double(a.AsNumber() * b.AsNumber(), 0, Decimals(a) + Decimals(b));
  } else {
    TypeError(BinOp::kMul, a, b, out);
  }
}

// The result is a double even for 6 / 3, and its decimals come from the thread's settings, not
// from the operands.
void Div(const Value& a, const Value& b, Value* out) {
  if (!a.IsNumeric() || !b.IsNumeric()) return TypeError(BinOp::kDiv, a, b, out);
  double d = b.AsNumber();
  // Equality with 0.0 also holds for an integer 0 and for negative zero, so both raise the error
  // instead of giving an infinity.
  if (d == 0.0) return ZeroDivide(BinOp::kDiv, a, b, out);
  *out = Value::Double(a.AsNumber() / d, 0, Thread().sets.decimals());
}

// fmod gives the result the sign of the left side: -7 % 3 is -1. Two integers also give a double.
void Mod(const Value& a, const Value& b, Value* out) {
  if (!a.IsNumeric() || !b.IsNumeric()) return TypeError(BinOp::kMod, a, b, out);
  double d = b.AsNumber();
  if (d == 0.0) return ZeroDivide(BinOp::kMod, a, b, out);
  *out = Value::Double(std::fmod(a.AsNumber(), d), 0, Thread().sets.decimals());
}

void Pow(const Value& a, const Value& b, Value* out) {
  if (!a.IsNumeric() || !b.IsNumeric()) return TypeError(BinOp::kPow, a, b, out);
  *out = Value::Double(std::pow(a.AsNumber(), b.AsNumber()), 0, Thread().sets.decimals());
}

bool BinaryCollation(const cdp::Codepage& cp) { return cp.IsBinary(); }

// <0, 0, >0 for the relational operators, or false when the types do not compare.
bool Relate(const Value& a, const Value& b, int* r) {
  // With the exact setting off this is not symmetric: a longer left side can equal its prefix on
  // the right, but not the other way round. Callers must keep the operand order.
  if (a.IsString() && b.IsString()) {
    *r = CompareStrings(a.Str(), b.Str(), Thread().sets.exact());
    return true;
  }
  if (a.IsNumeric() && b.IsNumeric()) {
    // Integers are compared as such because a double holds only 53 bits: 9007199254740993 and
    // 9007199254740992 would come out equal.
    if (a.IsInteger() && b.IsInteger()) {
      *r = a.AsInteger() < b.AsInteger() ? -1 : (a.AsInteger() > b.AsInteger() ? 1 : 0);
    } else {
      double x = a.AsNumber(), y = b.AsNumber();
      *r = x < y ? -1 : (x > y ? 1 : 0);
    }
    return true;
  }
  // .F. sorts before .T.: 0 - 1 gives -1.
  if (a.IsLogical() && b.IsLogical()) {
    *r = static_cast<int>(a.AsLogical()) - static_cast<int>(b.AsLogical());
    return true;
  }
  if (a.IsDateOrTime() && b.IsDateOrTime()) {
    if (a.IsTimestamp() && b.IsTimestamp()) {
      // Widened before multiplying, since a day number times the milliseconds of a day does not
      // fit 32 bits.
      int64_t x = static_cast<int64_t>(a.Julian()) * item::kMsPerDay + a.Millis();
      int64_t y = static_cast<int64_t>(b.Julian()) * item::kMsPerDay + b.Millis();
      *r = x < y ? -1 : (x > y ? 1 : 0);
    } else {
      // A date against a timestamp compares the day only.
      *r = a.Julian() < b.Julian() ? -1 : (a.Julian() > b.Julian() ? 1 : 0);
    }
    return true;
  }
  // NIL, pointers, arrays, hashes and mixed types end here with *r untouched; the caller decides
  // whether that is an error.
  return false;
}

void Equality(BinOp op, const Value& a, const Value& b, Value* out) {
  bool eq;
  // NIL may be compared with a value of another type without an error: NIL = 5 is .F. and NIL <> 5
  // is .T. Pointers are handled here too, because Relate does not know them.
  if (a.IsNil() || b.IsNil()) {
    eq = a.IsNil() && b.IsNil();
  } else if (a.IsPointer() && b.IsPointer()) {
    eq = a.AsPointer() == b.AsPointer();
  } else {
    int r;
    if (!Relate(a, b, &r)) return TypeError(op, a, b, out);
    eq = r == 0;
  }
  *out = Value::Logical(op == BinOp::kEq ? eq : !eq);
}

// Checks the types first, because ExactEqual answers false for types that do not match, while the
// operator must raise an error for them. Arrays and other reference values of one type pass here,
// though = refuses them.
void ExactEquality(const Value& a, const Value& b, Value* out) {
  bool same_kind = a.type() == b.type() || (a.IsNumeric() && b.IsNumeric()) ||
                   (a.IsDateOrTime() && b.IsDateOrTime()) || a.IsNil() || b.IsNil();
  if (!same_kind) return TypeError(BinOp::kExactEq, a, b, out);
  *out = Value::Logical(ExactEqual(a, b));
}

// Unlike = and <>, NIL gets no special case, so NIL < 1 is a type error.
void Relational(BinOp op, const Value& a, const Value& b, Value* out) {
  int r;
  if (!Relate(a, b, &r)) return TypeError(op, a, b, out);
  bool v = false;
  switch (op) {
    case BinOp::kLt:
      v = r < 0;
      break;
    case BinOp::kLe:
      v = r <= 0;
      break;
    case BinOp::kGt:
      v = r > 0;
      break;
    case BinOp::kGe:
      v = r >= 0;
      break;
    default:
      break;
  }
  *out = Value::Logical(v);
}

void Contains(const Value& a, const Value& b, Value* out) {
  if (!a.IsString() || !b.IsString()) return TypeError(BinOp::kIn, a, b, out);
  // The left side is looked for in the right one. find would report an empty string at position 0,
  // so the empty left side is ruled out first and gives .F.
  std::string_view x = a.Str(), y = b.Str();
  *out = Value::Logical(!x.empty() && y.find(x) != std::string_view::npos);
}

}  // namespace

// The operator's spelling is handed to the errors raised in this file. The views point to string
// literals, so they stay valid for the whole run.
std::string_view BinOpText(BinOp op) noexcept {
  switch (op) {
    case BinOp::kAdd:
      return "+";
    case BinOp::kSub:
      return "-";
    case BinOp::kMul:
      return "*";
    case BinOp::kDiv:
      return "/";
    case BinOp::kMod:
      return "%";
    case BinOp::kPow:
      return "^";
    case BinOp::kEq:
      return "=";
    case BinOp::kExactEq:
      return "==";
    case BinOp::kNe:
      return "<>";
    case BinOp::kLt:
      return "<";
    case BinOp::kLe:
      return "<=";
    case BinOp::kGt:
      return ">";
    case BinOp::kGe:
      return ">=";
    case BinOp::kIn:
      return "$";
  }
  return "";
}

// Gives -1, 0 or 1 in the byte-order path. Not exact, "abc" against "ab" is 0 but "ab" against
// "abc" is -1; exact, "ab  " against "ab" is 0 and "abc" against "ab" is 1.
int CompareStrings(std::string_view a, std::string_view b, bool exact) noexcept {
  size_t la = a.size(), lb = b.size();
  if (exact) {
    // Trailing blanks of the longer string are ignored down to the other's length.
    while (la > lb && a[la - 1] == ' ') --la;
    while (lb > la && b[lb - 1] == ' ') --lb;
  }
  const cdp::Codepage& cp = CurrentCodepage();
  // A codepage with its own collation decides the whole comparison; it gets the lengths after
  // trimming and the exact flag.
  if (!BinaryCollation(cp)) {
    return cp.Compare(reinterpret_cast<const uint8_t*>(a.data()), la,
                      reinterpret_cast<const uint8_t*>(b.data()), lb, exact);
  }
  size_t n = std::min(la, lb);
  // memcmp is skipped for an empty side, whose data pointer may be null.
  int r = n ? std::memcmp(a.data(), b.data(), n) : 0;
  if (r != 0) return r < 0 ? -1 : 1;
  if (la == lb) return 0;
  if (exact) return la < lb ? -1 : 1;
  // Not exact: a longer left side is equal (prefix rule); a shorter one is less.
  return lb > la ? -1 : 0;
}

// Ignores the exact setting and the codepage: strings must match byte for byte, so "ab" and "ab "
// differ. Numbers compare by value across integer and double, decimals aside, so 1 equals 1.00.
bool ExactEqual(const Value& a, const Value& b) noexcept {
  if (a.IsNil() || b.IsNil()) return a.IsNil() && b.IsNil();
  if (a.IsNumeric() && b.IsNumeric()) {
    if (a.IsInteger() && b.IsInteger()) return a.AsInteger() == b.AsInteger();
    return a.AsNumber() == b.AsNumber();
  }
  // The time counts as well here, whereas Relate compares a date with a timestamp by the day only.
  if (a.IsDateOrTime() && b.IsDateOrTime())
    return a.Julian() == b.Julian() && a.Millis() == b.Millis();
  // Has to follow the numeric and date tests, which accept pairs of different types.
  if (a.type() != b.type()) return false;
  switch (a.type()) {
    case ValueType::kString:
      return a.Str() == b.Str();
    case ValueType::kLogical:
      return a.AsLogical() == b.AsLogical();
    case ValueType::kPointer:
      return a.AsPointer() == b.AsPointer();
    case ValueType::kSymbol:
      return a.Sym().name() == b.Sym().name();
    // Other values are equal only when they are the same object; two arrays with equal contents
    // are not.
    default:
      return a.Identity() == b.Identity();
  }
}

// On false, *result is left as it was. The order of a and b matters for strings, as in Relate.
bool CompareValues(const Value& a, const Value& b, int* result) noexcept {
  return Relate(a, b, result);
}

// Both operands arrive evaluated. The helpers fill *out on each path that returns, with a result
// or with an error's substitute, so callers need no status.
void ApplyBinary(BinOp op, const Value& a, const Value& b, Value* out) {
  switch (op) {
    case BinOp::kAdd:
      return Add(a, b, out);
    case BinOp::kSub:
      return Sub(a, b, out);
    case BinOp::kMul:
      return Mul(a, b, out);
    case BinOp::kDiv:
      return Div(a, b, out);
    case BinOp::kMod:
      return Mod(a, b, out);
    case BinOp::kPow:
      return Pow(a, b, out);
    case BinOp::kEq:
    case BinOp::kNe:
      return Equality(op, a, b, out);
    case BinOp::kExactEq:
      return ExactEquality(a, b, out);
    case BinOp::kLt:
    case BinOp::kLe:
    case BinOp::kGt:
    case BinOp::kGe:
      return Relational(op, a, b, out);
    case BinOp::kIn:
      return Contains(a, b, out);
  }
}

void Negate(const Value& a, Value* out) {
  if (a.IsInteger()) {
    // The smallest int64_t has no positive counterpart, and negating it would overflow; the result
    // becomes the double 9223372036854775808.
    if (a.AsInteger() == std::numeric_limits<int64_t>::min()) {
      *out = Value::Double(-static_cast<double>(a.AsInteger()));
    } else {
      *out = Value::Integer(-a.AsInteger());
    }
  } else if (a.IsDouble()) {
    *out = Value::Double(-a.AsDoubleRaw(), 0, a.decimals());
  } else {
    *out = RaiseForSubstitute(MakeBaseError(kEgArg, 1080, "-", kErrCanSubstitute, {&a}));
  }
}

// The sign of delta also picks the error's code and text, ++ or --. A date or timestamp moves by
// whole days with the time of day kept, a double keeps its decimals, and an integer that overflows
// becomes a double.
void Increment(const Value& a, int delta, Value* out) {
  if (a.IsInteger()) {
    int64_t r;
    if (!__builtin_add_overflow(a.AsInteger(), static_cast<int64_t>(delta), &r)) {
      *out = Value::Integer(r);
    } else {
      *out = Value::Double(static_cast<double>(a.AsInteger()) + delta);
    }
  } else if (a.IsDouble()) {
    *out = Value::Double(a.AsDoubleRaw() + delta, 0, a.decimals());
  } else if (a.IsDate()) {
    *out = Value::Date(a.Julian() + delta);
  } else if (a.IsTimestamp()) {
    *out = Value::Timestamp(a.Julian() + delta, a.Millis());
  } else {
    *out = RaiseForSubstitute(MakeBaseError(kEgArg, delta > 0 ? 1086 : 1087,
                                            delta > 0 ? "++" : "--", kErrCanSubstitute, {&a}));
  }
}

// Numbers and NIL are not read as truth values; they raise the argument error.
void LogicalNot(const Value& a, Value* out) {
  if (a.IsLogical()) {
    *out = Value::Logical(!a.AsLogical());
  } else {
    *out = RaiseForSubstitute(MakeBaseError(kEgArg, 1077, ".NOT.", kErrCanSubstitute, {&a}));
  }
}

}  // namespace rilo::runtime
