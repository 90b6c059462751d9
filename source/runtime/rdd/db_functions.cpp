/*
 * Gives the database functions of the language their native bodies and puts them into a
 * FunctionTable by name. A call usually takes the thread's current area through Cur, turns loosely
 * typed arguments into exact ones, calls the WorkArea and wraps the answer in a Value. Failing
 * statuses of most operations go through Run to RaiseDbError, while lock and count queries fold
 * failure into false or 0. State kept between calls is per thread: the area table, the NETERR flag
 * and the default driver name used by opening, creating and RDDINFO.
 */
#include "runtime/rdd/db_functions.h"

#include "runtime/lang/error.h"
#include "runtime/lang/eval.h"
#include "runtime/lang/function_table.h"
#include "runtime/lang/thread_state.h"
#include "runtime/rdd/area_table.h"
#include "runtime/rdd/db_total.h"
#include "runtime/rdd/driver_registry.h"
#include "runtime/rdd/transfer.h"

namespace rilo::runtime::rdd {
namespace {

// One copy per thread, so changing the default in one thread leaves the others on theirs.
// SetDefaultDriver stores it in upper case, and the initial value already has that form.
thread_local std::string t_default_driver = "DBFNTX";

// Null when the thread has no table open in its selected area, so callers test the result before
// using it. The static_cast holds only while what the area table stores really are WorkArea
// objects.
WorkArea* Cur() {
  AreaTable& t = AreaTable::ForThread();
  return static_cast<WorkArea*>(t.Current().area);
}

// The error detail names the function as it was registered. The fallback covers a call that
// carries no table entry.
std::string_view FnName(const CallArgs& args) {
  return args.entry() ? std::string_view(args.entry()->name) : std::string_view("DBCMD");
}

// "Workarea not in use" for the operations that need an area.
Value NoTable(const CallArgs& args) {
  // Both codes are 35 and 2001 with no flags, so neither retry nor substitute is offered. The
  // handler's reply is dropped and the caller returns the NIL from here as its own result.
  ErrorPtr e = MakeError(kEgNoTable, kEdbcmdNoTable, "DBCMD", FnName(args), 0);
  RaiseError(e);
  return Value();
}

// Runs op until it succeeds or the handler stops retrying; false on failure.
template <class Op>
bool Run(Op op) {
  // A retry calls op again from its beginning, so op must be repeatable: the lambdas capture their
  // inputs by reference and must not consume them. Replies other than kRetry end the loop with
  // false, and callers with nothing to hand back ignore that.
  for (;;) {
    DbStatus st = op();
    if (st.ok()) return true;
    ErrorReply r = RaiseDbError(st);
    if (r.action != ErrorAction::kRetry) return false;
  }
}

// Converts a 1-based field number or a name to a 0-based index: 3 gives 2, and 0 gives -1. The
// upper end is not checked here, so callers must test both i < 0 and i >= FieldCount() before
// narrowing to uint16_t.
int FieldArg(WorkArea* a, const Value& v) {
  if (v.IsNumeric()) return static_cast<int>(v.AsNumber()) - 1;
  if (v.IsString()) return a->FieldIndex(v.Str());
  return -1;
}

Value Nil() { return Value(); }

// ---- movement
Value FnDbSkip(CallArgs args) {
  WorkArea* a = Cur();
  if (!a) return NoTable(args);
  // Anything but a number means one record forward. A fraction is cut off toward zero, so 2.7
  // skips 2, and an explicit 0 is passed on as 0 rather than replaced by the default.
  const int64_t n = args[0].IsNumeric() ? static_cast<int64_t>(args[0].AsNumber()) : 1;
  Run([&] { return a->Skip(n); });
  return Nil();
}
Value FnDbGoTop(CallArgs args) {
  WorkArea* a = Cur();
  if (!a) return NoTable(args);
  Run([&] { return a->GoTop(); });
  return Nil();
}
Value FnDbGoBottom(CallArgs args) {
  WorkArea* a = Cur();
  if (!a) return NoTable(args);
  Run([&] { return a->GoBottom(); });
  return Nil();
}
Value FnDbGoto(CallArgs args) {
  WorkArea* a = Cur();
  if (!a) return NoTable(args);
  // Unlike DBSKIP there is no default target, so an argument that is not a number is an error and
  // the area is not moved.
  if (!args[0].IsNumeric()) {
    RaiseError(MakeError(kEgDataType, kEdbfDataType, a->Driver().name, FnName(args), 0));
    return Nil();
  }
  const double n = args[0].AsNumber();
  // Zero and negative numbers all become record 0. Testing before the cast matters, because
  // converting a negative double to an unsigned type is undefined in C++.
  Run([&] { return a->GoTo(n > 0 ? static_cast<uint32_t>(n) : 0); });
  return Nil();
}
// A seek needs a controlling order: without one it raises <driver>/36/1201 and leaves the
// position as it was.
Value FnDbSeek(CallArgs args) {
  WorkArea* a = Cur();
  if (!a) return NoTable(args);
  if (a->CurrentOrder() == 0) {
    RaiseDbError(DbStatus::Make(kEgNoOrder, kEdbfNotIndexed, a->Driver().name));
    return Value::Logical(false);
  }
  // An explicit logical wins over the thread's SOFTSEEK setting, even when it is false. The third
  // argument has no such setting behind it and counts only when it is true.
  const bool soft = args[1].IsLogical() ? args[1].AsLogical() : Thread().sets.softseek();
  const bool last = args[2].IsLogical() && args[2].AsLogical();
  Run([&] { return a->Seek(args[0], soft, last); });
  // The answer comes from the area's found flag and not from Run, so a soft seek that stops on a
  // later key is judged by what the area recorded.
  return Value::Logical(a->Found());
}
Value FnRecNo(CallArgs) {
  WorkArea* a = Cur();
  return Value::Integer(a ? a->RecNo() : 0);
}
Value FnRecCount(CallArgs) {
  WorkArea* a = Cur();
  if (!a) return Value::Integer(0);
  // A failed count is answered as 0 without raising an error, so the caller cannot tell it from an
  // empty table.
  auto n = a->RecCount();
  return Value::Integer(n.ok() ? *n : 0);
}
Value FnEof(CallArgs) {
  WorkArea* a = Cur();
  // With no area both EOF and BOF are true, so a loop that runs until EOF ends at once instead of
  // spinning on a missing table.
  return Value::Logical(a ? a->Eof() : true);
}
Value FnBof(CallArgs) {
  WorkArea* a = Cur();
  return Value::Logical(a ? a->Bof() : true);
}
Value FnFound(CallArgs) {
  WorkArea* a = Cur();
  return Value::Logical(a ? a->Found() : false);
}
Value FnDeleted(CallArgs) {
  WorkArea* a = Cur();
  if (!a) return Value::Logical(false);
  // A status that failed reads as not deleted and raises nothing.
  auto d = a->Deleted();
  return Value::Logical(d.ok() && *d);
}

// ---- data
Value FnFieldGet(CallArgs args) {
  // Reading with no area quietly gives NIL, whereas FnFieldPut raises the no-table error: a lost
  // write must be noticed.
  WorkArea* a = Cur();
  if (!a) return Nil();
  const int i = FieldArg(a, args[0]);
  if (i < 0 || i >= a->FieldCount()) return Nil();
  Value v;
  if (!Run([&] { return a->GetValue(static_cast<uint16_t>(i), &v); })) return Nil();
  v.MakeOwned();
  return v;
}
Value FnFieldPut(CallArgs args) {
  WorkArea* a = Cur();
  if (!a) return NoTable(args);
  const int i = FieldArg(a, args[0]);
  if (i < 0 || i >= a->FieldCount()) return Nil();
  if (!Run([&] { return a->PutValue(static_cast<uint16_t>(i), args[1]); })) return Nil();
  // Answers the value that was passed in, not one read back from the field, so rounding or
  // trimming done by the storage does not show in the result.
  return args[1];
}
Value FnFieldPos(CallArgs args) {
  WorkArea* a = Cur();
  if (!a || !args[0].IsString()) return Value::Integer(0);
  // Moves from the 0-based index to the language's 1-based position: the first field, index 0,
  // answers 1.
  return Value::Integer(a->FieldIndex(args[0].Str()) + 1);
}
Value FnFieldName(CallArgs args) {
  WorkArea* a = Cur();
  // Only a number is accepted here, so FieldArg is not used: a name given as text ends in the
  // empty string, like a number out of range.
  const int i = a && args[0].IsNumeric() ? static_cast<int>(args[0].AsNumber()) - 1 : -1;
  if (!a || i < 0 || i >= a->FieldCount()) return Value::String("");
  return Value::String(a->Field(static_cast<uint16_t>(i)).name);
}
Value FnFCount(CallArgs) {
  WorkArea* a = Cur();
  return Value::Integer(a ? a->FieldCount() : 0);
}
// Shared body of the type, length and decimals functions, chosen by 'T', 'L' or 'D'. The fallback
// keeps the type of the normal answer: an empty string for 'T', 0 for the other two.
Value FieldAttr(CallArgs args, char which) {
  WorkArea* a = Cur();
  const int i = a ? FieldArg(a, args[0]) : -1;
  if (!a || i < 0 || i >= a->FieldCount()) return which == 'T' ? Value::String("") : Value::Integer(0);
  const FieldSpec& f = a->Field(static_cast<uint16_t>(i));
  if (which == 'T') return Value::String(std::string(1, f.type));
  return Value::Integer(which == 'L' ? f.len : f.dec);
}
Value FnFieldType(CallArgs args) { return FieldAttr(args, 'T'); }
Value FnFieldLen(CallArgs args) { return FieldAttr(args, 'L'); }
Value FnFieldDec(CallArgs args) { return FieldAttr(args, 'D'); }
// A field name as the compiler reads it (so that it can go into a block's text).
bool IsFieldName(std::string_view s) {
  // The name is pasted into source text by FieldAccessBlock, so a blank, an operator or a bracket
  // in it would change the expression that gets compiled. Both block functions call this before
  // building the text.
  if (s.empty() || s.size() > 63) return false;
  for (size_t i = 0; i < s.size(); ++i) {
    const char c = s[i];
    const bool letter = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || c == '_';
    // Digits are accepted from the second character on: A1 passes and 1A does not. The explicit
    // ASCII ranges keep the answer independent of the locale.
    if (!letter && !(i > 0 && c >= '0' && c <= '9')) return false;
  }
  return true;
}

// The get/set block of a field: called without arguments it reads the field, with one it
// assigns it.  `area` is the alias part ("FIELD" for the current area at call time).
Value FieldAccessBlock(const std::string& area, std::string_view name) {
  // For area FIELD and name CITY the text becomes {|x| IIF(PCOUNT() == 0, FIELD->CITY, FIELD->CITY
  // := x)}. Testing PCOUNT instead of x lets a caller assign NIL explicitly without it being taken
  // for a read.
  const std::string f = area + "->" + std::string(name);
  return CompileBlock("{|x| IIF(PCOUNT() == 0, " + f + ", " + f + " := x)}", CompileContext::kTrusted);
}

// FIELDBLOCK(name): NIL unless name is a field of the current area.
Value FnFieldBlock(CallArgs args) {
  WorkArea* a = Cur();
  // The order of the tests matters: the argument must be known to be text before Str is used, and
  // the area must exist before its fields are searched.
  if (!a || !args[0].IsString() || !IsFieldName(args[0].Str()) || a->FieldIndex(args[0].Str()) < 0) return Nil();
  return FieldAccessBlock("FIELD", args[0].Str());
}

// FIELDWBLOCK(name, area): the block of the field in that area, looked up when it runs.
Value FnFieldWBlock(CallArgs args) {
  if (!args[0].IsString() || !IsFieldName(args[0].Str()) || !args[1].IsNumeric()) return Nil();
  // The area number is written in parentheses, so 3 and CITY give (3)->CITY. Neither the area nor
  // the field is checked here, which allows the block to be made before the table is open.
  const int n = static_cast<int>(args[1].AsNumber());
  return FieldAccessBlock("(" + std::to_string(n) + ")", args[0].Str());
}

// Each row is name, type letter, length and decimals, the same order FnDbCreate reads, so the
// result can be passed on to create a table. The nullable, binary and auto-increment flags are not
// written into the type text. With no area the array is empty.
Value FnDbStruct(CallArgs) {
  WorkArea* a = Cur();
  Value out = Value::NewArray(0);
  if (!a) return out;
  for (uint16_t i = 0; i < a->FieldCount(); ++i) {
    const FieldSpec& f = a->Field(i);
    Value row = Value::NewArray(4);
    row.Array().Set(0, Value::String(f.name));
    row.Array().Set(1, Value::String(std::string(1, f.type)));
    row.Array().Set(2, Value::Integer(f.len));
    row.Array().Set(3, Value::Integer(f.dec));
    out.Array().Append(std::move(row));
  }
  return out;
}
Value FnDbAppend(CallArgs args) {
  WorkArea* a = Cur();
  if (!a) return NoTable(args);
  // Without a logical argument existing locks are given up, because the default passed to Append
  // is true.
  const bool unlock = args[0].IsLogical() ? args[0].AsLogical() : true;
  // Cleared before the attempt so that NETERR afterwards speaks of this append and not of an
  // earlier failure.
  Thread().neterr = false;
  DbStatus st = a->Append(unlock);
  // Run is not used, so there is no retry loop: a failed append lock is left for the program to
  // find through NETERR, and other failures are raised once.
  if (!st.ok()) {
    if (st.gen_code() == kEgAppendLock) Thread().neterr = true;  // as the default error handler does
    else RaiseDbError(st);
  }
  return Nil();
}
Value FnDbDelete(CallArgs args) {
  WorkArea* a = Cur();
  if (!a) return NoTable(args);
  Run([&] { return a->Delete(); });
  return Nil();
}
Value FnDbRecall(CallArgs args) {
  WorkArea* a = Cur();
  if (!a) return NoTable(args);
  Run([&] { return a->Recall(); });
  return Nil();
}
Value FnDbCommit(CallArgs) {
  // Committing with no table open is a silent no-op, unlike the delete and recall functions.
  if (WorkArea* a = Cur()) Run([&] { return a->Flush(); });
  return Nil();
}

// ---- locks
Value FnDbRLock(CallArgs args) {
  WorkArea* a = Cur();
  if (!a) return Value::Logical(false);
  // With no number, or with 0, the call becomes LockRecord(0, false), exactly what RLOCK makes. A
  // nonzero record number also turns the second argument to true.
  const uint32_t rec = args[0].IsNumeric() ? static_cast<uint32_t>(args[0].AsNumber()) : 0;
  auto r = a->LockRecord(rec, rec != 0);
  // A lock that was denied and a lock attempt that failed both answer false, and neither raises an
  // error.
  return Value::Logical(r.ok() && *r);
}
Value FnRLock(CallArgs) {
  WorkArea* a = Cur();
  if (!a) return Value::Logical(false);
  auto r = a->LockRecord(0, false);
  return Value::Logical(r.ok() && *r);
}
Value FnFLock(CallArgs) {
  WorkArea* a = Cur();
  if (!a) return Value::Logical(false);
  auto r = a->LockFile();
  return Value::Logical(r.ok() && *r);
}
Value FnDbRUnlock(CallArgs args) {
  WorkArea* a = Cur();
  if (!a) return Nil();
  // A number releases that one record; with any other argument, or none, all the area's locks are
  // released.
  if (args[0].IsNumeric()) Run([&] { return a->UnlockRecord(static_cast<uint32_t>(args[0].AsNumber())); });
  else Run([&] { return a->UnlockAll(); });
  return Nil();
}
Value FnDbUnlock(CallArgs) {
  if (WorkArea* a = Cur()) Run([&] { return a->UnlockAll(); });
  return Nil();
}
Value FnDbRLockList(CallArgs) {
  WorkArea* a = Cur();
  Value out = Value::NewArray(0);
  if (a)
    for (uint32_t r : a->LockList()) out.Array().Append(Value::Integer(r));
  return out;
}
Value FnNetErr(CallArgs args) {
  // Read before the assignment, so a call that sets the flag still answers its former state.
  const bool old = Thread().neterr;
  if (args[0].IsLogical()) Thread().neterr = args[0].AsLogical();
  return Value::Logical(old);
}

// ---- areas
// ALIAS([n]): the alias of area n, 0 or none meaning the current one.
Value FnAlias(CallArgs args) {
  AreaTable& t = AreaTable::ForThread();
  const int n = args[0].IsNumeric() ? static_cast<int>(args[0].AsNumber()) : 0;
  // The range is tested before narrowing to uint16_t, since 65537 would otherwise wrap to area 1.
  // Negative and too large numbers give an empty alias, as an unused area does.
  WorkArea* a = n > 0 && n <= AreaTable::kMaxAreas ? t.Get(static_cast<uint16_t>(n)) : (n == 0 ? Cur() : nullptr);
  return Value::String(a ? std::string(a->Alias()) : std::string());
}
// SELECT(): the current area's number; SELECT(x): the number a text names by the alias rules
// (AliasNumber), 0 for anything else.
Value FnSelect(CallArgs args) {
  AreaTable& t = AreaTable::ForThread();
  // The argument count decides, not the type, so SELECT(3) does not mean the current area but
  // falls to the last line and answers 0.
  if (args.size() == 0) return Value::Integer(t.CurrentNumber());
  return Value::Integer(args[0].IsString() ? t.AliasNumber(args[0].Str()) : 0);
}
Value FnDbSelectArea(CallArgs args) {
  AreaTable& t = AreaTable::ForThread();
  if (args[0].IsNumeric()) {
    t.SelectNumber(static_cast<int>(args[0].AsNumber()));
  } else if (args[0].IsString()) {
    AreaHandle h = t.ByAlias(args[0].Str());
    // An unknown alias returns before Select, so the previously selected area stays current.
    if (!h) {
      RaiseError(MakeError(kEgNoAlias, kEdbcmdNoAlias, "BASE", args[0].Str(), kCanRetry));
      return Nil();
    }
    t.Select(h);
  }
  return Nil();
}
Value FnUsed(CallArgs) { return Value::Logical(Cur() != nullptr); }
Value FnDbCloseArea(CallArgs) {
  AreaTable& t = AreaTable::ForThread();
  // Checking first makes closing an unused area do nothing instead of reporting an error.
  if (t.CurrentArea()) Run([&] { return t.CloseArea(t.CurrentNumber()); });
  return Nil();
}
Value FnDbCloseAll(CallArgs) {
  Run([&] { return AreaTable::ForThread().CloseAll(); });
  return Nil();
}
Value FnDbUseArea(CallArgs args) {
  UseAreaInfo ui;
  ui.new_area = args[0].IsLogical() && args[0].AsLogical();
  // An empty driver name counts as none given, so the thread's default is used.
  ui.driver = args[1].IsString() && !args[1].Str().empty() ? std::string(args[1].Str()) : t_default_driver;
  if (!args[2].IsString()) {
    RaiseError(MakeError(kEgArg, 1005, "DBCMD", FnName(args), 0));
    return Nil();
  }
  ui.open.file = std::string(args[2].Str());
  if (args[3].IsString()) ui.open.alias = std::string(args[3].Str());
  // When the call does not say, the open mode is the opposite of SET EXCLUSIVE: with the setting
  // on, shared becomes false.
  ui.open.shared = args[4].IsLogical() ? args[4].AsLogical() : !Thread().sets.Get(kSetExclusive).AsLogical();
  ui.open.read_only = args[5].IsLogical() && args[5].AsLogical();
  if (args[6].IsString()) ui.open.codepage = std::string(args[6].Str());
  auto r = UseArea(ui);
  if (!r.ok()) {
    // Both codes must match for silence: open error 21 with OS code 32 raises nothing, while 21
    // with any other OS code goes to the handler. A program therefore has to test NETERR after
    // opening.
    DbStatus st = r.take_status();
    // a refused shared/exclusive open only sets NETERR (UseArea did), as the default handler does
    if (!(st.gen_code() == kEgOpen && st.os_code() == 32)) RaiseDbError(st);
  }
  return Nil();
}
Value FnDbCreate(CallArgs args) {
  if (!args[0].IsString() || !args[1].IsArray()) {
    RaiseError(MakeError(kEgArg, kEdbcmdBadParameter, "DBCMD", FnName(args), 0));
    return Nil();
  }
  CreateInfo ci;
  ci.file = std::string(args[0].Str());
  for (const Value& row : args[1].Array().items()) {
    // Rows that are not arrays or have fewer than four elements are skipped without an error, so
    // the table can end up with fewer fields than the array has rows.
    if (!row.IsArray() || row.Array().size() < 4) continue;
    const ArrayRep& r = row.Array();
    FieldSpec f;
    f.name = std::string(r[0].Str());
    std::string_view type = r[1].Str();
    // Only the first character is the type, and an empty text means C. The suffixes are searched
    // separately and add up: C:N:B gives type C with both the nullable and the binary flag.
    f.type = type.empty() ? 'C' : type[0];
    if (type.find(":N") != std::string_view::npos) f.flags |= kFieldNullable;
    if (type.find(":B") != std::string_view::npos) f.flags |= kFieldBinary;
    if (type.find(":+") != std::string_view::npos) f.flags |= kFieldAutoInc;
    f.len = static_cast<uint16_t>(r[2].AsNumber());
    f.dec = static_cast<uint16_t>(r[3].AsNumber());
    ci.fields.push_back(std::move(f));
  }
  const std::string driver = args[2].IsString() && !args[2].Str().empty() ? std::string(args[2].Str()) : t_default_driver;
  // ci is passed without being moved from, so a retry sees the complete field list again.
  Run([&] { return CreateTable(driver, ci); });
  return Nil();
}

// ---- filters and evaluation
Value FnDbSetFilter(CallArgs args) {
  WorkArea* a = Cur();
  if (!a) return NoTable(args);
  FilterInfo f;
  f.block = args[0];
  if (args[1].IsString()) f.text = std::string(args[1].Str());
  // The block alone decides: a text without a block clears the filter. The text is kept only to be
  // answered by DBFILTER.
  if (f.block.IsBlock()) a->SetFilter(std::move(f));
  else a->ClearFilter();
  return Nil();
}
Value FnDbClearFilter(CallArgs) {
  if (WorkArea* a = Cur()) a->ClearFilter();
  return Nil();
}
Value FnDbFilter(CallArgs) {
  WorkArea* a = Cur();
  return Value::String(a && a->Filter() ? a->Filter()->text : std::string());
}
Value FnDbEval(CallArgs args) {
  WorkArea* a = Cur();
  if (!a) return NoTable(args);
  // Arguments two to five change the scope only when they have the expected type; otherwise the
  // defaults of ScopeInfo stand. The rest flag is written in every case.
  ScopeInfo s;
  if (args[1].IsBlock()) s.for_block = args[1];
  if (args[2].IsBlock()) s.while_block = args[2];
  if (args[3].IsNumeric()) s.next = static_cast<int64_t>(args[3].AsNumber());
  if (args[4].IsNumeric()) s.record = static_cast<uint32_t>(args[4].AsNumber());
  s.rest = args[5].IsLogical() && args[5].AsLogical();
  // A retry starts the whole evaluation again, so the block may run a second time for records it
  // has already seen.
  Run([&] { return DbEval(*a, args[0], s); });
  return Nil();
}

// ---- table information
Value FnHeader(CallArgs) {
  WorkArea* a = Cur();
  return Value::Integer(a ? a->Info().header_len : 0);
}
Value FnRecSize(CallArgs) {
  WorkArea* a = Cur();
  return Value::Integer(a ? a->Info().record_len : 0);
}
Value FnLUpdate(CallArgs) {
  WorkArea* a = Cur();
  if (!a) return Value::Date(0);
  const TableInfo t = a->Info();
  const int y = t.last_update_y, m = t.last_update_m, d = t.last_update_d;
  // A header without a usable month or day gives the empty date instead of a nonsense day number
  // from the formula.
  if (m < 1 || d < 1) return Value::Date(0);
  // January and February are counted as months 11 and 12 of the previous year, which puts the leap
  // day at the end of the counted year. For 1 January 2000, f is -1.
  const int f = m < 3 ? -1 : 0;
  // Gregorian date to Julian day number; the integer divisions must truncate in this order. For 1
  // January 2000 the parts are 2483334 + 336 - 51 + 1 - 32075, which makes 2451545.
  return Value::Date((f + 4800 + y) * 1461 / 4 + (m - 2 - 12 * f) * 367 / 12 - ((f + 4900 + y) / 100) * 3 / 4 + d -
                     32075);
}
// DBI_TRIGGER: a logical switches the trigger on or off (and is answered as given); a name
// installs that function ("" removes the trigger) and answers the previous name; anything else
// answers the current name.  Text from a client must not reach a refused function by naming it
// as a trigger, so names resolve as in client text.
Value TriggerInfo(WorkArea& a, const Value& v) {
  TableTrigger& t = a.Trigger();
  if (v.IsLogical()) {
    t.Enable(v.AsLogical());
    return v;
  }
  // The name is copied into a Value before Install replaces it. The result of Install is dropped,
  // so the caller gets the previous name whether or not the new one was accepted.
  Value old = Value::String(std::string(t.Name()));
  if (v.IsString()) (void)t.Install(v.Str(), CompileContext::kClient);
  return old;
}

// dbInfo(): the DBI_* codes a DBF area answers.
Value FnDbInfo(CallArgs args) {
  WorkArea* a = Cur();
  if (!a) return NoTable(args);
  const TableInfo t = a->Info();
  // A code that is not a number becomes 0, which no case handles, so it answers NIL like an
  // unknown code. The second argument is used by the trigger code alone; the other codes only
  // read.
  switch (args[0].IsNumeric() ? static_cast<int>(args[0].AsNumber()) : 0) {
    case 1:
    case 2: return Value::Logical(true);                      // DBI_ISDBF, DBI_CANPUTREC
    case 3: return Value::Integer(t.header_len);               // DBI_GETHEADERSIZE
    case 4: return FnLUpdate(args);                            // DBI_LASTUPDATE
    case 7: return Value::Integer(t.record_len);               // DBI_GETRECSIZE
    case 8: return FnDbRLockList(args);                        // DBI_GETLOCKARRAY
    case 9: return Value::String(a->Driver().table_ext);       // DBI_TABLEEXT
    case 10: return Value::String(t.file);                     // DBI_FULLPATH
    case 20: return Value::Logical(a->FileLocked());           // DBI_ISFLOCK
    case 22: return Value::Integer(static_cast<int64_t>(a->Relations().size()));  // DBI_CHILDCOUNT
    case 26: return Value::Logical(a->Bof());
    case 27: return Value::Logical(a->Eof());
    case 28: return FnDbFilter(args);
    case 29: return Value::Logical(a->Found());
    case 30: return Value::Integer(a->FieldCount());
    case 31: return Value::Integer(static_cast<int64_t>(a->LockList().size()));  // DBI_LOCKCOUNT
    case 32: return Value::Logical(true);                      // DBI_VALIDBUFFER
    case 33: return Value::String(std::string(a->Alias()));
    case 35: return Value::Integer(static_cast<int64_t>(t.lock_offset));  // DBI_LOCKOFFSET
    case 36: return Value::Logical(t.shared);
    case 37: return Value::String(t.memo_ext);                // DBI_MEMOEXT
    case 39: return Value::Integer(t.memo_block_size);
    case 128: return Value::Integer(static_cast<int>(t.lock_scheme));  // DBI_LOCKSCHEME
    case 129: return Value::Logical(t.read_only);
    case 132: return Value::Logical(false);                    // DBI_ISENCRYPTED
    case 133: return Value::Integer(static_cast<int>(t.memo_type));    // DBI_MEMOTYPE
    case 136: return Value::Integer(t.vfp ? 2 : 1);            // DBI_TABLETYPE
    case kDbiTrigger: return TriggerInfo(*a, args[1]);
    case 144: return Value::Logical(!a->Eof());                // DBI_POSITIONED
    case 145: return Value::Logical(t.temporary);
    case 147: return Value::String(t.codepage);                // DBI_CODEPAGE
    case 149: return Value::Integer(2);                        // DBI_SETHEADER: write mode
    default: return Value();
  }
}

constexpr int kRddiMemoExt = 6;

// rddInfo(nCode, xValue, cDriver): the memo extension and the trigger codes of the DBF drivers.
// RDDI_MEMOEXT answers the extension the thread gives the driver's memo files (the memo type's
// when none was set) and takes a new one given as text ("" goes back to the type's).  RDDI_TRIGGER sets the
// driver's default trigger when given a text and answers the previous one; RDDI_PENDINGTRIGGER
// sets the trigger of the next open when given a text, and otherwise answers and forgets it.
Value FnRddInfo(CallArgs args) {
  const std::string driver = args[2].IsString() && !args[2].Str().empty() ? std::string(args[2].Str())
                                                                           : t_default_driver;
  const Value& v = args[1];
  switch (args[0].IsNumeric() ? static_cast<int>(args[0].AsNumber()) : 0) {
    case kRddiMemoExt: {
      // The memo extension needs the driver's own record, so an unknown driver answers NIL. The
      // trigger codes below pass the name on without this lookup.
      const DriverInfo* d = FindDriver(driver);
      if (!d) return Value();
      // Worked out before the new extension is stored, so the answer is the one in force until
      // now.
      std::string old = DriverMemoExt(*d);
      if (old.empty()) old = std::string(MemoTypeExtension(d->memo_type));
      if (v.IsString()) SetDriverMemoExt(*d, v.Str());
      return Value::String(old);
    }
    case kRddiTrigger: {
      // Read first, because setting the trigger would overwrite the value to be answered.
      Value old = Value::String(DriverTrigger(driver));
      if (v.IsString()) SetDriverTrigger(driver, v.Str());
      return old;
    }
    case kRddiPendingTrigger: {
      if (v.IsString()) {
        SetPendingTrigger(driver, v.Str());
        return v;
      }
      // Copied before it is cleared, so reading is a one-time act: a second read with nothing set
      // in between answers NIL.
      std::string pending = PendingTrigger(driver);
      if (pending.empty()) return Value();
      SetPendingTrigger(driver, {});
      return Value::String(pending);
    }
    default:
      return Value();
  }
}

Value FnRddSetDefault(CallArgs args) {
  Value old = Value::String(t_default_driver);
  // An unknown driver is ignored and the default stays, so the caller cannot see the refusal in
  // the answer. SetDefaultDriver itself makes no such check.
  if (args[0].IsString() && FindDriver(args[0].Str())) SetDefaultDriver(args[0].Str());
  return old;
}

struct Def {
  const char* name;
  NativeFunction fn;
};

// Some bodies appear under several names, such as RECCOUNT and LASTREC. Flags are not kept here:
// RegisterDbFunctions assigns them by name, so a new entry gets none until its name is added to
// the lists there, and a second name for the same body needs its own mention.
constexpr Def kDbFunctions[] = {
    {"DBSKIP", FnDbSkip},         {"DBGOTOP", FnDbGoTop},       {"DBGOBOTTOM", FnDbGoBottom},
    {"DBGOTO", FnDbGoto},         {"DBSEEK", FnDbSeek},         {"RECNO", FnRecNo},
    {"RECCOUNT", FnRecCount},     {"LASTREC", FnRecCount},      {"EOF", FnEof},
    {"BOF", FnBof},               {"FOUND", FnFound},           {"DELETED", FnDeleted},
    {"FIELDGET", FnFieldGet},     {"FIELDPUT", FnFieldPut},     {"FIELDPOS", FnFieldPos},
    {"FIELDNAME", FnFieldName},   {"FIELD", FnFieldName},       {"FCOUNT", FnFCount},
    {"HB_FIELDTYPE", FnFieldType}, {"HB_FIELDLEN", FnFieldLen}, {"HB_FIELDDEC", FnFieldDec},
    {"FIELDTYPE", FnFieldType},   {"FIELDLEN", FnFieldLen},     {"FIELDDEC", FnFieldDec},
    {"FIELDBLOCK", FnFieldBlock}, {"FIELDWBLOCK", FnFieldWBlock},
    {"DBSTRUCT", FnDbStruct},     {"DBAPPEND", FnDbAppend},     {"DBDELETE", FnDbDelete},
    {"DBRECALL", FnDbRecall},     {"DBCOMMIT", FnDbCommit},     {"DBRLOCK", FnDbRLock},
    {"RLOCK", FnRLock},           {"FLOCK", FnFLock},           {"DBRUNLOCK", FnDbRUnlock},
    {"DBUNLOCK", FnDbUnlock},     {"DBRLOCKLIST", FnDbRLockList}, {"NETERR", FnNetErr},
    {"ALIAS", FnAlias},           {"SELECT", FnSelect},         {"DBSELECTAREA", FnDbSelectArea},
    {"USED", FnUsed},             {"DBCLOSEAREA", FnDbCloseArea}, {"DBCLOSEALL", FnDbCloseAll},
    {"DBUSEAREA", FnDbUseArea},   {"DBCREATE", FnDbCreate},     {"DBSETFILTER", FnDbSetFilter},
    {"DBCLEARFILTER", FnDbClearFilter}, {"DBFILTER", FnDbFilter}, {"HB_DBGETFILTER", FnDbFilter},
    {"DBEVAL", FnDbEval},         {"HEADER", FnHeader},         {"RECSIZE", FnRecSize},
    {"LUPDATE", FnLUpdate},       {"RDDSETDEFAULT", FnRddSetDefault}, {"DBINFO", FnDbInfo},
    {"RDDINFO", FnRddInfo},
};

}  // namespace

// The view points into the thread's own string and is invalid after the next SetDefaultDriver on
// that thread; copy it to keep it.
std::string_view DefaultDriver() { return t_default_driver; }
void SetDefaultDriver(std::string_view name) {
  // The new string is built before the old one is replaced, so name may itself be a view from
  // DefaultDriver.
  t_default_driver = std::string(name);
  for (auto& c : t_default_driver)
    if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 32);
}

