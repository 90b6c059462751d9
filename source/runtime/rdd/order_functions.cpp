// The order functions of the calling thread's current work area: ORDSETFOCUS, ORDNAME,
// ORDNUMBER, ORDKEY, ORDFOR, ORDBAGNAME, ORDBAGEXT, ORDCOUNT, ORDKEYCOUNT, ORDKEYNO, ORDKEYGOTO,
// ORDKEYVAL, ORDSCOPE, ORDDESCEND, ORDISUNIQUE, ORDCUSTOM, ORDSKIPUNIQUE, ORDCONDSET, ORDCREATE,
// ORDDESTROY, ORDLISTADD, ORDLISTCLEAR, ORDLISTREBUILD, ORDBAGCLEAR, DBORDERINFO, INDEXORD,
// INDEXKEY, INDEXEXT, DBSETORDER, DBSETINDEX, DBCLEARINDEX, DBREINDEX and DBCREATEINDEX.
//
// The established rules: every one of them needs an area in use (DBCMD/35/2001 otherwise).  An
// order is named by a number (1-based; 0 or none: the controlling order) or by a tag name (any
// case); an argument of another type is DBCMD/1/1006.  A number or name that names no order
// answers as the natural order does: key counts and positions are those of the records, names
// and expressions are "".  The functions that open, create, rebuild or drop index files are
// refused to client text.
#include <string>

#include "runtime/lang/error.h"
#include "runtime/lang/eval.h"
#include "runtime/lang/function_table.h"
#include "runtime/lang/thread_state.h"
#include "runtime/rdd/area_table.h"
#include "runtime/rdd/db_functions.h"
#include "runtime/rdd/driver_registry.h"
#include "runtime/rdd/order_info.h"

