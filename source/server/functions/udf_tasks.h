// Detached tasks: a user function started by "U" or "n" with code "9" runs in a thread of its
// own, under a connection record of its own (no socket, all rights, the task flag pTask set),
// while the client goes on.
//
// Hand-over: the requester deserializes the parameters and gives them, with the function name,
// to the new thread as its own before the thread starts, so the task never reads the
// requester's memory and "+321" goes out only once the task owns its arguments.
// End: the task ends when the function returns (or the server stops: the runtime's cancel flag
// ends it at its next statement); its connection record with its work areas, variables and
// files is freed then. Nothing reports the end to the requester.
// Threads: the start runs in the requester's thread inside its own critical section; the task
// in its own thread. Layer: server/functions.
#pragma once

#include "server/functions/udf_calls.h"

struct USERSTRU;

namespace rilo::server {

// Starts the function of req as a task and answers "+321", or refuses: "-002" (no such
// function, a bad parameter block), "-ACC" (no free connection record), "-004" (no thread).
void rilo_StartUdfTask(USERSTRU* user, const UdfRequest& req);

}  // namespace rilo::server
