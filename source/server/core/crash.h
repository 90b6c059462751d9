// The crash report: written once when the process hits an unrecoverable error, before it ends
// with exit status 1.
//
// The report goes to "rilodb_crashf.log" in the log directory (appended): the time, the error,
// a line of 72 hyphens, the caller's connection, request and table when known, the runtime's
// call stack, the native call stack, and two line feeds. An error raised while the report is
// being written (or any later one) only appends a one-line record to "rilodbx_crash.log" in the
// current directory. All of it is written without allocating and without blocking locks, so it
// can run inside a fatal-signal handler.
#ifndef RILO_SERVER_CORE_CRASH_H_
#define RILO_SERVER_CORE_CRASH_H_

#include <cstdint>

namespace rilo::server {

// Writes the crash report (see the file comment); returns normally.
void rilo_errInternal(uint32_t code, const char* text, const char* param1, const char* param2);

// The process's unrecoverable-error routine: the first call writes the report, later or nested
// calls the second-failure record; then the process ends with exit status 1.
[[noreturn]] void rilo_FatalError(uint32_t code, const char* text, const char* param1,
                                  const char* param2);

// Installs handlers for SIGSEGV, SIGBUS, SIGFPE, SIGILL and SIGABRT that report through
// rilo_FatalError. Call once at start, after the log directory is known (the directory is read
// when the signal arrives).
void rilo_InstallCrashHandler();

}  // namespace rilo::server

#endif  // RILO_SERVER_CORE_CRASH_H_
