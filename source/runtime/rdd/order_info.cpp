#include "runtime/rdd/order_info.h"

#include <string>
#include <string_view>

#include "runtime/lang/eval.h"
#include "runtime/lang/thread_state.h"
#include "runtime/lib/text_match.h"
#include "runtime/rdd/area_table.h"
#include "runtime/rdd/driver_registry.h"
#include "runtime/rdd/index_lock_bytes.h"

namespace rilo::runtime::rdd {
namespace {

bool IsFormat(WorkArea& wa, std::string_view fmt) { return wa.Driver().index_format == fmt; }

bool OpensProductionBag(WorkArea& wa) { return IsFormat(wa, "cdx") || IsFormat(wa, "nsx"); }

// CDX counts and places keys among the records the filter lets through; NTX and NSX among the
// keys inside the scopes, whatever the filter says.  SET DELETED counts in neither.
bool CountsWithinFilter(WorkArea& wa) { return IsFormat(wa, "cdx") && wa.Filter() != nullptr; }

std::string Directory(std::string_view path) {
  const size_t slash = path.find_last_of("/\\");
  return slash == std::string_view::npos ? std::string() : std::string(path.substr(0, slash + 1));
}

// Keeps the area on its record across a walk (at end of file when it was there).
class PositionKeeper {
 public:
  explicit PositionKeeper(WorkArea& wa) : wa_(wa), recno_(wa.Eof() ? 0 : wa.RecNo()) {}
  DbStatus Restore() { return wa_.GoTo(recno_); }

