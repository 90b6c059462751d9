// Little- and big-endian loads and stores for the table, memo and index codecs.
// Shift-based and alignment-free.  Layer: rdd.
#pragma once

#include <cstdint>

namespace rilo::runtime::rdd {

// Bytes 34 12 (hex) read as 0x1234. Callers must supply as many readable bytes as the name's
// width.
constexpr uint16_t Le16(const uint8_t* p) noexcept { return static_cast<uint16_t>(p[0] | (p[1] << 8)); }
// Reads exactly three bytes; the top eight bits of the result are zero.
constexpr uint32_t Le24(const uint8_t* p) noexcept {
  return static_cast<uint32_t>(p[0]) | (static_cast<uint32_t>(p[1]) << 8) | (static_cast<uint32_t>(p[2]) << 16);
}
constexpr uint32_t Le32(const uint8_t* p) noexcept {
  // The cast comes before the shift, since a byte of 0x80 or more would otherwise shift into the
  // sign bit of an int.
  return Le24(p) | (static_cast<uint32_t>(p[3]) << 24);
}
constexpr uint64_t Le64(const uint8_t* p) noexcept {
  return static_cast<uint64_t>(Le32(p)) | (static_cast<uint64_t>(Le32(p + 4)) << 32);
}
constexpr uint32_t Be32(const uint8_t* p) noexcept {
  return (static_cast<uint32_t>(p[0]) << 24) | (static_cast<uint32_t>(p[1]) << 16) |
         (static_cast<uint32_t>(p[2]) << 8) | p[3];
}
constexpr void PutLe16(uint8_t* p, uint16_t v) noexcept {
  p[0] = static_cast<uint8_t>(v);
  p[1] = static_cast<uint8_t>(v >> 8);
}
// Bits 24 to 31 of v are dropped; PutLe32 stores them itself.
constexpr void PutLe24(uint8_t* p, uint32_t v) noexcept {
  p[0] = static_cast<uint8_t>(v);
  p[1] = static_cast<uint8_t>(v >> 8);
  p[2] = static_cast<uint8_t>(v >> 16);
}
constexpr void PutLe32(uint8_t* p, uint32_t v) noexcept {
  PutLe24(p, v);
  p[3] = static_cast<uint8_t>(v >> 24);
}
constexpr void PutLe64(uint8_t* p, uint64_t v) noexcept {
  PutLe32(p, static_cast<uint32_t>(v));
  PutLe32(p + 4, static_cast<uint32_t>(v >> 32));
}
// Most significant byte first: 0x01020304 is stored as 01 02 03 04, the reverse of PutLe32.
constexpr void PutBe32(uint8_t* p, uint32_t v) noexcept {
  p[0] = static_cast<uint8_t>(v >> 24);
  p[1] = static_cast<uint8_t>(v >> 16);
  p[2] = static_cast<uint8_t>(v >> 8);
  p[3] = static_cast<uint8_t>(v);
}

}  // namespace rilo::runtime::rdd
