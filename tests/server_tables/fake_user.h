// A connection record with the fields the table service reads, for unit tests.
#pragma once

#include <cstdint>

#include "server/tables/areas/area_records.h"
#include "server/tables/lists.h"
#include "server/tables/table_registry.h"

namespace rilo::server::testing {

struct FakeUser {
  FakeUser() = default;
  ~FakeUser() {
    if (!AreasList) return;
    rilo_ListWalk(AreasList, [](void* item) {
      rilo_ListClear(&static_cast<AREASTRU*>(item)->LocksList);
      return true;
    });
    rilo_FreeAreaList(this);
  }
  int32_t iUserStru = 1;
  LISTSTRU* AreasList = nullptr;  // held by pointer, as the connection record does
  uint16_t uiAreasOpen = 0;
  int32_t bUdfRunning = 0;
  uint32_t ulCurAreaID = 0;
  AREASTRU* pAStru = nullptr;
  int32_t iZipRecord = -1;
  int32_t bSendKeyPos = 0;
  int32_t bSendKeyCount = 0;
  int32_t bSetDeleted = 0;
  int16_t uiAccess = -1;
};

}  // namespace rilo::server::testing