 private:
  WorkArea& wa_;
  uint32_t recno_;
};

// Runs fn with the controlling order switched to n for the walk.
template <class Fn>
DbStatus WithControlling(WorkArea& wa, size_t n, Fn fn) {
  const size_t was = wa.CurrentOrder();
  if (was != n) RILO_DB_RETURN_IF_ERROR(wa.SetOrder(n));
  DbStatus st = fn();
  if (was != n) {
    DbStatus back = wa.SetOrder(was);
    if (st.ok()) st = back;
  }
  return st;
}

// Whether the area's current record passes its filter (SET DELETED aside).
Result<bool> PassesFilter(WorkArea& wa) {
  const FilterInfo* f = wa.Filter();
  if (!f || !f->block.IsBlock()) return true;
  auto focus = FocusOn(wa);
  ReadOnlyEvalScope read;
  Value r = EvalBlock(f->block, nullptr, 0);
  return !r.IsLogical() || r.AsLogical();
}

// Walks the keys of order n inside its scopes among the records the filter lets through, in
// order, until visit(recno) answers true.  The area moves; the caller puts it back.
template <class Visit>
DbStatus WalkFiltered(WorkArea& wa, size_t n, Visit visit) {
  return wa.UseOrder(n, false, [&](Order& o) {
    auto r = o.First();
    while (r.ok() && *r != 0) {
      const uint32_t rec = *r;
      RILO_DB_RETURN_IF_ERROR(wa.GoTo(rec));
      auto pass = PassesFilter(wa);
      if (!pass.ok()) return pass.take_status();
      if (*pass && visit(rec)) return DbStatus();
      r = o.Next(rec);
    }
    return r.ok() ? DbStatus() : r.take_status();
  });
}

DbStatus KeyCount(WorkArea& wa, size_t n, bool raw, uint32_t* out) {
  *out = 0;
  if (raw || !CountsWithinFilter(wa)) {
    return wa.UseOrder(n, false, [&](Order& o) {
      auto r = o.KeyCount();
      if (!r.ok()) return r.take_status();
      *out = *r;
      return DbStatus();
    });
  }
  PositionKeeper keep(wa);
  RILO_DB_RETURN_IF_ERROR(WalkFiltered(wa, n, [&](uint32_t) {
    ++*out;
    return false;
  }));
  return keep.Restore();
}

DbStatus KeyPosition(WorkArea& wa, size_t n, bool raw, uint32_t* out) {
  *out = 0;
  if (wa.Eof()) return {};
  const uint32_t recno = wa.RecNo();
  if (raw || !CountsWithinFilter(wa)) {
    return wa.UseOrder(n, false, [&](Order& o) {
      auto r = o.KeyPosition(recno);
      if (!r.ok()) return r.take_status();
      *out = *r;
      return DbStatus();
    });
  }
  auto pass = PassesFilter(wa);
  if (!pass.ok()) return pass.take_status();
  if (!*pass) return {};
  PositionKeeper keep(wa);
  uint32_t count = 0;
  bool hit = false;
  RILO_DB_RETURN_IF_ERROR(WalkFiltered(wa, n, [&](uint32_t rec) {
    ++count;
    hit = rec == recno;
    return hit;
  }));
  if (hit) *out = count;
  return keep.Restore();
}

// Goes to the key at `position`; *done false (and the area at end of file) when there is none.
DbStatus GoToPosition(WorkArea& wa, size_t n, bool raw, uint32_t position, bool* done) {
  *done = false;
  uint32_t recno = 0;
  if (position != 0) {
    if (raw || !CountsWithinFilter(wa)) {
      RILO_DB_RETURN_IF_ERROR(wa.UseOrder(n, false, [&](Order& o) {
        auto r = o.AtPosition(position);
        if (!r.ok()) return r.take_status();
        recno = *r;
        return DbStatus();
      }));
    } else {
      uint32_t count = 0;
      RILO_DB_RETURN_IF_ERROR(WalkFiltered(wa, n, [&](uint32_t rec) {
        if (++count != position) return false;
        recno = rec;
        return true;
      }));
    }
  }
  RILO_DB_RETURN_IF_ERROR(wa.GoTo(recno));
  *done = recno != 0 && !wa.Eof();
  return {};
}

// Skips to the next (dir > 0) or previous key that differs from the current record's, over
// records SET DELETED and the filter hide.  Done whenever the order exists, also when the
// skip ends at either end.
DbStatus SkipUnique(WorkArea& wa, size_t n, int dir) {
  if (wa.Eof()) {
    if (dir > 0) return wa.Skip(1);
    return WithControlling(wa, n, [&] { return wa.GoBottom(); });
  }
  uint32_t recno = wa.RecNo();
  for (;;) {
    uint32_t next = 0;
    RILO_DB_RETURN_IF_ERROR(wa.UseOrder(n, false, [&](Order& o) {
      auto r = o.SkipUnique(recno, dir);
      if (!r.ok()) return r.take_status();
      next = *r;
      return DbStatus();
    }));
    if (next == 0) {
      if (dir > 0) return WithControlling(wa, n, [&] {
        RILO_DB_RETURN_IF_ERROR(wa.GoBottom());
        return wa.Skip(1);
      });
      // Before the first key: the area stands on the first record with BOF set.
      return WithControlling(wa, n, [&] {
        RILO_DB_RETURN_IF_ERROR(wa.GoTop());
        return wa.Skip(-1);
      });
    }
    RILO_DB_RETURN_IF_ERROR(wa.GoTo(next));
    auto visible = wa.Visible();
    if (!visible.ok()) return visible.take_status();
    if (*visible) return {};
    recno = next;
  }
}

// Key count and position in natural order: the record count and number (CDX: among the
// records the filter lets through).
DbStatus NaturalInfo(WorkArea& wa, int code, Value* result) {
  auto count = wa.RecCount();
  if (!count.ok()) return count.take_status();
  const uint32_t here = wa.Eof() ? 0 : wa.RecNo();
  if (!CountsWithinFilter(wa)) {
    *result = Value::Integer(code == kDboiKeyCount ? *count : here);
    return {};
  }
  if (code == kDboiPosition && here == 0) {
    *result = Value::Integer(0);
    return {};
  }
  PositionKeeper keep(wa);
  uint32_t seen = 0;
  bool hit = false;
  for (uint32_t r = 1; r <= *count && !hit; ++r) {
    RILO_DB_RETURN_IF_ERROR(wa.GoTo(r));
    auto pass = PassesFilter(wa);
    if (!pass.ok()) return pass.take_status();
    if (!*pass) continue;
    ++seen;
    hit = r == here && code == kDboiPosition;
  }
  *result = Value::Integer(code == kDboiKeyCount || hit ? seen : 0);
  return keep.Restore();
}

// Skips in the order (forward, or back) to the next record whose key accept(key, recno)
// takes; at either end the skip stops there (end of file, or the first record with BOF set).
// True when it found such a record.
template <class Accept>
DbStatus SkipUntil(WorkArea& wa, size_t n, bool forward, bool* done, Accept accept) {
  *done = false;
  return WithControlling(wa, n, [&]() -> DbStatus {
    for (;;) {
      RILO_DB_RETURN_IF_ERROR(wa.Skip(forward ? 1 : -1));
      if (wa.Eof() || wa.Bof()) return {};
      Value key;
      RILO_DB_RETURN_IF_ERROR(wa.UseOrder(n, false, [&](Order& ord) { return ord.CurrentKey(&key); }));
      if (accept(key, wa.RecNo())) {
        *done = true;
        return {};
      }
    }
  });
}

// Without an argument the skip can use (a block for the eval skips, a text for a character
// order's pattern skips) the move is one plain skip, done unless it ran off that end.
DbStatus PlainSkip(WorkArea& wa, size_t n, bool forward, bool* done) {
  RILO_DB_RETURN_IF_ERROR(WithControlling(wa, n, [&] { return wa.Skip(forward ? 1 : -1); }));
  *done = forward ? !wa.Eof() : !wa.Bof();
  return {};
}

// The skips of DBOI_SKIPEVAL, DBOI_SKIPWILD and DBOI_SKIPREGEX and their backward forms.  The
// block gets the key and the record number; a wildcard matches the key from its start (a
// shorter pattern matches a prefix), a regular expression anywhere in it.
DbStatus PatternSkip(WorkArea& wa, size_t n, int code, const Value* arg, bool* done) {
  const bool forward = code == kDboiSkipEval || code == kDboiSkipWild || code == kDboiSkipRegex;
  if (code == kDboiSkipEval || code == kDboiSkipEvalBack) {
    if (!arg || !arg->IsBlock()) return PlainSkip(wa, n, forward, done);
    return SkipUntil(wa, n, forward, done, [&](const Value& key, uint32_t recno) {
      Value args[2] = {key, Value::Integer(recno)};
      auto focus = FocusOn(wa);
      ReadOnlyEvalScope read;
      Value r = EvalBlock(*arg, args, 2);
      return r.IsLogical() && r.AsLogical();
    });
  }
  const OrderDesc& d = wa.OrderAt(n)->Desc();
  if (!arg || !arg->IsString() || d.key_type != 'C') return PlainSkip(wa, n, forward, done);
  const std::string pattern(arg->Str());
  if (code == kDboiSkipWild || code == kDboiSkipWildBack) {
    return SkipUntil(wa, n, forward, done, [&](const Value& key, uint32_t) {
      return key.IsString() && lib::WildMatch(pattern, key.Str(), false, false);
    });
  }
  if (!lib::RegexFound(pattern, "")) return PlainSkip(wa, n, forward, done);
  return SkipUntil(wa, n, forward, done, [&](const Value& key, uint32_t) {
    return key.IsString() && lib::RegexFound(pattern, key.Str()).value_or(false);
  });
}

// The first byte of the index lock range of the table's lock scheme (CDX's own default is the
// VFP byte, the others' the CLIPPER byte).
uint64_t IndexLockOffset(WorkArea& wa) {
  LockScheme scheme = wa.Info().lock_scheme;
  if (scheme == LockScheme::kDefault && IsFormat(wa, "cdx")) scheme = LockScheme::kVfp;
  return IndexLockBytesFor(scheme).base;
}

// Goes to the key entry of record `recno` in the order, from its first key (or from the current
// record onward); true when it is there.
DbStatus FindRec(WorkArea& wa, size_t n, uint32_t recno, bool from_current, bool* done) {
  *done = false;
  uint32_t start = from_current && !wa.Eof() ? wa.RecNo() : 0;
  bool hit = false;
  RILO_DB_RETURN_IF_ERROR(wa.UseOrder(n, false, [&](Order& o) {
    auto r = start != 0 ? o.Next(start) : o.First();
    while (r.ok() && *r != 0) {
      if (*r == recno) {
        hit = true;
        return DbStatus();
      }
      const uint32_t rec = *r;
      RILO_DB_RETURN_IF_ERROR(wa.GoTo(rec));
      r = o.Next(rec);
    }
    return r.ok() ? DbStatus() : r.take_status();
  }));
  RILO_DB_RETURN_IF_ERROR(wa.GoTo(hit ? recno : 0));
  *done = hit;
  return {};
}

// The bag of order n: its position among the area's bags (1-based) and its first order.
void BagOf(WorkArea& wa, size_t n, int64_t* number, int64_t* first) {
  *number = 0;
  *first = 0;
  std::string_view last;
  int64_t bags = 0;
  for (size_t i = 1; i <= wa.OrderCount(); ++i) {
    const std::string& bag = wa.OrderAt(i)->Desc().bag;
    if (i == 1 || bag != last) {
      ++bags;
      if (i <= n) *first = static_cast<int64_t>(i);
    }
    last = bag;
    if (i == n) *number = bags;
  }
}

Value SetLogical(int set) {
  Value v = Thread().sets.Get(set);
  return Value::Logical(v.IsLogical() && v.AsLogical());
}

// A scope side: the value before, then the new one (nullptr clears it).
DbStatus ScopeSide_(Order& o, ScopeSide side, const Value* new_value, bool set, Value* result) {
  const Value* now = o.ScopeValue(side);
  *result = now ? *now : Value();
  if (!set) return {};
  return o.SetScope(side, new_value && !new_value->IsNil() ? new_value : nullptr);
}

// The key of the current record in order n: none at end of file or for a record the order
// does not hold (its FOR condition left it out).  A numeric key comes back with the default
// width and the decimals of its key expression's value (the established drivers remember them
// for the tag).
DbStatus KeyValue(WorkArea& wa, size_t n, Value* result) {
  if (wa.Eof()) return {};
  const uint32_t recno = wa.RecNo();
  Value key;
  RILO_DB_RETURN_IF_ERROR(wa.UseOrder(n, false, [&](Order& o) {
    auto pos = o.KeyPosition(recno);
    if (!pos.ok()) return pos.take_status();
    if (*pos == 0) return DbStatus();
    return o.CurrentKey(&key);
  }));
  if (key.IsNumeric()) {
    if (ExprPtr e = CompileExpr(wa.OrderAt(n)->Desc().key_expr, CompileContext::kClient)) {
      auto focus = FocusOn(wa);
      ReadOnlyEvalScope read;
      const Value shape = Evaluate(*e);
      const double d = key.AsNumber();
      if (shape.IsDouble()) key = Value::Double(d, Value::DefaultDoubleWidth(d), shape.decimals());
    }
  }
  *result = key;
  return {};
}

// The answers without an order (natural order, or a name or number that names none): key
// count and position are those of the records, the order number is 0, skip unique is a plain
// skip; the rest have no answer.
DbStatus NoOrderInfo(WorkArea& wa, int code, const Value* new_value, Value* result) {
  switch (code) {
    case kDboiKeyCount:
      return NaturalInfo(wa, code, result);
    case kDboiPosition: {
      if (!new_value || new_value->IsNil()) return NaturalInfo(wa, code, result);
      if (!new_value->IsNumeric()) return {};
      // Going to a position in natural order goes to that record (past the last: end of file).
      auto count = wa.RecCount();
      if (!count.ok()) return count.take_status();
      const double p = new_value->AsNumber();
      const uint32_t recno = p >= 1 && p <= *count ? static_cast<uint32_t>(p) : *count + 1;
      RILO_DB_RETURN_IF_ERROR(wa.GoTo(recno));
      *result = Value::Logical(!wa.Eof());
      return {};
    }
    case kDboiNumber:
      *result = Value::Integer(0);
      return {};
    case kDboiSkipUnique:
      RILO_DB_RETURN_IF_ERROR(wa.Skip(new_value && new_value->IsNumeric() && new_value->AsNumber() < 0 ? -1 : 1));
      *result = Value::Logical(true);
      return {};
    default:
      return {};
  }
}

}  // namespace

DbStatus OrderInfo(WorkArea& wa, size_t n, int code, const Value* new_value, Value* result) {
  *result = Value();
  switch (code) {
    case kDboiOrderCount:
      *result = Value::Integer(static_cast<int64_t>(wa.OrderCount()));
      return {};
    case kDboiBagExt: {
      const std::string& fmt = wa.Driver().index_format;
      *result = Value::String(fmt.empty() ? std::string() : "." + fmt);
      return {};
    }
    case kDboiBagCount: {
      // Orders of one bag stand together in the order list.
      int64_t bags = 0;
      std::string_view last;
      for (size_t i = 1; i <= wa.OrderCount(); ++i) {
        const std::string& bag = wa.OrderAt(i)->Desc().bag;
        if (i == 1 || bag != last) ++bags;
        last = bag;
      }
      *result = Value::Integer(bags);
      return {};
    }
    case kDboiIsMultiTag:
      // Every index driver keeps several tags per file (NTX in its compound form).
      *result = Value::Logical(!wa.Driver().index_format.empty());
      return {};
    default:
      break;
  }
  if (n == 0) n = wa.CurrentOrder();
  Order* o = wa.OrderAt(n);
  if (!o) return NoOrderInfo(wa, code, new_value, result);
  const OrderDesc& d = o->Desc();
  const bool has_new = new_value && !new_value->IsNil();
  switch (code) {
    case kDboiCondition:
      *result = Value::String(d.for_expr);
      return {};
    case kDboiExpression:
      *result = Value::String(d.key_expr);
      return {};
    case kDboiName:
      *result = Value::String(d.tag);
      return {};
    case kDboiNumber:
      *result = Value::Integer(static_cast<int64_t>(n));
      return {};
    case kDboiBagName:
      *result = Value::String(d.bag);
      return {};
    case kDboiFullPath:
      *result = Value::String(Directory(wa.Info().file) + d.bag + "." + wa.Driver().index_format);
      return {};
    case kDboiIsCond:
      *result = Value::Logical(!d.for_expr.empty());
      return {};
    case kDboiIsDesc:
      *result = Value::Logical(d.descending);
      if (has_new && new_value->IsLogical()) return o->SetDescending(new_value->AsLogical());
      return {};
    case kDboiUnique:
      *result = Value::Logical(d.unique);
      return {};
    case kDboiCustom:
      *result = Value::Logical(d.custom);
      return {};
    case kDboiMultiKey:
      *result = Value::Logical(false);
      return {};
    case kDboiIsSortRecNo:
      *result = Value::Logical(true);
      return {};
    case kDboiKeyType:
      *result = Value::String(std::string_view(&d.key_type, 1));
      return {};
    case kDboiKeySize:
      *result = Value::Integer(d.key_size);
      return {};
    case kDboiKeyDec:
      *result = Value::Integer(d.key_dec);
      return {};
    case kDboiShared:
      *result = Value::Logical(wa.Info().shared);
      return {};
    case kDboiIsReadOnly:
      *result = Value::Logical(wa.Info().read_only);
      return {};
    case kDboiIndexType:
      *result = Value::Integer(OpensProductionBag(wa) ? 3 : 1);
      return {};
    case kDboiSetCodeBlock:
      *result = CompileBlock(d.key_expr, CompileContext::kTrusted);
      return {};
    case kDboiStrictRead:
      *result = SetLogical(kSetStrictRead);
      return {};
    case kDboiHpLocking:
    case kDboiAutoShare:
    case kDboiLargeFile:
    case kDboiTemplate:
    case kDboiChgOnly:
    case kDboiPartial:
    case kDboiReadLock:
    case kDboiWriteLock:
    case kDboiIsReindex:
      *result = Value::Logical(false);
      return {};
    case kDboiKeysIncluded:
    case kDboiEvalStep:
      *result = Value::Integer(0);
      return {};
    case kDboiIBagName:
    case kDboiITagName:
      *result = Value::String("");
      return {};
    case kDboiOptimize:
      *result = SetLogical(kSetOptimize);
      return {};
    case kDboiAutoOpen:
      *result = SetLogical(kSetAutOpen);
      return {};
    case kDboiAutoOrder: {
      Value v = Thread().sets.Get(kSetAutOrder);
      *result = Value::Integer(v.IsNumeric() ? static_cast<int64_t>(v.AsNumber()) : 0);
      return {};
    }
    case kDboiIndexPageSize:
      *result = Value::Integer(IsFormat(wa, "cdx") ? 512 : 1024);
      return {};
    case kDboiBagNumber:
    case kDboiBagOrder: {
      int64_t number, first;
      BagOf(wa, n, &number, &first);
      *result = Value::Integer(code == kDboiBagNumber ? number : first);
      return {};
    }
    case kDboiRelKeyPos: {
      uint32_t pos = 0, count = 0;
      RILO_DB_RETURN_IF_ERROR(KeyPosition(wa, n, false, &pos));
      RILO_DB_RETURN_IF_ERROR(KeyCount(wa, n, false, &count));
      *result = Value::Double(count == 0 ? 0.0 : static_cast<double>(pos) / count, 0, 2);
      return {};
    }
    case kDboiSkipEval:
    case kDboiSkipEvalBack:
    case kDboiSkipWild:
    case kDboiSkipWildBack:
    case kDboiSkipRegex:
    case kDboiSkipRegexBack: {
      bool done = false;
      RILO_DB_RETURN_IF_ERROR(PatternSkip(wa, n, code, has_new ? new_value : nullptr, &done));
      *result = Value::Logical(done);
      return {};
    }
    case kDboiScopeEval:
      // It runs a native callback over the scope; nothing a program or a client passes is one.
      *result = Value::Integer(0);
      return {};
    case kDboiFileHandle:
      // The server hands out no handles of its own files: the answer of a file without one.
      *result = Value::Integer(-1);
      return {};
    case kDboiLockOffset:
      *result = Value::Integer(static_cast<int64_t>(IndexLockOffset(wa)));
      return {};
    case kDboiFindRec:
    case kDboiFindRecCont: {
      bool done = false;
      if (has_new && new_value->IsNumeric() && new_value->AsNumber() >= 1)
        RILO_DB_RETURN_IF_ERROR(FindRec(wa, n, static_cast<uint32_t>(new_value->AsNumber()),
                                        code == kDboiFindRecCont, &done));
      *result = Value::Logical(done);
      return {};
    }

    case kDboiKeyVal:
      return KeyValue(wa, n, result);
    case kDboiKeyCount:
    case kDboiKeyCountRaw: {
      uint32_t count = 0;
      RILO_DB_RETURN_IF_ERROR(KeyCount(wa, n, code == kDboiKeyCountRaw, &count));
      *result = Value::Integer(count);
      return {};
    }
    case kDboiPosition:
    case kDboiKeyNoRaw: {
      const bool raw = code == kDboiKeyNoRaw;
      if (has_new && new_value->IsNumeric()) {
        const double p = new_value->AsNumber();
        bool done = false;
        RILO_DB_RETURN_IF_ERROR(
            GoToPosition(wa, n, raw, p >= 1 && p <= UINT32_MAX ? static_cast<uint32_t>(p) : 0, &done));
        *result = Value::Logical(done);
        return {};
      }
      uint32_t pos = 0;
      RILO_DB_RETURN_IF_ERROR(KeyPosition(wa, n, raw, &pos));
      *result = Value::Integer(pos);
      return {};
    }
    case kDboiSkipUnique: {
      const int dir = has_new && new_value->IsNumeric() && new_value->AsNumber() < 0 ? -1 : 1;
      RILO_DB_RETURN_IF_ERROR(SkipUnique(wa, n, dir));
      *result = Value::Logical(true);
      return {};
    }
    case kDboiKeyAdd:
    case kDboiKeyDelete: {
      if (wa.Eof()) {
        *result = Value::Logical(false);
        return {};
      }
      const uint32_t recno = wa.RecNo();
      const Value* key = has_new ? new_value : nullptr;
      RILO_DB_RETURN_IF_ERROR(wa.UseOrder(n, true, [&](Order& ord) {
        return code == kDboiKeyAdd ? ord.AddKey(recno, key) : ord.DeleteKey(recno, key);
      }));
      *result = Value::Logical(true);
      return {};
    }
    case kDboiScopeTop:
    case kDboiScopeBottom:
      return ScopeSide_(*o, code == kDboiScopeTop ? ScopeSide::kTop : ScopeSide::kBottom, new_value,
                        new_value != nullptr, result);
    case kDboiScopeTopClear:
    case kDboiScopeBottomClear:
      return ScopeSide_(*o, code == kDboiScopeTopClear ? ScopeSide::kTop : ScopeSide::kBottom, nullptr,
                        true, result);
    case kDboiScopeSet: {
      Value ignored;
      RILO_DB_RETURN_IF_ERROR(ScopeSide_(*o, ScopeSide::kTop, new_value, new_value != nullptr, &ignored));
      return ScopeSide_(*o, ScopeSide::kBottom, new_value, new_value != nullptr, &ignored);
    }
    case kDboiScopeClear: {
      Value ignored;
      RILO_DB_RETURN_IF_ERROR(ScopeSide_(*o, ScopeSide::kTop, nullptr, true, &ignored));
      return ScopeSide_(*o, ScopeSide::kBottom, nullptr, true, &ignored);
    }
    default:
      return {};
  }
}

}  // namespace rilo::runtime::rdd
