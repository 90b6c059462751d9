// NTX key encodings.

#include "runtime/rdd/ntx/ntx_key.h"

#include <cstdlib>
#include <cstring>
#include <string>

#include "runtime/item/num_format.h"

namespace rilo::runtime::ntx {

void EncodeNumericKey(double v, uint16_t size, uint16_t dec, uint8_t* out) {
  std::string s = item::FormatStr(item::NumItem::Dbl(v, size, dec), size, dec);
  if (s.size() != size) s.resize(size, '*');
  bool negative = false;
  // Turns the leading blanks and the sign into zeros and stops at the first other character, so "
  // -5" becomes "00005" with negative set.
  for (size_t i = 0; i < s.size(); ++i) {
    if (s[i] == ' ') {
      s[i] = '0';
    } else if (s[i] == '-') {
      s[i] = '0';
      negative = true;
    } else {
      break;
    }
  }
  // Larger digits get smaller bytes: in 3 bytes -12 becomes 2C 2B 2A and -5 becomes 2C 2C 27, so
  // -12 sorts first. These bytes all lie below '0', which puts negative keys before positive ones;
  // a decimal point stays unchanged.
  if (negative) {
    for (char& c : s) {
      if (c >= '0' && c <= '9') c = char(0x2C - (c - '0'));
    }
  }
  std::memcpy(out, s.data(), size);
}

double DecodeNumericKey(const uint8_t* key, uint16_t size) {
  std::string s(reinterpret_cast<const char*>(key), size);
  // The sign's place was made '0' and then mapped to 0x2C, so a negative key starts with a comma.
  bool negative = !s.empty() && s[0] == ',';
  if (negative) {
    for (char& c : s) {
      if (c >= 0x23 && c <= 0x2C) c = char('0' + (0x2C - c));
    }
  }
  char* end = nullptr;
  double v = std::strtod(s.c_str(), &end);
  if (end == s.c_str()) return 0;
  return negative ? -v : v;
}

void EncodeCharKey(std::string_view text, uint16_t size, uint8_t* out) {
  size_t n = text.size() < size ? text.size() : size;
  std::memcpy(out, text.data(), n);
  std::memset(out + n, ' ', size - n);
}

}  // namespace rilo::runtime::ntx
