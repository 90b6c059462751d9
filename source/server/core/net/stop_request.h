// The stop request "X": its proof is the stop word enciphered under the internal password, in
// upper-case hex. A right proof from a local client stops the server; the request never gets
// an answer and always ends the connection.
// Threads: runs in the connection's own thread.  Layer: server/core.
#pragma once

struct USERSTRU;

namespace rilo::server {

// Handler of "X" (text after "X;"). A wrong proof is logged in the connection log; a proof
// from a client that is not local is refused and logged; an empty proof does nothing.
void rilo_Shutdown(USERSTRU* user, char* text);

}  // namespace rilo::server
