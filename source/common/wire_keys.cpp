#include "common/wire_keys.h"

#include <cstdlib>
#include <cstring>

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
  const size_t offset = salt[0] % (16 - salt.size());
  std::memcpy(block + offset, salt.data(), salt.size());
  std::string key(block, strnlen(block, sizeof block));
  WipeBytes(block, sizeof block);
  return key;
}

std::string ToHex(std::span<const uint8_t> bytes) {
  static constexpr char kDigits[] = "0123456789ABCDEF";
  std::string out(bytes.size() * 2, '0');
  for (size_t i = 0; i < bytes.size(); ++i) {
    out[2 * i] = kDigits[bytes[i] >> 4];
    out[2 * i + 1] = kDigits[bytes[i] & 15];
  }
  return out;
}

std::optional<std::string> FromHex(std::string_view hex) {
  if (hex.size() % 2 != 0) return std::nullopt;
  auto digit = [](char c) -> int {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    return -1;
  };
  std::string out(hex.size() / 2, '\0');
  for (size_t i = 0; i < out.size(); ++i) {
    const int hi = digit(hex[2 * i]), lo = digit(hex[2 * i + 1]);
    if (hi < 0 || lo < 0) return std::nullopt;
    out[i] = char(hi << 4 | lo);
  }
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
  WipeBytes(bytes->data() + n, bytes->size() - n);
  bytes->resize(n);
  return bytes;
}

void RandomNonZeroBytes(uint8_t* out, size_t n) {
  arc4random_buf(out, n);
  for (size_t i = 0; i < n; ++i)
    if (out[i] == 0) out[i] = 1;
}

void WipeBytes(void* p, size_t n) noexcept {
  volatile uint8_t* v = static_cast<volatile uint8_t*>(p);
  for (size_t i = 0; i < n; ++i) v[i] = 0;
}

}  // namespace rilo::common
