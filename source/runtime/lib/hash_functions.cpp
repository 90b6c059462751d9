// Hash functions: HB_HASH, HB_HKEYS, HB_HVALUES, HB_HGET, HB_HGETDEF, HB_HSET, HB_HHASKEY,
// HB_HPOS, HB_HDEL, HB_HKEYAT, HB_HVALUEAT, HB_HCLONE, HB_HDEFAULT, HB_HAUTOADD,
// HB_HCASEMATCH, HB_HKEEPORDER, HB_HBINARY, HB_HEVAL, HB_HMERGE.
#include "runtime/lang/eval.h"
#include "runtime/lib/lib_support.h"

namespace rilo::runtime::lib {

namespace {

Value HashArgError(const CallArgs& a) { return ArgError(a, 1123); }

Value FnHash(CallArgs a) {
  Value h = Value::NewHash();
  for (uint32_t i = 0; i < a.size(); i += 2) {
    if (!HashRep::IsValidKey(a[i])) return HashArgError(a);
    h.Hash().Set(a[i], a[i + 1]);
  }
  return h;
}

Value FnHKeys(CallArgs a) {
  if (!a[0].IsHash()) return HashArgError(a);
  const HashRep& h = a[0].Hash();
  Value arr = Value::NewArray(h.size());
  for (size_t i = 0; i < h.size(); ++i) arr.Array().Set(i, h.KeyAt(i));
  return arr;
}

Value FnHValues(CallArgs a) {
  if (!a[0].IsHash()) return HashArgError(a);
  const HashRep& h = a[0].Hash();
  Value arr = Value::NewArray(h.size());
  for (size_t i = 0; i < h.size(); ++i) arr.Array().Set(i, h.ValueAt(i));
  return arr;
}

Value FnHGet(CallArgs a) {
  if (!a[0].IsHash() || !HashRep::IsValidKey(a[1])) return HashArgError(a);
  if (const Value* v = a[0].Hash().Find(a[1])) return *v;
  if (a[0].Hash().has_default()) return a[0].Hash().default_value();
  return RaiseForSubstitute(MakeError(kEgBound, 1132, "BASE", "array access", 0, Value()));
}

Value FnHGetDef(CallArgs a) {
  if (!a[0].IsHash() || !HashRep::IsValidKey(a[1])) return a[2];
  if (const Value* v = a[0].Hash().Find(a[1])) return *v;
  return a[2];
}

Value FnHSet(CallArgs a) {
  if (!a[0].IsHash() || !HashRep::IsValidKey(a[1])) return HashArgError(a);
  a[0].Hash().Set(a[1], a[2]);
  return a[0];
}

Value FnHHasKey(CallArgs a) {
  if (!a[0].IsHash() || !HashRep::IsValidKey(a[1])) return Value::Logical(false);
  return Value::Logical(a[0].Hash().Find(a[1]) != nullptr);
}

Value FnHPos(CallArgs a) {
  if (!a[0].IsHash() || !HashRep::IsValidKey(a[1])) return Value::Integer(0);
  return Value::Integer(a[0].Hash().IndexOf(a[1]) + 1);
}

Value FnHDel(CallArgs a) {
  if (!a[0].IsHash() || !HashRep::IsValidKey(a[1])) return HashArgError(a);
  a[0].Hash().Remove(a[1]);
  return a[0];
}

// A 1-based pair number as a 0-based index, or -1.
long PairIndex(const Value& h, const Value& n) {
  int64_t i = IntArg(n, 0);
  if (i < 1 || static_cast<uint64_t>(i) > h.Hash().size()) return -1;
  return static_cast<long>(i - 1);
}

Value FnHKeyAt(CallArgs a) {
  if (!a[0].IsHash() || !a[1].IsNumeric()) return HashArgError(a);
  long i = PairIndex(a[0], a[1]);
  if (i < 0) return RaiseForSubstitute(MakeError(kEgBound, 1187, "BASE", "HB_HKEYAT", 0));
  return a[0].Hash().KeyAt(static_cast<size_t>(i));
}

Value FnHValueAt(CallArgs a) {
  if (!a[0].IsHash() || !a[1].IsNumeric()) return HashArgError(a);
  long i = PairIndex(a[0], a[1]);
  if (i < 0) return RaiseForSubstitute(MakeError(kEgBound, 1187, "BASE", "HB_HVALUEAT", 0));
  Value& slot = a[0].Hash().ValueAt(static_cast<size_t>(i));
  if (a.size() > 2) {
    Value v = a[2];
    v.MakeOwned();
    slot = v;
  }
  return slot;
}

Value CloneHash(const Value& src) {
  const HashRep& h = src.Hash();
  Value out = Value::NewHash();
  out.Hash().set_flags(h.flags());
  if (h.has_default()) out.Hash().SetDefault(h.default_value());
  for (size_t i = 0; i < h.size(); ++i) out.Hash().Set(h.KeyAt(i), h.ValueAt(i));
  return out;
}

Value FnHClone(CallArgs a) {
  if (!a[0].IsHash()) return HashArgError(a);
  return CloneHash(a[0]);
}

Value FnHDefault(CallArgs a) {
  if (!a[0].IsHash()) return HashArgError(a);
  Value old = a[0].Hash().default_value();
  if (a.size() > 1) a[0].Hash().SetDefault(a[1]);
  return old;
}

// Reads and optionally sets one flag; returns the old state.
Value FlagFunction(const CallArgs& a, uint16_t flag) {
  if (!a[0].IsHash()) return HashArgError(a);
  HashRep& h = a[0].Hash();
  bool old = (h.flags() & flag) != 0;
  if (a[1].IsLogical()) {
    uint16_t f = a[1].AsLogical() ? (h.flags() | flag) : (h.flags() & ~flag);
    h.set_flags(f);
  }
  return Value::Logical(old);
}

Value FnHAutoAdd(CallArgs a) {
  if (!a[0].IsHash()) return HashArgError(a);
  HashRep& h = a[0].Hash();
  bool old = (h.flags() & kHashAutoAddAccess) != 0;
  if (a[1].IsLogical()) {
    uint16_t f =
        a[1].AsLogical() ? (h.flags() | kHashAutoAddAccess) : (h.flags() & ~kHashAutoAddAccess);
    h.set_flags(f);
  }
  if (a.size() > 2) h.SetDefault(a[2]);
  return Value::Logical(old);
}

Value FnHCaseMatch(CallArgs a) {
  // The stored flag is "ignore case"; the function speaks of case matching.
  if (!a[0].IsHash()) return HashArgError(a);
  HashRep& h = a[0].Hash();
  bool old = (h.flags() & kHashIgnoreCase) == 0;
  if (a[1].IsLogical()) {
    uint16_t f = a[1].AsLogical() ? (h.flags() & ~kHashIgnoreCase) : (h.flags() | kHashIgnoreCase);
    h.set_flags(f);
  }
  return Value::Logical(old);
}

Value FnHKeepOrder(CallArgs a) { return FlagFunction(a, kHashKeepOrder); }
Value FnHBinary(CallArgs a) { return FlagFunction(a, kHashBinary); }

Value FnHEval(CallArgs a) {
  if (!a[0].IsHash() || !a[1].IsBlock()) return HashArgError(a);
  Value h = a[0];
  for (size_t i = 0; i < h.Hash().size(); ++i) {
    Value args[3] = {h.Hash().KeyAt(i), h.Hash().ValueAt(i),
                     Value::Integer(static_cast<int64_t>(i + 1))};
    EvalBlock(a[1], args, 3);
  }
  return h;
}

Value FnHMerge(CallArgs a) {
  if (!a[0].IsHash() || !a[1].IsHash()) return HashArgError(a);
  Value src = a[1];
  for (size_t i = 0; i < src.Hash().size(); ++i)
    a[0].Hash().Set(src.Hash().KeyAt(i), src.Hash().ValueAt(i));
  return a[0];
}

constexpr FunctionDef kHashFunctions[] = {
    {"HB_HASH", FnHash, 0},
    {"HB_HKEYS", FnHKeys, 0},
    {"HB_HVALUES", FnHValues, 0},
    {"HB_HGET", FnHGet, 0},
    {"HB_HGETDEF", FnHGetDef, 0},
    {"HB_HSET", FnHSet, 0},
    {"HB_HHASKEY", FnHHasKey, 0},
    {"HB_HPOS", FnHPos, 0},
    {"HB_HDEL", FnHDel, 0},
    {"HB_HKEYAT", FnHKeyAt, 0},
    {"HB_HVALUEAT", FnHValueAt, 0},
    {"HB_HCLONE", FnHClone, 0},
    {"HB_HCOPY", FnHMerge, 0},
    {"HB_HMERGE", FnHMerge, 0},
    {"HB_HDEFAULT", FnHDefault, 0},
    {"HB_HAUTOADD", FnHAutoAdd, 0},
    {"HB_HCASEMATCH", FnHCaseMatch, 0},
    {"HB_HKEEPORDER", FnHKeepOrder, 0},
    {"HB_HBINARY", FnHBinary, 0},
    {"HB_HEVAL", FnHEval, 0},
};

}  // namespace

void RegisterHashFunctions(FunctionTable& table) { RegisterAll(table, kHashFunctions); }

}  // namespace rilo::runtime::lib
