// Fixed-width little- and big-endian loads and stores over raw bytes.
//
// Every on-disk and wire number goes through these helpers: they are shift-based, so they neither
// depend on the host's byte order nor on alignment, and they are constexpr so format constants can
// be checked at compile time. All functions are pure and safe to call from any thread.
#ifndef RILO_RUNTIME_BASE_BYTES_H_
#define RILO_RUNTIME_BASE_BYTES_H_

#include <cstddef>
#include <cstdint>

namespace rilo::base {

// ---- little-endian loads (p must hold at least the width in bytes) ----
constexpr uint16_t LoadLe16(const uint8_t* p) noexcept {
  return static_cast<uint16_t>(p[0] | (p[1] << 8));
}
constexpr uint32_t LoadLe24(const uint8_t* p) noexcept {
  return static_cast<uint32_t>(p[0]) | (static_cast<uint32_t>(p[1]) << 8) |
         (static_cast<uint32_t>(p[2]) << 16);
}
constexpr uint32_t LoadLe32(const uint8_t* p) noexcept {
  return static_cast<uint32_t>(p[0]) | (static_cast<uint32_t>(p[1]) << 8) |
         (static_cast<uint32_t>(p[2]) << 16) | (static_cast<uint32_t>(p[3]) << 24);
}
constexpr uint64_t LoadLe64(const uint8_t* p) noexcept {
  return static_cast<uint64_t>(LoadLe32(p)) | (static_cast<uint64_t>(LoadLe32(p + 4)) << 32);
}

// ---- little-endian stores ----
constexpr void StoreLe16(uint8_t* p, uint16_t v) noexcept {
  p[0] = static_cast<uint8_t>(v);
  p[1] = static_cast<uint8_t>(v >> 8);
}
constexpr void StoreLe24(uint8_t* p, uint32_t v) noexcept {
  p[0] = static_cast<uint8_t>(v);
  p[1] = static_cast<uint8_t>(v >> 8);
  p[2] = static_cast<uint8_t>(v >> 16);
}
constexpr void StoreLe32(uint8_t* p, uint32_t v) noexcept {
  p[0] = static_cast<uint8_t>(v);
  p[1] = static_cast<uint8_t>(v >> 8);
  p[2] = static_cast<uint8_t>(v >> 16);
  p[3] = static_cast<uint8_t>(v >> 24);
}
constexpr void StoreLe64(uint8_t* p, uint64_t v) noexcept {
  StoreLe32(p, static_cast<uint32_t>(v));
  StoreLe32(p + 4, static_cast<uint32_t>(v >> 32));
}

// ---- big-endian (index page keys and a few headers are big-endian) ----
constexpr uint16_t LoadBe16(const uint8_t* p) noexcept {
  return static_cast<uint16_t>((p[0] << 8) | p[1]);
}
constexpr uint32_t LoadBe32(const uint8_t* p) noexcept {
  return (static_cast<uint32_t>(p[0]) << 24) | (static_cast<uint32_t>(p[1]) << 16) |
         (static_cast<uint32_t>(p[2]) << 8) | static_cast<uint32_t>(p[3]);
}
constexpr void StoreBe16(uint8_t* p, uint16_t v) noexcept {
  p[0] = static_cast<uint8_t>(v >> 8);
  p[1] = static_cast<uint8_t>(v);
}
constexpr void StoreBe32(uint8_t* p, uint32_t v) noexcept {
  p[0] = static_cast<uint8_t>(v >> 24);
  p[1] = static_cast<uint8_t>(v >> 16);
  p[2] = static_cast<uint8_t>(v >> 8);
  p[3] = static_cast<uint8_t>(v);
}

// ---- variable-width numbers in binary request and answer fields ----

// The value of n little-endian bytes (the first byte is the lowest). n outside 1..4 is clamped to
// that range, so at most four bytes are ever read.
constexpr uint32_t BytesToNum(const uint8_t* p, int n) noexcept {
  if (n < 1) n = 1;
  if (n > 4) n = 4;
  uint32_t v = 0;
  for (int i = n - 1; i >= 0; --i) v = (v << 8) | p[i];
  return v;
}

// Writes the little-endian bytes of v up to its highest non-zero byte (at least one byte) and
// returns how many were written (1 to 4). out must hold 4 bytes.
constexpr int NumToBytes(uint8_t* out, uint32_t v) noexcept {
  int n = 0;
  do {
    out[n++] = static_cast<uint8_t>(v);
    v >>= 8;
  } while (v != 0);
  return n;
}

}  // namespace rilo::base

#endif  // RILO_RUNTIME_BASE_BYTES_H_
