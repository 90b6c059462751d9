// The create request "N": a new table file, an in-memory "mem:" table or a temporary table made
// from a field list, registered like an opened table and made the connection's current area.
//
// Request after "N;", every field ended by ";": file name; alias; driver (at least two
// characters); memo type (0: the driver's); memo extension (used when it begins with "."); memo
// block size (0: the driver's); field count; per field name; type; length; decimals; an empty
// field; the client's area number; codepage id; date format; optionally "T" (a table the driver
// deletes when it is closed). An empty file name in the own-area mode is the temporary file
// table: a unique file in the system's temporary directory, removed when it is closed.
// Success answer: "+" area id ";" driver flag (1 for NTX drivers) ";" table information, the
// last update as a day number ";", then the encoded current record (no field or order list).
// Refusals: "-LCK" (another connection holds the backup lock), "-002" (bad fields, lengths beyond
// the bytes received or the DBF limits, a name with ".." or outside the data directory, an
// extension other than .dbf with ENABLEANYEXT off, a memo extension the runtime cannot keep, no
// valid area number in the own-area mode), "-004:21-1023-0-0" tab name (a table of that name is
// open), "-004:21-1004-0-0" tab name (maximum number of tables), "-004" and the runtime's error
// text (the create failed), "-003" (no free table entry).
// Threads: the connection's own thread; registry work inside the tables section.
// Layer: server tables.
#pragma once

#include "server/core/user_stru.h"

namespace rilo::server {

void rilo_CreateTable(USERSTRU* user, char* text);

}  // namespace rilo::server
