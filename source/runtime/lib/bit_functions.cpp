// The bit functions on 64-bit integers: HB_BITAND, HB_BITOR, HB_BITXOR (any number of
// arguments), HB_BITNOT, HB_BITTEST, HB_BITSET, HB_BITRESET and HB_BITSHIFT.
//
// Numbers are truncated toward zero to 64-bit integers; results are integers with the default
// width.  Bit numbers and shift counts are taken modulo 64, as the processor does, so
// HB_BITSHIFT(1, 64) is 1; a negative count shifts right keeping the sign.  An argument that is
// no number raises BASE/1089 "Argument error".
#include <cstdint>

#include "runtime/lib/lib_support.h"

namespace rilo::runtime::lib {

namespace {

constexpr int kBitArgError = 1089;

Value Int(int64_t v) { return Value::Integer(v, item::IntegerDefaultWidth(v)); }

bool AllNumeric(const CallArgs& a, uint32_t at_least) {
  if (a.size() < at_least) return false;
  for (uint32_t i = 0; i < a.size(); ++i)
    if (!a[i].IsNumeric()) return false;
  return true;
}

template <class Op>
Value Fold(CallArgs a, Op op) {
  if (!AllNumeric(a, 1)) return ArgError(a, kBitArgError);
  uint64_t v = static_cast<uint64_t>(IntArg(a[0], 0));
  for (uint32_t i = 1; i < a.size(); ++i) v = op(v, static_cast<uint64_t>(IntArg(a[i], 0)));
  return Int(static_cast<int64_t>(v));
}

Value FnBitAnd(CallArgs a) { return Fold(a, [](uint64_t x, uint64_t y) { return x & y; }); }
Value FnBitOr(CallArgs a) { return Fold(a, [](uint64_t x, uint64_t y) { return x | y; }); }
Value FnBitXor(CallArgs a) { return Fold(a, [](uint64_t x, uint64_t y) { return x ^ y; }); }

Value FnBitNot(CallArgs a) {
  if (!AllNumeric(a, 1)) return ArgError(a, kBitArgError);
  return Int(~IntArg(a[0], 0));
}

uint64_t Bit(const Value& n) { return uint64_t{1} << (static_cast<uint64_t>(IntArg(n, 0)) & 63); }

Value FnBitTest(CallArgs a) {
  if (!AllNumeric(a, 2)) return ArgError(a, kBitArgError);
  return Value::Logical((static_cast<uint64_t>(IntArg(a[0], 0)) & Bit(a[1])) != 0);
}

Value FnBitSet(CallArgs a) {
  if (!AllNumeric(a, 2)) return ArgError(a, kBitArgError);
  return Int(static_cast<int64_t>(static_cast<uint64_t>(IntArg(a[0], 0)) | Bit(a[1])));
}

Value FnBitReset(CallArgs a) {
  if (!AllNumeric(a, 2)) return ArgError(a, kBitArgError);
  return Int(static_cast<int64_t>(static_cast<uint64_t>(IntArg(a[0], 0)) & ~Bit(a[1])));
}

Value FnBitShift(CallArgs a) {
  if (!AllNumeric(a, 2)) return ArgError(a, kBitArgError);
  const int64_t v = IntArg(a[0], 0), n = IntArg(a[1], 0);
  if (n >= 0) return Int(static_cast<int64_t>(static_cast<uint64_t>(v) << (static_cast<uint64_t>(n) & 63)));
  return Int(v >> ((0 - static_cast<uint64_t>(n)) & 63));
}

constexpr FunctionDef kBitFunctions[] = {
    {"HB_BITAND", FnBitAnd, 0},   {"HB_BITOR", FnBitOr, 0},       {"HB_BITXOR", FnBitXor, 0},
    {"HB_BITNOT", FnBitNot, 0},   {"HB_BITTEST", FnBitTest, 0},   {"HB_BITSET", FnBitSet, 0},
    {"HB_BITRESET", FnBitReset, 0}, {"HB_BITSHIFT", FnBitShift, 0},
};

}  // namespace

void RegisterBitFunctions(FunctionTable& table) { RegisterAll(table, kBitFunctions); }

}  // namespace rilo::runtime::lib
