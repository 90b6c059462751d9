/*
 * Checks numeric functions for value, display width, decimals and result kind. Most rows go
 * through ExpectNumbers, which compares the printed text, the source form and the ValueType of one
 * call. Rounding gets a second test that prints many decimals through STR, where tiny changes in
 * the stored double become visible. Defaults such as two decimals come from the SETs that LibTest
 * installs, so the expected texts hold only under that fixture.
 */
#include "lib_test_util.h"

namespace rilo::runtime::lib {
namespace {

using namespace testing;

class NumberFunctions : public LibTest {};

// Result text (HB_VALTOSTR), source form (HB_VALTOEXP) and numeric kind.
struct NumCase {
  const char* name;
  std::vector<Value> args;
  std::string text;
  std::string exp;
  ValueType type;
};

// The three checks catch different mistakes: the text shows padding and width, the source form
// shows the digits without padding, and the type separates an integer from a double that prints
// alike.
void ExpectNumbers(const std::vector<NumCase>& cases) {
  for (const auto& c : cases) {
    Value r = Call(c.name, c.args);
    EXPECT_EQ(ValueToText(r), c.text) << c.name << " " << c.exp;
    EXPECT_EQ(ValueToExp(r), c.exp) << c.name << " " << c.exp;
    EXPECT_EQ(r.type(), c.type) << c.name << " " << c.exp;
  }
}

constexpr ValueType kInt = ValueType::kInteger;
constexpr ValueType kDbl = ValueType::kDouble;

// Halves go away from zero, so 2.5 gives 3 and -2.5 gives -3. ROUND returns an integer for zero or
// negative precision and a double when decimals are asked for, hence 7 becomes 7.00. The usual
// width is 10, plus the point and decimals; results too long for that, such as -1234567891 with
// its 11 characters, get 20. A width set on the argument carries over, as with the 7 of width 3.
// INT cuts toward zero, and -0.5 must print as 0 without a sign.
TEST_F(NumberFunctions, RoundIntAbs) {
  ExpectNumbers({
      {"ROUND", {N(2.5, 1), I(0)}, "         3", "3", kInt},
      {"ROUND", {N(-2.5, 1), I(0)}, "        -3", "-3", kInt},
      {"ROUND", {N(1.005, 3), I(2)}, "         1.01", "1.01", kDbl},
      {"ROUND", {N(1234.5678, 4), I(2)}, "      1234.57", "1234.57", kDbl},
      {"ROUND", {N(1234.5678, 4), I(-2)}, "      1200", "1200", kInt},
      {"ROUND", {N(0.5, 1), I(0)}, "         1", "1", kInt},
      {"ROUND", {N(-0.5, 1), I(0)}, "        -1", "-1", kInt},
      {"ROUND", {N(2.675, 3), I(2)}, "         2.68", "2.68", kDbl},
      {"ROUND", {N(3.14159, 5), I(0)}, "         3", "3", kInt},
      {"ROUND", {I(7), I(2)}, "         7.00", "7.00", kDbl},
      {"ROUND", {Value::Integer(7, 3), I(0)}, "  7", "7", kInt},
      {"ROUND", {I(-5000000000), I(-1)}, "         -5000000000", "-5000000000", kInt},
      {"ROUND", {N(-1234567890.5, 1), I(0)}, "         -1234567891", "-1234567891", kInt},
      {"ROUND", {N(12345678901.5, 1), I(-1)}, "         12345678900", "12345678900", kInt},
      {"INT", {N(3.7, 1)}, "         3", "3", kInt},
      {"INT", {N(-3.7, 1)}, "        -3", "-3", kInt},
      {"INT", {N(-0.5, 1)}, "         0", "0", kInt},
      {"INT", {Value::Double(12.5, 7, 2)}, "     12", "12", kInt},
      {"ABS", {I(-5)}, "         5", "5", kInt},
      {"ABS", {N(-5.25, 2)}, "         5.25", "5.25", kDbl},
  });
}

// ROUND lifts the halved scaled value by one part in 2^52 before cutting it: a half stored just
// below itself rounds up, and the lift stays in the result, so that STR with many decimals shows
// it once it reaches the 16th significant digit.
TEST_F(NumberFunctions, RoundLiftReachesLongDecimalParts) {
  // For 1/3, the lift turns 0.33333333333333331 into about 0.33333333333333339, so 16 digits end
  // in 4 and STR fills the rest with zeros. For 0.1 the lift is only about 2 in the 17th decimal,
  // too small to show at 16 digits.
  struct Case {
    double x;
    int x_dec;
    int n;
    const char* str;  // STR(ROUND(x, n), 30, n)
  } cases[] = {
      {1.23456789, 8, 20, "1.23456789000000100000"},
      {1.0 / 3, 2, 18, "0.333333333333333400"},
      {2.0 / 3, 2, 17, "0.66666666666666690"},
      {0.7, 1, 18, "0.700000000000000200"},
      {0.1, 1, 20, "0.10000000000000000000"},
      {1.005, 3, 2, "1.01"},
      {-1.005, 3, 2, "-1.01"},
      {0.285, 3, 2, "0.29"},
      {0.045, 3, 2, "0.05"},
      {1.015, 3, 2, "1.02"},
  };
  for (const auto& c : cases) {
    Value r = Call("ROUND", {N(c.x, c.x_dec), I(c.n)});
    std::string text(Call("STR", {r, I(30), I(c.n)}).Str());
    // STR right-aligns in 30 columns, so the leading blanks are cut before comparing.
    EXPECT_EQ(text.substr(text.find_first_not_of(' ')), c.str) << c.x << " to " << c.n;
  }
  // Negative precision rounds whole tens, hundreds, ...: the lift does not move a true half.
  EXPECT_EQ(ValueToExp(Call("ROUND", {N(1.5, 1), I(-1)})), "0");
  // 5 divided by ten is 0.5, a true half, and goes up to 10; -15 becomes -1.5 and ends at -20,
  // while 14 becomes 1.4 and falls back to 10.
  EXPECT_EQ(ValueToExp(Call("ROUND", {I(5), I(-1)})), "10");
  EXPECT_EQ(ValueToExp(Call("ROUND", {I(-15), I(-1)})), "-20");
  EXPECT_EQ(ValueToExp(Call("ROUND", {I(14), I(-1)})), "10");
}

// MOD takes the sign of the divisor, unlike the C++ % operator: -7 by 3 gives 2, not -1, and 7 by
// -3 gives -2, not 1. Its result is a double with two decimals even for two integers. MAX and MIN
// hand back the winning argument with its own width and kind, so 123 of width 5 stays that way.
// SQRT of a negative number and an overflowing EXP give 0.00. BIN2I reads the same two bytes as
// signed that BIN2W reads as unsigned.
TEST_F(NumberFunctions, ModMaxMinAndMath) {
  ExpectNumbers({
      {"MOD", {I(7), I(3)}, "         1.00", "1.00", kDbl},
      {"MOD", {I(-7), I(3)}, "         2.00", "2.00", kDbl},
      {"MOD", {I(7), I(-3)}, "        -2.00", "-2.00", kDbl},
      {"MOD", {N(7.5, 1), I(2)}, "         1.50", "1.50", kDbl},
      {"MAX", {I(3), I(7)}, "         7", "7", kInt},
      {"MIN", {I(3), I(7)}, "         3", "3", kInt},
      {"MAX", {N(2.5, 1), I(2)}, "         2.5", "2.5", kDbl},
      {"MAX", {I(1), N(2.5, 1)}, "         2.5", "2.5", kDbl},
      {"MAX", {Value::Double(12.5, 7, 2), Value::Integer(123, 5)}, "  123", "123", kInt},
      {"SQRT", {I(16)}, "         4.00", "4.00", kDbl},
      {"SQRT", {I(2)}, "         1.41", "1.41", kDbl},
      {"SQRT", {I(-1)}, "         0.00", "0.00", kDbl},
      {"EXP", {I(1)}, "         2.72", "2.72", kDbl},
      {"EXP", {I(100000)}, "         0.00", "0.00", kDbl},
      {"LOG", {I(10)}, "         2.30", "2.30", kDbl},
      {"HB_HEXTONUM", {S("FF")}, "       255", "255", kInt},
      {"HB_HEXTONUM", {S("zz")}, "         0", "0", kInt},
      {"BIN2I", {S("\xff\xff")}, "        -1", "-1", kInt},
      {"BIN2W", {S("\xff\xff")}, "     65535", "65535", kInt},
      {"BIN2L", {S("\x01\x00\x00\x00")}, "         1", "1", kInt},
  });
  // The logarithm of 0 is not finite, so the field is filled with asterisks; no error is raised.
  EXPECT_EQ(ValueToText(Call("LOG", {I(0)})), std::string(23, '*'));
  EXPECT_EQ(ValueToText(Call("MAX", {Dt(2024, 1, 1), Dt(2023, 1, 1)})), "2024.01.01");
  EXPECT_EQ(Call("HB_NUMTOHEX", {I(255)}).Str(), "FF");
  EXPECT_EQ(Call("HB_NUMTOHEX", {I(255), I(4)}).Str(), "00FF");
  // The low byte comes first: -2 is FFFE in 16 bits and is stored as FE FF, and 258 is 0102 in hex
  // and is stored as 02 01 00 00.
  EXPECT_EQ(Call("I2BIN", {I(-2)}).Str(), "\xfe\xff");
  // The explicit length is needed because a plain literal would end at the first NUL, after two
  // bytes.
  EXPECT_EQ(Call("L2BIN", {I(258)}).Str(), std::string_view("\x02\x01\x00\x00", 4));
}

// MOD reports its errors under the operator sign %, not its own name, and a zero divisor has a
// different gencode from a wrong argument. MIN refuses two strings, and MAX refuses a number next
// to a date.
TEST_F(NumberFunctions, Errors) {
  struct Case {
    const char* name;
    std::vector<Value> args;
    const char* error;
  } cases[] = {
      {"MOD", {I(7), I(0)}, "BASE/1341 Zero divisor: % (gencode 5)"},
      {"MOD", {S("a"), I(1)}, "BASE/1085 Argument error: % (gencode 1)"},
      {"MIN", {S("b"), S("a")}, "BASE/1092 Argument error: MIN (gencode 1)"},
      {"MAX", {I(1), Dt(2024, 1, 1)}, "BASE/1093 Argument error: MAX (gencode 1)"},
      {"ABS", {S("a")}, "BASE/1089 Argument error: ABS (gencode 1)"},
      {"INT", {S("a")}, "BASE/1090 Argument error: INT (gencode 1)"},
      {"ROUND", {S("a"), I(1)}, "BASE/1094 Argument error: ROUND (gencode 1)"},
      {"LOG", {S("a")}, "BASE/1095 Argument error: LOG (gencode 1)"},
      {"EXP", {S("a")}, "BASE/1096 Argument error: EXP (gencode 1)"},
      {"SQRT", {S("a")}, "BASE/1097 Argument error: SQRT (gencode 1)"},
  };
  for (const auto& c : cases) EXPECT_EQ(CallError(c.name, c.args), c.error) << c.name;
}

}  // namespace
}  // namespace rilo::runtime::lib
