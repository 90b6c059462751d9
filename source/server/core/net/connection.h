// The connection thread (thread2): greeting, the framed request loop, bookkeeping, and the end
// of the connection; plus the receive helpers it shares with the second channel.
// Threads: one thread per accepted client, detached; it alone closes its sockets.
// Layer: server/core.
#pragma once

#include <cstddef>
#include <cstdint>

struct USERSTRU;

namespace rilo::server {

// Starts the connection thread for a filled record; false when no thread could be created.
bool rilo_StartConnectionThread(USERSTRU* user);

// Receives exactly n bytes (a zero byte is written behind them; buf needs n + 1). Once some
// bytes of a piece arrived, each further wait is bounded by gap_ms; the first wait is bounded
// by first_ms (-1 = no bound). Returns the bytes received.
size_t rilo_SockRecv(int fd, uint8_t* buf, size_t n, int first_ms = -1, int gap_ms = 5000);

// Grows the receive buffer to n (n > 0) or shrinks it to the standard 64 KiB (n = 0), under
// the users lock.
void rilo_ResizeRecvBuffer(USERSTRU* user, uint32_t n);

// The greeting text for a salt and the encryption flag (37 characters).
size_t rilo_BuildGreeting(const uint8_t* salt, bool crypt_required, char* out);

}  // namespace rilo::server
