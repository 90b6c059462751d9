// Upper-case hexadecimal text of binary data, as used for passwords, keys and ciphered values on
// the wire. Pure functions, safe from any thread.
#ifndef RILO_RUNTIME_BASE_HEX_H_
#define RILO_RUNTIME_BASE_HEX_H_

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

namespace rilo::base {

// Writes 2 * n upper-case digits (0-9, A-F), high nibble first, into out; no terminating zero.
// Nothing is written when n <= 0. out must hold 2 * n bytes.
void BinToHex(const uint8_t* data, long n, char* out) noexcept;

// Converts len / 2 pairs of characters into bytes. Each character counts 0-9 for "0"-"9" and
// 10-15 for "A"-"F"; every other byte, lower-case letters included, counts 0. This lenient form
// is what peers rely on; use TryHexToBin where bad text must be refused. out must hold len / 2.
void HexToBin(const char* text, long len, uint8_t* out) noexcept;

// Strict reader: false (and out unspecified) when len is odd or any character is not one of
// "0"-"9", "A"-"F". out must hold len / 2 bytes.
[[nodiscard]] bool TryHexToBin(const char* text, size_t len, uint8_t* out) noexcept;

// The value 0-15 of an upper-case hex digit, or -1 for any other byte.
constexpr int HexDigitValue(unsigned char c) noexcept {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// Convenience for non-hot paths.
std::string ToHex(std::string_view bytes);

}  // namespace rilo::base

#endif  // RILO_RUNTIME_BASE_HEX_H_
