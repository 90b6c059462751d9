// Text logs: the main log "rilodbx.log" and one log per connection slot "rilodbx_NN.log", both in
// the log directory (rilo_LogDir()).
//
// Every write opens the file, appends one line and closes it again, so logs can be read, moved
// or deleted while the server runs. One lock (the text-log lock) serialises every write and
// every read-back, so lines of different threads never mix. Main-log lines start with
// "MM.DD.YYYY hh:mm:ss ", connection-log lines with "MM.DD hh:mm:ss.mmm "; each ends with CR LF.
// A missing or unwritable log directory writes nothing and is not an error.
// Never call these from a per-record loop or while holding a spin lock.
#ifndef RILO_SERVER_CORE_LOGS_H_
#define RILO_SERVER_CORE_LOGS_H_

#include <cstddef>
#include <string>
#include <string_view>

#include "server/core/options.h"

struct USERSTRU;

namespace rilo::server {

// ---- debug level thresholds: a line is written when rilo_DebugLevel() is above the value ----
inline constexpr int kLogAlways = -1;          // ERROR lines, start banner, shutdown lines
inline constexpr int kLogConnections = 0;      // connect/disconnect and start-up notices
inline constexpr int kLogThreadExit = 9;       // "Thread2 exit by management shutdown"
inline constexpr int kLogBuffers = 10;         // buffer sizes, keep-alive, lost connections
inline constexpr int kLogRequests = 14;        // request lines; answer sizes up to level 20
inline constexpr int kLogRequestBytes = 19;    // request bytes (level 20 and above)
inline constexpr int kLogAnswerBytes = 20;     // answer bytes instead of sizes (21 and above)
inline constexpr int kLogSocketActivity = 21;  // the listener's socket activity

inline bool rilo_LogAbove(int threshold) noexcept { return rilo_DebugLevel() > threshold; }

// Formatted lines are cut to this many characters.
inline constexpr size_t kLogFormatMax = 1023;
// A raw line is cut to this many bytes.
inline constexpr size_t kLogLineMax = 65535;

// Appends one line to the main log. n < 0: text is a printf format for the arguments; n == 0:
// text is zero-terminated; n > 0: exactly n bytes of text. One trailing line end (CR LF, or LF)
// of the text is dropped, since the writer adds CR LF.
void rilo_WriteLog(int n, const char* text, ...) __attribute__((format(printf, 2, 3)));
// The same line into file_name in the log directory, or into the main log when it is null.
void rilo_WriteLogFile(const char* file_name, int n, const char* text, ...)
    __attribute__((format(printf, 3, 4)));

// Appends one line to a connection's log; with user null the caller's own connection, and
// nothing when the caller has none.
void rilo_WriteUserLog(const USERSTRU* user, int n, const char* text, ...)
    __attribute__((format(printf, 3, 4)));
// The same by slot number (1-based; the file carries slot - 1).
void rilo_WriteSlotLog(int slot, int n, const char* text, ...)
    __attribute__((format(printf, 3, 4)));

// Six blanks, the text and a line end into the main log / the caller's connection log.
void WRLOG(std::string_view text);
void WUSLOG(std::string_view text);

// Deletes the log of that slot (connection slot - 1); true when a file was deleted.
bool rilo_DeleteUserLog(int slot);
// rilo_DeleteUserLog for slot > 0; nothing otherwise.
void rilo_DeleteUserLogOf(int slot);

// The file name of a log: connection number -1 is the main log. The connection number is
// zero-padded to as many digits as the configured maximum of connections has.
std::string rilo_LogFileName(int connection);

// Reads a log back: "-" when it cannot be read; else "+" and, for lines == 0, the whole file,
// otherwise its last `lines` lines (within the last 4096 bytes), each with its line end.
std::string rilo_ReadLog(int connection, int lines);

// The time prefixes, for tests: main "MM.DD.YYYY hh:mm:ss " (20), connection
// "MM.DD hh:mm:ss.mmm " (19). Return the length written; out must hold 32 bytes.
size_t rilo_MainLogPrefix(char* out);
size_t rilo_UserLogPrefix(char* out);

}  // namespace rilo::server

#endif  // RILO_SERVER_CORE_LOGS_H_
