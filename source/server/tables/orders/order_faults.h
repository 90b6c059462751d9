// Orders that disagree with their table: the key-count check of a production bag when the
// server opens a table file, and the check request (dbinfo 1005) of a connection's area.
//
// At open the key counts alone are compared (a read of each order's leaf pages); the check
// request also walks every order's pages for their key order. Either way the connection's own
// scopes do not count: they are taken off for the check and put back afterwards.
// Threads: the connection's own thread, holding the work area. Layer: server tables.
#pragma once

#include <string>
#include <vector>

#include "runtime/rdd/order_check.h"
#include "runtime/rdd/work_area.h"
#include "server/core/user_stru.h"
#include "server/tables/table_registry.h"

namespace rilo::server {

// Writes one main-log line per order of the freshly opened table whose key count is not the
// table's record count. Called when the server opens a file that no other area has open.
void rilo_LogOrderFaults(const char* table, runtime::rdd::WorkArea* wa);

// The check request's answer for the area: "+" count ";" then per order that disagrees
// bag ";" tag ";" keys ";" records ";" and "T" when its pages are in key order, else "F", ";".
// Orders with a FOR condition, unique and custom orders are checked for their pages only. An
// order whose pages fail the check gets a main-log line saying what the check found.
std::string rilo_OrderCheckAnswer(AREASTRU* area, runtime::rdd::WorkArea* wa);

}  // namespace rilo::server
