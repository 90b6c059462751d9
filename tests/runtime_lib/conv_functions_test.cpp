/*
 * Checks the conversions between values and text: STR, STRZERO, HB_NTOS, VAL, TRANSFORM and
 * DESCEND, along with the ValueToText and ValueToExp helpers. Most tests are tables of arguments
 * and exact expected strings, where leading blanks count because width is part of the result.
 * Numbers carry a display width and decimals with them, and these decide the output when a call
 * gives none. SET FIXED and SET DECIMALS are thread settings that change ValueToText but not STR.
 */
#include "lib_test_util.h"

namespace rilo::runtime::lib {
namespace {

using namespace testing;

class ConvFunctions : public LibTest {};

TEST_F(ConvFunctions, StrStrZeroNtos) {
  struct Case {
    const char* name;
    // Without a width, 123.456 takes 14 places: 10 for the whole part, one for the point and three
    // decimals. A given width without decimals rounds to a whole number, and one too narrow for
    // the whole part gives asterisks. Halves round away from zero, so -2.5 becomes -3, and -0.001
    // at two decimals loses its sign. STRZERO puts the minus before the zeros, which count towards
    // the width: -5 in 4 places is -005.
    std::vector<Value> args;
    const char* text;
  } cases[] = {
      {"STR", {N(123.456, 3)}, "       123.456"},
      {"STR", {N(123.456, 3), I(10)}, "       123"},
      {"STR", {N(123.456, 3), I(10), I(2)}, "    123.46"},
      {"STR", {N(123.456, 3), I(5), I(1)}, "123.5"},
      {"STR", {N(123.456, 3), I(3)}, "123"},
      {"STR", {I(-5)}, "        -5"},
      {"STR", {I(5), I(3)}, "  5"},
      {"STR", {I(12345), I(3)}, "***"},
      {"STR", {N(1.5, 1), I(3), I(0)}, "  2"},
      {"STR", {N(-2.5, 1), I(4), I(0)}, "  -3"},
      {"STR", {N(0.125, 3), I(6), I(2)}, "  0.13"},
      {"STR", {Value::Integer(123456789012LL, 13)}, " 123456789012"},
      {"STR", {N(-0.001, 3), I(8), I(2)}, "    0.00"},
      {"STR", {Value::Double(195.95, 7, 2), I(12), I(2)}, "      195.95"},
      {"STR", {Value::Integer(65, 5)}, "   65"},
      {"STRZERO", {I(5), I(3)}, "005"},
      {"STRZERO", {I(-5), I(4)}, "-005"},
      {"STRZERO", {N(12.5, 1), I(6), I(1)}, "0012.5"},
      {"HB_NTOS", {N(1.0 / 3, 2)}, "0.33"},
      {"HB_NTOS", {S("x")}, ""},
  };
  for (const auto& c : cases) EXPECT_EQ(Call(c.name, c.args).Str(), c.text) << c.name << c.text;
  EXPECT_EQ(CallError("STR", {S("1")}), "BASE/1099 Argument error: STR (gencode 1)");
  EXPECT_EQ(CallError("STRZERO", {S("1")}), "BASE/6003 Argument error: STRZERO (gencode 1)");
}

// A width beyond the string bound is a string overflow, raised before anything is made.
TEST_F(ConvFunctions, WidthsBeyondTheStringBoundOverflow) {
  EXPECT_EQ(CallError("STR", {I(1), I(2000000000)}), "BASE/1099 String overflow: STR (gencode 3)");
  EXPECT_EQ(CallError("STRZERO", {I(1), I(int64_t{1} << 40), I(2)}),
            "BASE/6003 String overflow: STRZERO (gencode 3)");
  // A negative width is no error; the default width of 10 applies.
  EXPECT_EQ(Call("STR", {I(1), I(-5)}).Str(), "         1");
}

TEST_F(ConvFunctions, Val) {
  struct Case {
    // The result remembers the shape of the text. "  -7.5abc" has 9 characters, 4 of them after
    // the point, so -7.5 is shown in 9 places with 4 decimals. Parsing stops at the first
    // character that does not fit, so "1,5" and "1e3" both give 1, in 3 places. Empty text falls
    // back to a width of 10.
    const char* text;
    const char* shown;
    const char* exp;
  } cases[] = {
      {"123", "123", "123"},
      {"12.345", "12.345", "12.345"},
      {"  -7.5abc", "  -7.5000", "-7.5000"},
      {"abc", "  0", "0"},
      {"1,5", "  1", "1"},
      {"", "         0", "0"},
      {".5", "0.5", "0.5"},
      {"1e3", "  1", "1"},
      {"9999999999", "9999999999", "9999999999"},
  };
  for (const auto& c : cases) {
    Value r = Call("VAL", {S(c.text)});
    EXPECT_EQ(ValueToText(r), c.shown) << c.text;
    EXPECT_EQ(ValueToExp(r), c.exp) << c.text;
  }
  // STR without a width uses the 6 places VAL stored, so no padding appears.
  EXPECT_EQ(Call("STR", {Call("VAL", {S("12.345")})}).Str(), "12.345");
  EXPECT_EQ(CallError("VAL", {I(1)}), "BASE/1098 Argument error: VAL (gencode 1)");
}

TEST_F(ConvFunctions, TransformThroughValues) {
  struct Case {
    // An empty or NIL picture gives the default 10-place form. @E swaps the roles of point and
    // comma, @( puts a negative number in parentheses, and @Z turns zero into blanks as wide as
    // the picture.
    std::vector<Value> args;
    const char* text;
  } cases[] = {
      {{N(1234.5, 1), S("9,999.99")}, "1,234.50"},
      {{N(1234.5, 1), S("@E 9,999.99")}, "1.234,50"},
      {{N(-12.5, 1), S("@( 999.99")}, "(12.50)"},
      {{I(0), S("@Z 999")}, "   "},
      {{S("abc"), S("@!")}, "ABC"},
      {{I(42), S("")}, "        42"},
      {{I(42), Nil()}, "        42"},
      {{Dt(2024, 1, 31), S("@D")}, "2024.01.31"},
      {{L(true), S("Y")}, "Y"},
      {{L(false), S("L")}, "F"},
      {{Value::Timestamp(2460370, 49530250), S("@T")}, "13:45:30.250"},
  };
  for (const auto& c : cases) EXPECT_EQ(Call("TRANSFORM", c.args).Str(), c.text) << c.text;
  EXPECT_EQ(CallError("TRANSFORM", {Nil(), S("")}),
            "BASE/1122 Argument error: TRANSFORM (gencode 1)");
  EXPECT_EQ(CallError("TRANSFORM", {Value::NewArray(0), S("")}),
            "BASE/1122 Argument error: TRANSFORM (gencode 1)");
}

TEST_F(ConvFunctions, ValueTextForms) {
  Value arr = Value::NewArray(0);
  arr.Array().Append(I(1));
  arr.Array().Append(S("a"));
  Value inner = Value::NewArray(0);
  inner.Array().Append(I(2));
  inner.Array().Append(I(3));
  arr.Array().Append(inner);
  Value hash = Value::NewHash();
  hash.Hash().Set(S("a"), I(1));
  hash.Hash().Set(I(2), S("b"));
  struct Case {
    Value v;
    const char* text;
    // Strings are quoted with double quotes, with single quotes if they contain a double one, and
    // with brackets if they contain both. NUL and carriage return force the escaped e"..." form,
    // but a tab does not.
    const char* exp;
  } cases[] = {
      {Nil(), "NIL", "NIL"},
      {L(true), ".T.", ".T."},
      {N(1.5, 1), "         1.5", "1.5"},
      {N(3.5, 2), "         3.50", "3.50"},
      {S("a'b"), "a'b", "\"a'b\""},
      {S("a\"b"), "a\"b", "'a\"b'"},
      {S("'\"x"), "'\"x", "['\"x]"},
      {S(std::string_view("\0\r", 2)), std::string_view("\0\r", 2).data(), "e\"\\000\\r\""},
      {S("x \t"), "x \t", "\"x \t\""},
      {Dt(2024, 2, 29), "2024.02.29", "0d20240229"},
      {Value::Date(0), "    .  .  ", "0d00000000"},
      {Value::Timestamp(2460370, 49530250), "2024.02.29 13:45:30.250",
       "t\"2024-02-29 13:45:30.25\""},
      {Value::Timestamp(0, 0), "    .  .   00:00:00.000", "t\"00:00\""},
      {arr, "", "{1, \"a\", {2, 3}}"},
      {hash, "", "{\"a\"=>1, 2=>\"b\"}"},
      {Value::NewHash(), "", "{=>}"},
      {Value::Symbol("UPPER"), "@UPPER()", "@UPPER()"},
  };
  for (const auto& c : cases) {
    // The expected text is a C string and would end at its leading NUL, so this one case is
    // compared with the value's own content. The length is tested first, which keeps the empty
    // string from being indexed.
    if (c.v.IsString() && c.v.StrLen() == 2 && c.v.Str()[0] == '\0') {
      EXPECT_EQ(ValueToText(c.v), c.v.Str());
    } else {
      EXPECT_EQ(ValueToText(c.v), c.text) << c.exp;
    }
    EXPECT_EQ(ValueToExp(c.v), c.exp) << c.exp;
    EXPECT_EQ(Call("HB_VALTOEXP", {c.v}).Str(), c.exp);
  }
  // A recursive array ends instead of recursing without limit.
  Value self = Value::NewArray(0);
  // The array now contains itself; the inner occurrence is printed as {...}.
  self.Array().Append(self);
  EXPECT_NE(ValueToExp(self).find("{...}"), std::string::npos);
  self.Array().Resize(0);  // break the cycle so the array is freed
}

TEST_F(ConvFunctions, SetFixedShowsDecimals) {
  // With SET FIXED on, the decimals setting replaces the number's own decimals: 1 gains two and
  // 1.12345 is rounded to two. The whole part keeps its 10 places, so the text grows with the
  // decimals.
  Thread().sets.Set(kSetFixed, L(true));
  EXPECT_EQ(ValueToText(I(1)), "         1.00");
  EXPECT_EQ(ValueToText(N(1.12345, 5)), "         1.12");
  EXPECT_EQ(Call("STR", {I(1)}).Str(), "         1");  // STR ignores SET FIXED
  Thread().sets.Set(kSetDecimals, I(4));
  EXPECT_EQ(ValueToText(I(1)), "         1.0000");
}

TEST_F(ConvFunctions, Descend) {
  // Each byte becomes 256 minus its value, so "A" (0x41) turns into 0xBF and higher letters sort
  // lower. A zero byte stays zero, as the next case shows.
  EXPECT_EQ(Call("DESCEND", {S("ABC")}).Str(), "\xBF\xBE\xBD");
  EXPECT_EQ(Call("DESCEND", {S(std::string_view("abc\0\x01", 5))}).Str(),
            std::string_view("\x9F\x9E\x9D\x00\xFF", 5));
  EXPECT_EQ(ValueToText(Call("DESCEND", {I(5)})), "        -5.00");
  // A date gives a number, not a date: 2771497 is 5231808 minus the day number 2460311.
  EXPECT_EQ(ValueToText(Call("DESCEND", {Dt(2024, 1, 1)})), "   2771497");
  EXPECT_EQ(ValueToText(Call("DESCEND", {L(true)})), ".F.");
  EXPECT_TRUE(Call("DESCEND", {}).IsNil());
}

}  // namespace
}  // namespace rilo::runtime::lib
