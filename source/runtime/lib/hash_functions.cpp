// Hash functions: HB_HASH, HB_HKEYS, HB_HVALUES, HB_HGET, HB_HGETDEF, HB_HSET, HB_HHASKEY,
// HB_HPOS, HB_HDEL, HB_HKEYAT, HB_HVALUEAT, HB_HCLONE, HB_HDEFAULT, HB_HAUTOADD,
// HB_HCASEMATCH, HB_HKEEPORDER, HB_HBINARY, HB_HEVAL, HB_HMERGE, HB_HPAIRAT, HB_HDELAT,
// HB_HFILL, HB_HSCAN, HB_HSORT, HB_HALLOCATE and the HB_HSET* flag setters.
#include <algorithm>
#include <cstring>
#include <numeric>

#include "runtime/lang/eval.h"
#include "runtime/lib/lib_support.h"

namespace rilo::runtime::lib {

namespace {

// The type and key checks of the functions below share this error, sub code 1123. What comes back
// is the error handler's substitute, which the caller returns as its own result.
Value HashArgError(const CallArgs& a) { return ArgError(a, 1123); }

// The arguments are taken in twos, key then value, so {"a", 1, "b", 2} gives two pairs and no
// arguments give an empty hash. A key is checked before it is stored; the first invalid one drops
// the hash built so far and raises the error.
Value FnHash(CallArgs a) {
  Value h = Value::NewHash();
  for (uint32_t i = 0; i < a.size(); i += 2) {
    if (!HashRep::IsValidKey(a[i])) return HashArgError(a);
    h.Hash().Set(a[i], a[i + 1]);
  }
  return h;
}

// The array is created at its final size and filled by position, so element i belongs to the same
// pair as element i of HB_HVALUES on an unchanged hash.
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
  // The order matters: a stored value wins, then the hash's own default, and only a hash without a
  // default raises the bound error. That error is made with flags 0, so unlike ArgError it is not
  // marked as substitutable.
  if (const Value* v = a[0].Hash().Find(a[1])) return *v;
  if (a[0].Hash().has_default()) return a[0].Hash().default_value();
  return RaiseForSubstitute(MakeError(kEgBound, 1132, "BASE", "array access", 0, Value()));
}

// Raises nothing: a first argument that is no hash, an invalid key and a missing key all answer
// the third argument. The default stored in the hash is not consulted, which is the difference
// from HB_HGET.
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

// Wrong arguments answer 0, which cannot be mistaken for a pair because positions start at 1.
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
  // IntArg truncates, so 1.9 means pair 1 and 0.5 becomes 0, which is refused. Testing for less
  // than 1 first keeps a negative number from becoming a huge unsigned one in the size comparison.
  // With 3 pairs, 3 gives index 2, while 0 and 4 give -1. The caller must already know that h is a
  // hash.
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
  // The slot is a reference into the hash, so the assignment below changes the pair in place and
  // the function then answers the new value, not the old one. With two arguments it only reads.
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
  // Flags are copied before any pair, so that the keys go in under the same case and order rules
  // as in the source.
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
  // The old default is taken before it is replaced. The argument count decides whether to replace
  // it, so a NIL that is passed explicitly still becomes the new default.
  Value old = a[0].Hash().default_value();
  if (a.size() > 1) a[0].Hash().SetDefault(a[1]);
  return old;
}

// Reads and optionally sets one flag; returns the old state.
Value FlagFunction(const CallArgs& a, uint16_t flag) {
  if (!a[0].IsHash()) return HashArgError(a);
  HashRep& h = a[0].Hash();
  bool old = (h.flags() & flag) != 0;
  // Anything but a logical leaves the flags alone, which makes the call a pure query. The other
  // bits are kept: with flags binary 101 and flag 100, .F. stores 001 and the answer is .T., the
  // state before the change.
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
  // The default depends only on a third argument being present, so it is set even when the second
  // is no logical and the flag stays as it was.
  if (a.size() > 2) h.SetDefault(a[2]);
  return Value::Logical(old);
}

Value FnHCaseMatch(CallArgs a) {
  // The stored flag is "ignore case"; the function speaks of case matching.
  if (!a[0].IsHash()) return HashArgError(a);
  HashRep& h = a[0].Hash();
  // Both directions are inverted: a clear bit reads as .T., and passing .T. clears it. This is why
  // FlagFunction cannot serve here.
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
  // The size is read again on each round because the block may add or remove pairs while it runs.
  // The block gets key, value and 1-based position in a local array, and its result is dropped.
  for (size_t i = 0; i < h.Hash().size(); ++i) {
    Value args[3] = {h.Hash().KeyAt(i), h.Hash().ValueAt(i),
                     Value::Integer(static_cast<int64_t>(i + 1))};
    EvalBlock(a[1], args, 3);
  }
  return h;
}

