// The open-index ("I") and create-index ("B") requests: adding an existing index bag to a
// table the connection has open, and building a new order (a tag of a compound bag or a
// single-order bag) with its conditions.
//
// Requests (the text after the letter and its separator, every field ended by ";"):
//   I   area id; bag name;
//   B   area id; bag; tag; key; unique T/F; FOR; WHILE; ALL T/F; start record; NEXT count;
//       RECORD number; REST; DESCENDING; CUSTOM; ADDITIVE; TEMPORARY EXCLUSIVE USE-FILTER
//       (three characters in one field); and optionally the name of one of the connection's
//       orders within which the new one is built (use-current).
// Answers: "+", the order-list text (order_list.h) and the encoded current record; "-002" a
// malformed request or a refused name; "-LCK" while another connection holds the backup lock;
// "-004:21-1003-0-0<tab>bag" a bag that cannot be opened; "-011" and the stored runtime error
// text for an index that cannot be created; "-004:21-1006-0-0<tab>bag in use by other".
//
// Names: every bag name a client sends is mapped under the data directory
// (rilo_MakeServerPath): a ".." component or a name that resolves outside it is refused with
// "-002". Temporary and exclusive indexes live in private bags in the system's temporary
// directory under a unique name. Key and FOR texts are compiled in the client context before the
// driver sees them; one that calls a function refused to clients, or builds code at run time
// (macros), is refused with "-011", because the driver evaluates index keys outside that
// context.
//
// A created index goes to the data-change journal (action "I", the request text after "B;")
// and to the audit lines, unless it is temporary or on a "mem:" table; exclusive, temporary and
// "mem:" orders are flagged so that later journal records leave them out of their order lists.
//
// Both handlers are also run without a client (server-side functions, journal replay): with
// bUdfRunning set they build no answer and report success through bHandlerDone.
// Threads: the connection's own thread, on a work area it holds; order bookkeeping inside the
// tables section. Layer: server tables.
#pragma once

#include "server/core/user_stru.h"

namespace rilo::server {

void rilo_OpenIndex(USERSTRU* user, char* text);
void rilo_CreateIndex(USERSTRU* user, char* text);

}  // namespace rilo::server
