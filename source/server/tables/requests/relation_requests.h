// The relation request "w": sets or clears relations of the current area on the server.
//
//   w;<area id>;<x>1;<child>;<key expression>;   set one relation (x is not looked at)
//   w;<area id>;<x>2;                            clear every relation of the area
//
// The child is a work-area number above 0 or an alias. Relations exist only where every
// connection has work areas of its own: in the lending mode, and for "mem:" tables, the
// request does nothing and answers "++++". Answers: "++++"; "-004" with the stored runtime
// error text when the key does not compile or evaluate; "-004:12-1006-0-0" when the relation
// cannot be set (the child is the parent, or the parent is already a descendant of the child,
// which would make the areas position each other without end). A failed set leaves the parent
// without relations.
// Threads: the connection's own thread. Layer: server tables.
#pragma once

#include <string_view>

#include "server/core/user_stru.h"

namespace rilo::server {

enum class RelationOutcome : uint8_t {
  kDone,     // "++++" (also when nothing was to be done)
  kRefused,  // "-004" with the stored error text, or "-004:12-1006-0-0" without one
};

// The work of "w" on the connection's current area; text is the request after the area id.
RelationOutcome rilo_RelationRequest(USERSTRU* user, std::string_view text);

// Request "w".
void rilo_Relation(USERSTRU* user, char* text);

}  // namespace rilo::server