Value FnHMerge(CallArgs a) {
  if (!a[0].IsHash() || !a[1].IsHash()) return HashArgError(a);
  // The pairs are set one by one in source order on the first hash, which is also the result; the
  // second is only read.
  Value src = a[1];
  for (size_t i = 0; i < src.Hash().size(); ++i)
    a[0].Hash().Set(src.Hash().KeyAt(i), src.Hash().ValueAt(i));
  return a[0];
}

Value FnHPairAt(CallArgs a) {
  if (!a[0].IsHash() || !a[1].IsNumeric()) return HashArgError(a);
  long i = PairIndex(a[0], a[1]);
  if (i < 0) return RaiseForSubstitute(MakeError(kEgBound, 1187, "BASE", "HB_HPAIRAT", 0));
  Value pair = Value::NewArray(2);
  pair.Array().Set(0, a[0].Hash().KeyAt(static_cast<size_t>(i)));
  pair.Array().Set(1, a[0].Hash().ValueAt(static_cast<size_t>(i)));
  return pair;
}

Value FnHDelAt(CallArgs a) {
  if (!a[0].IsHash() || !a[1].IsNumeric()) return HashArgError(a);
  long i = PairIndex(a[0], a[1]);
  if (i < 0) return RaiseForSubstitute(MakeError(kEgBound, 1187, "BASE", "HB_HDELAT", 0));
  // The key is held in a local value while Remove takes out the pair it came from.
  Value key = a[0].Hash().KeyAt(static_cast<size_t>(i));
  a[0].Hash().Remove(key);
  return a[0];
}

Value FnHFill(CallArgs a) {
  if (!a[0].IsHash()) return HashArgError(a);
  HashRep& h = a[0].Hash();
  for (size_t i = 0; i < h.size(); ++i) {
    // A fresh copy is made for each pair because the move below empties it. Keys and their order
    // are untouched.
    Value v = a[1];
    v.MakeOwned();
    h.ValueAt(i) = std::move(v);
  }
  return a[0];
}

// HB_HSCAN(h, value or block [, start [, count [, exact]]]): the 1-based position of the first
// pair in the range (read as ASCAN reads it) whose value equals `value` (strings compared as
// "=" with EXACT OFF, or exactly when `exact` is .T.), or for which the block, given key,
// value and position, returns .T.; 0 when none.
Value FnHScan(CallArgs a) {
  if (!a[0].IsHash() || a.size() < 2) return HashArgError(a);
  Value h = a[0];
  size_t from, to;
  // The bounds are fixed once, from the size at the start: with 5 pairs, start 2 and count 3 cover
  // indexes 1 to 3, that is positions 2 to 4. The loop also checks the current size, since a block
  // may shrink the hash during the scan.
  Range(a[2], a[3], h.Hash().size(), &from, &to);
  const bool exact = a[4].IsLogical() && a[4].AsLogical();
  for (size_t i = from; i < to && i < h.Hash().size(); ++i) {
    bool hit;
    if (a[1].IsBlock()) {
      Value args[3] = {h.Hash().KeyAt(i), h.Hash().ValueAt(i),
                       Value::Integer(static_cast<int64_t>(i + 1))};
      Value r = EvalBlock(a[1], args, 3);
      // A block result that is no logical counts as a miss, not as an error.
      hit = r.IsLogical() && r.AsLogical();
    } else {
      hit = ScanEqual(h.Hash().ValueAt(i), a[1], exact);
    }
    if (hit) return Value::Integer(static_cast<int64_t>(i + 1));
  }
  return Value::Integer(0);
}

// The order of hash keys: numbers, then pointers, then dates and timestamps (by moment), then
// strings (bytes, or with ASCII letters folded when the hash ignores case).
int KeyRank(const Value& k) {
  if (k.IsNumeric()) return 0;
  if (k.IsPointer()) return 1;
  if (k.IsDateOrTime()) return 2;
  return 3;
}

