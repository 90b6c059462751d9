#include "server/tables/requests/lock_requests.h"

#include <algorithm>
#include <atomic>
#include <charconv>
#include <chrono>
#include <string>
#include <string_view>
#include <vector>

#include "runtime/rdd/area_table.h"
#include "server/core/net/answer.h"
#include "server/core/logs.h"
#include "server/core/stop_flag.h"
#include "server/tables/areas/area_lending.h"
#include "server/tables/locks/backup_lock.h"
#include "server/tables/lists.h"
#include "server/tables/locks/lock_waits.h"
#include "server/tables/records/record_encoding.h"
#include "server/tables/requests/table_requests.h"
#include "server/tables/tables_config.h"
#include "server/tables/areas/work_area_view.h"

namespace rilo::server {

namespace rdd = runtime::rdd;

namespace {

// The file-lock flag of a physical file: written by one thread at a time, read by any.
bool GlobeLocked(GLOBESTRU* g) noexcept {
  return g && std::atomic_ref<int32_t>(g->bLocked).load(std::memory_order_acquire) != 0;
}
void SetGlobeLocked(GLOBESTRU* g, bool on) noexcept {
  if (g) std::atomic_ref<int32_t>(g->bLocked).store(on ? 1 : 0, std::memory_order_release);
}

bool IsMem(const TABLESTRU* t) noexcept { return t->bMemIO != 0; }

// The driver keeps the lock of a lent table's record too (SHARE_TABLES on, not "mem:").
bool DriverOnSharedArea(const TABLESTRU* t) noexcept {
  return rilo_TablesConfig().share_tables && t->bShared && !IsMem(t);
}

int BoundedWait(int64_t ms) noexcept {
  if (ms < 0) return 0;
  return static_cast<int>(ms > kMaxLockWaitMs ? kMaxLockWaitMs : ms);
}

bool Interrupted(const USERSTRU* user) noexcept {
  return rilo_StopRequested() || (user && user->bCloseConnection.load() != 0);
}

// Attempts until attempt() grants, or the time-out is used up; stop() ends the wait with a
// refusal (checked before every further attempt). Between attempts the thread sleeps on the
// queue of the lock (file, recno; 0 = the file lock), woken at once when another connection
// releases it and every kForeignLockPollMs for locks of other programs. A time-out of 0 makes
// one attempt.
template <class Attempt, class Stop>
bool Retry(const USERSTRU* user, const void* file, uint32_t recno, int timeout_ms, Attempt attempt,
           Stop stop) {
  if (attempt()) return true;
  const int wait_ms = BoundedWait(timeout_ms);
  if (wait_ms == 0) return false;
  using Clock = LockWaiter::Clock;
  const Clock::time_point deadline = Clock::now() + std::chrono::milliseconds(wait_ms);
  LockWaiter waiter(file, recno);  // made before the next attempt: no release is missed
  for (;;) {
    if (attempt()) return true;
    const Clock::time_point now = Clock::now();
    if (now >= deadline || Interrupted(user) || stop()) return false;
    waiter.Wait(std::min(deadline, now + std::chrono::milliseconds(kForeignLockPollMs)));
  }
}

bool DriverLockRecord(rdd::WorkArea* wa, uint32_t recno) {
  auto r = wa->LockRecord(recno, true);
  return r.ok() && *r;
}

bool DriverLockFile(rdd::WorkArea* wa) {
  auto r = wa->LockFile();
  return r.ok() && *r;
}

// Releases only the driver's file lock of a shared work area: the driver's unlock-all would take
// the record locks of the other connections with it, so those are placed again.
void ReleaseSharedFileLock(rdd::WorkArea* wa) {
  (void)wa->GoCold();
  const std::vector<uint32_t> kept = wa->LockList();
  (void)wa->UnlockAll();
  for (uint32_t recno : kept) (void)wa->LockRecord(recno, true);
}

rdd::WorkArea* CurrentWorkArea() { return rdd::AreaTable::ForThread().CurrentArea(); }

// A lock of a lent table that another connection holds (recno; 0 = the file lock), asked for
// with a time-out: the work area is parked while waiting on the lock's queue (its holder needs
// the area to unlock) and taken again for every new attempt. *wa follows the work area; false
// when the time ran out, the connection is being closed or the area could not be taken again.
template <class Attempt>
bool WaitForLentLock(USERSTRU* user, AREASTRU* area, uint32_t recno, int timeout_ms,
                     rdd::WorkArea** wa, Attempt attempt) {
  using Clock = LockWaiter::Clock;
  const Clock::time_point deadline = Clock::now() + std::chrono::milliseconds(timeout_ms);
  const uint32_t area_id = area->nAreaID;
  LockWaiter waiter(area->pTStru->pGlobe, recno);  // made before the first attempt
  for (;;) {
    if (attempt()) return true;
    if (Clock::now() >= deadline || Interrupted(user)) return false;
    (void)rilo_DetachArea(user, area);
    // Woken at least every half second, so that a stop or a close is seen.
    waiter.Wait(std::min(deadline, Clock::now() + std::chrono::milliseconds(500)));
    *wa = rilo_SelectArea(user, area_id);
    if (*wa == nullptr) return false;
  }
}

void Answer(USERSTRU* user, std::string_view text) {
  if (!user->bUdfRunning) rilo_SendAnswer(user, text);
}

// "+" and the encoded current record; empty when the table has no fields.
std::string EncodedRecord(USERSTRU* user, AREASTRU* area, rdd::WorkArea* wa) {
  WorkAreaView view(wa);
  std::string out = "+";
  if (rilo_EncodeRecord(rilo_EncodeContextOf(user, area), view, out) == 0) return {};
  return out;
}

// A decimal at the front of text (0 when none); text is advanced past it.
uint32_t TakeNumber(std::string_view* text) {
  uint64_t n = 0;
  const char* end = text->data() + text->size();
  auto [p, ec] = std::from_chars(text->data(), end, n);
  if (ec == std::errc::result_out_of_range) n = 0;
  text->remove_prefix(static_cast<size_t>(p - text->data()));
  return n > UINT32_MAX ? 0 : static_cast<uint32_t>(n);
}

// Skips one ";" at the front of text when there is one.
void SkipSeparator(std::string_view* text) {
  if (!text->empty() && text->front() == ';') text->remove_prefix(1);
}

}  // namespace

int rilo_LockWaitMs(const USERSTRU* user) noexcept {
  return user ? BoundedWait(user->iLockTimeOut) : 0;
}

bool rilo_AreaHoldsLock(AREASTRU* area, uint32_t recno) noexcept {
  if (!area || !area->pTStru) return false;
  if (!rilo_AreaIsLent(area)) return rilo_ListFindLocked(&area->pTStru->LocksList, recno) != 0;
  return rilo_ListFind(&area->LocksList, recno) != 0;
}

int rilo_LockRecord(USERSTRU* user, AREASTRU* area, uint32_t recno, bool register_only,
                    int timeout_ms) {
  if (!area || !area->pTStru || recno == 0) return 0;
  TABLESTRU* t = area->pTStru;
  if (rilo_BackupRefused(user)) return 0;
  if (GlobeLocked(t->pGlobe)) return 0;
  if (!t->bShared) return 1;
  rdd::WorkArea* wa = rilo_HeldWorkArea(area);
  if (!rilo_AreaIsLent(area)) {
    if (!register_only) {
      if (!wa) return 0;
      const bool locked = Retry(
          user, t->pGlobe, recno, timeout_ms, [&] { return DriverLockRecord(wa, recno); },
          [&] { return GlobeLocked(t->pGlobe); });
      if (!locked) return 0;
    }
    rilo_ListInsertLocked(&t->LocksList, recno, 1);
    return 1;
  }
  if (rilo_ListInsertLocked(&t->LocksList, recno, 1)) {
    // Held already: granted again only to the area that holds it.
    return rilo_ListFind(&area->LocksList, recno) ? 1 : 0;
  }
  if (DriverOnSharedArea(t) && !register_only) {
    if (!wa || !DriverLockRecord(wa, recno)) {
      rilo_ListRemoveLocked(&t->LocksList, recno);
      return 0;
    }
  }
  rilo_ListInsert(&area->LocksList, recno, 1);
  return 1;
}

void rilo_UnlockRecord(AREASTRU* area, uint32_t recno, rdd::WorkArea* wa) {
  if (!area || !area->pTStru) return;
  // What was written under the lock reaches the files before another may take it.
  if (wa) (void)wa->GoCold();
  TABLESTRU* t = area->pTStru;
  if (!rilo_AreaIsLent(area)) {
    if (!t->bShared && area->bLocked) return;
    if (wa) (void)wa->UnlockRecord(recno);
    rilo_ListRemoveLocked(&t->LocksList, recno);
    rilo_LockReleased(t->pGlobe, recno);
    return;
  }
  if (!rilo_ListRemove(&area->LocksList, recno)) return;
  if (DriverOnSharedArea(t) && wa) (void)wa->UnlockRecord(recno);
  rilo_ListRemoveLocked(&t->LocksList, recno);
  rilo_LockReleased(t->pGlobe, recno);
}

void rilo_UnlockAll(AREASTRU* area, bool records_only, rdd::WorkArea* wa) {
  if (!wa || !area || !area->pTStru) return;
  (void)wa->GoCold();
  TABLESTRU* t = area->pTStru;
  if (!t->bShared) {
    // An exclusive table records no lock; only the flag of a file lock taken on the flag-only
    // path (lending mode, SHARE_TABLES off) is to be given back, else the table's own record
    // locks stayed refused until it closes.
    if (!records_only && area->bLocked && rilo_AreaIsLent(area)) {
      area->bLocked = 0;
      SetGlobeLocked(t->pGlobe, false);
      rilo_LockReleased(t->pGlobe, 0);
    }
    return;
  }
  if (!rilo_AreaIsLent(area)) {
    if (records_only) {
      std::vector<uint32_t> held;
      {
        SpinLockGuard guard(&t->LocksList.iLock);
        rilo_ListForEachNumber(&t->LocksList, [&](uint32_t n) {
          held.push_back(n);
          return true;
        });
      }
      for (uint32_t recno : held) {
        (void)wa->UnlockRecord(recno);
        rilo_ListRemoveLocked(&t->LocksList, recno);
        rilo_LockReleased(t->pGlobe, recno);
      }
      return;
    }
    (void)wa->UnlockAll();
    if (area->bLocked) {
      area->bLocked = 0;
      SetGlobeLocked(t->pGlobe, false);
    }
    {
      SpinLockGuard guard(&t->LocksList.iLock);
      rilo_ListClear(&t->LocksList);
    }
    rilo_LockReleased(t->pGlobe, 0);
    return;
  }
  const bool driver = DriverOnSharedArea(t);
  rilo_ListForEachNumber(&area->LocksList, [&](uint32_t recno) {
    if (driver) (void)wa->UnlockRecord(recno);
    rilo_ListRemoveLocked(&t->LocksList, recno);
    rilo_LockReleased(t->pGlobe, recno);
    return true;
  });
  rilo_ListClear(&area->LocksList);
  if (!records_only && area->bLocked) {
    if (driver) ReleaseSharedFileLock(wa);
    area->bLocked = 0;
    SetGlobeLocked(t->pGlobe, false);
    rilo_LockReleased(t->pGlobe, 0);
  }
}

int rilo_LockTable(AREASTRU* area, int timeout_ms) {
  if (!area || !area->pTStru) return 0;
  TABLESTRU* t = area->pTStru;
  GLOBESTRU* g = t->pGlobe;
  const bool lent = rilo_AreaIsLent(area);
  if (lent && (IsMem(t) || !rilo_TablesConfig().share_tables)) {
    TablesSection section(rilo_TablesLock());
    if (GlobeLocked(g)) return 0;
    SetGlobeLocked(g, true);
    area->bLocked = 1;
    return 1;
  }
  if (lent && GlobeLocked(g)) return 0;
  rdd::WorkArea* wa = rilo_HeldWorkArea(area);
  if (!wa) return 0;
  const bool locked = Retry(
      rilo_GetUStru(), g, 0, timeout_ms, [&] { return DriverLockFile(wa); },
      [&] { return lent && GlobeLocked(g); });
  if (!locked) return 0;
  SetGlobeLocked(g, true);
  area->bLocked = 1;
  return 1;
}

int rilo_TryLockTable(AREASTRU* area, int timeout_ms) {
  if (!area || !area->pTStru) return 0;
  const TablesConfig& cfg = rilo_TablesConfig();
  if ((!area->pTStru->bShared && (cfg.share_tables || cfg.own_areas)) || area->bLocked) return 1;
  if (!rilo_ListIsEmpty(&area->pTStru->LocksList)) return 0;
  return rilo_LockTable(area, timeout_ms);
}

void rilo_Lock(USERSTRU* user, char* text) {
  std::string_view request = rilo_RequestText(user, text);
  if (request.empty() && text) request = text;
  AREASTRU* area = user->pAStru;
  rdd::WorkArea* wa = CurrentWorkArea();
  if (!area || !area->pTStru || !wa || request.empty()) return Answer(user, kAnsBadParams);
  const char letter = request.front();
  request.remove_prefix(1);
  SkipSeparator(&request);
  const uint32_t recno = TakeNumber(&request);
  int timeout_ms = 0;
  if (!request.empty() && request.front() == ';') {
    request.remove_prefix(1);
    timeout_ms = BoundedWait(TakeNumber(&request));
  }
  // The phantom record (record count + 1) is a position like any other: a client standing at
  // end of file sends it.  A number beyond it cannot be reached.
  auto go_to_record = [&] {
    return recno == 0 || (wa->RecNo() == recno && !wa->Eof()) ||
           (wa->GoTo(recno).ok() && wa->RecNo() == recno);
  };
  // On a lent table the time-out is waited for on the release of locks (the work area parked
  // meanwhile); server-side code keeps its area and asks once.
  const bool wait_lent = rilo_AreaIsLent(area) && timeout_ms > 0 && !user->bUdfRunning;
  if (letter == 'r') {
    if (recno == 0) {
      if (!go_to_record()) return Answer(user, kAnsUnknown);
      rilo_WriteUserLog(user, -1, "ERROR rilo_Lock() missing RecNo! for Rlock");
      return Answer(user, kAnsNotNow);
    }
    // The record is read once, after its lock is held (what it held before may have changed
    // meanwhile): standing on it already, the driver's lock reads it again; elsewhere the move
    // after the lock reads it. A record that cannot be reached gives its lock back.
    const bool was_on_record = wa->RecNo() == recno && !wa->Eof();
    const bool held_before = rilo_AreaHoldsLock(area, recno);
    auto attempt = [&] { return rilo_LockRecord(user, area, recno, false, timeout_ms) != 0; };
    const bool locked = wait_lent ? WaitForLentLock(user, area, recno, timeout_ms, &wa, attempt)
                                  : attempt();
    if (!locked) {
      if (!was_on_record && !go_to_record()) return Answer(user, kAnsUnknown);
      return Answer(user, kAnsNotNow);
    }
    if (!go_to_record()) {
      if (!was_on_record && !held_before) rilo_UnlockRecord(area, recno, wa);
      return Answer(user, kAnsUnknown);
    }
    std::string answer = EncodedRecord(user, area, wa);
    return Answer(user, answer.empty() ? kAnsNotNow : std::string_view(answer));
  }
  if (!go_to_record()) return Answer(user, kAnsUnknown);
  if (rilo_BackupRefused(user)) return Answer(user, kAnsBadParams);
  const TablesConfig& cfg = rilo_TablesConfig();
  TABLESTRU* t = area->pTStru;
  const bool at_once = (!t->bShared && (cfg.share_tables || cfg.own_areas)) || area->bLocked;
  if (!at_once) {
    // No file lock while record locks are registered (the own ones included).
    auto attempt = [&] {
      return rilo_ListIsEmpty(&t->LocksList) && rilo_LockTable(area, wait_lent ? 0 : timeout_ms);
    };
    const bool locked = wait_lent ? WaitForLentLock(user, area, 0, timeout_ms, &wa, attempt)
                                  : attempt();
    if (!locked) return Answer(user, kAnsNotNow);
  }
  if (recno == 0) return Answer(user, kAnsDone);
  if (!go_to_record()) return Answer(user, kAnsUnknown);
  std::string answer = EncodedRecord(user, area, wa);
  Answer(user, answer.empty() ? kAnsDone : std::string_view(answer));
}

void rilo_Unlock(USERSTRU* user, char* text) {
  std::string_view request = rilo_RequestText(user, text);
  if (request.empty() && text) request = text;
  auto refuse = [&] {
    if (!user->bUdfRunning) rilo_SendAnswer2(user, kAnsBadParams, 0, kCodeDelayed);
  };
  const char letter = request.empty() ? '\0' : request.front();
  uint32_t recno = 0;
  if (letter == 'r') {
    request.remove_prefix(1);
    SkipSeparator(&request);
    recno = TakeNumber(&request);
    if (recno == 0) return refuse();
  }
  AREASTRU* area = user->pAStru;
  rdd::WorkArea* wa = CurrentWorkArea();
  if (!area || !area->pTStru || !wa) return refuse();
  if (letter == 'f') {
    rilo_UnlockAll(area, false, wa);
  } else if (letter == 'r') {
    rilo_UnlockRecord(area, recno, wa);
  } else {
    return refuse();
  }
  if (area->pTStru->bAutoFields) {
    std::string answer = EncodedRecord(user, area, wa);
    if (answer.empty()) return Answer(user, letter == 'r' ? kAnsUnknown : kAnsBadParams);
    return Answer(user, answer);
  }
  if (!user->bUdfRunning) rilo_SendAnswer2(user, kAnsDone, 1, 0);
}

void rilo_IsLocked(USERSTRU* user, char* text) {
  std::string_view request = rilo_RequestText(user, text);
  if (request.empty() && text) request = text;
  const uint32_t recno = TakeNumber(&request);
  if (recno == 0) return Answer(user, kAnsBadParams);
  Answer(user, rilo_AreaHoldsLock(user->pAStru, recno) ? kAnsTrue : kAnsFalse);
}

}  // namespace rilo::server
