// Opening the files of tables and indexes on the OS: open(2) without access-time updates.
// Every read of a file otherwise makes the kernel weigh an access-time update (the clock, the
// mount's rule), which costs about a quarter of a positional read of a record from a cached
// file; the tables' readers read records one at a time, so it adds up. The system grants the
// flag only to the file's owner (or one who may act as the owner): elsewhere the file opens
// as it would without it.
// Threads: any.  Layer: io: includes only the standard library and the OS headers.
#pragma once

#include <sys/types.h>

namespace rilo::runtime::io {

// open(path, flags, mode), asking for no access-time updates where the system allows it.
int OpenWithoutAccessTimes(const char* path, int flags, mode_t mode = 0);

}  // namespace rilo::runtime::io