namespace rilo::runtime::rdd {
namespace {

constexpr int kEdbcmdOrderArg = 1006;

WorkArea* Cur() { return static_cast<WorkArea*>(AreaTable::ForThread().Current().area); }

std::string_view FnName(const CallArgs& args) {
  return args.entry() ? std::string_view(args.entry()->name) : std::string_view("DBCMD");
}

Value NoTable(const CallArgs& args) {
  RaiseError(MakeError(kEgNoTable, kEdbcmdNoTable, "DBCMD", FnName(args), 0));
  return Value();
}

Value OrderArgError(const CallArgs& args) {
  Value list = Value::NewArray();
  for (uint32_t i = 0; i < args.size(); ++i) list.Array().Append(args[i]);
  return RaiseForSubstitute(MakeError(kEgArg, kEdbcmdOrderArg, "DBCMD", FnName(args), kErrCanSubstitute, std::move(list)));
}

// Retries a failed driver step while the error handler asks for it; false when it failed.
template <class Op>
bool Run(Op op) {
  for (;;) {
    DbStatus st = op();
    if (st.ok()) return true;
    if (RaiseDbError(st).action != ErrorAction::kRetry) return false;
  }
}

// Which order an argument names (see the header): true with *n (0: none) unless the type is
// wrong.  `numbers` / `names` say which kinds the function takes.
bool OrderOf(WorkArea& a, const Value& v, size_t* n, bool numbers = true, bool names = true) {
  if (v.IsNil()) {
    *n = a.CurrentOrder();
    return true;
  }
  if (numbers && v.IsNumeric()) {
    const double d = v.AsNumber();
    const size_t k = d >= 1 && d <= static_cast<double>(a.OrderCount()) ? static_cast<size_t>(d) : 0;
    *n = d >= 0 && d < 1 ? a.CurrentOrder() : k;
    return true;
  }
  if (names && v.IsString()) {
    std::string_view s = v.Str();
    while (!s.empty() && s.back() == ' ') s.remove_suffix(1);
    *n = a.FindOrder(s);
    return true;
  }
  return false;
}

// Shared prologue: the area and the order named by argument `at`; null after raising an error.
struct Target {
  WorkArea* area = nullptr;
  size_t order = 0;
};

Target Resolve(const CallArgs& args, int at, bool numbers = true, bool names = true) {
  Target t;
  WorkArea* a = Cur();
  if (!a) {
    NoTable(args);
    return t;
  }
  if (at >= 0 && !OrderOf(*a, args[static_cast<uint32_t>(at)], &t.order, numbers, names)) {
    OrderArgError(args);
    return t;
  }
  t.area = a;
  return t;
}

const OrderDesc* DescOf(const Target& t) {
  Order* o = t.area ? t.area->OrderAt(t.order) : nullptr;
  return o ? &o->Desc() : nullptr;
}

Value Text(const std::string* s) { return Value::String(s ? *s : std::string()); }

// The order information `code` of the order that argument `at` names, as DBORDERINFO asks it:
// a name or number that names no order answers as the natural order does.  new_value sets it.
// `blank` is the answer where the order information has none (the functions answer "", 0 or
// .F. without an order).
Value AskOrderInfo(const CallArgs& args, int at, int code, const Value* new_value = nullptr,
                   const Value& blank = Value()) {
  WorkArea* a = Cur();
  if (!a) return NoTable(args);
  const Value& which = args[static_cast<uint32_t>(at)];
  size_t n = 0;
  if (!OrderOf(*a, which, &n)) return OrderArgError(args);
  const bool current = which.IsNil() || (which.IsNumeric() && which.AsNumber() >= 0 && which.AsNumber() < 1);
  if (n == 0 && !current) n = kNoSuchOrder;
  Value nv = new_value ? *new_value : Value();
  nv.MakeOwned();
  Value result;
  Run([&] { return OrderInfo(*a, n, code, new_value ? &nv : nullptr, &result); });
  result.MakeOwned();
  return result.IsNil() && a->OrderAt(n == 0 ? a->CurrentOrder() : n) == nullptr ? blank : result;
}

// What DBORDERINFO answers for the codes of an order's texts, sizes and flags when there is no
// such order.
Value BlankInfo(int code) {
  switch (code) {
    case kDboiCondition:
    case kDboiExpression:
    case kDboiName:
    case kDboiBagName:
    case kDboiKeyType:
      return Value::String("");
    case kDboiKeySize:
    case kDboiKeyDec:
      return Value::Integer(0);
    case kDboiIsCond:
    case kDboiIsDesc:
    case kDboiUnique:
    case kDboiCustom:
      return Value::Logical(false);
    default:
      return Value();
  }
}

// ---- naming

Value FnOrdSetFocus(CallArgs args) {
  WorkArea* a = Cur();
  if (!a) return NoTable(args);
  const Order* now = a->OrderAt(a->CurrentOrder());
  Value previous = Value::String(now ? now->Desc().tag : std::string());
  if (args.size() > 0 && !args[0].IsNil()) {
    size_t n = 0;
    if (!OrderOf(*a, args[0], &n)) return OrderArgError(args);
    if (args[0].IsNumeric() && args[0].AsNumber() >= 0 && args[0].AsNumber() < 1) n = 0;
    Run([&] { return a->SetOrder(n); });
  }
  return previous;
}

Value FnOrdName(CallArgs args) {
  Target t = Resolve(args, 0, true, false);
  const OrderDesc* d = DescOf(t);
  return Text(d ? &d->tag : nullptr);
}

Value FnOrdNumber(CallArgs args) {
  Target t = Resolve(args, 0, false, true);
  return Value::Integer(t.area ? static_cast<int64_t>(t.order) : 0, 10);
}

Value FnOrdKey(CallArgs args) {
  Target t = Resolve(args, 0);
  const OrderDesc* d = DescOf(t);
  return Text(d ? &d->key_expr : nullptr);
}

Value FnOrdFor(CallArgs args) {
  Target t = Resolve(args, 0);
  const OrderDesc* d = DescOf(t);
  return Text(d ? &d->for_expr : nullptr);
}

Value FnOrdBagName(CallArgs args) {
  Target t = Resolve(args, 0);
  const OrderDesc* d = DescOf(t);
  return Text(d ? &d->bag : nullptr);
}

std::string BagExtension(const WorkArea& a) {
  const IndexFormat* f = FindIndexFormat(a.Driver().index_format);
  return f ? std::string(f->extension) : std::string();
}

Value FnOrdBagExt(CallArgs args) {
  WorkArea* a = Cur();
  if (!a) return NoTable(args);
  return Value::String(BagExtension(*a));
}

Value FnOrdCount(CallArgs args) {
  WorkArea* a = Cur();
  if (!a) return NoTable(args);
  return Value::Integer(static_cast<int64_t>(a->OrderCount()), 10);
}

// ORDDESCEND(xOrder, cBag, lNew) and ORDCUSTOM(xOrder, cBag, lNew): the flag, set by a
// logical third argument (the answer is the flag before).  ORDISUNIQUE(xOrder) only asks.
Value FlagInfo(const CallArgs& args, int code) {
  const Value& nv = args[2];
  return AskOrderInfo(args, 0, code, nv.IsLogical() ? &nv : nullptr, Value::Logical(false));
}
Value FnOrdDescend(CallArgs args) { return FlagInfo(args, kDboiIsDesc); }
Value FnOrdIsUnique(CallArgs args) { return AskOrderInfo(args, 0, kDboiUnique, nullptr, Value::Logical(false)); }
Value FnOrdCustom(CallArgs args) { return FlagInfo(args, kDboiCustom); }

// ---- keys and positions

// ORDKEYCOUNT(xOrder) and ORDKEYNO(xOrder): the keys inside the scopes and the current
// record's place among them (CDX: within the filter); without an order, the records.
Value FnOrdKeyCount(CallArgs args) { return AskOrderInfo(args, 0, kDboiKeyCount); }
Value FnOrdKeyNo(CallArgs args) { return AskOrderInfo(args, 0, kDboiPosition); }

// ORDKEYGOTO(n): goes to the n-th key of the controlling order (the n-th record without one);
// true when it stands on a record.
Value FnOrdKeyGoto(CallArgs args) {
  WorkArea* a = Cur();
  if (!a) return NoTable(args);
  if (!args[0].IsNumeric()) return Value::Logical(false);
  const Value position = args[0];
  Value done = Value::Logical(false);
  Run([&] { return OrderInfo(*a, 0, kDboiPosition, &position, &done); });
  return done;
}

// ORDKEYVAL(): the controlling order's key of the current record (see DBOI_KEYVAL).
Value FnOrdKeyVal(CallArgs args) {
  WorkArea* a = Cur();
  if (!a) return NoTable(args);
  Value key;
  Run([&] { return OrderInfo(*a, 0, kDboiKeyVal, nullptr, &key); });
  key.MakeOwned();
  return key;
}

// ORDSCOPE(n [, value]): n 0 is the top scope, 1 the bottom one, 2 both, of the controlling
// order.  A second argument sets it (NIL clears it); the answer is the scope before (NIL when
// there was none, and always for both).
Value FnOrdScope(CallArgs args) {
  WorkArea* a = Cur();
  if (!a) return NoTable(args);
  if (!args[0].IsNumeric()) return OrderArgError(args);
  const double which = args[0].AsNumber();
  const bool has_value = args.size() > 1;
  Value v = has_value ? args[1] : Value();
  v.MakeOwned();
  int code;
  if (which >= 2 && which < 3) {
    code = has_value && !v.IsNil() ? kDboiScopeSet : kDboiScopeClear;
  } else if (which >= 1) {
    code = has_value && v.IsNil() ? kDboiScopeBottomClear : kDboiScopeBottom;
  } else {
    code = has_value && v.IsNil() ? kDboiScopeTopClear : kDboiScopeTop;
  }
  Value previous;
  Run([&] { return OrderInfo(*a, 0, code, has_value && !v.IsNil() ? &v : nullptr, &previous); });
  previous.MakeOwned();
  return previous;
}

// ORDSKIPUNIQUE([dir]): to the next (or, with a negative dir, previous) key of the controlling
// order; without an order a plain skip.
Value FnOrdSkipUnique(CallArgs args) {
  WorkArea* a = Cur();
  if (!a) return NoTable(args);
  const Value dir = Value::Integer(args[0].IsNumeric() && args[0].AsNumber() < 0 ? -1 : 1);
  Value done = Value::Logical(false);
  Run([&] { return OrderInfo(*a, 0, kDboiSkipUnique, &dir, &done); });
  return done;
}

// ---- index files

// The conditions ORDCONDSET() left for the next ORDCREATE() of this thread.
struct PendingCondition {
  bool set = false;
  OrderCreateInfo info;
};
thread_local PendingCondition t_condition;

// ORDCONDSET(cFor, bFor, lAll, bWhile, bEval, nStep, nStart, nNext, nRecord, lRest, lDescend,
//            , lAdditive, lCurrent, lCustom): kept for the next ORDCREATE().
Value FnOrdCondSet(CallArgs args) {
  OrderCreateInfo& c = t_condition.info;
  c = OrderCreateInfo{};
  if (args[0].IsString()) c.for_expr = std::string(args[0].Str());
  c.all = args[2].IsLogical() && args[2].AsLogical();
  if (args[3].IsBlock()) c.while_block = args[3];
  if (args[4].IsBlock()) c.eval_block = args[4];
  if (args[5].IsNumeric()) c.eval_step = static_cast<uint32_t>(std::max(0.0, args[5].AsNumber()));
  if (args[6].IsNumeric()) c.start_recno = static_cast<uint32_t>(std::max(0.0, args[6].AsNumber()));
  if (args[7].IsNumeric()) c.next = static_cast<int64_t>(args[7].AsNumber());
  if (args[8].IsNumeric()) c.record = static_cast<uint32_t>(std::max(0.0, args[8].AsNumber()));
  c.rest = args[9].IsLogical() && args[9].AsLogical();
  c.descending = args[10].IsLogical() && args[10].AsLogical();
  c.additive = !args[12].IsLogical() || args[12].AsLogical();
  c.use_current = args[13].IsLogical() && args[13].AsLogical();
  c.custom = args[14].IsLogical() && args[14].AsLogical();
  t_condition.set = true;
  return Value::Logical(true);
}

// A bag name with the driver's extension when it has none.
std::string BagFile(const WorkArea& a, std::string_view bag) {
  std::string f(bag);
  while (!f.empty() && f.back() == ' ') f.pop_back();
  const size_t slash = f.find_last_of("/\\");
  const size_t dot = f.find_last_of('.');
  if (dot == std::string::npos || (slash != std::string::npos && dot < slash)) f += BagExtension(a);
  return f;
}

// The directory of the table's file (bags named without one go beside the table).
std::string TableDir(const WorkArea& a) {
  const std::string file = a.Info().file;
  const size_t slash = file.find_last_of("/\\");
  return slash == std::string::npos ? std::string() : file.substr(0, slash + 1);
}

std::string BesideTable(const WorkArea& a, std::string_view bag) {
  std::string f = BagFile(a, bag);
  if (f.find_first_of("/\\") == std::string::npos) f = TableDir(a) + f;
  return f;
}

// ORDCREATE(cBag, cTag, cKey [, bKey, lUnique]) with the ORDCONDSET() conditions.
Value CreateOrder(const CallArgs& args, std::string_view bag, std::string_view tag, const Value& key,
                  const Value& unique) {
  WorkArea* a = Cur();
  if (!a) return NoTable(args);
  if (!key.IsString() || key.Str().empty() || (bag.empty() && tag.empty())) {
    RaiseError(MakeError(kEgArg, kEdbcmdBadParameter, "DBCMD", FnName(args), 0));
    return Value();
  }
  OrderCreateInfo info = t_condition.set ? t_condition.info : OrderCreateInfo{};
  t_condition = PendingCondition{};
  info.key_expr = std::string(key.Str());
  info.tag = std::string(tag);
  if (info.tag.empty()) {
    std::string base = BagFile(*a, bag);
    const size_t slash = base.find_last_of("/\\");
    if (slash != std::string::npos) base.erase(0, slash + 1);
    info.tag = base.substr(0, base.find_last_of('.'));
  }
  // Without a bag the order goes into the production bag: the table's file name with the
  // index extension.
  if (bag.empty()) {
    const std::string file = a->Info().file;
    const size_t slash = file.find_last_of("/\\");
    const size_t dot = file.find_last_of('.');
    info.bag_file = (dot == std::string::npos || (slash != std::string::npos && dot < slash) ? file : file.substr(0, dot)) +
                    BagExtension(*a);
  } else {
    info.bag_file = BesideTable(*a, bag);
  }
  if (unique.IsLogical()) info.unique = unique.AsLogical();
  else info.unique = Thread().sets.Get(kSetUnique).IsLogical() && Thread().sets.Get(kSetUnique).AsLogical();
  Run([&] { return a->OrderCreate(info); });
  return Value();
}

std::string_view TextArg(const Value& v) { return v.IsString() ? v.Str() : std::string_view(); }

Value FnOrdCreate(CallArgs args) { return CreateOrder(args, TextArg(args[0]), TextArg(args[1]), args[2], args[4]); }

// DBCREATEINDEX(cBag, cKey [, bKey, lUnique]).
Value FnDbCreateIndex(CallArgs args) { return CreateOrder(args, TextArg(args[0]), {}, args[1], args[3]); }

Value FnOrdDestroy(CallArgs args) {
  WorkArea* a = Cur();
  if (!a) return NoTable(args);
  size_t n = 0;
  if (!OrderOf(*a, args[0], &n)) return OrderArgError(args);
  if (const Order* o = a->OrderAt(n)) {
    const std::string tag = o->Desc().tag;
    Run([&] { return a->OrderDestroy(tag); });
  }
  return Value();
}

Value FnOrdListAdd(CallArgs args) {
  WorkArea* a = Cur();
  if (!a) return NoTable(args);
  if (!args[0].IsString() || args[0].Str().empty()) return OrderArgError(args);
  const std::string file = BesideTable(*a, args[0].Str());
  Run([&] { return a->OrderListAdd(file); });
  return Value();
}

Value FnOrdListClear(CallArgs args) {
  WorkArea* a = Cur();
  if (!a) return NoTable(args);
  Run([&] { return a->OrderListClear(); });
  return Value();
}

Value FnOrdBagClear(CallArgs args) {
  WorkArea* a = Cur();
  if (!a) return NoTable(args);
  if (args[0].IsString()) Run([&] { return a->OrderListDelete(args[0].Str()); });
  return Value();
}

Value FnOrdListRebuild(CallArgs args) {
  WorkArea* a = Cur();
  if (!a) return NoTable(args);
  Run([&] { return a->Reindex(); });
  return Value();
}

// ---- the older names

Value FnIndexOrd(CallArgs) {
  WorkArea* a = Cur();
  return Value::Integer(a ? static_cast<int64_t>(a->CurrentOrder()) : 0, 10);
}

Value FnIndexKey(CallArgs args) {
  WorkArea* a = Cur();
  if (!a) return Value::String("");
  size_t n = a->CurrentOrder();
  if (args[0].IsNumeric() && args[0].AsNumber() >= 1) n = static_cast<size_t>(args[0].AsNumber());
  const Order* o = a->OrderAt(n);
  return Value::String(o ? o->Desc().key_expr : std::string());
}

Value FnIndexExt(CallArgs) {
  WorkArea* a = Cur();
  if (a) return Value::String(BagExtension(*a));
  const DriverInfo* d = FindDriver(DefaultDriver());
  const IndexFormat* f = d ? FindIndexFormat(d->index_format) : nullptr;
  return Value::String(f ? std::string(f->extension) : std::string());
}

Value FnDbSetOrder(CallArgs args) {
  WorkArea* a = Cur();
  if (!a) return NoTable(args);
  size_t n = 0;
  if (!OrderOf(*a, args[0], &n)) return OrderArgError(args);
  Run([&] { return a->SetOrder(n); });
  return Value();
}

// ---- DBORDERINFO(nInfo, [cBag], [xOrder], [xNew])

Value FnDbOrderInfo(CallArgs args) {
  if (!Cur()) return NoTable(args);
  if (!args[0].IsNumeric()) return OrderArgError(args);
  const Value& nv = args[3];
  const int code = static_cast<int>(args[0].AsNumber());
  return AskOrderInfo(args, 2, code, args.size() > 3 ? &nv : nullptr, BlankInfo(code));
}

struct Def {
  const char* name;
  NativeFunction fn;
  uint32_t flags;
};

constexpr Def kOrderFunctions[] = {
    {"ORDSETFOCUS", FnOrdSetFocus, 0},
    {"ORDNAME", FnOrdName, 0},
    {"ORDNUMBER", FnOrdNumber, 0},
    {"ORDKEY", FnOrdKey, 0},
    {"ORDFOR", FnOrdFor, 0},
    {"ORDBAGNAME", FnOrdBagName, 0},
    {"ORDBAGEXT", FnOrdBagExt, 0},
    {"ORDCOUNT", FnOrdCount, 0},
    {"ORDDESCEND", FnOrdDescend, 0},
    {"ORDISUNIQUE", FnOrdIsUnique, 0},
    {"ORDCUSTOM", FnOrdCustom, 0},
    {"ORDKEYCOUNT", FnOrdKeyCount, 0},
    {"ORDKEYNO", FnOrdKeyNo, 0},
    {"ORDKEYGOTO", FnOrdKeyGoto, 0},
    {"ORDKEYVAL", FnOrdKeyVal, 0},
    {"ORDSCOPE", FnOrdScope, 0},
    {"ORDSKIPUNIQUE", FnOrdSkipUnique, 0},
    {"ORDCONDSET", FnOrdCondSet, 0},
    {"ORDLISTCLEAR", FnOrdListClear, 0},
    {"ORDBAGCLEAR", FnOrdBagClear, 0},
    {"DBCLEARINDEX", FnOrdListClear, 0},
    {"DBORDERINFO", FnDbOrderInfo, 0},
    {"INDEXORD", FnIndexOrd, 0},
    {"INDEXKEY", FnIndexKey, 0},
    {"INDEXEXT", FnIndexExt, 0},
    {"DBSETORDER", FnDbSetOrder, 0},
    // They open, write or remove index files.
    {"ORDCREATE", FnOrdCreate, kFnClientRefused | kFnChangesData},
    {"DBCREATEINDEX", FnDbCreateIndex, kFnClientRefused | kFnChangesData},
    {"ORDDESTROY", FnOrdDestroy, kFnClientRefused | kFnChangesData},
    {"ORDLISTADD", FnOrdListAdd, kFnClientRefused},
    {"DBSETINDEX", FnOrdListAdd, kFnClientRefused},
    {"ORDLISTREBUILD", FnOrdListRebuild, kFnClientRefused | kFnChangesData},
    {"DBREINDEX", FnOrdListRebuild, kFnClientRefused | kFnChangesData},
};

}  // namespace

void RegisterOrderFunctions(FunctionTable& table) {
  for (const Def& d : kOrderFunctions) table.Register(d.name, d.fn, d.flags);
}

}  // namespace rilo::runtime::rdd
