// The network core's functions for server-side code, registered in the runtime's function
// table: RILO_GETUSTRUID (the caller's slot number, -1 outside a connection), RILO_UDFMUSTQUIT
// (whether the caller's connection is ending) and RILO_SETHRBERROR (store an error in the
// caller's connection). Threads: any; each reads the caller's own record.  Layer: server/core.
#pragma once

namespace rilo::server {

// Registers the functions; idempotent.
void rilo_RegisterNetFunctions();

}  // namespace rilo::server
