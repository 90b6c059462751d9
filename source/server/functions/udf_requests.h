// The user-function requests: "U" (call a function now, ask whether it exists, or start it as a
// detached task), "n" (the same call made on one of the connection's work areas) and "K"
// (reload the user-function module).
//
// "U" text: code; function; T/F; n; then n bytes of parameters.  "n" text (after the area id):
// code; d; recno; function; T/F; n; parameters.  Code "3" needs only the fields up to the
// function.  Answers: "+T;"/"+F;" (code "3"), "+321" (task started), "+" and the packed,
// serialized result, "-004" and the stored runtime error text, "-001" (code "0" or a text of
// three characters or fewer), "-002" (malformed request, unknown function, a text that does
// not compile), "-003" (ALLOW_UDF off), "-ACC" (PASS_FOR_DATA on without the data-write right;
// a task without a free connection record).
// "K" text: an optional module name. No answer. Accepted only from a local client or a
// connection with the administration right.
// Threads: the connection's own thread. Layer: server/functions.
#pragma once

struct USERSTRU;

namespace rilo::server {

void rilo_Udf(USERSTRU* user, char* text);
void rilo_UdfDbf(USERSTRU* user, char* text);
void rilo_ReloadUdf(USERSTRU* user, char* text);

// Puts the three handlers into the dispatcher's table and the module hooks into the core's.
void rilo_InstallUdfRequests();

}  // namespace rilo::server
