#include "server/tables/locks/connection_write_rules.h"

#include "server/tables/areas/area_lending.h"
#include "server/tables/areas/area_records.h"
#include "server/tables/requests/lock_requests.h"
#include "server/tables/requests/write_requests.h"

namespace rilo::server {

namespace rdd = runtime::rdd;

namespace {

// Calls fn(area) for every area of the connection that holds wa, until fn answers true; true
// when one did, false when none did (or none holds wa: *found tells).
template <class Fn>
bool AnyAreaOf(USERSTRU* user, rdd::WorkArea& wa, bool* found, Fn&& fn) {
  *found = false;
  bool hit = false;
  (void)rilo_ListWalk(rilo_AreaList(user), [&](void* item) {
    auto* area = static_cast<AREASTRU*>(item);
    if (rilo_HeldWorkArea(area) != &wa) return true;
    *found = true;
    hit = fn(area);
    return !hit;
  });
  return hit;
}

}  // namespace

bool ConnectionWriteRules::MayChange(rdd::WorkArea& wa, uint32_t recno) {
  bool found = false;
  const bool held = AnyAreaOf(user_, wa, &found, [&](AREASTRU* area) {
    if (recno == 0) return !area->pTStru->bShared;
    return rilo_WriteLockHeld(area, recno);
  });
  return held || !found;
}

bool ConnectionWriteRules::MayAppend(rdd::WorkArea& wa) {
  bool found = false;
  const bool allowed =
      AnyAreaOf(user_, wa, &found, [&](AREASTRU* area) { return !rilo_AppendRefused(user_, area); });
  return allowed || !found;
}

void ConnectionWriteRules::Appended(rdd::WorkArea& wa, uint32_t recno) {
  bool found = false;
  (void)AnyAreaOf(user_, wa, &found, [&](AREASTRU* area) {
    // The driver's append locked the new record: it only enters the connection's lock lists.
    if (!area->bLocked && !rilo_AreaHoldsLock(area, recno))
      (void)rilo_LockRecord(user_, area, recno, true, 0);
    return true;
  });
}

}  // namespace rilo::server
