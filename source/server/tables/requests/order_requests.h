// The order requests on one work area: order "o" (a family of sub-functions chosen by a
// two-character code), scope "d" and dborderinfo "c"; and the order information by DBOI_ code
// that they ask of a runtime work area.
//
// Request texts (what follows "<letter>;<area id>;"), every field ended by ";":
//   o   code; name; first number; flags (bit 0 of the first byte: SET DELETED); second number;
//       for "07" only: value length; then that many value bytes
//   d   scope code; tag; one key-length byte; the key bytes
//   c   information code; order name; [value;] and for 36/37 (value = record number) one
//       key-length byte and the key bytes
//
// Sub-functions of "o": 01 key count, 02 key position of a record, 05 go to a key position,
// 06 skip unique, 07 set any order information, 08 raw key number of a record, 09 go to a raw
// key number (these run under the connection's order, scopes and filter); 10 bag clear,
// 11 focus, 12 raw key count, 13 destroy a tag, x3 rebuild, x4 clear the order list.
// Answers: see each sub-function in order_requests.cpp; a runtime error stored while the
// request ran is answered "-002" and the stored text.
// Threads: the connection thread that holds the work area; steps that change INDEXSTRU
// records take the tables section. Layer: server tables.
#pragma once

#include <cstddef>
#include <cstdint>

#include "runtime/item/value.h"
#include "runtime/rdd/db_error.h"
#include "runtime/rdd/work_area.h"
#include "server/core/user_stru.h"

namespace rilo::server {

// ---- handlers ----
void rilo_OrdFunc(USERSTRU* user, char* text);
void rilo_Scope(USERSTRU* user, char* text);
void rilo_DbOrderInfo(USERSTRU* user, char* text);

// ---- order information ----
// Asks, or with new_value sets, the order information `code` (DBOI_*) of order n (1-based;
// 0 = the controlling order). *result gets the answer: NIL for a code this runtime does not
// keep or when there is no such order; a logical for the steps that move or change (true:
// done). Codes that count or place keys with filters (DBOI_KEYCOUNT, DBOI_POSITION) walk the
// controlling order and put the area back on its record. A failed driver step is returned.
runtime::rdd::DbStatus rilo_OrderInfo(runtime::rdd::WorkArea* wa, size_t n, int code,
                                      const runtime::Value* new_value, runtime::Value* result);
// Passes value to the controlling order as new value of `code` and drops the result.
runtime::rdd::DbStatus rilo_PutOrderInfo(runtime::rdd::WorkArea* wa, int code,
                                         const runtime::Value& value);

}  // namespace rilo::server
