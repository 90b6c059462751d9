// The per-thread ECB toolkit of the server: two key slots per thread, each holding the schedule
// of the first key used with it until it is wiped. Slot 1 carries the internal password from a
// connection's greeting on, slot 0 the connection key from its first use on; the users-file key
// is used between two wipes so that it never stays cached.
// Owns: the calling thread's two schedules (thread-local).  Threads: per thread, no lock.
// Layer: common.
#pragma once

#include <cstdint>

namespace rilo::common {

// Pads and enciphers n bytes of data into out (which may be data) and sets *out_len to
// (n rounded down to a multiple of 8) + 8; n = 0 gives length 0. When the slot is empty and
// key is a non-empty text, the slot's schedule is built from key (up to its zero byte); when
// the slot is set, key is ignored; with an empty slot and no key the result is empty.
void rilo_Encrypt(const void* data, uint32_t n, void* out, uint32_t* out_len, const char* key,
                  int slot);
// Deciphers and unpads; *out_len is 0 when n is below 8, not a multiple of 8 or the padding is
// invalid, and out then holds an empty text (a zero byte). out needs n + 1 bytes.
void rilo_Decrypt(const void* data, uint32_t n, void* out, uint32_t* out_len, const char* key,
                  int slot);
// Writes zeros over the slot's schedule and clears it.
void rilo_CryptWipe(int slot);

}  // namespace rilo::common
