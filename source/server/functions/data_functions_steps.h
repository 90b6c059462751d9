// Steps the data functions (data_functions.h) share: a runtime step's failure raised through
// the error handler, and the connection's record of a runtime work area. rilo_ErrorFrame serves
// calls without a connection too (nothing is stored then). Layer: server functions.
#pragma once

#include "runtime/rdd/db_error.h"
#include "runtime/rdd/work_area.h"
#include "server/core/user_stru.h"
#include "server/tables/eval/expressions.h"
#include "server/tables/table_registry.h"

namespace rilo::server {

// A failed runtime step goes to the thread's error handler; false then.
bool rilo_DataStep(USERSTRU* user, const runtime::rdd::DbStatus& status);

// The connection's area whose runtime work area the calling thread holds as wa, or null.
AREASTRU* rilo_AreaOfWorkArea(USERSTRU* user, runtime::rdd::WorkArea* wa);

void rilo_RegisterSearchFunctions();
void rilo_RegisterEvalFunctions();

}  // namespace rilo::server
