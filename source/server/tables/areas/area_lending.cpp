#include "server/tables/areas/area_lending.h"

#include <algorithm>
#include <vector>

#include "runtime/rdd/area_pool.h"
#include "runtime/rdd/area_table.h"
#include "server/core/logs.h"
#include "server/tables/areas/area_records.h"
#include "server/tables/eval/expressions.h"
#include "server/tables/tables_config.h"

namespace rilo::server {

namespace rdd = runtime::rdd;

namespace {

rdd::AreaTable& Areas() { return rdd::AreaTable::ForThread(); }

// The slot number under which the calling thread holds the area's work area, or 0.
uint16_t HeldSlot(const AREASTRU* area) {
  if (rilo_AreaIsLent(area)) return Areas().FindAlias(area->pTStru->szParkAlias);
  return area->nAreaID <= rdd::AreaTable::kMaxAreas ? static_cast<uint16_t>(area->nAreaID) : 0;
}

// Takes the work area into the calling thread: from the pool (lent) or the own slot.
rdd::WorkArea* Take(AREASTRU* area) {
  if (rilo_AreaIsLent(area)) {
    // Another area of this connection on the same lent table (a second alias) may hold the work
    // area already: waiting for it to be parked would wait for this very thread.
    if (uint16_t held = Areas().FindAlias(area->pTStru->szParkAlias)) {
      Areas().SelectArea(held);
      return Areas().Get(held);
    }
    uint16_t slot = rdd::AreaPool::Global().Request(area->pTStru->szParkAlias, true);
    if (slot == 0) return nullptr;
    Areas().SelectArea(slot);
    return Areas().Get(slot);
  }
  uint16_t slot = HeldSlot(area);
  rdd::WorkArea* wa = slot ? Areas().Get(slot) : nullptr;
  if (wa) Areas().SelectArea(slot);
  return wa;
}

void NoCurrent(USERSTRU* user) {
  user->ulCurAreaID = 0;
  user->pAStru = nullptr;
}

}  // namespace

bool rilo_AreaIsLent(const AREASTRU* area) noexcept {
  return area && area->pTStru && rilo_IsLentTable(area->pTStru->bMemIO != 0);
}

rdd::WorkArea* rilo_HeldWorkArea(AREASTRU* area) {
  if (!area || !area->pTStru || !area->bAttached) return nullptr;
  uint16_t slot = HeldSlot(area);
  return slot ? Areas().Get(slot) : nullptr;
}

rdd::WorkArea* rilo_SelectArea(USERSTRU* user, uint32_t area_id) {
  if (area_id != 0 && area_id == user->ulCurAreaID && user->pAStru) {
    AREASTRU* area = user->pAStru;
    if (area->bAttached) {
      if (rdd::WorkArea* wa = rilo_HeldWorkArea(area)) {
        Areas().SelectArea(HeldSlot(area));
        return wa;
      }
    } else if (rdd::WorkArea* wa = Take(area)) {
      area->bAttached = 1;
      return wa;
    } else {
      rilo_WriteUserLog(user, -1, "ERROR rilo_SelectArea()! failed to again get detached area %d",
                        static_cast<int>(area_id));
    }
    NoCurrent(user);
    return nullptr;
  }
  AREASTRU* area = rilo_FindArea(user, area_id);
  if (!area || !area->pTStru) {
    rilo_WriteUserLog(user, -1, "ERROR rilo_SelectArea(%lu)! find Area failed",
                      static_cast<unsigned long>(area_id));
    NoCurrent(user);
    return nullptr;
  }
  if (area->bAttached) {
    uint16_t slot = HeldSlot(area);
    rdd::WorkArea* wa = slot ? Areas().Get(slot) : nullptr;
    if (!wa) {
      if (slot == 0) {
        rilo_WriteUserLog(user, -1, "ERROR rilo_selectArea() not detached - no Area %s",
                          area->pTStru->szParkAlias);
      } else {
        rilo_WriteUserLog(user, -1, "ERROR rilo_selectArea() not detached - no Area %d", slot);
      }
      NoCurrent(user);
      return nullptr;
    }
    Areas().SelectArea(slot);
    user->ulCurAreaID = area->nAreaID;
    user->pAStru = area;
    return wa;
  }
  rdd::WorkArea* wa = Take(area);
  if (!wa) {
    rilo_WriteUserLog(user, -1, "ERROR rilo_selectArea() detached - no Area %s",
                      area->pTStru->szParkAlias);
    NoCurrent(user);
    return nullptr;
  }
  area->bAttached = 1;
  user->ulCurAreaID = area->nAreaID;
  user->pAStru = area;
  return wa;
}

int rilo_DetachArea(USERSTRU* user, AREASTRU* area) {
  if (!area) return 0;
  if (!rilo_AreaIsLent(area)) {
    // An own work area stays in the thread, but what the request changed reaches the files
    // before its answer, as a parked area's does: other programs (and a restart after a crash)
    // see the record, its keys and its memo.
    if (area->bAttached) {
      if (rdd::WorkArea* wa = rilo_HeldWorkArea(area)) (void)wa->GoCold();
    }
    return area->nAreaID != 0 ? 1 : 0;
  }
  if (!area->bAttached) return area->nAreaID != 0 ? 1 : 0;
  if (area->nAreaID == 0) return 0;
  const char* alias = area->pTStru->szParkAlias;
  uint16_t slot = Areas().FindAlias(alias);
  // No connection's filter or scopes may leave with the area, whatever the handler did.
  if (slot) rilo_ClearFilter(Areas().Get(slot), area->pTagCurrent);
  if (slot && rdd::AreaPool::Global().ParkSlot(slot, alias)) {
    area->bAttached = 0;
    // The connection's other areas on this table shared the one work area: parked with it.
    if (user && user->AreasList) {
      rilo_ListWalk(user->AreasList, [&](void* item) {
        auto* other = static_cast<AREASTRU*>(item);
        if (other->pTStru == area->pTStru && other->nAreaID == area->nAreaID) other->bAttached = 0;
        return true;
      });
    }
    return 1;
  }
  if (!slot) {
    rilo_WriteLog(-1, "ERROR rilo_DetachArea! no pArea for %s [%s:%lu]", area->szAlias, alias, 0ul);
  }
  return 0;
}

void rilo_DetachCurrentArea(USERSTRU* user) {
  if (user->pAStru) (void)rilo_DetachArea(user, user->pAStru);
}

void rilo_FreeArea(USERSTRU* user, uint32_t area_id, bool others) {
  if (!user->AreasList) return;
  rilo_ListWalk(user->AreasList, [&](void* item) {
    auto* a = static_cast<AREASTRU*>(item);
    if (!rilo_AreaIsLent(a) || !a->bAttached || a->nAreaID == 0) return true;
    if (area_id == 0 || (others ? a->nAreaID != area_id : a->nAreaID == area_id)) {
      (void)rilo_DetachArea(user, a);
      if (area_id != 0 && !others) return false;
    }
    return true;
  });
}

bool rilo_SelectAreasInOrder(USERSTRU* user, std::span<uint32_t> area_ids) {
  std::vector<uint32_t> ids(area_ids.begin(), area_ids.end());
  std::sort(ids.begin(), ids.end());
  ids.erase(std::unique(ids.begin(), ids.end()), ids.end());
  for (uint32_t id : ids)
    if (!rilo_SelectArea(user, id)) return false;
  return true;
}

AREASTRU* rilo_FindSelectable(USERSTRU* user, uint32_t client_area, const char* alias) {
  if (client_area != 0) return rilo_FindClientArea(user, client_area);
  if (alias == nullptr) {
    rdd::WorkArea* current = Areas().CurrentArea();
    if (!current) return nullptr;
    const uint32_t number = Areas().CurrentNumber();
    // A lent work area sits in this thread under its parked alias, not under the area id.
    return static_cast<AREASTRU*>(rilo_ListWalk(rilo_AreaList(user), [&](void* item) {
      auto* a = static_cast<AREASTRU*>(item);
      if (rilo_AreaIsLent(a)) return !(a->bAttached && HeldSlot(a) == number);
      return a->nAreaID != number;
    }));
  }
  if (*alias != '\0') return rilo_FindAliasArea(user, alias);
  return rilo_FindArea(user, user->ulCurAreaID);
}

AREASTRU* rilo_Select(USERSTRU* user, uint32_t client_area, const char* alias) {
  AREASTRU* area = rilo_FindSelectable(user, client_area, alias);
  if (!area || !rilo_SelectArea(user, area->nAreaID)) return nullptr;
  if (rilo_TablesDebugLevel() >= 21) {
    if (alias && *alias && client_area == 0) {
      rilo_WriteUserLog(user, -1, "DEBUG rilo_Select( %s ) found in %lu ", area->szAlias,
                        static_cast<unsigned long>(area->nAreaID));
    } else {
      rilo_WriteUserLog(user, -1, "DEBUG rilo_Select( %s ) pAStru area %lu (%lu) ",
                        alias ? alias : "", static_cast<unsigned long>(area->nAreaID),
                        static_cast<unsigned long>(area->ulClientArea));
    }
  }
  return area;
}

AreaLease::AreaLease(USERSTRU* user, uint32_t area_id) : user_(user) {
  astru_ = rilo_FindArea(user, area_id);
  if (!astru_) return;
  took_ = !astru_->bAttached;
  AREASTRU* saved = user->pAStru;
  uint32_t saved_id = user->ulCurAreaID;
  area_ = rilo_SelectArea(user, area_id);
  if (!area_) took_ = false;
  // The lease leaves the connection's current area as it was.
  user->pAStru = saved;
  user->ulCurAreaID = saved_id;
}

AreaLease::~AreaLease() {
  if (took_ && astru_) (void)rilo_DetachArea(user_, astru_);
}

}  // namespace rilo::server
