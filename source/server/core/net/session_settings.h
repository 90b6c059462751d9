// Session settings: what the login applies to the connection's thread (codepage, SET values,
// date format, epoch, default directory and search path) and the request "W" that changes them
// later. Only SETs that belong to one session may change; those that decide how shared files
// are locked or named stay as the server configured them.
// Threads: the connection's own thread and its runtime state only.  Layer: server/core.
#pragma once

#include <string>
#include <string_view>

struct USERSTRU;

namespace rilo::server {

// The runtime's version text, as the login answer reports it.
const char* rilo_RuntimeVersion();
// The id of the calling thread's codepage.
const char* rilo_ThreadCodepageId();

// Applies the login's codepage field (may be null), settings field ("TFT2", may be null) and
// the tail after it ("dateformat;epoch;default;path", may be null).
void rilo_ApplyLoginSettings(USERSTRU* user, const char* codepage, const char* sets,
                             const char* tail);

// Sets the thread's default directory (mapped under the data directory; the data directory
// itself for an empty, root or refused value) and its search path (each element mapped, the
// data directory last).
void rilo_SetDefault(std::string_view text);
void rilo_SetPath(std::string_view text);

// Whether "W" may change SET number n (a SET of one session, not one of shared files).
bool rilo_SessionSetAllowed(int n);

}  // namespace rilo::server
