// The connection-level entry points of packed values (common/packed_value.h): rilo_PackData
// writes into the connection's pZipBuffer, compressing values above 512 bytes unless the
// connection chose frame compression with "Z"; rilo_UnpackData reads one value of a received
// request, with every length checked against the end of the request.
// Threads: the connection's own thread.  Layer: server/core.
#pragma once

#include <cstdint>

struct USERSTRU;

namespace rilo::server {

// Puts n bytes at position pos of user->pZipBuffer; returns the bytes written.
uint32_t rilo_PackData(USERSTRU* user, const uint8_t* value, uint32_t n, uint32_t pos);

// Reads the packed value at v (end: the end of the received request, whose zero byte at end
// may be overwritten). Returns the value (in place, or in *target for a compressed one) and
// sets *len, or returns null when the packed form does not fit the request or announces more
// than the connection's frame limit.
const uint8_t* rilo_UnpackData(uint8_t** target, uint32_t* target_size, uint32_t* len, uint8_t* v,
                               uint8_t* end);

}  // namespace rilo::server
