// The slow-down of password guessing: every failed login from a client address costs that
// address a delay before its refusal is answered, doubling with each further failure up to
// kMaxLoginDelayMs; a successful login from the address forgets its failures, and so does a
// quiet quarter of an hour.
// Owns: the failure counts per address (a bounded table). Threads: any connection thread; one
// mutex guards the table and is never held while sleeping. Layer: server/core.
#pragma once

#include <string_view>

namespace rilo::server {

inline constexpr int kMaxLoginDelayMs = 10000;

// Counts one more failure of the address; the delay it earns in milliseconds (0 when the
// LOGIN_FAIL_DELAY setting is 0).
int rilo_NoteLoginFailure(std::string_view address);
// Forgets the address's failures.
void rilo_NoteLoginSuccess(std::string_view address);
// Sleeps the delay, ending early when the server stops.
void rilo_LoginDelay(int ms);

}  // namespace rilo::server
