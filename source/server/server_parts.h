// Joins the parts of the server above the core (table service, server-side functions) to the
// core's start order: each part installs its hook entries and record types here. Called once by
// the programs' main() before rilo_Run.
#ifndef RILO_SERVER_SERVER_PARTS_H_
#define RILO_SERVER_SERVER_PARTS_H_

namespace rilo::server {

void rilo_InstallServerParts();

}  // namespace rilo::server

#endif  // RILO_SERVER_SERVER_PARTS_H_
