// The dbeval request "v": a code block run over many records of the connection's current table
// on the server (eval/dbeval.h), the results sent back as one serialized value.
//
//   v;<area id>;<block><FOR><WHILE>NEXT;RECORD;REST;R;L;D;X;start recno;[join list]
// block, FOR, WHILE: a 4-byte little-endian length, the text, one separator byte (length 0:
// none; the block's length 0: no block). NEXT, RECORD, REST decimal (negative: none; REST 0
// false, else true). R "T": collect the results in an array. L "T": lock every record first.
// D "T": walk backwards. X "T": record locks only, and the areas stay where the evaluation
// ended. The join list (dbeval_joins.h) runs to the end of the request.
//
// Answers:
//   "+" the master's current record encoded, then the serialized result packed
//   "-003;TIMEOUT;" the same record and value: the time limit ended the evaluation, the value
//          holds what was evaluated until then
//   "-004" with the stored error text: a runtime error while compiling or evaluating
//   "-002" no block (";" and the joined aliases, each ended by ";", after a valid join list)
//   "-003" locks on a read-only table, locks needed without the autolock switch (rddinfo 20),
//          an invalid join list, a failed evaluation without a stored error, a result larger
//          than the connection's frame limit
// In the lending mode the joined areas are taken, with the master, in ascending area id and
// parked again after the answer.
// Threads: the connection's own thread. Layer: server tables.
#pragma once

#include "server/core/user_stru.h"

namespace rilo::server {

void rilo_Dbeval(USERSTRU* user, char* text);

}  // namespace rilo::server
