/*
 * Compares, searches, converts and formats ASCII text without locale or heap. Comparison and
 * search fold letters through the one table behind FoldUpper, and SmallFormatV turns numbers into
 * digits with U64ToStr. SmallFormat only wraps SmallFormatV, so both keep the same limits.
 */
#include "runtime/base/small_strings.h"

#include <cstring>

namespace rilo::base {

bool EqualNoCase(std::string_view a, std::string_view b) noexcept {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i) {
    if (FoldUpper(a[i]) != FoldUpper(b[i])) return false;
  }
  return true;
}

int CompareNoCase(const char* a, const char* b) noexcept {
  if (a == nullptr || b == nullptr) return 1;
  for (;; ++a, ++b) {
    // Testing for a difference first stops at the shorter text's zero, so neither pointer runs
    // past its end. 1 means different, not greater, so the result cannot order a sort.
    if (FoldUpper(*a) != FoldUpper(*b)) return 1;
    if (*a == '\0') return 0;
  }
}

const char* FindNoCase(const char* text, const char* pattern) noexcept {
  if (text == nullptr || pattern == nullptr || *pattern == '\0') return nullptr;
  for (; *text != '\0'; ++text) {
    const char* t = text;
    const char* p = pattern;
    while (*p != '\0' && *t != '\0' && FoldUpper(*t) == FoldUpper(*p)) {
      ++t;
      ++p;
    }
    if (*p == '\0') return t;
    // The text ran out inside the pattern, so each later start would have even fewer characters
    // left.
    if (*t == '\0') return nullptr;
  }
  return nullptr;
}

int U64ToStr(uint64_t v, char* out) noexcept {
  // The largest value, 18446744073709551615, has 20 digits. They come out lowest first: 407 is
  // stored as 7, 0, 4 and reversed below.
  char tmp[20];
  int n = 0;
  do {
    tmp[n++] = static_cast<char>('0' + v % 10);
    v /= 10;
  } while (v != 0);
  for (int i = 0; i < n; ++i) out[i] = tmp[n - 1 - i];
  out[n] = '\0';
  return n;
}

void ToUpperAscii(char* s, size_t n) noexcept {
  for (size_t i = 0; i < n; ++i) s[i] = FoldUpper(s[i]);
}

void ToLowerAscii(char* s, size_t n) noexcept {
  for (size_t i = 0; i < n; ++i) {
    if (s[i] >= 'A' && s[i] <= 'Z') s[i] = static_cast<char>(s[i] + 32);
  }
}

size_t SmallFormatV(char* out, size_t cap, const char* format, va_list args) noexcept {
  size_t len = 0;
  auto put = [&](char c) {
    // One byte is held back for the zero: cap 4 keeps three characters. Later ones are dropped
    // while their arguments are still consumed.
    if (len + 1 < cap) out[len++] = c;
  };
  for (const char* f = format; *f != '\0'; ++f) {
    if (*f != '%') {
      put(*f);
      continue;
    }
    ++f;
    if (*f == '\0') break;
    bool is_long = false;
    if (*f == 'l') {
      is_long = true;
      ++f;
      if (*f == '\0') break;
    }
    char digits[24];
    if (*f == 'c') {
      put(static_cast<char>(va_arg(args, int)));
    } else if (*f == 's') {
      const char* s = va_arg(args, const char*);
      for (; s != nullptr && *s != '\0'; ++s) put(*s);
    } else if (*f == 'u') {
      uint32_t v = is_long ? static_cast<uint32_t>(va_arg(args, unsigned long))
                           : static_cast<uint32_t>(va_arg(args, unsigned));
      U64ToStr(v, digits);
      for (const char* d = digits; *d != '\0'; ++d) put(*d);
    } else {
      int32_t v = is_long ? static_cast<int32_t>(va_arg(args, long))
                          : static_cast<int32_t>(va_arg(args, int));
      // Widening first lets -2147483648 be negated, which would overflow in 32 bits.
      int64_t w = v;
      if (w < 0) {
        put('-');
        w = -w;
      }
      U64ToStr(static_cast<uint64_t>(w), digits);
      for (const char* d = digits; *d != '\0'; ++d) put(*d);
    }
  }
  if (cap > 0) out[len] = '\0';
  return len;
}

size_t SmallFormat(char* out, size_t cap, const char* format, ...) noexcept {
  va_list args;
  va_start(args, format);
  size_t n = SmallFormatV(out, cap, format, args);
  va_end(args);
  return n;
}

}  // namespace rilo::base
