// The record walk of an index build: which records an order being created takes,
// in which order they are visited, and when the walk stops.  Every index format
// builds from the list this answers, so scope rules live in one place.
//
// Rules, given an OrderCreateInfo:
//  - RECORD n takes that one record (when it exists) and nothing else.
//  - The walk starts at start_recno when given; else at the current record when
//    REST, WHILE or NEXT is given; else at the top.
//  - It runs in natural (record number) order, or with use_current in the
//    area's controlling order (natural order when the area has none); the
//    controlling order's scopes then bound the walk.
//  - use_filter skips the records the area's filter and SET DELETED hide
//    (skipped records do not count for NEXT or the EVAL step); without it
//    every record is walked, deleted and filtered ones included.
//  - It stops at the end, after NEXT records, at the first record where WHILE
//    is not .T., or when the EVAL block, called after every eval_step walked
//    records, answers .F. (the records walked so far are kept).
//  - The FOR condition is not applied here: the format applies it per record,
//    as it does on key updates.
// The answer is ascending and free of duplicates (equal keys of a build sort
// by record number whatever the walk order was).  The area is left on some
// record of the walk; callers reposition it.
// Blocks run with the area current; BREAK unwinds through here.
// Threads: the thread that holds the area.  Layer: rdd.
#pragma once

#include <cstdint>
#include <vector>

#include "runtime/rdd/db_error.h"
#include "runtime/rdd/order_bag.h"

namespace rilo::runtime::rdd {

class WorkArea;

// True when info names any record scope (else every record is taken).
bool HasBuildScope(const OrderCreateInfo& info);

// Collects the record numbers the build of info takes.  `current` is the
// area's current record when the create began (the start of REST/NEXT/WHILE).
DbStatus CollectBuildRecords(WorkArea& area, const OrderCreateInfo& info, uint32_t current,
                             std::vector<uint32_t>* out);

}  // namespace rilo::runtime::rdd
