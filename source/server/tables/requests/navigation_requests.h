// The navigation request handlers: seek "e", skip "s", goto "g", record count "y", zap "z" and
// pack "p", on the work area the dispatcher made current. See navigation.h for the fields.
// Threads: the connection's own thread. Layer: server tables.
#pragma once

#include "server/core/user_stru.h"

namespace rilo::server {

void rilo_Seek(USERSTRU* user, char* text);
void rilo_Skip(USERSTRU* user, char* text);
void rilo_Goto(USERSTRU* user, char* text);
void rilo_RecCount(USERSTRU* user, char* text);
void rilo_Zap(USERSTRU* user, char* text);
void rilo_Pack(USERSTRU* user, char* text);

}  // namespace rilo::server
