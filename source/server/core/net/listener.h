// The listener: the two listening sockets (main port and port + 1), admission of clients, the
// accept loop, orderly shutdown, the process-wide stop flag, the server lock and the traffic
// counters.
// Owns: the listening sockets.  Threads: RILO_SERVER runs in the thread that calls it and
// returns when the server has stopped; the flags and counters may be read from any thread.
// Shutdown only shuts other threads' sockets down; each connection thread closes its own, so a
// descriptor number is never reused under a running thread.
// Layer: server/core.
#pragma once

#include <cstdint>
#include <string_view>

#include "server/core/server.h"

namespace rilo::server {

// RILO_SERVER and rilo_ServerError are declared in server/core/server.h.

// n = 0 reads the stop flag; any other n sets it and returns 1.
int rilo_StopFlag(int n);
// Sets the stop flag and wakes the accept loop; then sleeps that many seconds.
void rilo_StopServer(unsigned seconds);
// Shuts every remaining connection's sockets down and waits up to two seconds for their
// threads to end them (the release at exit).
void rilo_CloseAllUsers();
// n = 0 reads the server lock, n > 0 sets it (1), n < 0 clears it (0).
int rilo_ServerLocked(int n);
// 1 requests, 2 bytes received, 3 bytes sent, 4 user-function calls; other numbers 0.
uint64_t rilo_TrafficCounter(int n);
// Adds one request's figures; true when the user-function counter reached a multiple of 256.
bool rilo_CountTraffic(uint64_t requests, uint64_t received, uint64_t sent, bool udf_call);
// The keep-alive time of accepted sockets in ms (0 or less: no tuning).
int rilo_KeepAliveMs();
// The port the main socket listens on (after set-up).
int rilo_ListenPort();

// Admission rules, exposed for tests. A client is local when its address equals the bind
// address (when one is configured) or is 127.0.0.1 (when none is). The allowed list holds
// ";"-terminated prefixes of at most 15 characters each; an empty entry admits nobody.
bool rilo_IsLocalClient(std::string_view client, std::string_view bind_addr);
bool rilo_AddressAllowed(std::string_view client, std::string_view allowed_list);
// rilo_IsLocalClient against the bind address of the running server.
bool rilo_IsLocalPeer(std::string_view client);

}  // namespace rilo::server
