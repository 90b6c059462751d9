// Errors of the table API: what went wrong on the way (no answer, an answer that does not read)
// and the server's own error answers ("-004", "-101:21-1001-2-0\tpeople.dbf", "-ACC") as typed
// values a program can test and print.
// Owns: nothing.  Threads: free functions and plain values.  Layer: client.
#pragma once

#include <string>
#include <string_view>

namespace rilo::client {

enum class ErrorKind {
  kNone,       // no error
  kTransport,  // no connection, no answer, or the answer frame did not decode
  kServer,     // the server answered with an error code
  kProtocol,   // the server answered, but not in the form the request expects
  kUsage,      // the call itself was wrong (no open table, unknown field, value not writable)
};

// The server's answer codes. kOther keeps codes this library does not know.
enum class ServerCode {
  kNone,
  kBadRequest,      // "-001": no handler, cannot be parsed, or nothing was sent
  kBadParameters,   // "-002": missing or wrong parameters
  kFailed,          // "-003": the operation failed or a limit was reached
  kNotNow,          // "-004": not possible now (lock, order, type, close)
  kIndexNotMade,    // "-011": an index cannot be created
  kDriverError,     // "-101": the database driver raised an error
  kAccessDenied,    // "-ACC"
  kBackupLocked,    // "-LCK" (and "-LCK:SRV_LOCKED")
  kNoThread,        // "-ERR:MAX_THREADS"
  kOther,
};

struct ClientError {
  ErrorKind kind = ErrorKind::kNone;
  ServerCode code = ServerCode::kNone;
  std::string answer;  // the whole error answer as the server sent it (server errors)
  // The runtime error behind a server error, when the answer carries one
  // (":generic-sub-os-flags" then a tab and a file name, or "!" and a description).
  bool has_runtime_error = false;
  int generic_code = 0;
  int sub_code = 0;
  int os_code = 0;
  int flags = 0;
  std::string file;         // the file the runtime error names, relative to the data directory
  std::string description;  // the text of a runtime error without a file, or the text after a code
  std::string message;      // one readable line

  explicit operator bool() const { return kind != ErrorKind::kNone; }
};

// Reads an error answer (one that starts with "-"); any other text gives kind kProtocol.
ClientError ParseErrorAnswer(std::string_view answer);
ClientError TransportError(std::string_view what);
ClientError ProtocolError(std::string_view what, std::string_view answer);
ClientError UsageError(std::string_view what);

}  // namespace rilo::client
