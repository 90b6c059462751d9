// Plugging the table service into the server core: the record types of the shared arrays, the
// exit hook that closes what is left, the log sink, and the configuration taken from the option
// store. Layer: server tables (the server's top layer calls rilo_InstallTablesPlugins once,
// before start-up, next to the core's own installers).
#pragma once

#include <cstddef>

struct USERSTRU;

namespace rilo::server {

void rilo_InstallTablesPlugins();

// Puts the table requests (open, close, close-all, drop, seek, skip, goto, record count, zap,
// pack) into the dispatcher's table. Called with rilo_InstallTablesPlugins by every program that
// serves tables.
void rilo_InstallTableRequests();

// Takes the configuration from the option store and the core's shared arrays when they exist
// and the registry has none yet. Called by the first request that needs the registry.
void rilo_TablesAttach();

// The crash report's "Table: <name>" line (name relative to the data directory) of the
// connection's current work area, ended by a line feed; nothing without a current table.
// Runs in the fatal-signal handler: no allocation, no lock.
size_t rilo_CrashTableLine(const USERSTRU* user, char* out, size_t cap);

}  // namespace rilo::server
