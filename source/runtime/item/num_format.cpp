#include "runtime/item/num_format.h"

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <limits>

namespace rilo::runtime::item {

namespace {

constexpr int kMaxStrWidth = 90;
constexpr int kSignificantDigits = 16;

// Decimal digits of |d| with `count` significant digits; `point` receives the number
// of digits before the decimal point (may be <= 0 for values below 1).
std::string SignificantDigits(double d, int* point, int count) {
  char buf[64];
  std::snprintf(buf, sizeof buf, "%.*e", count - 1, std::fabs(d));
  std::string digits;
  const char* p = buf;
  for (; *p && *p != 'e'; ++p) {
    if (*p >= '0' && *p <= '9') digits.push_back(*p);
  }
  int exp10 = (*p == 'e') ? std::atoi(p + 1) : 0;
  *point = exp10 + 1;
  return digits;
}

// Rounds the fixed-point digit string `all` (point after `ip` digits) to `dec` decimals, half
// up on the magnitude.  Returns the integer digits and the decimal digits.
void RoundDigits(std::string all, int ip, int dec, std::string* int_part, std::string* frac) {
  size_t keep = static_cast<size_t>(ip + dec);
  if (all.size() < keep) all.append(keep - all.size(), '0');
  bool up = all.size() > keep && all[keep] >= '5';
  all.resize(keep);
  if (up) {
    size_t k = keep;
    while (k > 0) {
      --k;
      if (all[k] == '9') {
        all[k] = '0';
      } else {
        ++all[k];
        up = false;
        break;
      }
    }
    if (up) {
      all.insert(all.begin(), '1');
      ++ip;
    }
  }
  *int_part = all.substr(0, static_cast<size_t>(ip));
  *frac = all.substr(static_cast<size_t>(ip));
  size_t nz = int_part->find_first_not_of('0');
  if (nz == std::string::npos) {
    *int_part = "0";
  } else {
    int_part->erase(0, nz);
  }
}

std::string Asterisks(int width) {
  return std::string(static_cast<size_t>(width > 0 ? width : 0), '*');
}

std::string LeftPad(const std::string& s, int width) {
  if (static_cast<int>(s.size()) > width) return Asterisks(width);
  return std::string(static_cast<size_t>(width) - s.size(), ' ') + s;
}

// The integer digits of a double of 17 digits or more, as the established runtime makes them:
// from the right, each digit is the tenth part of the value (with 0.01 added against binary
// error) and the value goes on as the whole part of its tenth.  The division errors that pile
// up are part of the result (9999999999 * 9999999999 prints 99999999980000020000).  Those
// digits are rounded half up at the 16th significant one and zeros follow.
std::string LargeIntegerDigits(double d) {
  double whole = std::trunc(std::fabs(d));
  std::string rev;
  for (;;) {
    double next;
    const double digit = std::modf(whole / 10.0 + 0.01, &next) * 10.0;
    rev.push_back(static_cast<char>('0' + static_cast<int>(digit + 0.01)));
    whole = next;
    if (whole < 1.0 || rev.size() > 330) break;
  }
  std::string digits(rev.rbegin(), rev.rend());
  const size_t keep = kSignificantDigits;
  if (digits.size() > keep) {
    bool up = digits[keep] >= '5';
    for (size_t k = keep; k < digits.size(); ++k) digits[k] = '0';
    for (size_t k = keep; up && k-- > 0;) {
      if (digits[k] == '9') {
        digits[k] = '0';
      } else {
        ++digits[k];
        up = false;
      }
    }
    if (up) digits.insert(digits.begin(), '1');
  }
  return digits;
}

}  // namespace

NumItem NumItem::Int(int64_t v, int width) {
  NumItem n;
  n.is_double = false;
  n.is_long = v > std::numeric_limits<int32_t>::max() || v < std::numeric_limits<int32_t>::min();
  n.i = v;
  n.width = width;
  n.dec = 0;
  return n;
}

NumItem NumItem::Dbl(double v, int width, int dec) {
  NumItem n;
  n.is_double = true;
  n.d = v;
  n.width = width;
  n.dec = dec;
  return n;
}

int DoubleDefaultWidth(double d) { return (d > 9999999999.0 || d < -999999999.0) ? 20 : 10; }

int IntegerDefaultWidth(int64_t v) { return (v < -999999999LL || v > 9999999999LL) ? 20 : 10; }

std::string PlainDigits(const NumItem& n, int dec) {
  if (dec < 0) dec = 0;
  if (!n.is_double) {
    std::string s;
    uint64_t mag = n.i < 0 ? 0 - static_cast<uint64_t>(n.i) : static_cast<uint64_t>(n.i);
    s = std::to_string(mag);
    if (n.i < 0) s.insert(s.begin(), '-');
    if (dec > 0) {
      s.push_back('.');
      s.append(static_cast<size_t>(dec), '0');
    }
    return s;
  }
  double d = n.d;
  if (!std::isfinite(d)) return std::string();
  std::string int_part, frac;
  if (d == 0.0) {
    int_part = "0";
    frac.assign(static_cast<size_t>(dec), '0');
  } else if (std::fabs(d) >= 1e16) {
    int_part = LargeIntegerDigits(d);
    frac.assign(static_cast<size_t>(dec), '0');
  } else {
    int point = 0;
    // A rounding decision inside the first 15 digits is taken on 15 digits, so that a value
    // stored just below ...5 (8.995 is 8.99499999999999921...) rounds up as written; output
    // reaching the 16th digit uses 16.
    std::string digits = SignificantDigits(d, &point, kSignificantDigits - 1);
    if (point + dec >= kSignificantDigits)
      digits = SignificantDigits(d, &point, kSignificantDigits);
    std::string all;
    int ip;
    if (point <= 0) {
      all = std::string(static_cast<size_t>(1 - point), '0') + digits;
      ip = 1;
    } else {
      all = digits;
      if (static_cast<int>(all.size()) < point)
        all.append(static_cast<size_t>(point) - all.size(), '0');
      ip = point;
    }
    RoundDigits(all, ip, dec, &int_part, &frac);
  }
  bool zero = int_part == "0" && frac.find_first_not_of('0') == std::string::npos;
  std::string s;
  if (d < 0 && !zero) s.push_back('-');
  s += int_part;
  if (dec > 0) {
    s.push_back('.');
    s += frac;
  }
  return s;
}

std::string FormatStr(const NumItem& n, int width, int dec) {
  if (width == 1 || dec < 0) dec = 0;
  if (width < 1) width = 10;
  std::string s = PlainDigits(n, dec);
  if (s.empty()) return Asterisks(width);
  return LeftPad(s, width);
}

std::string FormatStrWidth(const NumItem& n, int width) {
  if (width < 1) width = 10;
  return FormatStr(n, width, 0);
}

std::string FormatStr(const NumItem& n) {
  int width = n.width > 0 ? n.width : 10;
  if (width > kMaxStrWidth) width = kMaxStrWidth;
  int dec = n.is_double && n.dec > 0 ? n.dec : 0;
  int total = dec > 0 ? width + 1 + dec : width;
  std::string s = PlainDigits(n, dec);
  if (s.empty()) return Asterisks(total);
  return LeftPad(s, total);
}

std::string FormatFixed(const NumItem& n, int set_decimals) {
  int width = n.width > 0 ? n.width : 10;
  if (width > kMaxStrWidth) width = kMaxStrWidth;
  int dec = set_decimals > 0 ? set_decimals : 0;
  int total = dec > 0 ? width + 1 + dec : width;
  std::string s = PlainDigits(n, dec);
  if (s.empty()) return Asterisks(total);
  return LeftPad(s, total);
}

std::string FormatNtos(const NumItem& n) {
  std::string s = FormatStr(n);
  size_t nz = s.find_first_not_of(' ');
  return nz == std::string::npos ? std::string() : s.substr(nz);
}

std::string ZeroPad(std::string s) {
  size_t k = s.find_first_not_of(' ');
  if (k == std::string::npos || k == 0) return s;
  if (s[k] == '-') {
    return "-" + std::string(k, '0') + s.substr(k + 1);
  }
  for (size_t j = 0; j < k; ++j) s[j] = '0';
  return s;
}

// ROUND(x, n): the value is scaled to a whole number of units of the last kept digit and
// one digit more (x * 10^n * 10, or x / 10^-n * 10), 5 is added away from zero, the tenth of it
// is lifted by one part in 2^52 (so that a product stored just below a half, 1.005 * 1000 =
// 1004.999..., still rounds up), cut toward zero and scaled back by the same power of ten (a
// division for positive decimals, so the result is that quotient, not the double nearest the
// decimal text).  The lift is also seen in the digits a long decimal part prints:
// ROUND(1.23456789, 20) is 1.2345678900000005..., which STR shows as 1.23456789000000100000.
double RoundNumber(double x, int dec) {
  if (!std::isfinite(x) || x == 0.0) return x;
  constexpr double kLift = 1.0 + std::numeric_limits<double>::epsilon();
  const double pow10 = std::pow(10.0, dec < 0 ? -dec : dec);
  double scaled = dec < 0 ? x / pow10 * 10.0 : x * pow10 * 10.0;
  if (!std::isfinite(scaled)) return x;
  scaled = (x < 0 ? scaled - 5.0 : scaled + 5.0) / 10.0 * kLift;
  const double whole = std::trunc(scaled);
  return dec < 0 ? whole * pow10 : whole / pow10;
}

double RoundHalfAway(double x, int dec) {
  if (!std::isfinite(x) || x == 0.0) return x;
  if (dec >= 0) {
    std::string s = PlainDigits(NumItem::Dbl(x, 10, dec), dec);
    return std::strtod(s.c_str(), nullptr);
  }
  double scale = std::pow(10.0, -dec);
  std::string s = PlainDigits(NumItem::Dbl(x / scale, 10, 0), 0);
  return std::strtod(s.c_str(), nullptr) * scale;
}

// VAL() reads the text once, left to right:
//  - leading blanks (space, TAB, CR, LF; not VT or FF) and then one sign count to the width;
//  - digits before the point count to the width, digits after it to the decimals;
//  - at the first other character (or a second point) reading stops; if no point was read
//    yet, every character up to the next point counts to the width and everything after that
//    point to the decimals; if a point was read, everything from that character on counts to
//    the decimals;
//  - a point makes the value a double, as does an integer beyond 64 bits.
// The width is then: 10/20 by value when more than 10 positions came before the point; else the
// larger of those positions (plus one for the "0" shown when a point read directly came with no
// digit before it) and the text's length less the decimals and the point; 10 for an empty text.
NumItem ParseVal(std::string_view s) {
  const size_t len = s.size();
  size_t p = 0;
  while (p < len && (s[p] == ' ' || s[p] == '\t' || s[p] == '\r' || s[p] == '\n')) ++p;
  bool neg = false;
  if (p < len && (s[p] == '-' || s[p] == '+')) {
    neg = s[p] == '-';
    ++p;
  }
  int width = static_cast<int>(p);
  int dec = 0, dec_rest = 0, int_digits = 0;
  bool point = false, as_double = false;
  uint64_t iv = 0;
  std::string digits;  // the digits read, with the point, for the double value
  for (; p < len; ++p) {
    const char c = s[p];
    if (c >= '0' && c <= '9') {
      const int d = c - '0';
      digits.push_back(c);
      if (!as_double && iv <= (static_cast<uint64_t>(INT64_MAX) - static_cast<uint64_t>(d)) / 10) {
        iv = iv * 10 + static_cast<uint64_t>(d);
      } else {
        as_double = true;
      }
      if (point) {
        ++dec;
      } else {
        ++width;
        ++int_digits;
      }
    } else if (c == '.' && !point) {
      point = true;
      digits.push_back('.');
      if (int_digits == 0) ++width;  // the "0" before the point
    } else {
      if (!point) {
        while (p < len && s[p] != '.') {
          ++width;
          ++p;
        }
        if (p < len) {
          point = true;
          ++p;
        }
      }
      if (point) dec_rest = static_cast<int>(len - p);
      break;
    }
  }
  const int positions = width - (point && int_digits == 0 && dec > 0 ? 1 : 0);
  if (!point && !as_double) {  // an integer: the digits' value is iv, no conversion needed
    const int64_t v = neg ? -static_cast<int64_t>(iv) : static_cast<int64_t>(iv);
    int w = positions > 10 ? IntegerDefaultWidth(v) : std::max(width, static_cast<int>(len));
    return NumItem::Int(v, w == 0 ? 10 : w);
  }
  double value = digits.empty() || digits == "." ? 0.0 : std::strtod(digits.c_str(), nullptr);
  if (neg) value = -value;
  if (neg && value == 0.0) value = 0.0;
  const int decimals = dec + dec_rest;
  int w;
  if (positions > 10) {
    w = DoubleDefaultWidth(value);
  } else {
    const int rest = static_cast<int>(len) - (decimals > 0 ? decimals + 1 : 0);
    w = std::max(width, rest);
    if (w == 0) w = 10;
  }
  return NumItem::Dbl(value, w, decimals);
}

}  // namespace rilo::runtime::item
