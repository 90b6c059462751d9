// The copy requests: transition "{" copies records of one of the connection's tables into
// another of its tables with the runtime's transfer, sort "q" writes them sorted.
//
//   {;<source id>;<start recno>;<T|F SET DELETED>;<target id>;<transfer part>
//   q;<source id>;<start recno>;<T|F SET DELETED>;<target id>;<transfer part><sort items>
// transfer part and sort items: trans_info.h. The copy runs from the start record (the source
// goes there when it is elsewhere or at its end) with the thread's SET DELETED as the second
// field says; the switch is put back afterwards. In the lending mode (and for "mem:" tables)
// the connection's order, scopes and filter are on the source while it runs.
//
// Answers: "{" "++++;" and the target's current record encoded; "q" "++++". "-002" a request
// without its first three fields, an area id the connection does not have, a field pair or
// sort item outside a structure; "-004" a target that is the source's table (any alias or
// name of the same file); "-004" with the stored error text when the copy failed or raised a
// runtime error; "-ACC" without the data-write right (PASS_FOR_DATA on); "-004:40-1024-0-4"
// while another connection holds the backup lock or another area the target's file lock.
// While server-side code runs the handler answers only a request it cannot split.
//
// After a copy into a table that is not "mem:": a journal record, "T"/"S" with the request
// text from the start record on (its first three separators as NUL bytes) when a replay can
// repeat it, else the target's full image "U" (temporary or "mem:" source, FOR or WHILE, a
// source order left out of the journal); and the audit line "TRANS ... INTO ...".
// Leaves the target as the connection's current area. Lent areas are taken in ascending area
// id and both are parked again at the end.
// Threads: the connection's own thread. Layer: server tables.
#pragma once

#include "server/core/user_stru.h"

namespace rilo::server {

// Request "{".
void rilo_Transition(USERSTRU* user, char* text);
// Request "q".
void rilo_Sort(USERSTRU* user, char* text);

}  // namespace rilo::server
