// Program start, command line and exit: MAIN decides what the process is for (server, stop or
// reload client, service installer), STARTSERVER builds the configuration and runs the server
// until it stops, EXITP releases everything at the end.
//
// Exit status: 2 when the data directory is missing or unset or a password setting is on and the
// users file is missing; 1 when the listener cannot start or the service cannot be started; 0
// otherwise. Runs in the main thread; not re-entrant.
#ifndef RILO_SERVER_CORE_STARTUP_H_
#define RILO_SERVER_CORE_STARTUP_H_

#include <string>
#include <string_view>

namespace rilo::server {

// Which program: rilodb carries the service host, rilodb-console does not.
enum class Build : unsigned char { kService, kConsole };

// The whole life of the process: MAIN, then EXITP; returns the exit status.
int rilo_Run(int argc, char** argv, Build build);

// The start procedure. command and second are the first two words of the command line (empty
// when absent).
void MAIN(std::string_view command, std::string_view second, Build build);
// Builds the settings, checks them, applies the options and runs the server until it stops.
void STARTSERVER();
// Exit procedure: the module's exit function, then the release of the shared data.
void EXITP();

// The exit status set so far (the runtime's ERRORLEVEL).
int rilo_ErrorLevel() noexcept;
void rilo_SetErrorLevel(int status) noexcept;

// The program directory, with its trailing "/".
const std::string& rilo_ProgramDir();
void rilo_SetProgramDir(std::string dir);
// The ini file name (initially "rilodb.ini") and its full path (in the program directory;
// an absolute name is used as it is).
const std::string& rilo_IniName();
std::string rilo_IniPath();

// The ini-name rule: a non-empty word is lower-cased and gets ".ini" when it contains none; an
// absolute path keeps its case. Replaces the ini file name; an empty word changes nothing.
void rilo_ApplyIniName(std::string_view word);

// The ten-character right-aligned decimal of the runtime's STR().
std::string rilo_Str10(long v);

}  // namespace rilo::server

#endif  // RILO_SERVER_CORE_STARTUP_H_
