// The xBase operators on values: arithmetic with the established runtime's width/decimals
// rules, date and timestamp arithmetic, string comparison under SET EXACT and the codepage
// collation, exact equality, and the substring operator. Type errors raise the BASE errors of
// each operator (1081 "+", 1340 zero divisor ...) through the thread's error handler; the
// substitute the handler gives becomes the result.
// Owns: nothing.  Threads: reads the calling thread's SETs and codepage.  Layer: lang.
#pragma once

#include <string_view>

#include "runtime/item/value.h"

namespace rilo::runtime {

// Binary operator codes (also used by the compiler's nodes).
enum class BinOp : uint8_t {
  kAdd,
  kSub,
  kMul,
  kDiv,
  kMod,
  kPow,
  kEq,
  kExactEq,
  kNe,
  kLt,
  kLe,
  kGt,
  kGe,
  kIn,
};

// Evaluates a op b into *out. Requires: out is neither a nor b.
void ApplyBinary(BinOp op, const Value& a, const Value& b, Value* out);

// Unary minus (BASE/1080 on non-numbers).
void Negate(const Value& a, Value* out);
// ++ / -- on numbers and dates (BASE/1086, 1087).
void Increment(const Value& a, int delta, Value* out);
// .NOT. (BASE/1077 on non-logicals).
void LogicalNot(const Value& a, Value* out);

// String comparison of the = < > family: negative, zero or positive. `exact` is SET EXACT
// (trailing blanks of the longer side are ignored, a shorter string is less); without it a
// longer left side that starts with the right side compares equal. Collates through the
// thread's codepage weights when it has them.
int CompareStrings(std::string_view a, std::string_view b, bool exact) noexcept;

// Equality as == sees it, for values of any type (no errors): strings byte-exact, numbers by
// value, dates/timestamps by day and milliseconds, containers by identity, NIL only to NIL.
bool ExactEqual(const Value& a, const Value& b) noexcept;

// Ordering for MAX/MIN/ASORT-like callers: compares two values of the same kind (numbers,
// strings with the = rules, dates/timestamps, logicals). Returns false when the kinds do not
// compare; *result receives <0, 0, >0.
bool CompareValues(const Value& a, const Value& b, int* result) noexcept;

// The text of an operator for error objects ("+", "==", "<>").
std::string_view BinOpText(BinOp op) noexcept;

}  // namespace rilo::runtime
