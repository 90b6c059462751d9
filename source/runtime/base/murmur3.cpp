/*
 * Hashes a byte range to 32 bits: whole four-byte blocks first, then up to three tail bytes, then
 * the length and a final mix.
 */
#include "runtime/base/murmur3.h"

#include "runtime/base/bytes.h"

namespace rilo::base {

namespace {
// r must stay within 1 to 31, because shifting by 32 is undefined.
constexpr uint32_t Rotl32(uint32_t x, int r) noexcept { return (x << r) | (x >> (32 - r)); }
}  // namespace

uint32_t Murmur3_32(const void* data, size_t len, uint32_t seed) noexcept {
  const auto* p = static_cast<const uint8_t*>(data);
  constexpr uint32_t c1 = 0xcc9e2d51;
  constexpr uint32_t c2 = 0x1b873593;
  uint32_t h = seed;
  const size_t blocks = len / 4;
  for (size_t i = 0; i < blocks; ++i) {
    uint32_t k = LoadLe32(p + 4 * i);
    k *= c1;
    k = Rotl32(k, 15);
    k *= c2;
    h ^= k;
    h = Rotl32(h, 13);
    h = h * 5 + 0xe6546b64;
  }
  const uint8_t* tail = p + 4 * blocks;
  uint32_t k = 0;
  switch (len & 3) {
    case 3:
      k ^= static_cast<uint32_t>(tail[2]) << 16;
      [[fallthrough]];
    case 2:
      k ^= static_cast<uint32_t>(tail[1]) << 8;
      [[fallthrough]];
    case 1:
      k ^= tail[0];
      k *= c1;
      k = Rotl32(k, 15);
      k *= c2;
      h ^= k;
  }
  // A tail of zero bytes leaves h unchanged, so only the length separates one zero byte from two.
  h ^= static_cast<uint32_t>(len);
  h ^= h >> 16;
  h *= 0x85ebca6b;
  h ^= h >> 13;
  h *= 0xc2b2ae35;
  h ^= h >> 16;
  return h;
}

}  // namespace rilo::base
