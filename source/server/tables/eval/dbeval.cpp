#include "server/tables/eval/dbeval.h"

#include <algorithm>
#include <cstdint>
#include <string>
#include <vector>

#include "runtime/base/ticks.h"
#include "runtime/lang/eval.h"
#include "runtime/lang/interrupt.h"
#include "runtime/rdd/area_table.h"
#include "server/core/logs.h"
#include "server/tables/areas/area_lending.h"
#include "server/tables/eval/expressions.h"
#include "server/tables/locks/connection_write_rules.h"
#include "server/tables/requests/lock_requests.h"

namespace rilo::server {

namespace rdd = runtime::rdd;
using runtime::Value;

namespace {

// What the locking pass collected and what it locked itself (per area: the master here, each
// joined row in its JOINROW).
struct LockState {
  std::vector<uint32_t> taken;  // record locks this pass took
  bool file_held = false;       // no record lock needed (file lock held, or not shared)
  bool file_taken = false;      // the file lock was taken by this pass
  bool file_tried = false;
};

bool IsFalse(const Value& v) { return v.IsLogical() && !v.AsLogical(); }

class Evaluation {
 public:
  Evaluation(USERSTRU* user, AREASTRU* area, rdd::WorkArea* wa, DBEVALSTRU* e, bool x,
             int lock_timeout)
      : user_(user), area_(area), wa_(wa), e_(e), x_(x), lock_timeout_(lock_timeout),
        start_tick_(base::MilliSec()) {
    dir_ = e->bDesc ? -1 : 1;
    if (e->itmNext.IsNumeric() && e->itmNext.AsNumber() >= 0) next_ = static_cast<int64_t>(e->itmNext.AsNumber());
    record_ = e->itmRecNo.IsNumeric() && e->itmRecNo.AsNumber() > 0;
    collect_ = e->itmResult.IsArray();
    row_locks_.resize(e->aJoins.size());
  }

  // The starting position; false when a move failed.
  bool Start() {
    const bool rest = e_->itmRest.IsLogical() && e_->itmRest.AsLogical();
    if (record_) {
      const uint32_t rec = static_cast<uint32_t>(e_->itmRecNo.AsNumber());
      if (wa_->RecNo() != rec || wa_->Eof()) return Moved(wa_->GoTo(rec));
      return true;
    }
    if (rest) return true;
    if (user_->bDbEvalAllowed && (e_->itmWhile.IsBlock() || next_ >= 0)) return true;
    return Moved(e_->bDesc ? wa_->GoBottom() : wa_->GoTop());
  }
  bool NothingToDo() const { return next_ == 0; }

  // The scan: each round evaluates the block, or in the locking pass (locking true) locks and
  // collects. False when it ended with failure (time limit, refused lock, failed move).
  bool Scan(bool locking) {
    locking_ = locking;
    JOINLIST& joins = e_->aJoins;
    if (!joins.empty()) {
      rilo_dbEvalJoinStart(joins);
      const int driver = rilo_dbEvalJoinDriver(joins);
      if (driver >= 0) return DrivenScan(driver);
    }
    int64_t next = next_;
    while (!wa_->Eof()) {
      bool any = false;
      if (joins.empty() || rilo_dbEvalJoinSelect(joins, wa_, -1)) {
        do {
          const Outcome o = Round();
          if (o == Outcome::kFail) return false;
          if (o == Outcome::kStop) return true;
          any = any || o == Outcome::kTaken;
        } while (!joins.empty() && rilo_dbEvalJoinStep(joins, wa_, -1));
      } else {
        ++e_->looked;
      }
      if (record_) return true;
      if (any && next > 0 && --next == 0) return true;
      if (!Moved(wa_->Skip(dir_))) return false;
      if (dir_ < 0 && wa_->Bof()) break;
      if (TimedOut()) return false;
    }
    // The master ran out: the joined records that no master record matched follow for FULL.
    for (size_t i = 0; i < joins.size(); ++i) {
      if (joins[i].type != JoinType::kFull) continue;
      if (!Unmatched(static_cast<int>(i))) return false;
    }
    return true;
  }

