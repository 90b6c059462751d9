/*
 * Finds work-area numbers for tables that server-side code opens, and closes such areas again. The
 * number comes from the thread's area table in own-area mode, otherwise from the client numbers in
 * the connection's AreasList. Areas to close are picked by their owner mark in iUdfOwner, or by
 * rows of table names and ids that the caller passes in. Both ways end in rilo_CloseArea, so a
 * list item must not be used after that call.
 */
#include "server/tables/areas/udf_areas.h"

#include <string_view>

#include "runtime/rdd/area_table.h"
#include "server/core/logs.h"
#include "server/tables/areas/area_lending.h"
#include "server/tables/areas/area_records.h"
#include "server/tables/requests/table_requests.h"
#include "server/tables/tables_config.h"
#include "server/tables/tables_log.h"

namespace rilo::server {

namespace rdd = runtime::rdd;

uint32_t rilo_FindFreeUdfArea(USERSTRU* user) {
  if (rilo_TablesConfig().own_areas) {
    rdd::AreaTable& areas = rdd::AreaTable::ForThread();
    for (uint32_t n = kFirstUdfArea; n <= kLastUdfArea; ++n) {
      rdd::WorkArea* wa = areas.Get(static_cast<uint16_t>(n));
      if (wa == nullptr || wa->Alias().empty()) return n;
    }
    rilo_WriteLog(-1, "DEBUG rilo_FindFreeUdfArea() no more free areas, %d used", 0);
    return 0;
  }
  if (user->pTask == nullptr) return 0;
  uint32_t highest = 0;
  // Returning true keeps the walk going, so every area is compared. Client numbers 3 and 7 give 8;
  // an empty list leaves highest at 0 and gives 1.
  rilo_ListWalk(rilo_AreaList(user), [&](void* item) {
    const auto* a = static_cast<AREASTRU*>(item);
    if (a->ulClientArea > highest) highest = a->ulClientArea;
    return true;
  });
  return highest >= 65535 ? 0 : highest + 1;
}

void rilo_CloseUdfAreas(USERSTRU* user) {
  if (!user->AreasList) return;
  // Closing deletes the item from the list: start again from the front after each close.
  for (;;) {
    auto* area = static_cast<AREASTRU*>(rilo_ListWalk(user->AreasList, [&](void* item) {
      const auto* a = static_cast<AREASTRU*>(item);
      return !(a->iUdfOwner == user->iUserStru && a->pTStru != nullptr);
    }));
    if (area == nullptr) return;
    if (rilo_TablesDebugLevel() > 10) {
      rilo_WriteUserLog(user, -1, "DEBUG rilo_CloseUdfAreas! %s (used: %lu)",
                        area->pTStru->szTable ? area->pTStru->szTable : "",
                        static_cast<unsigned long>(area->pTStru->uiAreas));
    }
    // rilo_CloseArea takes the area out of the list even when it fails.
    (void)rilo_CloseArea(user, area);
  }
}

void rilo_CloseListedAreas(USERSTRU* user, runtime::Value& rows, const char* name,
                           uint32_t area_id, bool others) {
  if (!rows.IsArray()) return;
  runtime::ArrayRep& items = rows.Array();
  const bool has_name = name != nullptr && *name != '\0';
  size_t i = 0;
  while (i < items.size()) {
    const runtime::Value& row = items[i];
    std::string_view row_name;
    uint32_t row_id = 0;
    if (row.IsArray() && row.Array().size() >= 2) {
      if (row.Array()[0].IsString()) row_name = row.Array()[0].Str();
      if (row.Array()[1].IsNumeric())
        row_id = static_cast<uint32_t>(static_cast<int64_t>(row.Array()[1].AsNumber()));
    }
    // A matching id decides before the name does: with others set, the row with that id goes even
    // if its name is the one to spare. The test for 0 keeps rows without a usable id from matching
    // an area_id of 0.
    bool take = row_id != 0 && row_id == area_id;
    if (!take) {
      take = others ? (!has_name || row_name != name) : (has_name && row_name == name);
    }
    if (!take) {
      ++i;
      continue;
    }
    if (AREASTRU* area = rilo_FindArea(user, row_id)) {
      if (area->pTStru) (void)rilo_SelectArea(user, row_id);
      (void)rilo_CloseArea(user, area);
    }
    // The following row moves into slot i, so i must not advance here.
    items.Erase(i);
  }
}

}  // namespace rilo::server
