// Number text: the xBase STR() rules, the default display widths, and VAL() parsing.
// Owns: nothing; every function is pure and allocation happens only in the returned strings.
// Threads: any.  Layer: runtime/item: may include base; never lang, lib or above.
//
// A numeric item carries a width and a decimals count besides its value.  For an integer the
// width is the display width; for a double it counts the characters before the decimal point,
// so the text is width + 1 + dec characters when dec > 0.  Doubles print with at most 16
// significant digits; positions beyond them are zeros.  Rounding to the decimals asked for is
// half away from zero on those 16 digits, which makes 2.675 print as 2.68.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

namespace rilo::runtime::item {

// ---- Numeric items as plain data ----

// A number as the formatter sees it: an integer (32- or 64-bit kind) or a double, with its
// display width and decimals.
struct NumItem {
  bool is_double = false;
  bool is_long = false;  // integer kind: 64-bit when true (only matters to callers)
  int64_t i = 0;         // value when !is_double
  double d = 0.0;        // value when is_double
  int width = 10;
  int dec = 0;

  static NumItem Int(int64_t v, int width = 10);
  static NumItem Dbl(double v, int width, int dec);
  double AsDouble() const { return is_double ? d : static_cast<double>(i); }
};

// ---- Default widths ----

// Width 20 for a double above 9999999999 or below -999999999, else 10.
int DoubleDefaultWidth(double d);
// Width of an integer produced by arithmetic: 20 below -999999999 or above 9999999999, else 10.
int IntegerDefaultWidth(int64_t v);

// ---- STR() ----

// The text of STR(n) with no width: the item's own width (capped at 90) and decimals.
std::string FormatStr(const NumItem& n);
// STR(n, width, dec) with both given: width is the total length; dec <= 0 gives no decimals,
// width 1 ignores the decimals.  Overflow gives `width` asterisks, as does a non-finite double.
std::string FormatStr(const NumItem& n, int width, int dec);
// STR(n, width): decimals 0; a width below 1 means 10.
std::string FormatStrWidth(const NumItem& n, int width);
// The text shown for a number when SET FIXED is on: the item's width with SET DECIMALS
// decimals, for integers too.
std::string FormatFixed(const NumItem& n, int set_decimals);
// STR text with the leading spaces removed (HB_NTOS).
std::string FormatNtos(const NumItem& n);
// STRZERO(): the STR text with leading spaces turned into zeros, the sign moved in front.
std::string ZeroPad(std::string s);

// ---- Digit strings ----

// The value rounded to `dec` decimals (dec >= 0) as "-ddd.ffff" with no padding and no sign for
// a zero result.  Integers print exactly; doubles with at most 16 significant digits.
// Returns an empty string for a non-finite double.
std::string PlainDigits(const NumItem& n, int dec);

// Rounds the decimal text of x to `dec` places, half away from zero on 15 significant digits
// (the value a field of `dec` decimals stores).  Negative dec rounds to tens, hundreds, ...
double RoundHalfAway(double x, int dec);
// ROUND(x, dec) as the established runtime computes it: half away from zero on the scaled value
// taken to 15 significant digits, so ROUND(1.005, 2) is 1.01; negative dec rounds to tens,
// hundreds, ...  The result is the scaled whole number divided back, not the nearest double to
// the decimal text.
double RoundNumber(double x, int dec);

// ---- VAL() ----

// Parses text the way VAL() does: leading spaces, a sign, digits, one point, digits; parsing
// stops at the first other character.  The width and decimals follow the VAL rules (the leading
// positions count to the width; every character after the point counts to the decimals).
NumItem ParseVal(std::string_view s);

}  // namespace rilo::runtime::item
