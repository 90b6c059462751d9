/*
 * Walks the source area once and writes one summed record per run of equal keys to a table it
 * creates. FnDbTotal turns the call's arguments into a ScopeInfo and a field list, then hands them
 * to DbTotal, which reads through Holds and KeyOf. Only neighbouring records are grouped, so the
 * source must already be in key order for one total per key. The walk moves the source's record
 * pointer and does not restore it.
 */
#include "runtime/rdd/db_total.h"

#include <vector>

#include "runtime/lang/error.h"
#include "runtime/lang/eval.h"
#include "runtime/lang/function_table.h"
#include "runtime/lang/operators.h"
#include "runtime/lang/thread_state.h"
#include "runtime/rdd/area_table.h"
#include "runtime/rdd/db_functions.h"
#include "runtime/rdd/driver_registry.h"

namespace rilo::runtime::rdd {

namespace {

bool IsMemo(char type) { return type == 'M' || type == 'P' || type == 'W' || type == 'G'; }

// Only a logical false fails the test; a missing block or a result of another type passes. The
// block runs with area current and data changes barred.
bool Holds(const Value& block, WorkArea& area) {
  if (!block.IsBlock()) return true;
  auto focus = FocusOn(area);
  ReadOnlyEvalScope read;
  const Value v = EvalBlock(block, nullptr, 0);
  return !(v.IsLogical() && !v.AsLogical());
}

Value KeyOf(const Value& block, WorkArea& area) {
  if (!block.IsBlock()) return Value();
  auto focus = FocusOn(area);
  ReadOnlyEvalScope read;
  Value v = EvalBlock(block, nullptr, 0);
  // The caller keeps this key while the source moves on, to compare it with later records' keys,
  // so it must not depend on the current record.
  v.MakeOwned();
  return v;
}

}  // namespace

DbStatus DbTotal(WorkArea& source, std::string_view driver, std::string_view file, const Value& key_block,
                 std::span<const std::string> fields, const ScopeInfo& scope, std::string_view codepage) {
  CreateInfo ci;
  ci.file = std::string(file);
  ci.codepage = std::string(codepage);
  for (uint16_t i = 0; i < source.FieldCount(); ++i)
    if (!IsMemo(source.Field(i).type)) ci.fields.push_back(source.Field(i));
  RILO_DB_RETURN_IF_ERROR(CreateTable(driver, ci));
  OpenInfo oi;
  oi.file = ci.file;
  oi.shared = false;
  auto opened = OpenTable(driver, oi);
  if (!opened.ok()) return opened.take_status();
  WorkArea& dest = **opened;
  TransferInfo copy = MapFieldsByName(source, dest);
  struct Sum {
    uint16_t source, dest;
  };
  // Both positions are kept because dropping memo fields shifts the later ones: with NAME, a memo
  // and QTY, QTY is 2 in the source and 1 in dest.
  std::vector<Sum> sums;
  for (const std::string& name : fields) {
    const int s = source.FieldIndex(name), d = dest.FieldIndex(name);
    // Unknown names, memo fields and character fields are passed over without an error.
    if (s >= 0 && d >= 0 && source.Field(static_cast<uint16_t>(s)).type != 'C')
      sums.push_back({static_cast<uint16_t>(s), static_cast<uint16_t>(d)});
  }
  // The walk is a lambda so that an early error return still reaches dest.Close() below.
  DbStatus st = [&]() -> DbStatus {
    int64_t next = scope.next > 0 ? scope.next : -1;
    if (scope.record != 0) {
      RILO_DB_RETURN_IF_ERROR(source.GoTo(scope.record));
      next = 1;
    } else if (!scope.rest && !scope.while_block.IsBlock() && scope.next == 0) {
      RILO_DB_RETURN_IF_ERROR(source.GoTop());
    }
    std::vector<double> totals(sums.size());
    Value v;
    while (!source.Eof() && next != 0 && Holds(scope.while_block, source)) {
      // With keys A, A, B and amounts 10, 5, 7, the first run appends a record holding 10 and ends
      // by storing 15; B then starts a second record with 7.
      const Value key = KeyOf(key_block, source);
      std::fill(totals.begin(), totals.end(), 0.0);
      bool written = false;
      // A differing key ends the run without a skip, so that record opens the next run. Its WHILE
      // and key blocks are evaluated again there.
      while (!source.Eof() && next-- != 0 && Holds(scope.while_block, source) &&
             ExactEqual(key, KeyOf(key_block, source))) {
        if (Holds(scope.for_block, source)) {
          // Appending waits for the first record FOR accepts, so a run with none leaves no record.
          if (!written) {
            RILO_DB_RETURN_IF_ERROR(dest.Append(true));
            for (const auto& it : copy.items) {
              RILO_DB_RETURN_IF_ERROR(source.GetValue(it.source, &v));
              RILO_DB_RETURN_IF_ERROR(dest.PutValue(it.dest, v));
            }
            written = true;
          }
          for (size_t k = 0; k < sums.size(); ++k) {
            RILO_DB_RETURN_IF_ERROR(source.GetValue(sums[k].source, &v));
            if (v.IsNumeric()) totals[k] += v.AsNumber();
          }
        }
        RILO_DB_RETURN_IF_ERROR(source.Skip(1));
      }
      if (written) {
        for (size_t k = 0; k < sums.size(); ++k) {
          const FieldSpec& f = dest.Field(sums[k].dest);
          RILO_DB_RETURN_IF_ERROR(dest.PutValue(sums[k].dest, Value::Double(totals[k], f.len, f.dec)));
        }
        RILO_DB_RETURN_IF_ERROR(dest.GoCold());
      }
    }
    return DbStatus::Ok();
  }();
  DbStatus closed = dest.Close();
  // An error from the walk takes precedence over one from the close.
  return st.ok() ? closed : st;
}

namespace {

Value FnDbTotal(CallArgs args) {
  WorkArea* a = AreaTable::ForThread().CurrentArea();
  if (!a || !args[0].IsString() || args[0].Str().empty()) {
    RaiseError(MakeError(kEgArg, kEdbcmdBadParameter, "DBCMD", "__DBTOTAL", 0));
    return Value::Logical(false);
  }
  std::vector<std::string> fields;
  // Array items that are not strings are ignored.
  if (args[2].IsArray())
    for (const Value& f : args[2].Array().items())
      if (f.IsString()) fields.emplace_back(f.Str());
  ScopeInfo s;
  if (args[3].IsBlock()) s.for_block = args[3];
  if (args[4].IsBlock()) s.while_block = args[4];
  if (args[5].IsNumeric()) s.next = static_cast<int64_t>(args[5].AsNumber());
  // DbTotal takes a record number of 0 as no RECORD clause.
  if (args[6].IsNumeric()) s.record = static_cast<uint32_t>(args[6].AsNumber());
  s.rest = args[7].IsLogical() && args[7].AsLogical();
  const std::string driver =
      args[8].IsString() && !args[8].Str().empty() ? std::string(args[8].Str()) : std::string(DefaultDriver());
  const std::string codepage = args[10].IsString() ? std::string(args[10].Str()) : std::string();
  const DbStatus st = DbTotal(*a, driver, args[0].Str(), args[1], fields, s, codepage);
  if (!st.ok()) {
    (void)RaiseDbError(st);
    return Value::Logical(false);
  }
  return Value::Logical(true);
}

}  // namespace

void RegisterDbTotal(FunctionTable& table) { table.Register("__DBTOTAL", FnDbTotal, kFnClientRefused | kFnChangesData); }

}  // namespace rilo::runtime::rdd
