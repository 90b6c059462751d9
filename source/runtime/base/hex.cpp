/*
 * Spells bytes as upper-case digit pairs and reads them back. Both readers use HexDigitValue and
 * differ over its -1: HexToBin counts it as 0, TryHexToBin gives up.
 */
#include "runtime/base/hex.h"

namespace rilo::base {

namespace {
constexpr char kDigits[] = "0123456789ABCDEF";
}

void BinToHex(const uint8_t* data, long n, char* out) noexcept {
  for (long i = 0; i < n; ++i) {
    // 0xA5 becomes "A", then "5".
    out[2 * i] = kDigits[data[i] >> 4];
    out[2 * i + 1] = kDigits[data[i] & 0x0F];
  }
}

void HexToBin(const char* text, long len, uint8_t* out) noexcept {
  // An odd last character is dropped: "ABC" gives the single byte 0xAB, while "4G" gives 0x40.
  for (long i = 0; i + 1 < len; i += 2) {
    int hi = HexDigitValue(static_cast<unsigned char>(text[i]));
    int lo = HexDigitValue(static_cast<unsigned char>(text[i + 1]));
    out[i / 2] = static_cast<uint8_t>(((hi < 0 ? 0 : hi) << 4) | (lo < 0 ? 0 : lo));
  }
}

bool TryHexToBin(const char* text, size_t len, uint8_t* out) noexcept {
  if (len % 2 != 0) return false;
  for (size_t i = 0; i < len; i += 2) {
    int hi = HexDigitValue(static_cast<unsigned char>(text[i]));
    int lo = HexDigitValue(static_cast<unsigned char>(text[i + 1]));
    // Pairs before the bad one are already in out by now.
    if (hi < 0 || lo < 0) return false;
    out[i / 2] = static_cast<uint8_t>((hi << 4) | lo);
  }
  return true;
}

std::string ToHex(std::string_view bytes) {
  std::string out(bytes.size() * 2, '\0');
  BinToHex(reinterpret_cast<const uint8_t*>(bytes.data()), static_cast<long>(bytes.size()),
           out.data());
  return out;
}

}  // namespace rilo::base