  // The evaluation of what the locking pass collected (FOR and WHILE are not asked again).
  bool EvaluateCollected() {
    locking_ = false;
    for (size_t k = 0; k < records_.size(); ++k) {
      if (!Moved(wa_->GoTo(records_[k]))) return false;
      for (size_t i = 0; i < e_->aJoins.size(); ++i) {
        JOINROW& row = e_->aJoins[i];
        if (k < row.aLocked.size()) (void)row.pArea->GoTo(row.aLocked[k]);
      }
      Evaluate();
      if (TimedOut()) return false;
    }
    return true;
  }

  // Releases the locks this pass took; locks held before stay.
  void Unlock() {
    Release(area_, wa_, master_lock_);
    for (size_t i = 0; i < e_->aJoins.size(); ++i)
      Release(e_->aJoins[i].pAStru, e_->aJoins[i].pArea, row_locks_[i]);
  }

  uint32_t Elapsed() const { return base::MilliDiff(start_tick_); }

 private:
  enum class Outcome { kTaken, kPassed, kStop, kFail };

  bool Moved(const rdd::DbStatus& st) {
    if (st.ok()) return true;
    (void)rdd::RaiseDbError(st);
    if (user_->iHbError == 0) user_->iHbError = 1;
    return false;
  }

  // One round at the current combination: WHILE, FOR, then the block or the locks.
  Outcome Round() {
    ++e_->looked;
    const int64_t done = locking_ ? static_cast<int64_t>(records_.size()) : e_->evaluated;
    const Value args[2] = {Value::Integer(done), Value::Integer(e_->looked)};
    if (e_->itmWhile.IsBlock() && IsFalse(runtime::EvalReadBlock(e_->itmWhile, args, 2))) return Outcome::kStop;
    if (e_->itmFor.IsBlock() && IsFalse(runtime::EvalReadBlock(e_->itmFor, args, 2))) return Outcome::kPassed;
    if (locking_) return LockRound() ? Outcome::kTaken : Outcome::kFail;
    Evaluate();
    return Outcome::kTaken;
  }

  void Evaluate() {
    ++e_->evaluated;
    Value args[2] = {Value::Integer(e_->evaluated), Value()};
    if (collect_) {
      runtime::ArrayRep& arr = e_->itmResult.Array();
      if (arr.size() > 0) args[1] = arr[arr.size() - 1];
      Value v = runtime::EvalBlock(e_->itmBlock, args, 2);
      v.MakeOwned();
      e_->itmResult.Array().Append(std::move(v));
    } else {
      args[1] = e_->itmResult;
      Value v = runtime::EvalBlock(e_->itmBlock, args, 2);
      v.MakeOwned();
      e_->itmResult = std::move(v);
    }
  }

  // The scan driven by a RIGHT or EMPTY row: each joined record positions the master on its
  // match (or at its end); an EMPTY row takes only the joined records without one.
  bool DrivenScan(int driver) {
    JOINROW& d = e_->aJoins[static_cast<size_t>(driver)];
    if (!Moved(d.pArea->GoTop())) return false;
    if (d.type == JoinType::kEmpty) return Unmatched(driver);
    while (!d.pArea->Eof()) {
      if (rilo_dbEvalJoinFirst(d, wa_, true) != 0) (void)wa_->GoTo(0);
      d.bMatched = true;
      if (rilo_dbEvalJoinSelect(e_->aJoins, wa_, driver)) {
        do {
          const Outcome o = Round();
          if (o == Outcome::kFail) return false;
          if (o == Outcome::kStop) return true;
        } while (rilo_dbEvalJoinStep(e_->aJoins, wa_, driver));
      }
      if (!Moved(d.pArea->Skip(1))) return false;
      if (TimedOut()) return false;
    }
    return true;
  }

