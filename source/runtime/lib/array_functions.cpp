// Array functions: ARRAY, AADD, ACLONE, ASIZE, ADEL, AINS, AFILL, ACOPY, AEVAL, ASCAN, ASORT,
// ATAIL and the HB_ variants with extra arguments.
#include <algorithm>
#include <vector>

#include "runtime/base/memory_room.h"
#include "runtime/lang/eval.h"
#include "runtime/lang/thread_state.h"
#include "runtime/lib/lib_support.h"

namespace rilo::runtime::lib {

namespace {

// Largest array these functions create or grow to; beyond it they raise a bound error rather
// than exhausting memory.
constexpr int64_t kMaxArrayLength = int64_t{1} << 24;

// Nesting a deep copy follows (ACLONE of a recursive array stops sharing below it).
constexpr int kMaxCloneDepth = 256;

Value BoundError(const CallArgs& a, int sub_code, std::string_view op) {
  return RaiseForSubstitute(MakeError(kEgBound, sub_code, "BASE", op, kErrCanSubstitute));
}

// Room for n more elements in the process (runtime/base/memory_room.h); BASE/1131 of the
// memory kind when there is none.
bool ArrayRoom(const CallArgs& a, int64_t n, Value* error) {
  if (base::MemoryRoomFor(static_cast<size_t>(n) * sizeof(Value))) return true;
  *error = BaseError(a, kEgMem, 1131, {});
  return false;
}

Value NewArrayDims(const CallArgs& a, uint32_t dim) {
  int64_t n = IntArg(a[dim], 0);
  if (n < 0 || n > kMaxArrayLength) return BoundError(a, 1131, "array dimension");
  Value arr = Value::NewArray(static_cast<size_t>(n));
  if (dim + 1 < a.size() && a[dim + 1].IsNumeric()) {
    for (int64_t i = 0; i < n; ++i)
      arr.Array().Set(static_cast<size_t>(i), NewArrayDims(a, dim + 1));
  }
  return arr;
}

// ARRAY(n1 [, n2 ...]): every dimension must be a number, else the result is NIL without an
// error; a negative dimension is bound error 1131 "array dimension".
Value FnArray(CallArgs a) {
  if (a.size() == 0) return Value();
  // The dimensions are checked in order; the elements of all of them together stay within the
  // limit too.
  int64_t total = 1;
  for (uint32_t d = 0; d < a.size(); ++d) {
    if (!a[d].IsNumeric()) return Value();
    int64_t n = IntArg(a[d], 0);
    if (n < 0 || n > kMaxArrayLength) return BoundError(a, 1131, "array dimension");
    total = n == 0 ? 0 : total * n;
    if (total > kMaxArrayLength) return BoundError(a, 1131, "array dimension");
  }
  Value error;
  if (!ArrayRoom(a, total, &error)) return error;
  return NewArrayDims(a, 0);
}

Value FnAAdd(CallArgs a) {
  if (!a[0].IsArray()) return ArgError(a, 1123);
  if (static_cast<int64_t>(a[0].Array().size()) >= kMaxArrayLength) {
    return BoundError(a, 1131, "array dimension");
  }
  // An element that brings a big string counts against the memory ceiling.
  if (a[1].IsString() && !base::MemoryRoomFor(a[1].StrLen())) return BaseError(a, kEgMem, 1131, {});
  a[0].Array().Append(a[1]);
  return a[1];
}

Value CloneValue(const Value& v, int depth) {
  if (v.IsArray() && depth < kMaxCloneDepth) {
    const ArrayRep& src = v.Array();
    Value out = Value::NewArray(src.size());
    for (size_t i = 0; i < src.size(); ++i) out.Array().Set(i, CloneValue(src[i], depth + 1));
    return out;
  }
  return v;
}

Value FnAClone(CallArgs a) {
  if (!a[0].IsArray()) return Value();
  return CloneValue(a[0], 0);
}

Value FnASize(CallArgs a) {
  if (!a[0].IsArray() || !a[1].IsNumeric()) return ArgError(a, 2023);
  int64_t n = IntArg(a[1], 0);
  if (n < 0) n = 0;
  if (n > kMaxArrayLength) return BoundError(a, 1131, "array dimension");
  Value error;
  if (n > static_cast<int64_t>(a[0].Array().size()) &&
      !ArrayRoom(a, n - static_cast<int64_t>(a[0].Array().size()), &error))
    return error;
  a[0].Array().Resize(static_cast<size_t>(n));
  return a[0];
}

// Positions and counts of the array functions are read as the established runtime reads them,
// as unsigned sizes: 0 (or none) is the default, a negative number is larger than any array.
// So a negative start or position reaches nothing and a negative count reaches the end.

// A 1-based position argument as a 0-based index within size, or -1.
int64_t Position(const Value& v, size_t size, int64_t fallback) {
  int64_t p = v.IsNumeric() ? IntArg(v, fallback) : fallback;
  if (p == 0) p = 1;
  if (p < 1 || p > static_cast<int64_t>(size)) return -1;
  return p - 1;
}

Value FnADel(CallArgs a) {
  if (!a[0].IsArray()) return Value();
  ArrayRep& arr = a[0].Array();
  int64_t i = Position(a[1], arr.size(), 1);
  if (i >= 0) {
    arr.Erase(static_cast<size_t>(i));
    bool shrink = a[2].IsLogical() && a[2].AsLogical();
    if (!shrink) arr.Append(Value());
  }
  return a[0];
}

Value FnAIns(CallArgs a) {
  if (!a[0].IsArray()) return Value();
  ArrayRep& arr = a[0].Array();
  bool grow = a[3].IsLogical() && a[3].AsLogical();
  size_t limit = grow ? arr.size() + 1 : arr.size();
  int64_t i = Position(a[1], limit, 1);
  if (i >= 0) {
    if (grow && static_cast<int64_t>(arr.size()) >= kMaxArrayLength) {
      return BoundError(a, 1131, "array dimension");
    }
    arr.Insert(static_cast<size_t>(i), a[2]);
    if (!grow) arr.Resize(arr.size() - 1);
  }
  return a[0];
}

// AFILL(aArray, xValue [, nStart [, nCount]]): anything but an array to fill is argument
// error 6004; without a value the array comes back as it is.
Value FnAFill(CallArgs a) {
  if (!a[0].IsArray()) return ArgError(a, 6004);
  if (a.size() < 2) return a[0];
  ArrayRep& arr = a[0].Array();
  size_t from, to;
  Range(a[2], a[3], arr.size(), &from, &to);
  for (size_t i = from; i < to; ++i) arr.Set(i, a[1]);
  return a[0];
}

Value FnACopy(CallArgs a) {
  if (!a[0].IsArray() || !a[1].IsArray()) return Value();
  const ArrayRep& src = a[0].Array();
  ArrayRep& dst = a[1].Array();
  size_t from, to;
  Range(a[2], a[3], src.size(), &from, &to);
  // The target position: 0 is 1, one past the end (or negative) is the last element.
  int64_t t = a[4].IsNumeric() ? IntArg(a[4], 1) : 1;
  if (t == 0) t = 1;
  if (t < 0 || t > static_cast<int64_t>(dst.size())) t = static_cast<int64_t>(dst.size());
  if (t < 1) return a[1];
  size_t at = static_cast<size_t>(t - 1);
  for (size_t i = from; i < to && at < dst.size(); ++i, ++at) dst.Set(at, src[i]);
  return a[1];
}

Value FnAEval(CallArgs a) {
  if (!a[0].IsArray() || !a[1].IsBlock()) return ArgError(a, 2017);
  Value arr = a[0];
  size_t from, to;
  Range(a[2], a[3], arr.Array().size(), &from, &to);
  for (size_t i = from; i < to && i < arr.Array().size(); ++i) {
    Value args[2] = {arr.Array()[i], Value::Integer(static_cast<int64_t>(i + 1))};
    EvalBlock(a[1], args, 2);
  }
  return arr;
}

// Whether element i (0-based) of a scanned array matches: the block returns .T. for (element,
// position), or the element equals the probe.
bool ScanHit(const Value& probe, const Value& item, size_t i, bool exact) {
  if (!probe.IsBlock()) return ScanEqual(item, probe, exact);
  Value args[2] = {item, Value::Integer(static_cast<int64_t>(i + 1))};
  Value r = EvalBlock(probe, args, 2);
  return r.IsLogical() && r.AsLogical();
}

Value Scan(const CallArgs& a, bool force_exact) {
  if (!a[0].IsArray()) return Value::Integer(0, 10);
  Value arr = a[0];
  size_t from, to;
  Range(a[2], a[3], arr.Array().size(), &from, &to);
  const bool exact = force_exact || Thread().sets.exact();
  for (size_t i = from; i < to && i < arr.Array().size(); ++i) {
    if (ScanHit(a[1], arr.Array()[i], i, exact)) {
      return Value::Integer(static_cast<int64_t>(i + 1), 10);
    }
  }
  return Value::Integer(0, 10);
}

Value FnAScan(CallArgs a) { return Scan(a, false); }
Value FnHbAScan(CallArgs a) { return Scan(a, a[4].IsLogical() && a[4].AsLogical()); }

// HB_RASCAN(aArray, xValue or bBlock [, nStart [, nCount [, lExact]]]) scans backwards from
// nStart (0 or none: the last element) over at most nCount elements; a start past the end
// (a negative one included, read as unsigned) scans nothing.
Value FnHbRAScan(CallArgs a) {
  if (!a[0].IsArray()) return Value::Integer(0, 10);
  Value arr = a[0];
  const size_t size = arr.Array().size();
  const int64_t s = a[2].IsNumeric() ? IntArg(a[2], 0) : 0;
  if (s < 0 || static_cast<uint64_t>(s) > size || size == 0) return Value::Integer(0, 10);
  const size_t start = s == 0 ? size - 1 : static_cast<size_t>(s - 1);
  size_t count = start + 1;
  if (a[3].IsNumeric()) {
    const int64_t c = IntArg(a[3], 0);
    if (c >= 0 && static_cast<uint64_t>(c) <= start) count = static_cast<size_t>(c);
  }
  const bool exact = (a[4].IsLogical() && a[4].AsLogical()) || Thread().sets.exact();
  for (size_t n = 0; n < count && start - n < arr.Array().size(); ++n) {
    const size_t i = start - n;
    if (ScanHit(a[1], arr.Array()[i], i, exact)) {
      return Value::Integer(static_cast<int64_t>(i + 1), 10);
    }
  }
  return Value::Integer(0, 10);
}

Value FnATail(CallArgs a) {
  if (!a[0].IsArray() || a[0].Array().size() == 0) return Value();
  return a[0].Array()[a[0].Array().size() - 1];
}

// Values of different types sort as the established runtime sorts them: arrays and objects,
// blocks, strings, logicals, dates and timestamps, numbers, then everything else (NIL).
int TypeRank(const Value& v) {
  if (v.IsArray() || v.IsObject()) return 1;
  if (v.IsBlock()) return 2;
  if (v.IsString()) return 3;
  if (v.IsLogical()) return 4;
  if (v.IsDateOrTime()) return 5;
  if (v.IsNumeric()) return 6;
  return 7;
}

// The default ASORT order: ascending by value within a type; different types by type.
bool DefaultLess(const Value& x, const Value& y) {
  if (x.IsNumeric() && y.IsNumeric()) return x.AsNumber() < y.AsNumber();
  if (x.IsString() && y.IsString()) {
    std::string_view l = x.Str(), r = y.Str();
    const cdp::Codepage& cp = ThreadCodepage();
    if (cp.IsBinary()) return l < r;
    return cp.Compare(reinterpret_cast<const uint8_t*>(l.data()), l.size(),
                      reinterpret_cast<const uint8_t*>(r.data()), r.size(), true) < 0;
  }
  if (x.IsDateOrTime() && y.IsDateOrTime()) {
    return x.Julian() != y.Julian() ? x.Julian() < y.Julian() : x.Millis() < y.Millis();
  }
  if (x.IsLogical() && y.IsLogical()) return !x.AsLogical() && y.AsLogical();
  return TypeRank(x) < TypeRank(y);
}

Value FnASort(CallArgs a) {
  if (!a[0].IsArray()) return Value();
  Value arr = a[0];
  size_t from, to;
  Range(a[1], a[2], arr.Array().size(), &from, &to);
  if (to <= from + 1) return arr;
  // Sort a copy: a block may raise or disagree with itself; the array only changes at the end.
  std::vector<Value> part(arr.Array().items().begin() + static_cast<std::ptrdiff_t>(from),
                          arr.Array().items().begin() + static_cast<std::ptrdiff_t>(to));
  const Value block = a[3];
  if (block.IsBlock()) {
    std::stable_sort(part.begin(), part.end(), [&block](const Value& x, const Value& y) {
      Value args[2] = {x, y};
      Value r = EvalBlock(block, args, 2);
      return r.IsLogical() && r.AsLogical();
    });
  } else {
    std::stable_sort(part.begin(), part.end(), DefaultLess);
  }
  ArrayRep& dst = arr.Array();
  for (size_t i = 0; i < part.size() && from + i < dst.size(); ++i) dst.Set(from + i, part[i]);
  return arr;
}

constexpr FunctionDef kArrayFunctions[] = {
    {"ARRAY", FnArray, 0},      {"AADD", FnAAdd, kFnReserved}, {"ACLONE", FnAClone, 0},
    {"ASIZE", FnASize, 0},      {"ADEL", FnADel, 0},           {"HB_ADEL", FnADel, 0},
    {"AINS", FnAIns, 0},        {"HB_AINS", FnAIns, 0},        {"AFILL", FnAFill, 0},
    {"ACOPY", FnACopy, 0},      {"AEVAL", FnAEval, 0},         {"ASCAN", FnAScan, 0},
    {"HB_ASCAN", FnHbAScan, 0}, {"HB_RASCAN", FnHbRAScan, 0}, {"ASORT", FnASort, 0},         {"ATAIL", FnATail, 0},
};

}  // namespace

void RegisterArrayFunctions(FunctionTable& table) { RegisterAll(table, kArrayFunctions); }

}  // namespace rilo::runtime::lib
