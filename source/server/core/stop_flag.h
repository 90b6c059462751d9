// The process stop flag. Set once (by SIGINT or SIGTERM, a stop request or a fatal listener
// error) and never cleared while the server runs; every server loop tests it whenever it wakes.
// Setting it also makes rilo_StopWakeFd() readable, so a thread blocked in poll() on its sockets
// can include that descriptor and wake at once.
#ifndef RILO_SERVER_CORE_STOP_FLAG_H_
#define RILO_SERVER_CORE_STOP_FLAG_H_

#include <atomic>
#include <cstdint>

namespace rilo::server {

// Sets the flag and wakes the descriptor. Async-signal-safe.
void rilo_RequestStop() noexcept;
// Whether the flag is set (acquire order: what the stopper wrote before is visible).
bool rilo_StopRequested() noexcept;
// A descriptor that becomes readable once the flag is set (stays readable); -1 when none could
// be created, in which case callers poll with a time-out and test the flag.
int rilo_StopWakeFd() noexcept;
// The flag itself, for the runtime's cancel check (read with acquire order).
const std::atomic<bool>& rilo_StopFlagWord() noexcept;
// Waits until the flag is set or timeout_ms passed (-1: no limit); returns the flag.
bool rilo_WaitForStop(int timeout_ms) noexcept;
// Clears the flag and drains the descriptor, for a new server run in the same process.
void rilo_ResetStop() noexcept;

// Routes SIGINT and SIGTERM to rilo_RequestStop, counts SIGHUP and ignores SIGPIPE.
void rilo_InstallStopSignals();
// Whether a SIGHUP arrived since the last call.
bool rilo_TakeHangup() noexcept;

}  // namespace rilo::server

#endif  // RILO_SERVER_CORE_STOP_FLAG_H_
