// RILO_DBEVAL, RILO_DBTOTAL and RILO_DBJOIN (data_functions.h), and the steps the data
// functions share.
#include <algorithm>
#include <string>
#include <vector>

#include "runtime/lang/eval.h"
#include "runtime/lang/function_table.h"
#include "runtime/rdd/area_table.h"
#include "server/core/logs.h"
#include "server/core/user_stru.h"
#include "server/functions/data_functions.h"
#include "server/functions/data_functions_steps.h"
#include "server/tables/areas/area_lending.h"
#include "server/tables/areas/area_records.h"
#include "server/tables/locks/backup_lock.h"
#include "server/tables/eval/dbeval.h"
#include "server/tables/requests/lock_requests.h"
#include "server/tables/requests/write_requests.h"
#include "server/tables/paths/server_path.h"
#include "server/tables/tables_config.h"

namespace rilo::server {

namespace rdd = runtime::rdd;
using runtime::CallArgs;
using runtime::Value;

// Turns a failed driver status into a raised error and makes sure iHbError is nonzero afterwards,
// without overwriting a code already there. Callers can return on false and leave the reporting to
// the later iHbError test.
bool rilo_DataStep(USERSTRU* user, const rdd::DbStatus& status) {
  if (status.ok()) return true;
  (void)rdd::RaiseDbError(status);
  if (user && user->iHbError == 0) user->iHbError = 1;
  return false;
}

// The callback answers true for each item that is not the one sought, so the walk ends at the area
// holding wa. A null user, work area or list gives null.
AREASTRU* rilo_AreaOfWorkArea(USERSTRU* user, rdd::WorkArea* wa) {
  if (!user || !wa || !user->AreasList) return nullptr;
  return static_cast<AREASTRU*>(rilo_ListWalk(user->AreasList, [&](void* item) {
    return rilo_HeldWorkArea(static_cast<AREASTRU*>(item)) != wa;
  }));
}

namespace {

bool Log(int above) { return rilo_DebugLevel() > above; }

// A block argument: a code block as given, a text compiled for the connection, else NIL.
Value BlockOf(USERSTRU* user, const Value& arg) {
  if (arg.IsBlock()) return arg;
  if (arg.IsString() && !arg.Str().empty()) return rilo_CompileBlock(user, arg.Str());
  return Value();
}

std::string TextOf(const Value& v) { return v.IsString() ? std::string(v.Str()) : std::string(v.IsBlock() ? "{||...}" : ""); }

// Gathers the arguments in a DBEVALSTRU, compiles the texts with the focus on the current work
// area, settles locking and hands over to rilo_dbEval. A refusal gives .F.; success gives
// itmResult, which starts as an empty array if RESULT was asked for, else as NIL.
Value DbEval(CallArgs args) {
  USERSTRU* user = rilo_GetUStru();
  rdd::WorkArea* wa = rdd::AreaTable::ForThread().CurrentArea();
  if (!user || !wa) return Value::Logical(false);
  DBEVALSTRU e;
  bool joins_valid = true;
  const bool compiled = rilo_ErrorFrame(user, [&] {
    auto focus = rdd::FocusOn(*wa);
    e.itmBlock = BlockOf(user, args[0]);
    e.itmFor = BlockOf(user, args[1]);
    e.itmWhile = BlockOf(user, args[2]);
    if (args[10].IsString() && !args[10].Str().empty())
      joins_valid = rilo_dbEvalJoinAdd(user, args[10].Str(), wa, &e.aJoins);
  });
  // The defaults serve the log line: -1 for NEXT or REST and 0 for RECNO mean not given. The
  // structure receives a value further down only if the argument was passed.
  const long next = args[3].IsNumeric() ? static_cast<long>(args[3].AsNumber()) : -1;
  const long record = args[4].IsNumeric() ? static_cast<long>(args[4].AsNumber()) : 0;
  const int rest = args[5].IsLogical() ? (args[5].AsLogical() ? 1 : 0) : -1;
  const bool result = args[6].IsLogical() && args[6].AsLogical();
  const bool locks = args[7].IsLogical() && args[7].AsLogical();
  const bool desc = args[8].IsLogical() && args[8].AsLogical();
  // Unlike the other switches, this one is on unless .F. is passed.
  const bool x = !args[9].IsLogical() || args[9].AsLogical();
  auto line = [&](const char* level) {
    rilo_WriteUserLog(user, -1,
                      "%s RILO_DBEVAL: %s FOR %s WHILE %s (RECNO %ld NEXT %ld REST %d) "
                      "[RESULT/LOCKS/DESC:%d/%d/%d]",
                      level, TextOf(args[0]).c_str(), TextOf(args[1]).c_str(), TextOf(args[2]).c_str(),
                      record, next, rest, result, locks, desc);
  };
  auto fail = [&] {
    if (Log(1)) line("ERROR");
    return Value::Logical(false);
  };
  if (!compiled || user->iHbError || !e.itmBlock.IsBlock()) return Value::Logical(false);
  if (!joins_valid) return fail();
  if (args[3].IsNumeric()) e.itmNext = Value::Integer(next);
  if (args[4].IsNumeric()) e.itmRecNo = Value::Integer(record);
  if (args[5].IsLogical()) e.itmRest = args[5];
  e.bDesc = desc ? 1 : 0;
  AREASTRU* area = rilo_AreaOfWorkArea(user, wa);
  int timeout = -1;
  if (locks) {
    if (!area || area->pTStru->bReadonly) return fail();
    // Record locks are needed when the area is not locked but its table is shared, or when there
    // are joins. An exclusive table without joins leaves timeout at -1; a shared one takes
    // iLockTimeOut, provided bit 0 of uiFlags permits automatic locks.
    const bool needed = (!area->bLocked && area->pTStru->bShared) || !e.aJoins.empty();
    if (needed) {
      if (!(user->uiFlags & 1u)) {
        if (Log(0))
          rilo_WriteUserLog(user, -1, "ERROR RILO_DBEVAL: R-locks need, but no RDDI_AUTOLOCK for WA %s",
                            area->szAlias);
        return fail();
      }
      if (Log(20))
        rilo_WriteUserLog(user, -1, "DEBUG RILO_DBEVAL: will use RDDI_AUTOLOCK for WA %s", area->szAlias);
      timeout = user->iLockTimeOut;
    }
  }
  e.itmResult = result ? Value::NewArray(0) : Value();
  if (Log(20)) line("DEBUG");
  if (rilo_dbEval(user, area, wa, &e, timeout, x) != 0 || user->iHbError) return Value::Logical(false);
  return e.itmResult;
}

// Hands the call to the runtime's __DBTOTAL once the file name is replaced by its server path and
// the block texts are compiled.
Value DbTotal(CallArgs args) {
  USERSTRU* user = rilo_GetUStru();
  rdd::WorkArea* wa = rdd::AreaTable::ForThread().CurrentArea();
  const runtime::FunctionEntry* total = runtime::FunctionTable::Global().Find("__DBTOTAL");
  if (!wa || !total || !args[0].IsString()) return Value::Logical(false);
  // The total appends to a new table: the data-write right, and not while another connection
  // holds the backup lock.
  if (user && (!rilo_MayWriteData(user) || rilo_BackupRefused(user))) return Value::Logical(false);
  char path[kPathBuf];
  if (rilo_MakeServerPath(args[0].Str(), path) <= 0) return Value::Logical(false);
  Value result = Value::Logical(false);
  const bool ran = rilo_ErrorFrame(user, [&] {
    auto focus = rdd::FocusOn(*wa);
    // At least five slots, because slots 1, 3 and 4 are written even if the caller passed fewer:
    // with two arguments, slots 2 to 4 start as NIL.
    std::vector<Value> argv(std::max<uint32_t>(args.size(), 5));
    for (uint32_t i = 0; i < args.size(); ++i) argv[i] = args[i];
    argv[0] = Value::String(path);
    argv[1] = BlockOf(user, args[1]);
    argv[3] = BlockOf(user, args[3]);
    argv[4] = BlockOf(user, args[4]);
    // A failed compile has to stop here, or the total would run without the condition it was
    // given.
    if (user && user->iHbError) return;
    result = runtime::CallFunction(total, argv.data(), static_cast<uint32_t>(argv.size()));
  });
  if (!ran || (user && user->iHbError)) return Value::Logical(false);
  return result;
}

// The work area a join names: the connection's area by alias (own areas: its runtime area by
// the parked alias; lent: taken by selecting it).
rdd::WorkArea* JoinArea(USERSTRU* user, const Value& name) {
  if (!name.IsString() || name.Str().empty()) return nullptr;
  // The alias is looked up by its first 63 characters. The last step below can change the
  // connection's current area, which DbJoin then undoes.
  AREASTRU* a = rilo_FindAliasArea(user, name.Str().substr(0, 63));
  if (!a) return nullptr;
  if (rdd::WorkArea* held = rilo_HeldWorkArea(a)) return held;
  return rilo_SelectArea(user, a->nAreaID);
}

// Joins two areas into the current one by nested loops: for each record of the second area the
// first is read from top to end, and each pair that meets the condition appends one record.
// Records already appended stay when a later step fails.
Value DbJoin(CallArgs args) {
  USERSTRU* user = rilo_GetUStru();
  rdd::AreaTable& t = rdd::AreaTable::ForThread();
  rdd::WorkArea* target = t.CurrentArea();
  if (!user || !target) return Value::Logical(false);
  if (!rilo_MayWriteData(user) || rilo_BackupRefused(user)) return Value::Logical(false);
  // The lookups below can select other areas, so the connection's area and the runtime's slot are
  // both kept and put back at the end, after a failed join too.
  const uint32_t saved_id = user->ulCurAreaID;
  AREASTRU* saved_area = user->pAStru;
  const uint16_t saved_slot = t.CurrentNumber();
  rdd::WorkArea* first = JoinArea(user, args[0]);
  rdd::WorkArea* second = first ? JoinArea(user, args[1]) : nullptr;
  bool ok = false;
  uint32_t added = 0;
  uint32_t n = 0;
  // Neither source may be the target: records appended during the scan would feed the loops that
  // read it.
  if (first && second && first != target && second != target) {
    bool joined = false;
    auto body = [&]() -> bool {
      auto focus = rdd::FocusOn(*second);
      // No condition means .T., which joins every pair: 3 records against 4 append 12.
      const std::string for_text =
          args[3].IsString() && !args[3].Str().empty() ? std::string(args[3].Str()) : ".T.";
      const Value cond = rilo_TryCompileBlock(user, for_text);
      // One trial run, with the records where they stand, shows whether the condition yields a
      // logical value before anything is appended. Clearing the error code leaves just the log
      // line and .F. as the outcome.
      if (!cond.IsBlock() || !runtime::EvalReadBlock(cond, nullptr, 0).IsLogical()) {
        user->iHbError = 0;
        rilo_WriteUserLog(user, -1, "ERROR RILO_DBJOIN <%s> for-expression invalid", for_text.c_str());
        return false;
      }
      if (!args[2].IsArray() || args[2].Array().size() == 0) return false;
      n = std::min<uint32_t>(static_cast<uint32_t>(args[2].Array().size()), second->FieldCount());
      std::vector<Value> blocks(n);
      for (uint32_t j = 0; j < n; ++j) {
        const Value& x = args[2].Array()[j];
        // A gap in the list leaves a NIL block, and the copy loop then leaves that target field as
        // the append made it.
        if (!x.IsString() || x.Str().empty()) continue;
        const bool built = rilo_ErrorFrame(user, [&] { blocks[j] = rilo_CompileBlock(user, x.Str()); });
        if (!built || user->iHbError) {
          if (Log(0))
            rilo_WriteUserLog(user, -1, "ERROR RILO_DBJOIN fail to create block %u: %s", j + 1,
                              user->szHbError ? user->szHbError : "compile error");
          return false;
        }
      }
      if (!rilo_DataStep(user, second->GoTop())) return false;
      // True for a shared target without a file lock; each new record is then unlocked once it is
      // written.
      const bool keep_locks = target->Info().shared && !target->FileLocked();
      while (!second->Eof()) {
        if (!rilo_DataStep(user, first->GoTop())) return false;
        while (!first->Eof()) {
          if (runtime::EvalReadBlock(cond, nullptr, 0).AsLogical()) {
            if (!target->Append(false).ok()) return false;
            for (uint32_t j = 0; j < n && j < target->FieldCount(); ++j) {
              if (!blocks[j].IsBlock()) continue;
              if (!rilo_DataStep(user, target->PutValue(static_cast<uint16_t>(j),
                                                        runtime::EvalReadBlock(blocks[j], nullptr, 0))))
                return false;
            }
            // Flushes the record before its lock goes, so that no other user can take it half
            // written.
            if (!rilo_DataStep(user, target->GoCold())) return false;
            if (keep_locks) (void)target->UnlockRecord(target->RecNo());
            ++added;
          }
          if (!rilo_DataStep(user, first->Skip(1))) return false;
        }
        if (!rilo_DataStep(user, second->Skip(1))) return false;
      }
      return true;
    };
    // The frame tells only whether an error was raised; joined tells whether the body ran to its
    // end.
    ok = rilo_ErrorFrame(user, [&] { joined = body(); }) && joined;
  }
  if (Log(14))
    rilo_WriteUserLog(user, -1, "DEBUG RILO_DBJOIN %ld records with %ld fields processed",
                      static_cast<long>(added), static_cast<long>(n));
  // The id differs only if a lookup selected another area. The saved one is made current again
  // before rilo_FreeArea receives its id.
  if (user->ulCurAreaID != saved_id) {
    user->ulCurAreaID = saved_id;
    user->pAStru = saved_area;
    rilo_FreeArea(user, saved_id, true);
    if (Log(20))
      rilo_WriteUserLog(user, -1, "DEBUG RILO_DBJOIN free-ed other workares as %lu",
                        static_cast<unsigned long>(saved_id));
  }
  t.SelectArea(saved_slot);
  return Value::Logical(ok && user->iHbError == 0);
}

}  // namespace

void rilo_RegisterEvalFunctions() {
  auto& table = runtime::FunctionTable::Global();
  table.Register("RILO_DBEVAL", DbEval);
  table.Register("RILO_DBTOTAL", DbTotal, runtime::kFnChangesData);
  table.Register("RILO_DBJOIN", DbJoin, runtime::kFnChangesData);
}

void rilo_RegisterDataFunctions() {
  rilo_RegisterSearchFunctions();
  rilo_RegisterEvalFunctions();
}

}  // namespace rilo::server
