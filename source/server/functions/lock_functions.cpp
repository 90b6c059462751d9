// RILO_TABLELOCK, RILO_TABLEUNLOCK, RILO_RECLOCK and RILO_RECUNLOCK: record and table locks
// taken by server-side code under the rules of the lock requests, so that they and the
// client's own locks are one set. Each acts for the connection of the calling thread, on its
// current area and the thread's current work area; arguments of another type count as missing.
// RILO_TABLELOCK takes its time-out in seconds as its first argument (used in the own-area mode
// only), as RILO_RECLOCK takes its own after the record number.
#include <algorithm>
#include <cmath>

#include "runtime/lang/function_table.h"
#include "runtime/rdd/area_table.h"
#include "server/core/user_stru.h"
#include "server/functions/server_functions.h"
#include "server/tables/locks/backup_lock.h"
#include "server/tables/requests/lock_requests.h"
#include "server/tables/tables_config.h"

namespace rilo::server {

namespace {

using runtime::CallArgs;
using runtime::Value;

runtime::rdd::WorkArea* CurrentWorkArea() {
  return runtime::rdd::AreaTable::ForThread().CurrentArea();
}

// Seconds to milliseconds, the fraction of a millisecond dropped, within the lock-wait bound.
int Milliseconds(const Value& seconds) {
  if (!seconds.IsNumeric()) return 0;
  const double ms = std::floor(seconds.AsNumber() * 1000.0);
  if (!(ms > 0)) return 0;
  return static_cast<int>(std::min<double>(ms, kMaxLockWaitMs));
}

// The record number argument, else the current work area's record (0 without one).
uint32_t RecordArg(const Value& v) {
  if (v.IsNumeric()) return rilo_PositiveArg(v);
  runtime::rdd::WorkArea* wa = CurrentWorkArea();
  return wa ? wa->RecNo() : 0;
}

Value TableLock(CallArgs args) {
  USERSTRU* user = rilo_GetUStru();
  if (!user || !user->pAStru) return Value::Logical(false);
  if (rilo_BackupRefused(user)) return Value::Logical(false);
  const int timeout = rilo_TablesConfig().own_areas ? Milliseconds(args[0]) : 0;
  return Value::Logical(rilo_TryLockTable(user->pAStru, timeout) == 1);
}

Value TableUnlock(CallArgs) {
  USERSTRU* user = rilo_GetUStru();
  runtime::rdd::WorkArea* wa = CurrentWorkArea();
  if (!user || !wa || !user->pAStru) return Value::Logical(false);
  AREASTRU* area = user->pAStru;
  if (!area->pTStru || !area->pTStru->bShared) return Value::Logical(true);
  const bool held = area->bLocked != 0;
  rilo_UnlockAll(area, false, wa);
  return Value::Logical(held);
}

Value RecLock(CallArgs args) {
  USERSTRU* user = rilo_GetUStru();
  if (!user || !user->pAStru) return Value::Logical(false);
  const uint32_t recno = RecordArg(args[0]);
  if (recno == 0) return Value::Logical(false);
  AREASTRU* area = user->pAStru;
  if (area->bLocked) return Value::Logical(true);
  const bool register_only = args[2].IsLogical() && args[2].AsLogical();
  return Value::Logical(
      rilo_LockRecord(user, area, recno, register_only, Milliseconds(args[1])) == 1);
}

Value RecUnlock(CallArgs args) {
  USERSTRU* user = rilo_GetUStru();
  runtime::rdd::WorkArea* wa = CurrentWorkArea();
  if (!user || !wa || !user->pAStru) return Value::Logical(false);
  const uint32_t recno = RecordArg(args[0]);
  if (recno == 0) return Value::Logical(false);
  AREASTRU* area = user->pAStru;
  const bool held = rilo_AreaHoldsLock(area, recno);
  rilo_UnlockRecord(area, recno, wa);
  return Value::Logical(held);
}

}  // namespace

void rilo_RegisterLockFunctions(runtime::FunctionTable& table) {
  table.Register("RILO_TABLELOCK", TableLock);
  table.Register("RILO_TABLEUNLOCK", TableUnlock);
  table.Register("RILO_RECLOCK", RecLock);
  table.Register("RILO_RECUNLOCK", RecUnlock);
}

}  // namespace rilo::server
