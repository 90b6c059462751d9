// The server's small shared helpers: the in-place request splitter and thin server-named entry
// points over runtime/base (hex text, little-endian numbers, the name hash, ticks, case folding).
// They keep no state and take no locks; all are safe from any thread.
#ifndef RILO_SERVER_CORE_HELPERS_H_
#define RILO_SERVER_CORE_HELPERS_H_

#include <cstdarg>
#include <cstddef>
#include <cstdint>
#include <initializer_list>
#include <span>
#include <string_view>

#include "runtime/base/bytes.h"
#include "runtime/base/hex.h"
#include "runtime/base/murmur3.h"
#include "runtime/base/small_strings.h"
#include "runtime/base/ticks.h"

namespace rilo::server {

// ---- request fields ----

// Cuts a request text in place at ";" into fields. The text itself is field 1; each pointer of
// fields (ended by a nullptr entry) receives the next field in turn. Every field must be
// terminated by ";": the text after the last ";" is no field, and the pointer that would get it
// is set to nullptr. Returns the number of fields: 0 (text unchanged) when it holds no ";".
// Example: "a;b;c;" with three pointers gives 3 (a, then b and c, the third pointer nullptr).
int rilo_SplitRequest(char* text, char** const* fields) noexcept;
int rilo_SplitRequest(char* text, std::initializer_list<char**> fields) noexcept;

// The same cut without touching the text: out[0] is field 1, then out[1]...; returns the count
// as above (the entry after the last complete field, when there is room, is left empty).
// Views point into text.
int SplitFields(std::string_view text, std::span<std::string_view> out) noexcept;

// ---- hex text and little-endian numbers ----

inline void rilo_BinToHex(const uint8_t* data, long n, char* out) noexcept {
  base::BinToHex(data, n, out);
}
inline void rilo_HexToBin(const char* text, long len, uint8_t* out) noexcept {
  base::HexToBin(text, len, out);
}
inline uint32_t rilo_BytesToNum(const uint8_t* p, int n) noexcept { return base::BytesToNum(p, n); }
inline int rilo_NumToBytes(uint8_t* out, uint32_t v) noexcept { return base::NumToBytes(out, v); }

// ---- names ----

// MurmurHash3 x86_32 with seed 0xABCD over len bytes.
inline uint32_t rilo_NameHash(const char* text, size_t len) noexcept {
  return base::Murmur3_32(text, len, base::kNameHashSeed);
}
inline int rilo_CompareNoCase(const char* a, const char* b) noexcept {
  return base::CompareNoCase(a, b);
}
inline const char* rilo_FindNoCase(const char* text, const char* pattern) noexcept {
  return base::FindNoCase(text, pattern);
}

// ---- time, numbers, processors ----

inline uint64_t rilo_MilliSec() noexcept { return base::MilliSec(); }
inline uint32_t rilo_MilliDiff(uint64_t start) noexcept { return base::MilliDiff(start); }
inline int rilo_U64ToStr(uint64_t v, char* out) noexcept { return base::U64ToStr(v, out); }
inline int rilo_CPUCount() noexcept { return base::CpuCount(); }

// Bounded small formatter (see base::SmallFormat): writes at most cap - 1 characters and a zero
// byte; returns the length written.
size_t rilo_Sprintf(char* out, size_t cap, const char* format, ...) noexcept;

// ---- helpers behind the functions registered for server-side code ----

// The value as 4 little-endian bytes.
void BValue(int32_t v, uint8_t out[4]) noexcept;
// Whether v equals one of the whole 4-byte little-endian groups of data (a trailing partial
// group is not compared).
bool BSearch(std::span<const uint8_t> data, int32_t v) noexcept;
// Whether text is a dotted IPv4 address (four decimal parts 0-255) and port a valid port.
bool IsValidIp4(std::string_view text, int port = 2812) noexcept;

}  // namespace rilo::server

#endif  // RILO_SERVER_CORE_HELPERS_H_
