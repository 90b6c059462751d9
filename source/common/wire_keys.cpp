/*
 * Derives connection keys and carries short secrets as hex text. EncryptToHex enciphers and then
 * spells the blocks as hex; DecryptFromHex undoes the two steps in reverse order and cuts off the
 * padding.
 */
#include "common/wire_keys.h"

#include <cstdlib>
#include <cstring>

#include "runtime/base/hex.h"

namespace rilo::common {

std::optional<std::string> SessionKey(std::span<const uint8_t> salt,
                                      std::string_view internal_password) {
  if (salt.empty() || salt[0] == 0) return std::nullopt;
  if (salt.size() >= 16) {
    std::string key(reinterpret_cast<const char*>(salt.data()), salt.size());
    return key.substr(0, key.find('\0'));
  }
  char block[16] = {};
  std::memcpy(block, internal_password.data(),
              internal_password.size() < 15 ? internal_password.size() : 15);
  // With 7 salt bytes the offset is 0 to 8, so the salt ends by byte 14 and the zero in byte 15
  // survives. A first byte of 20 gives 20 % 9 = 2, and the salt covers bytes 2 to 8.
  const size_t offset = salt[0] % (16 - salt.size());
  std::memcpy(block + offset, salt.data(), salt.size());
  std::string key(block, strnlen(block, sizeof block));
  WipeBytes(block, sizeof block);
  return key;
}

std::string ToHex(std::span<const uint8_t> bytes) {
  std::string out(bytes.size() * 2, '0');
  base::BinToHex(bytes.data(), long(bytes.size()), out.data());
  return out;
}

std::optional<std::string> FromHex(std::string_view hex) {
  if (hex.size() % 2 != 0) return std::nullopt;
  std::string out(hex.size() / 2, '\0');
  if (!base::TryHexToBin(hex.data(), hex.size(), reinterpret_cast<uint8_t*>(out.data())))
    return std::nullopt;
  return out;
}

std::string EncryptToHex(const Blowfish& bf, std::span<const uint8_t> plain) {
  if (plain.empty()) return {};
  std::string cipher(PaddedLength(plain.size()), '\0');
  auto* out = reinterpret_cast<uint8_t*>(cipher.data());
  const size_t m = EcbEncrypt(bf, plain, out);
  std::string hex = ToHex(std::span<const uint8_t>(out, m));
  WipeBytes(cipher.data(), cipher.size());
  return hex;
}

std::optional<std::string> DecryptFromHex(const Blowfish& bf, std::string_view hex) {
  auto bytes = FromHex(hex);
  if (!bytes) return std::nullopt;
  auto* p = reinterpret_cast<uint8_t*>(bytes->data());
  const size_t n = EcbDecrypt(bf, std::span<const uint8_t>(p, bytes->size()), p);
  if (n == 0) {
    WipeBytes(bytes->data(), bytes->size());
    return std::nullopt;
  }
  // The padding is wiped before the resize, which shortens the string without clearing what lies
  // behind.
  WipeBytes(bytes->data() + n, bytes->size() - n);
  bytes->resize(n);
  return bytes;
}

void rilo_RandomBytes(uint8_t* out, size_t n) {
  // SessionKey refuses a leading zero and cuts a long salt at a later one, so zeros are replaced
  // by 1.
  arc4random_buf(out, n);
  for (size_t i = 0; i < n; ++i)
    if (out[i] == 0) out[i] = 1;
}

void WipeBytes(void* p, size_t n) noexcept {
  // Volatile writes cannot be dropped as dead stores, even just before the memory is released.
  volatile uint8_t* v = static_cast<volatile uint8_t*>(p);
  for (size_t i = 0; i < n; ++i) v[i] = 0;
}

}  // namespace rilo::common
