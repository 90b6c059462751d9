// The external open-files test of an exclusive open: with SMB_SERVER on, the file server's
// status program (smbstatus -L) or, with SMB_PATH set, the open-files lister (elsof <path>) is
// run directly (fork and execv, never through a shell; the path is one argument) and the file
// counts as held by another program when its output names the file at least twice. A program
// that cannot be run or ends with a status other than 0 counts as held: the open is refused
// rather than risk two writers.
// Threads: any connection thread; no shared state besides the configuration. Layer: server
// tables.
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace rilo::server {

// The text looked for in the status program's output: the table name without a leading "." or
// ".." and the separators after it, cut to 263 characters, without a drive "X:", with "/" as
// "\" and without leading backslashes.
std::string rilo_SmbSearchText(std::string_view name);

// The path handed to the open-files lister: smb_path is "prefix:replacement"; the result is the
// prefix followed by the server path less as many leading characters as the replacement has,
// with every "/.." removing the component before it. nullopt when the path would be longer
// than 263 characters (the file then counts as held).
std::optional<std::string> rilo_ElsofPath(std::string_view server_path, std::string_view smb_path);

// Whether text occurs in output at least twice, letters compared without regard to case.
bool rilo_OutputNamesTwice(std::string_view output, std::string_view text) noexcept;

// Runs program with one argument, no shell, its error output discarded; the standard output
// when it ran and ended with status 0, else nullopt.
std::optional<std::string> rilo_RunCapture(const char* program, const char* argument);

// The whole test for a table (name as kept, server path): true when another program holds it.
bool rilo_FileHeldElsewhere(std::string_view name, std::string_view server_path);

}  // namespace rilo::server
