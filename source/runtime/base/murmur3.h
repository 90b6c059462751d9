// MurmurHash3, 32-bit x86 variant. The server hashes table names and aliases with seed 0xABCD;
// the value is only ever compared in memory, but it must stay the same across builds.
#ifndef RILO_RUNTIME_BASE_MURMUR3_H_
#define RILO_RUNTIME_BASE_MURMUR3_H_

#include <cstddef>
#include <cstdint>
#include <string_view>

namespace rilo::base {

inline constexpr uint32_t kNameHashSeed = 0xABCD;

// The hash of len bytes at data (tail bytes are read little-endian, as the reference does).
uint32_t Murmur3_32(const void* data, size_t len, uint32_t seed) noexcept;

inline uint32_t NameHash(std::string_view text) noexcept {
  return Murmur3_32(text.data(), text.size(), kNameHashSeed);
}

}  // namespace rilo::base

#endif  // RILO_RUNTIME_BASE_MURMUR3_H_
