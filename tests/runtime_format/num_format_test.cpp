/*
 * Pins down how numbers become text and text becomes numbers. A NumItem carries its value together
 * with a width and a number of decimals, and the formatters take their layout from these unless
 * the call gives its own. Parsing sets the same three from the text, so a parsed number can go
 * straight back into FormatStr. Rounding is half away from zero in decimal terms, and output that
 * does not fit turns into asterisks.
 */
#include "runtime/item/num_format.h"

#include <gtest/gtest.h>

namespace rilo::runtime::item {
namespace {

// Makes a double with the default width for its size, 10 or 20, so that a row needs to state only
// the decimals.
NumItem D(double v, int dec) { return NumItem::Dbl(v, DoubleDefaultWidth(v), dec); }

// The item's width covers the part before the point; decimals add their own columns and one for
// the point. So 123.456 with width 10 and 3 decimals takes 10 + 1 + 3 = 14 columns, and infinity
// with 20 and 2 fills 23 with asterisks. Digits after the 16th significant one print as zeros.
TEST(NumFormat, StrWithItemWidth) {
  struct Case {
    NumItem n;
    const char* text;
  } cases[] = {
      {D(123.456, 3), "       123.456"},
      {NumItem::Int(-5), "        -5"},
      {D(0.5, 1), "         0.5"},
      {D(10.0 / 3, 2), "         3.33"},
      {D(1024, 2), "      1024.00"},
      {NumItem::Int(123456789012LL, 13), " 123456789012"},
      {NumItem::Dbl(12.5, 7, 2), "     12.50"},     // an N(10,2) field keeps 10 columns
      {NumItem::Dbl(-0.0, 10, 1), "         0.0"},  // no sign on a negative zero
      {NumItem::Dbl(4611686018427387904.0, 19, 2), "4611686018427388000.00"},
      {NumItem::Dbl(123456789012345.67, 15, 2), "123456789012345.70"},
      {NumItem::Dbl(12345678901234567890.0, 21, 0), " 12345678901234570000"},
      {NumItem::Dbl(1.0 / 0.0, 20, 2), "***********************"},
  };
  for (const auto& c : cases) EXPECT_EQ(FormatStr(c.n), c.text) << c.text;
}

// Here the width is the total, point and decimals included: 123.46 needs six columns, so width 5
// gives asterisks with two decimals but "123.5" with one. Width 1 with 5 decimals has no room for
// a fraction and gives the whole number, "2". A value that rounds to zero loses its minus sign.
TEST(NumFormat, StrWithWidthAndDecimals) {
  struct Case {
    NumItem n;
    int width, dec;
    const char* text;
  } cases[] = {
      {D(123.456, 3), 10, 2, "    123.46"},
      {D(123.456, 3), 5, 1, "123.5"},
      {D(123.456, 3), 5, 2, "*****"},
      {NumItem::Int(99999), 3, 0, "***"},
      {D(-1.5, 1), 3, 0, " -2"},
      {D(8.995, 3), 10, 2, "      9.00"},
      {D(2.675, 3), 10, 2, "      2.68"},
      {D(0.5, 1), 10, 0, "         1"},
      {D(-0.5, 1), 10, 0, "        -1"},
      {D(2.5, 1), 10, 0, "         3"},
      {D(-2.5, 1), 4, 0, "  -3"},
      {D(0.125, 3), 6, 2, "  0.13"},
      {D(1.0 / 3, 2), 20, 18, "0.333333333333333300"},
      {D(-0.001, 3), 8, 2, "    0.00"},
      {NumItem::Int(5), 3, 0, "  5"},
      {NumItem::Int(7), 6, 2, "  7.00"},
      {D(1.5, 1), 1, 5, "2"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(FormatStr(c.n, c.width, c.dec), c.text) << c.text;
  }
  // Without a number of decimals the value is rounded to a whole one, and a width of 0 falls back
  // to ten columns.
  EXPECT_EQ(FormatStrWidth(D(123.456, 3), 10), "       123");
  EXPECT_EQ(FormatStrWidth(NumItem::Int(5), 0), "         5");
}

TEST(NumFormat, FixedNtosAndZeroPad) {
  // Only the decimals are replaced; the ten columns before the point remain, so two decimals give
  // 13 columns and four give 15.
  EXPECT_EQ(FormatFixed(NumItem::Int(1), 2), "         1.00");
  EXPECT_EQ(FormatFixed(D(1.12345, 5), 2), "         1.12");
  EXPECT_EQ(FormatFixed(NumItem::Int(1), 4), "         1.0000");
  EXPECT_EQ(FormatNtos(D(1.0 / 3, 2)), "0.33");
  // The sign moves ahead of the zeros: "  -5" becomes "-005". Asterisks hold no number and stay as
  // they are.
  EXPECT_EQ(ZeroPad(FormatStr(NumItem::Int(-5), 4, 0)), "-005");
  EXPECT_EQ(ZeroPad(FormatStr(D(1.5, 1), 6, 2)), "001.50");
  EXPECT_EQ(ZeroPad(FormatStr(D(12.5, 1), 6, 1)), "0012.5");
  EXPECT_EQ(ZeroPad("***"), "***");
}

TEST(NumFormat, RoundHalfAway) {
  // The double nearest 1.005 lies slightly below it, so rounding the exact binary value would give
  // 1.00.
  EXPECT_DOUBLE_EQ(RoundHalfAway(1.005, 2), 1.01);
  EXPECT_DOUBLE_EQ(RoundHalfAway(2.675, 2), 2.68);
  EXPECT_DOUBLE_EQ(RoundHalfAway(-2.5, 0), -3.0);
  EXPECT_DOUBLE_EQ(RoundHalfAway(1234.5, -2), 1200.0);
  EXPECT_DOUBLE_EQ(RoundHalfAway(1250.0, -2), 1300.0);
  EXPECT_DOUBLE_EQ(RoundHalfAway(3.14159, 2), 3.14);
}

// The width counts the columns before the point, leading blanks and sign included: "  -1.20" has
// 4. A whole number takes the length of its text, with 20 once it has more than ten digits.
// Decimals count every character after the point, digit or not, so "1.5e3" has the value 1.5 but 3
// decimals. A point makes the item a double even with nothing after it.
TEST(NumFormat, ValWidthsAndDecimals) {
  struct Case {
    const char* text;
    bool is_double;
    double value;
    int width, dec;
  } cases[] = {
      {"123", false, 123, 3, 0},
      {"1", false, 1, 1, 0},
      {"-5", false, -5, 2, 0},
      {"123.45", true, 123.45, 3, 2},
      {"12.5", true, 12.5, 2, 1},
      {"  -1.20", true, -1.2, 4, 2},
      {"12.", true, 12, 3, 0},
      {".5", true, 0.5, 1, 1},
      {" 12 ", false, 12, 4, 0},
      {"1234567890", false, 1234567890, 10, 0},
      {"12345678901", false, 12345678901.0, 20, 0},
      {"12345678901.25", true, 12345678901.25, 20, 2},
      {"1.5e3", true, 1.5, 1, 3},
      {"", false, 0, 10, 0},
      {"abc", false, 0, 3, 0},
      {"0x1F", false, 0, 4, 0},
      {"1,5", false, 1, 3, 0},
      {"-0", false, 0, 2, 0},
      {"  -7.5abc", true, -7.5, 4, 4},
      {"9999999999", false, 9999999999.0, 10, 0},
      {"1e3", false, 1, 3, 0},
  };
  for (const auto& c : cases) {
    NumItem n = ParseVal(c.text);
    EXPECT_EQ(n.is_double, c.is_double) << c.text;
    EXPECT_DOUBLE_EQ(n.AsDouble(), c.value) << c.text;
    EXPECT_EQ(n.width, c.width) << c.text;
    EXPECT_EQ(n.dec, c.dec) << c.text;
  }
  // Width 4, the point and 4 decimals give nine columns, the "abc" being counted as three of the
  // decimals.
  EXPECT_EQ(FormatStr(ParseVal("  -7.5abc")), "  -7.5000");
  EXPECT_EQ(FormatStr(ParseVal("12.")), " 12");
}

TEST(NumFormat, DefaultWidths) {
  EXPECT_EQ(DoubleDefaultWidth(9999999999.0), 10);
  EXPECT_EQ(DoubleDefaultWidth(10000000000.0), 20);
  // The minus sign takes a column: -999999999 just fits into ten, while -1000000000 needs eleven
  // and moves to 20.
  EXPECT_EQ(DoubleDefaultWidth(-999999999.0), 10);
  EXPECT_EQ(DoubleDefaultWidth(-1000000000.0), 20);
  EXPECT_EQ(IntegerDefaultWidth(-1000000000), 20);
  EXPECT_EQ(IntegerDefaultWidth(2147483648LL), 10);
}

// ROUND: half away from zero on the scaled value taken to 15 significant digits; the result is
// the whole number scaled back by division.
TEST(NumFormat, RoundNumberRule) {
  // Negative dec rounds to the left of the point: 5678 at -4 is scaled to 0.5678, rounds to 1 and
  // returns as 10000, while 1234.5678 scales to 0.12 and gives 0.
  struct Case {
    double x;
    int dec;
    const char* text;  // the result printed with max(dec, 0) decimals
  } cases[] = {
      {1.005, 2, "1.01"},
      {-1.005, 2, "-1.01"},
      {1.015, 2, "1.02"},
      {8.995, 2, "9.00"},
      {0.285, 2, "0.29"},
      {-2.5, 0, "-3"},
      {0.5, 0, "1"},
      {-0.4, 0, "0"},
      {1234.5678, -2, "1200"},
      {-1250.0, -2, "-1300"},
      {1234.5678, -4, "0"},
      {5678.0, -4, "10000"},
      {-5000000000.0, -1, "-5000000000"},
      {123456789012.345, 2, "123456789012.35"},
      {1.0 / 3, 10, "0.3333333333"},
  };
  for (const auto& c : cases) {
    const int shown = c.dec > 0 ? c.dec : 0;
    EXPECT_EQ(PlainDigits(NumItem::Dbl(RoundNumber(c.x, c.dec), 10, shown), shown), c.text)
        << c.x << " " << c.dec;
  }
  EXPECT_EQ(RoundNumber(0.0, 2), 0.0);
  // 1e300 times 1e20 exceeds the largest double, about 1.8e308.
  EXPECT_EQ(RoundNumber(1e300, 20), 1e300);  // the scaled value is no number: unchanged
}

// Doubles of 17 digits and more: the integer digits come from repeated division by ten, whose
// error shows in the result; they are rounded at the 16th significant digit, zeros after it.
TEST(NumFormat, LargeDoublesPrintTheirDivisionDigits) {
  // In the first row the exact product is 99999999980000000001, yet the expected text has a 2 in
  // the 16th digit, which is the division error. A more exact algorithm would therefore fail this
  // table. 9007199254740993 is 2^53 + 1, which no double can hold, so the literal itself is
  // already ...992.
  struct Case {
    double v;
    const char* text;
  } cases[] = {
      {9999999999.0 * 9999999999.0, "99999999980000020000"},
      {18446744073709551616.0, "18446744073709550000"},
      {-18446744073709551616.0, "-18446744073709550000"},
      {123456789012345678.0, "123456789012345700"},
      {12345678901234567890.0, "12345678901234570000"},
      {99999999999999999999.0, "100000000000000000000"},
      {1e17, "100000000000000000"},
      {9007199254740993.0, "9007199254740992"},  // below 10^16: the exact digits
  };
  for (const auto& c : cases) {
    EXPECT_EQ(PlainDigits(NumItem::Dbl(c.v, 20, 0), 0), c.text) << c.v;
  }
  EXPECT_EQ(PlainDigits(NumItem::Dbl(1e17, 20, 2), 2), "100000000000000000.00");
}

}  // namespace
}  // namespace rilo::runtime::item
