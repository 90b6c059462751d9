// The server-core functions registered with the runtime's function table, so that the start-up
// code, the user-function module and (where allowed) client expressions call them by name, and
// the runtime-backed entries of the hook table (current connection slot, thread SETs, function
// lookup, file-name case).
#ifndef RILO_SERVER_CORE_CORE_FUNCTIONS_H_
#define RILO_SERVER_CORE_CORE_FUNCTIONS_H_

namespace rilo::server {

// Registers RILO_SETAPPOPTIONS, RILO_GETAPPOPTIONS, RILO_INITSET, RILO_SETDIRBASE,
// RILO_CREATEDATA, RILO_RELEASEDATA, RILO_ADDDATABASE, RILO_BVALUE, RILO_BSEARCH and
// RILO_ISVALIDIP4. The ones that change process-wide state are refused to client text.
// Idempotent.
void rilo_RegisterCoreFunctions();

// Fills the hook entries the runtime can serve itself (only entries that are still null).
void rilo_InstallRuntimeHooks();

}  // namespace rilo::server

#endif  // RILO_SERVER_CORE_CORE_FUNCTIONS_H_
