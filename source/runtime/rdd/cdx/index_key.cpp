/*
 * Converts key values to and from their stored forms and compares character keys. Doubles become
 * eight bytes whose plain byte order is the numeric order, and dates pass between YYYYMMDD text
 * and Julian day numbers, with 0 standing for no valid date. Character keys are ordered by the
 * collation's weights.
 */
#include "runtime/rdd/cdx/index_key.h"

#include <cstring>

namespace rilo::runtime::index {

void EncodeDouble(double v, uint8_t* out) {
  if (v == 0.0) v = 0.0;  // -0 sorts as +0
  uint64_t bits;
  std::memcpy(&bits, &v, 8);
  // Negative values have all bits flipped so that larger magnitudes sort first; others only get
  // the sign bit set, which puts them above. So 1.0 (3FF0...) starts with BF F0, and -1.0
  // (BFF0...) with 40 0F.
  if (bits >> 63) {
    bits = ~bits;
  } else {
    bits ^= uint64_t(1) << 63;
  }
  // The highest byte goes first, whatever the machine's byte order, so that bytes compare like the
  // number.
  for (int i = 0; i < 8; ++i) out[i] = uint8_t(bits >> (56 - 8 * i));
}

double DecodeDouble(const uint8_t* in) {
  uint64_t bits = 0;
  for (int i = 0; i < 8; ++i) bits = (bits << 8) | in[i];
  // A set top bit marks a value that was not negative, the reverse of the test in EncodeDouble.
  if (bits >> 63) {
    bits ^= uint64_t(1) << 63;
  } else {
    bits = ~bits;
  }
  double v;
  std::memcpy(&v, &bits, 8);
  return v;
}

int32_t JulianDay(int year, int month, int day) {
  if (year <= 0 || month < 1 || month > 12 || day < 1 || day > 31) return 0;
  // Counts years from March, so a leap day falls at the year's end: January 2000 has a = 1, y =
  // 6799, m = 10, and its first day gives 2451545.
  int a = (14 - month) / 12;
  int y = year + 4800 - a;
  int m = month + 12 * a - 3;
  return day + (153 * m + 2) / 5 + 365 * y + y / 4 - y / 100 + y / 400 - 32045;
}

int32_t JulianFromDtos(std::string_view s) {
  // Characters after the eighth are ignored; a blank date fails the digit test and gives 0, which
  // DtosFromJulian turns back into eight spaces.
  if (s.size() < 8) return 0;
  int v[8];
  for (int i = 0; i < 8; ++i) {
    if (s[i] < '0' || s[i] > '9') return 0;
    v[i] = s[i] - '0';
  }
  int year = v[0] * 1000 + v[1] * 100 + v[2] * 10 + v[3];
  return JulianDay(year, v[4] * 10 + v[5], v[6] * 10 + v[7]);
}

std::string DtosFromJulian(int32_t jd) {
  if (jd <= 0) return "        ";
  int64_t a = jd + 32044;
  int64_t b = (4 * a + 3) / 146097;
  int64_t c = a - 146097 * b / 4;
  int64_t d = (4 * c + 3) / 1461;
  int64_t e = c - 1461 * d / 4;
  int64_t m = (5 * e + 2) / 153;
  int day = int(e - (153 * m + 2) / 5 + 1);
  int month = int(m + 3 - 12 * (m / 10));
  int year = int(100 * b + d - 4800 + m / 10);
  char buf[9];
  int vals[3] = {year, month, day};
  int widths[3] = {4, 2, 2};
  int pos = 0;
  for (int f = 0; f < 3; ++f) {
    int x = vals[f];
    for (int i = widths[f] - 1; i >= 0; --i) {
      buf[pos + i] = char('0' + x % 10);
      x /= 10;
    }
    pos += widths[f];
  }
  return std::string(buf, 8);
}

// Weighted compare of stored key K against value V; the sign is that of V
// relative to K. Ties between bytes of equal weight count only for keys of
// equal length and only when the collation has a tie-break table.
int CompareCharKey(const Collation& c, const uint8_t* v, size_t lv, const uint8_t* k, size_t lk) {
  size_t n = lv < lk ? lv : lk;
  int tie = 0;
  bool tie_allowed = c.tiebreak != nullptr && lv == lk;
  for (size_t i = 0; i < n; ++i) {
    uint8_t a = v[i], b = k[i];
    if (a == b) continue;
    uint8_t wa = c.weight[a], wb = c.weight[b];
    if (wa != wb) return wa < wb ? -1 : 1;
    // Only the first differing tie-break is kept, and a weight difference further on still
    // overrides it.
    if (tie == 0 && tie_allowed) {
      uint8_t ta = c.tiebreak[a], tb = c.tiebreak[b];
      if (ta != tb) tie = ta < tb ? -1 : 1;
    }
  }
  if (tie != 0) return tie;
  // A value that matches the start of a longer key counts as equal: "AB" against "ABC" gives 0,
  // but "ABC" against "AB" gives 1.
  return lv > lk ? 1 : 0;
}

}  // namespace rilo::runtime::index
