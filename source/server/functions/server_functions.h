// The families of RILO_ functions that server-side code calls on the tables of its connection:
// selecting work areas, saving and restoring their environment, opening, creating and closing
// tables and orders, and record and table locks. Each family registers its functions in the
// runtime's function table; the installer of the user-function requests calls them all.
// Functions that open, create or close files are refused to client text (trusted only).
// Layer: server/functions.
#pragma once

#include <cstdint>

#include "runtime/item/value.h"

namespace rilo::runtime {
class FunctionTable;
}

namespace rilo::server {

// A numeric argument from 1 to the largest 32-bit number as that number; 0 for anything else.
inline uint32_t rilo_PositiveArg(const runtime::Value& v) noexcept {
  if (!v.IsNumeric()) return 0;
  const double d = v.AsNumber();
  return d >= 1 && d <= 4294967295.0 ? static_cast<uint32_t>(d) : 0;
}

// RILO_SELECTAREA, RILO_SELECT, RILO_ALIAS, RILO_AREAID.
void rilo_RegisterAreaFunctions(runtime::FunctionTable& table);
// RILO_SET, RILO_SETENV, RILO_CLEARENV.
void rilo_RegisterEnvFunctions(runtime::FunctionTable& table);
// RILO_DBUSEAREA, RILO_DBCREATE, RILO_DBCLOSEAREA, RILO_ORDLISTADD, RILO_ORDCREATE.
void rilo_RegisterTableFunctions(runtime::FunctionTable& table);
// RILO_TABLELOCK, RILO_TABLEUNLOCK, RILO_RECLOCK, RILO_RECUNLOCK.
void rilo_RegisterLockFunctions(runtime::FunctionTable& table);

}  // namespace rilo::server
