// NTX key encodings: how values become the key bytes of an NTX order.
// Owns: nothing (pure functions over caller buffers).  Threads: any.  Layer: rdd drivers;
// uses item's STR() formatting.
//
//   character  bytes in the table's code page, padded with spaces to the key size
//   numeric    STR(value, size, dec) with leading spaces as '0'; a negative value has its '-'
//              made '0' and then every digit d replaced by the byte 0x2C - d, so that plain
//              byte order is numeric order (-5 in 5 bytes: ",,,,'")
//   date       DTOS() digits YYYYMMDD, 8 spaces for the empty date
//   timestamp  YYYYMMDDHHMMSSfff (17 bytes)
//   logical    'T' or 'F'
#pragma once

#include <cstddef>
#include <cstdint>
#include <string_view>

namespace rilo::runtime::ntx {

// Writes the numeric key of v (size bytes, dec decimals) to out[0..size).
void EncodeNumericKey(double v, uint16_t size, uint16_t dec, uint8_t* out);
// The value of a numeric key (0 for text that is not a number, such as asterisks).
double DecodeNumericKey(const uint8_t* key, uint16_t size);
// Copies text into out[0..size), cut or padded with spaces.
void EncodeCharKey(std::string_view text, uint16_t size, uint8_t* out);

}  // namespace rilo::runtime::ntx
