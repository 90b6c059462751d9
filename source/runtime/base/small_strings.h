// Small text helpers shared by every layer: ASCII case folding, case-insensitive comparison and
// search, unsigned decimal text, and a bounded formatter with a tiny fixed set of conversions.
// Pure functions, safe from any thread.
#ifndef RILO_RUNTIME_BASE_SMALL_STRINGS_H_
#define RILO_RUNTIME_BASE_SMALL_STRINGS_H_

#include <array>
#include <cstdarg>
#include <cstddef>
#include <cstdint>
#include <string_view>

namespace rilo::base {

// Maps every byte to itself except "a"-"z", which map to "A"-"Z". No locale is involved.
inline constexpr std::array<uint8_t, 256> kUpperFold = [] {
  std::array<uint8_t, 256> t{};
  for (int i = 0; i < 256; ++i) t[i] = static_cast<uint8_t>(i >= 'a' && i <= 'z' ? i - 32 : i);
  return t;
}();

constexpr char FoldUpper(char c) noexcept {
  return static_cast<char>(kUpperFold[static_cast<unsigned char>(c)]);
}

// True when a and b are equal after folding "a"-"z" onto "A"-"Z".
bool EqualNoCase(std::string_view a, std::string_view b) noexcept;

// 0 when the zero-terminated texts are equal after folding, else 1 (a null text never equals).
int CompareNoCase(const char* a, const char* b) noexcept;

// The position just behind the first case-folded occurrence of pattern in text; nullptr when
// either is null, the pattern is empty, or nothing matches.
const char* FindNoCase(const char* text, const char* pattern) noexcept;

// Decimal digits of v and a zero byte; returns the number of digits. out must hold 21 bytes.
int U64ToStr(uint64_t v, char* out) noexcept;

// Folds n bytes in place to upper or lower case (ASCII letters only).
void ToUpperAscii(char* s, size_t n) noexcept;
void ToLowerAscii(char* s, size_t n) noexcept;

// A bounded formatter: "%c" one byte, "%s" a text (null writes nothing), "%u" and "%lu" an
// unsigned 32-bit decimal, any other character after "%" (also "%d", "%ld") a signed 32-bit
// decimal. Other characters are copied. Writes at most cap - 1 characters and a zero byte (when
// cap > 0) and returns the length written without it. Without "l" an integer argument is read as
// int / unsigned; with "l" as long / unsigned long; either way only its low 32 bits are printed.
size_t SmallFormatV(char* out, size_t cap, const char* format, va_list args) noexcept;
size_t SmallFormat(char* out, size_t cap, const char* format, ...) noexcept;

}  // namespace rilo::base

#endif  // RILO_RUNTIME_BASE_SMALL_STRINGS_H_
