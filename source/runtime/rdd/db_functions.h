// The xBase database functions (DBSKIP, RECNO, FIELDGET, DELETED ...),
// registered in the function table under their xBase names.  They act on the
// calling thread's current work area (area_table.h); driver failures go
// through the thread's error handler.
// Layer: rdd (functions that need work areas live with the work areas).
#pragma once

#include <string>
#include <string_view>

#include "runtime/lang/function_table.h"

namespace rilo::runtime::rdd {

// Registers every database function in table (the order functions too).
void RegisterDbFunctions(FunctionTable& table);
// The order functions (ORDSETFOCUS, ORDKEYCOUNT, DBORDERINFO ...; order_functions.cpp).
void RegisterOrderFunctions(FunctionTable& table);

// The driver dbUseArea()/dbCreate() take when none is named (RDDSETDEFAULT);
// per thread, "DBFNTX" until set.
std::string_view DefaultDriver();
void SetDefaultDriver(std::string_view name);

}  // namespace rilo::runtime::rdd
