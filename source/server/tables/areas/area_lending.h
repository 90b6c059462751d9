// Selecting a connection's work area for a request and lending shared work areas.
//
// Own-area mode: every AREASTRU has a runtime work area in its connection thread's area table
// at the number nAreaID; selecting it selects that number and nothing moves between threads.
// Lent tables (every table in the lending mode, "mem:" tables in both): one runtime work area
// per table, parked in the runtime's pool under the table's szParkAlias between requests; a
// thread takes it for a request and parks it again before the answer goes out.
//
// Several lent areas (a transaction, a join) are taken in ascending area id through
// rilo_SelectAreasInOrder, so two connections never wait for each other's areas in a cycle.
// Threads: the connection's own thread; no server lock is held while waiting for a lent area.
// Layer: server tables.
#pragma once

#include <cstdint>
#include <span>

#include "runtime/rdd/work_area.h"
#include "server/core/user_stru.h"
#include "server/tables/table_registry.h"

namespace rilo::server {

// Whether the area's table is lent (lending mode, or a "mem:" table).
bool rilo_AreaIsLent(const AREASTRU* area) noexcept;

// Makes the connection's area with that id current in the calling thread (taking a parked
// area, waiting while another thread holds it). The work area, or NULL (the connection then
// has no current area; the reason is in the connection's log).
runtime::rdd::WorkArea* rilo_SelectArea(USERSTRU* user, uint32_t area_id);

// Parks a held lent area again (the driver writes its pending change on the way); an own
// work area only writes its pending change. 1 when parked or nothing was to do, 0 on failure.
int rilo_DetachArea(USERSTRU* user, AREASTRU* area);
void rilo_DetachCurrentArea(USERSTRU* user);
// Parks held lent areas of the connection: all (id 0), only id, or all but id (others).
void rilo_FreeArea(USERSTRU* user, uint32_t area_id, bool others);

// Selects several areas in ascending area id; the last one selected stays current. False when
// one cannot be selected (the ones taken before stay held; rilo_FreeArea parks them).
bool rilo_SelectAreasInOrder(USERSTRU* user, std::span<uint32_t> area_ids);

// Finds the connection's area by client work-area number (above 0), else by alias (a
// non-empty text, any case), else, with an empty alias (not null), the connection's current
// area, else the area of the thread's current work-area number; and selects it. The area, or
// NULL (none found, or the selection failed). With the debug level at 21 or more the selection
// is logged.
AREASTRU* rilo_Select(USERSTRU* user, uint32_t client_area, const char* alias);
// The finding step of rilo_Select without selecting anything.
AREASTRU* rilo_FindSelectable(USERSTRU* user, uint32_t client_area, const char* alias);

// The work area that the calling thread holds for the area, or NULL.
runtime::rdd::WorkArea* rilo_HeldWorkArea(AREASTRU* area);

// A lent area taken for a scope: parked again by the destructor when the lease took it.
class AreaLease {
 public:
  AreaLease(USERSTRU* user, uint32_t area_id);
  ~AreaLease();
  AreaLease(const AreaLease&) = delete;
  AreaLease& operator=(const AreaLease&) = delete;
  runtime::rdd::WorkArea* get() const noexcept { return area_; }
  explicit operator bool() const noexcept { return area_ != nullptr; }

 private:
  USERSTRU* user_;
  AREASTRU* astru_ = nullptr;
  runtime::rdd::WorkArea* area_ = nullptr;
  bool took_ = false;
};

}  // namespace rilo::server
