// Locate and continue: the search for the first record in a scope for which FOR holds, and
// the search for the next one with the same scope.
//
// Locate walks the scope (transfer.h's scope rules) and stops on the first record FOR lets
// through: FOUND is set and the area stays there; else FOUND is cleared and the area is where
// the walk ended (at its end when the scope ran out). The scope is kept in the area. Continue
// skips one record from the current one and goes on under the kept FOR and WHILE (NEXT and
// RECORD no longer bound it); without a kept scope it finds nothing.
// Threads: the thread holding the area. Layer: rdd.
#pragma once

#include "runtime/rdd/db_error.h"
#include "runtime/rdd/transfer.h"
#include "runtime/rdd/work_area.h"

namespace rilo::runtime::rdd {

DbStatus Locate(WorkArea& area, const ScopeInfo& scope);
DbStatus Continue(WorkArea& area);

}  // namespace rilo::runtime::rdd
