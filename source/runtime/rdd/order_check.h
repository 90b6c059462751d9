// The check of a table's orders against the table: every order that holds one key per record
// (no FOR condition, not unique, not custom) must hold as many keys as the table has records,
// and every order's pages must be in key order. A crash between a record write and its key
// update, or another program that writes the table without its indexes, leaves them behind.
//
// Threads: the calling thread holds the work area. Layer: rdd (formats answer through the
// Order interface).
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "runtime/rdd/work_area.h"

namespace rilo::runtime::rdd {

struct OrderFault {
  std::string bag;        // bag name as the order describes it
  std::string tag;
  uint32_t keys = 0;      // keys the order holds
  uint32_t records = 0;   // records of the table
  bool pages_bad = false; // the pages are out of key order or unreadable
  std::string pages_error; // what the page check found (a stale sibling link among others)
};

// The orders of the area that disagree with the table. Key counts are taken without scopes:
// the caller clears the scopes first (and puts its own back afterwards). With pages set, every
// order's pages are walked as well (as costly as reading the whole index); without, only the
// key counts are compared.
Result<std::vector<OrderFault>> CheckOrders(WorkArea& area, bool pages);

}  // namespace rilo::runtime::rdd
