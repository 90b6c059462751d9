// Server-side evaluation: rilo_dbEval runs a code block over many records of one work area (the
// master) on the server, in the xBase DBEVAL manner, for the dbeval request "v" and the server
// function RILO_DBEVAL; optionally locking every record first and joined with other work areas
// of the same connection (dbeval_joins.h).
//
// Scope: RECORD evaluates that one record; REST starts at the current record; with the
// connection's bDbEvalAllowed switch on (its default) a WHILE or a NEXT count also starts there;
// otherwise the walk starts at the top, or at the bottom walking backwards (bDesc). NEXT counts
// the master records evaluated (those FOR let through); NEXT 0 evaluates nothing. FOR and WHILE
// get two parameters: evaluations so far and the record's number in the scan (from 1); only a
// logical .F. counts as false. The block gets the evaluation count and the result so far: with
// result collection (an array in itmResult) the array's last element, each value appended; else
// the result item, which the block's value replaces.
//
// Locking pass (lock time-out not negative): the scan first collects the records FOR lets
// through and locks them (the file lock tried first unless X), nothing evaluated; then the block
// runs once per collected record. Only locks this pass took are released at its end; locks the
// connection held before stay. A refused lock ends with failure, having released what it took.
//
// Time limit: the connection's ulDbEvalTimeout, checked between records every n records (n from
// the speed of the first record). Reached, the evaluation ends with failure and timed_out set;
// the result holds what was collected until then. A block that goes on running inside one
// record is ended by the evaluator's deadline (twice the limit and a second) as a runtime error.
// Threads: the connection's own thread, holding the master and every joined work area.
// Layer: server tables.
#pragma once

#include <cstdint>
#include <vector>

#include "runtime/item/value.h"
#include "runtime/rdd/work_area.h"
#include "server/core/user_stru.h"
#include "server/tables/eval/dbeval_joins.h"
#include "server/tables/table_registry.h"

namespace rilo::server {

// The evaluation record (filled by the request handler or by RILO_DBEVAL).
struct DBEVALSTRU {
  runtime::Value itmBlock;     // the block (a code block, else nothing is evaluated)
  runtime::Value itmFor;       // NIL: every record
  JOINLIST aJoins;             // empty: no join
  runtime::Value itmWhile;     // NIL: no condition
  runtime::Value itmNext;      // numeric or NIL
  runtime::Value itmRecNo;     // numeric or NIL
  runtime::Value itmRest;      // logical or NIL
  int32_t bDesc = 0;           // walk backwards (from the bottom, skipping -1)
  // The master's result item: an empty array for result collection, else NIL; the result is
  // left here.
  runtime::Value itmResult;
  // Out: the time limit ended the evaluation (the result holds what was collected).
  bool timed_out = false;
  // Out: evaluations made and records looked at.
  uint32_t evaluated = 0;
  uint32_t looked = 0;
};

// Runs the evaluation on wa, the runtime work area of the connection's area (area may be null
// when no locks are asked for). lock_timeout_ms < 0: no locking pass. x_flag: the record-lock
// mode (no file lock tried) and, when the pass ran to its end, the areas stay where it left
// them. 0 on success, 1 on failure (a runtime error is then stored in the connection).
int rilo_dbEval(USERSTRU* user, AREASTRU* area, runtime::rdd::WorkArea* wa, DBEVALSTRU* eval,
                int lock_timeout_ms, bool x_flag);

}  // namespace rilo::server
