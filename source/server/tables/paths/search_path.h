// Bare table and file names that are not in the data directory are looked for along the
// calling thread's SET DEFAULT and SET PATH directories (the session settings keep them mapped
// under the data directory). Every candidate is mapped again under the data directory, so that
// a ".." or a link leading out of it is never reached.
// Threads: reads the calling thread's SETs and the tables configuration. Layer: server tables.
#pragma once

#include <string>

#include "server/tables/paths/server_path.h"

namespace rilo::server {

// For a bare name (no "/" or "\", not "mem:"): the first directory of the search path holding
// a file of that name. On a hit path (kPathBuf bytes) gets the server path, *name the name
// relative to the data directory, and the result is true; otherwise both stay as they were.
bool rilo_FindAlongSearchPath(std::string* name, char* path);

}  // namespace rilo::server
