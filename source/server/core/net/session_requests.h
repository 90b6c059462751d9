// The session requests of a connection: login ("J"), ping ("P"), logout ("Q"), compression
// level and traffic key ("Z") and session settings ("W").
// Threads: each runs in the connection's own thread and touches only its own record.
// Layer: server/core.
#pragma once

#include <string>

struct USERSTRU;

namespace rilo::server {

void rilo_Intro(USERSTRU* user, char* text);
void rilo_Ping(USERSTRU* user, char* text);
void rilo_Logout(USERSTRU* user, char* text);
void rilo_ToggleZip(USERSTRU* user, char* text);
void rilo_Set(USERSTRU* user, char* text);

// The login answer "+YYY;runtime;driver;memotype;blocksize;lockscheme;port;autorder;mode;lower;".
std::string rilo_LoginAnswer(const USERSTRU* user);

}  // namespace rilo::server
