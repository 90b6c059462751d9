// The management request "M": statistics, the lists of connections, tables, work areas, record
// locks and orders, the server clock, disk and memory figures, reading a text log, the caller's
// own id and the forced closing of connections. One handler reads a two-digit subcommand and
// answers one text.
//
// Borrows: the connection records (read under the users lock, closed under the target's own
// critical section) and the table registry (read inside the tables critical section). Keeps
// nothing between requests. Threads: the handler runs in the caller's connection thread; lock
// order is a connection's critSect, then the users lock, then the tables section, and no spin
// lock is held while anything is sent or a file is touched.
// Secrets: the last-request text of a connection is stored masked by the core; log reads take
// a connection number only (a decimal number, nothing else), so no name can leave the log
// directory. Layer: server/functions.
#ifndef RILO_SERVER_FUNCTIONS_MANAGEMENT_REQUESTS_H_
#define RILO_SERVER_FUNCTIONS_MANAGEMENT_REQUESTS_H_

#include <cstdint>
#include <string_view>

struct USERSTRU;

namespace rilo::server {

// Handler of "M": text is what follows "M;", writable in place.
void rilo_Management(USERSTRU* user, char* text);

// Installs "M" in the dispatcher (once).
void rilo_InstallManagementRequests();

// The code of a driver name in the connection list: "DBFCDX" 0, "DBFNTX" 1, "DBFNSX" 2,
// "DBFFPT" 3, "SIXCDX" 4, "BMDBFCDX" 10, "BMDBFNTX" 11, "BMDBFNSX" 12, any other 9.
int rilo_DriverCode(std::string_view driver) noexcept;

}  // namespace rilo::server

#endif  // RILO_SERVER_FUNCTIONS_MANAGEMENT_REQUESTS_H_