void RegisterDbFunctions(FunctionTable& table) {
  for (const Def& d : kDbFunctions) {
    // Opening, creating and closing tables by name are refused to client text.
    const std::string_view n = d.name;
    // These are exact comparisons with the upper-case spelling in kDbFunctions; a misspelt name
    // here would silently leave its function without the flag.
    const bool refused = n == "DBUSEAREA" || n == "DBCREATE" || n == "DBCLOSEAREA" || n == "DBCLOSEALL" ||
                         n == "RDDSETDEFAULT" || n == "RDDINFO";
    // The built-ins of the established compiler among them (abbreviable, evaluated by TYPE).
    const bool reserved = n == "BOF" || n == "EOF" || n == "DELETED" || n == "FCOUNT" || n == "FIELDNAME" ||
                          n == "FLOCK" || n == "FOUND" || n == "LASTREC" || n == "RECCOUNT" || n == "RECNO" ||
                          n == "RLOCK" || n == "SELECT";
    // Data changes, refused inside reads (filters, keys, conditions).
    const bool changes = n == "DBAPPEND" || n == "DBDELETE" || n == "DBRECALL" || n == "FIELDPUT" ||
                         n == "DBCOMMIT";
    // The three tests are independent and their bits are combined. DBAPPEND gets kFnChangesData
    // only, while DBSKIP is in no list and registers with 0.
    uint32_t flags = 0;
    if (refused) flags |= kFnClientRefused;
    if (reserved) flags |= kFnReserved;
    if (changes) flags |= kFnChangesData;
    table.Register(d.name, d.fn, flags);
  }
  // The order and total functions go into the same table, so this one call registers them together
  // with the functions above.
  RegisterOrderFunctions(table);
  RegisterDbTotal(table);
}

}  // namespace rilo::runtime::rdd
