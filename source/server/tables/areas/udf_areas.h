// The work areas that server-side code opens for a connection: the numbers they take, and their
// close when the code returns.
//
// An area that server-side code opens carries the connection's slot number in iUdfOwner
// (rilo_InitArea sets it while bUdfRunning is set). Such areas never outlive the call or task
// that opened them: rilo_CloseUdfAreas closes them after every user-function call. A client's
// own areas are never closed here.
// Threads: the connection's (or task's) own thread. Layer: server tables.
#pragma once

#include <cstdint>

#include "runtime/item/value.h"
#include "server/core/user_stru.h"

namespace rilo::server {

// The first area numbers server-side code uses in the own-area mode, and the last.
inline constexpr uint32_t kFirstUdfArea = 32768;
inline constexpr uint32_t kLastUdfArea = 65534;

// A free client work-area number for a table server-side code opens, or 0 when none is left.
// Own-area mode: the first runtime work-area number from 32768 on that is empty (or holds an
// area without alias). Lending mode: only in a task thread, one more than the highest client
// number of the connection's areas (1 without areas); 0 at 65535 or outside a task.
uint32_t rilo_FindFreeUdfArea(USERSTRU* user);

// Closes every area of the connection that server-side code opened for it.
void rilo_CloseUdfAreas(USERSTRU* user);

// Walks rows (an array of {table name, area id} arrays) and closes the connection's area of
// every row taken: a row whose id equals area_id, or by name: with others clear a given name
// equal to the row's; with others set no name, or a different one. Taken rows leave the array.
void rilo_CloseListedAreas(USERSTRU* user, runtime::Value& rows, const char* name,
                           uint32_t area_id, bool others);

}  // namespace rilo::server
