/*
 * Builds a keystream from an eight-byte key and applies it to data in place. A RecordCipher
 * computes its stream once, and both directions walk it from the first byte on. WorkingKey runs
 * the same steps over the password's own bytes to derive the key.
 */
#include "runtime/rdd/dbf/dbf_cipher.h"

namespace rilo::runtime::rdd::dbf {
namespace {

uint32_t Swap16(uint32_t x) noexcept { return (x << 16) | (x >> 16); }

// j is at most 6, since the word also takes byte j + 1.
uint16_t Word(const CipherKey& k, size_t j) noexcept {
  return static_cast<uint16_t>(k[j] | (k[j + 1] << 8));
}

// The key words' low bytes for n data bytes.
std::vector<uint8_t> Keystream(const CipherKey& k, size_t n) {
  std::vector<uint8_t> out(n);
  if (n == 0) return out;
  uint32_t s = 0;
  for (size_t j = 0; j < 7; ++j) s = Swap16(s) * 17u + Word(k, j);
  s |= 1u;
  out[0] = static_cast<uint8_t>(s);
  uint32_t r = Swap16(s);
  for (size_t i = 1; i < n; ++i) {
    r *= 0x278DDE6Du;
    const uint16_t word = static_cast<uint16_t>(((r >> 16) | 1u) + Word(k, (i - 1) % 7));
    out[i] = static_cast<uint8_t>(word);
  }
  return out;
}

uint8_t Ror(uint8_t v, unsigned s) noexcept {
  return s ? static_cast<uint8_t>((v >> s) | (v << (8 - s))) : v;
}
uint8_t Rol(uint8_t v, unsigned s) noexcept {
  return s ? static_cast<uint8_t>((v << s) | (v >> (8 - s))) : v;
}

void EncipherWith(std::span<const uint8_t> stream, std::span<uint8_t> data) noexcept {
  for (size_t i = 0; i < data.size() && i < stream.size(); ++i)
    data[i] = static_cast<uint8_t>(Ror(data[i], stream[i] & 7u) + stream[i]);
}

}  // namespace

CipherKey WorkingKey(std::string_view password) {
  CipherKey b{};
  for (size_t i = 0; i < b.size() && i < password.size(); ++i) b[i] = static_cast<uint8_t>(password[i]);
  CipherKey w = b;
  const std::vector<uint8_t> stream = Keystream(b, w.size());
  EncipherWith(stream, w);
  return w;
}

RecordCipher::RecordCipher(const CipherKey& key, size_t data_len)
    : key_(key), stream_(Keystream(key, data_len)) {}

void RecordCipher::Encipher(std::span<uint8_t> data) const noexcept { EncipherWith(stream_, data); }

// Undoes the steps in reverse order: subtract, wrapping at 256, then rotate left. 0x41 under
// stream byte 0x09 is rotated right by 1 to 0xA0 and stored as 0xA9; here 0xA9 - 9 gives 0xA0, and
// rotating left by 1 gives 0x41.
void RecordCipher::Decipher(std::span<uint8_t> data) const noexcept {
  for (size_t i = 0; i < data.size() && i < stream_.size(); ++i)
    data[i] = Rol(static_cast<uint8_t>(data[i] - stream_[i]), stream_[i] & 7u);
}

}  // namespace rilo::runtime::rdd::dbf