  // The records of row i that no master record matches, each once, with the master and every
  // other joined area at their end.
  bool Unmatched(int i) {
    JOINROW& row = e_->aJoins[static_cast<size_t>(i)];
    if (!Moved(row.pArea->GoTop())) return false;
    while (!row.pArea->Eof()) {
      const uint32_t at = row.pArea->RecNo();
      const bool matched = rilo_dbEvalJoinFirst(row, wa_, true) == 0;
      (void)row.pArea->GoTo(at);
      if (!matched) {
        (void)wa_->GoTo(0);
        rilo_dbEvalJoinEmpty(e_->aJoins, i);
        row.bMatched = true;
        const Outcome o = Round();
        if (o == Outcome::kFail) return false;
        if (o == Outcome::kStop) return true;
      }
      if (!Moved(row.pArea->Skip(1))) return false;
      if (TimedOut()) return false;
    }
    (void)wa_->GoTo(0);
    return true;
  }

  // The locks of one candidate: the joined records first, then the master's; the master's
  // record number goes into the list and every joined one into its row.
  bool LockRound() {
    for (size_t i = 0; i < e_->aJoins.size(); ++i) {
      JOINROW& row = e_->aJoins[i];
      if (row.pArea->Eof()) {
        row.aLocked.push_back(0);
        continue;
      }
      if (!row.pAStru) {
        if (rilo_DebugLevel() > 0)
          rilo_WriteUserLog(user_, -1, "ERROR rilo_dbEvalJoinLock workarea unknown for WA %u",
                            static_cast<unsigned>(row.pArea->AreaNumber()));
        return false;
      }
      const uint32_t rec = row.pArea->RecNo();
      if (!LockIn(row.pAStru, row_locks_[i], rec, true, row.szAlias.c_str())) return false;
      row.aLocked.push_back(rec);
    }
    if (area_ && !LockIn(area_, master_lock_, wa_->RecNo(), false, area_->szAlias)) {
      if (rilo_DebugLevel() > 1)
        rilo_WriteUserLog(user_, -1, "DEBUG rilo_dbEval failed to R-lock after %ld locks [ Timeout: %d ]",
                          static_cast<long>(records_.size()), lock_timeout_);
      return false;
    }
    records_.push_back(wa_->RecNo());
    return true;
  }

  // The lock of one record of an area: nothing when it holds the file lock or the table is not
  // shared; unless X the file lock is tried first (once); else the record lock.
  bool LockIn(AREASTRU* a, LockState& s, uint32_t rec, bool joined, const char* alias) {
    if (!s.file_tried) {
      s.file_tried = true;
      s.file_held = a->bLocked != 0 || !a->pTStru->bShared;
      if (!s.file_held && !x_) {
        const bool before = a->bLocked != 0;
        if (rilo_TryLockTable(a, lock_timeout_) == 1) {
          s.file_held = true;
          s.file_taken = !before && a->bLocked != 0;
        } else if (joined && rilo_DebugLevel() > 20) {
          rilo_WriteUserLog(user_, -1, "DEBUG rilo_dbEvalJoinLock FLOck failed, trying RLock for %lu in %s",
                            static_cast<unsigned long>(rec), alias);
        }
      }
    }
    if (s.file_held) return true;
    const bool held = rilo_AreaHoldsLock(a, rec);
    if (!rilo_LockRecord(user_, a, rec, false, lock_timeout_)) {
      if (joined && rilo_DebugLevel() > 0)
        rilo_WriteUserLog(user_, -1, "ERROR rilo_dbEvalJoinLock failed lock RecNo %lu in %s",
                          static_cast<unsigned long>(rec), alias);
      return false;
    }
    if (!held) s.taken.push_back(rec);
    return true;
  }

  static void Release(AREASTRU* a, rdd::WorkArea* wa, const LockState& s) {
    if (!a || !wa) return;
    for (uint32_t rec : s.taken) rilo_UnlockRecord(a, rec, wa);
    // A file lock is granted only while the table lists no record lock, and the pass took
    // none after it: releasing all releases just that file lock.
    if (s.file_taken) rilo_UnlockAll(a, false, wa);
  }