// Keys of different rank never compare by content, so the number 5 comes before the string "1".
// Strings compare as unsigned bytes, which puts bytes above 127 after ASCII. "B" (66) precedes "a"
// (97), but with case ignored "a" folds to 65 and goes first. If one string begins the other, the
// shorter is less.
bool KeyLess(const Value& x, const Value& y, bool ignore_case) {
  const int rx = KeyRank(x), ry = KeyRank(y);
  if (rx != ry) return rx < ry;
  switch (rx) {
    case 0:
      return x.AsNumber() < y.AsNumber();
    case 1:
      return x.AsPointer() < y.AsPointer();
    case 2:
      return x.Julian() != y.Julian() ? x.Julian() < y.Julian() : x.Millis() < y.Millis();
    default: {
      std::string_view l = x.Str(), r = y.Str();
      const size_t n = std::min(l.size(), r.size());
      for (size_t i = 0; i < n; ++i) {
        unsigned char cl = static_cast<unsigned char>(l[i]), cr = static_cast<unsigned char>(r[i]);
        if (ignore_case) {  // the ASCII folding the hash's own key lookup uses
          if (cl >= 'a' && cl <= 'z') cl = static_cast<unsigned char>(cl - 32);
          if (cr >= 'a' && cr <= 'z') cr = static_cast<unsigned char>(cr - 32);
        }
        if (cl != cr) return cl < cr;
      }
      return l.size() < r.size();
    }
  }
}

Value FnHSort(CallArgs a) {
  if (!a[0].IsHash()) return HashArgError(a);
  HashRep& h = a[0].Hash();
  const bool ignore_case = (h.flags() & kHashIgnoreCase) != 0;
  // Positions are sorted instead of pairs, because the comparison reads keys from the hash, which
  // must stay unchanged until the sort ends.
  std::vector<size_t> order(h.size());
  std::iota(order.begin(), order.end(), size_t{0});
  std::stable_sort(order.begin(), order.end(), [&](size_t i, size_t j) {
    return KeyLess(h.KeyAt(i), h.KeyAt(j), ignore_case);
  });
  // Keys and values are copied out in sorted order before Clear, as the positions mean nothing
  // once the hash is empty. Setting them again in that order rebuilds the same hash, which is
  // returned.
  std::vector<Value> keys, values;
  keys.reserve(order.size());
  values.reserve(order.size());
  for (size_t i : order) {
    keys.push_back(h.KeyAt(i));
    values.push_back(h.ValueAt(i));
  }
  h.Clear();
  for (size_t i = 0; i < keys.size(); ++i) h.Set(keys[i], std::move(values[i]));
  return a[0];
}

// HB_HALLOCATE(h, n) reserves room for n pairs; nothing to reserve here.
Value FnHAllocate(CallArgs a) {
  if (!a[0].IsHash() || !a[1].IsNumeric()) return HashArgError(a);
  return Value();
}

// HB_HSETAUTOADD, HB_HSETCASEMATCH, HB_HSETBINARY, HB_HSETORDER: as the flag functions, but
// they return the hash itself so that they can be chained.
Value Chained(CallArgs a, NativeFunction flag_function) {
  // The flag function does the work and the checks. Its old state is dropped for a hash; otherwise
  // r holds the error's substitute and is passed on.
  Value r = flag_function(a);
  return a[0].IsHash() ? a[0] : r;
}
Value FnHSetAutoAdd(CallArgs a) { return Chained(a, FnHAutoAdd); }
Value FnHSetCaseMatch(CallArgs a) { return Chained(a, FnHCaseMatch); }
Value FnHSetBinary(CallArgs a) { return Chained(a, FnHBinary); }
Value FnHSetOrder(CallArgs a) { return Chained(a, FnHKeepOrder); }

// Each entry has flags 0, so none carries the kFnClientRefused mark that the file functions have.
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
    {"HB_HPAIRAT", FnHPairAt, 0},
    {"HB_HDELAT", FnHDelAt, 0},
    {"HB_HFILL", FnHFill, 0},
    {"HB_HSCAN", FnHScan, 0},
    {"HB_HSORT", FnHSort, 0},
    {"HB_HALLOCATE", FnHAllocate, 0},
    {"HB_HSETAUTOADD", FnHSetAutoAdd, 0},
    {"HB_HSETCASEMATCH", FnHSetCaseMatch, 0},
    {"HB_HSETBINARY", FnHSetBinary, 0},
    {"HB_HSETORDER", FnHSetOrder, 0},
};

}  // namespace

void RegisterHashFunctions(FunctionTable& table) { RegisterAll(table, kHashFunctions); }

}  // namespace rilo::runtime::lib
