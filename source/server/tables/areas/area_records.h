// A connection's work-area records: creating an AREASTRU in the connection's AreasList and
// finding one by area id, client number or alias. Written over any connection record type that
// has the connection fields these steps read and write (AreasList, uiAreasOpen, iUserStru,
// bUdfRunning, ulCurAreaID, pAStru), so the connection record stays the core's own.
// Threads: only the connection's own thread calls these. Layer: server tables.
#pragma once

#include <cstdint>
#include <cstring>
#include <string_view>
#include <type_traits>

#include "server/tables/lists.h"
#include "server/tables/table_registry.h"
#include "server/tables/tables_config.h"
#include "server/tables/tables_log.h"

namespace rilo::server {

// The connection's area list, created on first use when the record holds it by pointer.
template <class User>
LISTSTRU* rilo_AreaList(User* conn) {
  if constexpr (std::is_pointer_v<decltype(conn->AreasList)>) {
    if (!conn->AreasList) {
      conn->AreasList = new LISTSTRU;
      rilo_ListInit(conn->AreasList, sizeof(AREASTRU));
    }
    return conn->AreasList;
  } else {
    return &conn->AreasList;
  }
}

// Frees a pointer-held area list once the connection's areas are closed.
template <class User>
void rilo_FreeAreaList(User* conn) {
  if constexpr (std::is_pointer_v<decltype(conn->AreasList)>) {
    if (conn->AreasList) {
      rilo_ListClear(conn->AreasList);
      delete conn->AreasList;
      conn->AreasList = nullptr;
    }
  }
}

// Appends and fills a new AREASTRU for the table at table_index. With a parked alias the area
// is held by this thread and becomes current; without one it is not held and the connection has
// no current area.
template <class User>
AREASTRU* rilo_InitArea(User* conn, int table_index, uint32_t area_id, std::string_view alias,
                        const char* park_alias, uint32_t client_area) {
  auto* area = static_cast<AREASTRU*>(rilo_ListAdd(rilo_AreaList(conn)));
  ++conn->uiAreasOpen;
  area->pTStru = rilo_TableAt(static_cast<uint32_t>(table_index));
  area->nAreaID = area_id;
  area->iUdfOwner = conn->bUdfRunning ? conn->iUserStru : 0;
  area->ulClientArea = client_area;
  area->uiSkipBuf = rilo_TablesConfig().cache_records;
  area->bReadAhead = 1;
  rilo_CopyAlias(alias, area->szAlias);
  area->ulAliasHash = rilo_TablesNameHash(area->szAlias);
  rilo_ListInit(&area->LocksList, 4);
  area->pTagCurrent = nullptr;
  if (park_alias) {
    area->bAttached = 1;
    conn->ulCurAreaID = area_id;
    conn->pAStru = area;
  } else {
    area->bAttached = 0;
    conn->ulCurAreaID = 0;
    conn->pAStru = nullptr;
  }
  if (rilo_TablesDebugLevel() > 20) {
    rilo_TablesLog(conn->iUserStru,
                   "DEBUG rilo_InitArea( connect:%d, area:%lu, alias:%s, not detached:%d -- "
                   "request:%s)",
                   conn->iUserStru, static_cast<unsigned long>(area_id), area->szAlias,
                   area->bAttached, park_alias ? park_alias : "(null)");
  }
  return area;
}

// The connection's area with this area id, or NULL (an id of 0 has none).
template <class User>
AREASTRU* rilo_FindArea(User* conn, uint32_t area_id) noexcept {
  if (area_id == 0) return nullptr;
  return static_cast<AREASTRU*>(rilo_ListWalk(rilo_AreaList(conn), [&](void* item) {
    return static_cast<AREASTRU*>(item)->nAreaID != area_id;
  }));
}

// The connection's first area with this client work-area number, or NULL.
template <class User>
AREASTRU* rilo_FindClientArea(User* conn, uint32_t client_area) noexcept {
  return static_cast<AREASTRU*>(rilo_ListWalk(rilo_AreaList(conn), [&](void* item) {
    return static_cast<AREASTRU*>(item)->ulClientArea != client_area;
  }));
}

// The connection's first area with this alias (at most 63 characters, any case), or NULL.
template <class User>
AREASTRU* rilo_FindAliasArea(User* conn, std::string_view alias) noexcept {
  char upper[64];
  rilo_CopyAlias(alias, upper);
  const uint32_t hash = rilo_TablesNameHash(upper);
  return static_cast<AREASTRU*>(rilo_ListWalk(rilo_AreaList(conn), [&](void* item) {
    auto* a = static_cast<AREASTRU*>(item);
    return !(a->ulAliasHash == hash && std::strcmp(a->szAlias, upper) == 0);
  }));
}

}  // namespace rilo::server
