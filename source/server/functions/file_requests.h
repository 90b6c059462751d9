// The file requests: "F" (`rilo_FileFunc`: plain files of the data directory under a two-digit
// code), "E" (`rilo_Exists`: does a table or index file exist for the default driver) and "R"
// (`rilo_Rename`: rename a table or index file). "F" works only with ENABLEFILEFUNC on and, with
// PASS_FOR_DATA on, its writing codes need the data-write right. Every name is mapped under the
// data directory: ".." components, absolute names leading out, links leading out, drive letters
// and "mem:" names are refused.
// Threads: the connection's own thread.  Layer: server/functions.
#pragma once

#include <string>
#include <string_view>

struct USERSTRU;

namespace rilo::server {

void rilo_FileFunc(USERSTRU* user, char* text);
void rilo_Exists(USERSTRU* user, char* text);
void rilo_Rename(USERSTRU* user, char* text);

// Maps a client's plain-file name under the data directory into *path; false when the name is
// refused (see the file comment).
bool rilo_MapFileName(std::string_view name, std::string* path);

// Installs "F", "E" and "R" and the file functions of server-side code.
void rilo_InstallFileRequests();

}  // namespace rilo::server