  // The time limit, checked between rounds every interval_ records.
  bool TimedOut() {
    const uint32_t elapsed = Elapsed();
    if (interval_ == 0) {
      interval_ = elapsed == 0 ? 1000 : (elapsed <= 1000 ? 1000 / elapsed : 1);
    } else if ((e_->looked + 1) % interval_ != 0) {
      return false;
    }
    if (elapsed <= user_->ulDbEvalTimeout) return false;
    if (rilo_DebugLevel() > 0)
      rilo_WriteUserLog(user_, -1, "DEBUG rilo_dbEval timed out after %lu s",
                        static_cast<unsigned long>(elapsed / 1000));
    e_->timed_out = true;
    return true;
  }

  USERSTRU* user_;
  AREASTRU* area_;
  rdd::WorkArea* wa_;
  DBEVALSTRU* e_;
  bool x_;
  int lock_timeout_;
  uint64_t start_tick_;
  int dir_ = 1;
  int64_t next_ = -1;  // -1: none
  bool record_ = false;
  bool collect_ = false;
  bool locking_ = false;
  uint32_t interval_ = 0;
  std::vector<uint32_t> records_;  // master records the locking pass collected
  LockState master_lock_;
  std::vector<LockState> row_locks_;
};

}  // namespace

int rilo_dbEval(USERSTRU* user, AREASTRU* area, rdd::WorkArea* wa, DBEVALSTRU* e,
                int lock_timeout_ms, bool x_flag) {
  if (!wa || !e->itmBlock.IsBlock()) return 1;
  e->timed_out = false;
  e->evaluated = 0;
  e->looked = 0;
  for (JOINROW& row : e->aJoins) row.aLocked.clear();
  auto focus = rdd::FocusOn(*wa);
  // The block writes under the lock rules of the write requests.
  ConnectionWriteRulesScope rules(user);
  const uint32_t start = wa->RecNo();
  const bool locking = lock_timeout_ms >= 0;
  Evaluation ev(user, area, wa, e, x_flag, lock_timeout_ms);
  // The limit is checked between records; a block that keeps running inside one record is
  // stopped by the evaluator's deadline, well after the limit, as a runtime error.
  const uint64_t backstop = user->ulDbEvalTimeout ? uint64_t{user->ulDbEvalTimeout} * 2 + 1000 : 0;
  runtime::ScopedEvalDeadline deadline(static_cast<uint32_t>(std::min<uint64_t>(backstop, UINT32_MAX)));
  bool done = false;
  bool ok = rilo_ErrorFrame(user, [&] { done = ev.Start(); }) && done && user->iHbError == 0;
  bool ran_to_end = false;
  if (ok && !ev.NothingToDo()) {
    done = false;
    ok = rilo_ErrorFrame(user, [&] { done = ev.Scan(locking); }) && done && user->iHbError == 0;
    if (!ok && locking && user->iHbError && rilo_DebugLevel() > 1)
      rilo_WriteUserLog(user, -1, "DEBUG rilo_dbEval at least one expression (block/ for/ while) failed");
    if (ok && locking) {
      const uint32_t end = wa->Eof() ? 0 : wa->RecNo();
      done = false;
      ok = rilo_ErrorFrame(user, [&] { done = ev.EvaluateCollected(); }) && done && user->iHbError == 0;
      if (ok) (void)wa->GoTo(end);
    }
    ran_to_end = ok;
  }
  if (rilo_DebugLevel() > 14) {
    rilo_WriteUserLog(user, -1, "DEBUG rilo_dbEval %s %s %ld of %ld records (%ld ms)",
                      locking ? "locked" : "handled", ok ? "fine" : "FAIL",
                      static_cast<long>(e->evaluated), static_cast<long>(e->looked),
                      static_cast<long>(ev.Elapsed()));
  }
  if (locking) ev.Unlock();
  if (!(x_flag && ran_to_end)) {
    if (wa->RecNo() != start || wa->Eof()) (void)wa->GoTo(start);
    rilo_dbEvalJoinRestore(e->aJoins);
  }
  return ok ? 0 : 1;
}

}  // namespace rilo::server
