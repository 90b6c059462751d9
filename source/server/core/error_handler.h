// The error handler for server-side code: DEFERROR decides what each runtime error does
// (a zero substitute for a division by zero, a retry for a lock error, the network-error flag
// for a sharing violation on open and for an append lock, and for every other error: log,
// store in the calling connection, break off), with the texts that describe an error.
// Threads: runs in the thread that raised the error; installed per thread with ERRORSYS.
// Layer: server/core.
//
// Stored error text (szHbError): four blanks (overwritten by the answer code in
// rilo_SendError), ":", generic code, "-", sub-code, "-", OS code, "-", recovery bits, then a
// tab and the file name, or "!" and the description, a blank and the operation.
#pragma once

#include <string>
#include <string_view>

#include "runtime/lang/error.h"

struct USERSTRU;

namespace rilo::server {

// Installs DEFERROR as the calling thread's error handler.
void ERRORSYS();
runtime::ErrorReply DEFERROR(runtime::Error& error, void* context);

// "Error SUBSYSTEM/sub  description: file-or-operation" and, with arguments, a second line.
std::string RILO_ERRORMESSAGE(const runtime::Error& error);
// " [ 1] = Type: N Val: 5, [ 2] = Type: U" for the error's arguments.
std::string ARGUMENTS(const runtime::Error& error);

// Stores an error in the calling thread's connection record (nothing outside one).
void RILO_SETHRBERROR(int gen_code, int sub_code, int os_code, int flags, bool names_file,
                      std::string_view text);
// The same into a given record.
void rilo_StoreError(USERSTRU* user, int gen_code, int sub_code, int os_code, int flags,
                     bool names_file, std::string_view text);

// Notes a BREAK that ended an error frame: when the thread's handler stored nothing for the
// connection (no handler installed, or a BREAK of server-side code), the error object it
// carries is stored as the handler would, so iHbError tells the frame's outcome either way.
void rilo_NoteBreak(USERSTRU* user, const runtime::BreakSignal& signal);

}  // namespace rilo::server
