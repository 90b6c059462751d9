/*
 * Calls the library's string functions by name and compares what they return with fixed
 * expectations. Tables of name, arguments and expected text run through ExpectTexts, so numbers
 * are checked with their leading blanks and logicals as .T. or .F. Rejected arguments go through
 * CallError, which gives the error as one line of text. Where the text form would hide something,
 * such as a zero byte, the value type or the error's argument list, a test looks at the result of
 * Call or at the caught BreakSignal itself.
 */
#include "lib_test_util.h"

namespace rilo::runtime::lib {
namespace {

using namespace testing;

class StringFunctions : public LibTest {};

struct TextCase {
  const char* name;
  std::vector<Value> args;
  std::string text;  // HB_VALTOSTR of the result
};

// EXPECT_EQ lets the remaining rows run after a mismatch. The function name and expected text are
// added to the message because a failure in any row reports the same source line.
void ExpectTexts(const std::vector<TextCase>& cases) {
  for (const auto& c : cases) {
    EXPECT_EQ(ValueToText(Call(c.name, c.args)), c.text) << c.name << " -> " << c.text;
  }
}

// Start 0 acts as 1, and a negative start counts from the end: -3 in "Hello" begins at the first
// "l", so two characters give "ll". A start before the beginning is moved to 1, which is why -9
// with length 2 on "abc" gives "ab". Lengths past the end are cut and negative ones give an empty
// string. RIGHT returns an empty string for a number, whereas LEFT raises an error in
// ArgumentErrors.
TEST_F(StringFunctions, SubstringsAndCase) {
  ExpectTexts({
      {"UPPER", {S("Hello World 123")}, "HELLO WORLD 123"},
      {"LOWER", {S("Hello World 123")}, "hello world 123"},
      {"SUBSTR", {S("Hello World"), I(7)}, "World"},
      {"SUBSTR", {S("Hello World"), I(7), I(3)}, "Wor"},
      {"SUBSTR", {S("Hello"), I(0), I(2)}, "He"},
      {"SUBSTR", {S("Hello"), I(-3), I(2)}, "ll"},
      {"SUBSTR", {S("abcdef"), I(-2)}, "ef"},
      {"SUBSTR", {S("abc"), I(-9), I(2)}, "ab"},
      {"SUBSTR", {S("Hello"), I(10)}, ""},
      {"SUBSTR", {S("Hello"), I(2), I(-1)}, ""},
      {"SUBSTR", {S("Hello"), I(2), I(100)}, "ello"},
      {"LEFT", {S("Hello"), I(3)}, "Hel"},
      {"LEFT", {S("Hello"), I(10)}, "Hello"},
      {"LEFT", {S("Hello"), I(-1)}, ""},
      {"RIGHT", {S("Hello"), I(3)}, "llo"},
      {"RIGHT", {S("Hello"), I(0)}, ""},
      {"RIGHT", {S("Hello"), I(9)}, "Hello"},
      {"RIGHT", {I(1), I(1)}, ""},
      {"HB_ASCIIUPPER", {S("abc\xe4")}, "ABC\xe4"},
  });
}

TEST_F(StringFunctions, PiecesOfMemosAreCharacterValues) {
  Value memo = Value::Memo("some memo text");
  for (const char* name : {"LEFT", "RIGHT", "SUBSTR", "PADR"}) {
    // The second argument is the start position for SUBSTR but the length for the others. Start 1
    // and length 14 both take the whole 14-character memo, so one expected text serves all four
    // names.
    Value r = Call(name, {memo, I(name[0] == 'S' ? 1 : 14)});
    // Comparing the text alone would not notice a result that was still a memo.
    EXPECT_EQ(Call("VALTYPE", {r}).Str(), "C") << name;
    EXPECT_EQ(r.Str(), "some memo text") << name;
  }
}

// ALLTRIM drops a leading tab but only blanks at the end, so "\t x \t" keeps its last tab. PADC
// gives the odd fill character to the right: 7 - 2 = 5 splits into 2 and 3. PADL cuts a long text
// on the right, just as PADR does. Numbers lose their leading blanks before padding, while a
// logical value or a non-numeric width gives an empty string.
TEST_F(StringFunctions, TrimAndPad) {
  ExpectTexts({
      {"ALLTRIM", {S("  a b  ")}, "a b"},
      {"ALLTRIM", {S("\t x \t")}, "x \t"},
      {"TRIM", {S("  a b  ")}, "  a b"},
      {"RTRIM", {S("ab   ")}, "ab"},
      {"LTRIM", {S("   ab  ")}, "ab  "},
      {"PADR", {S("ab"), I(5)}, "ab   "},
      {"PADR", {S("abcdef"), I(3)}, "abc"},
      {"PADL", {S("ab"), I(5), S("*")}, "***ab"},
      {"PADL", {S("abcdef"), I(3)}, "abc"},
      {"PADC", {S("ab"), I(7), S("-")}, "--ab---"},
      {"PADC", {S("abc"), I(6)}, " abc  "},
      {"PADR", {I(123), I(6)}, "123   "},
      {"PADR", {I(12), I(4)}, "12  "},
      {"PADL", {N(12.5, 1), I(8)}, "    12.5"},
      {"PADL", {Dt(2024, 1, 31), I(12)}, "  2024.01.31"},
      {"PADR", {Dt(2024, 2, 29), I(10)}, "2024.02.29"},
      {"PADR", {L(true), I(3)}, ""},
      {"PADR", {S("ab"), S("x")}, ""},
      {"PAD", {S("ab"), I(3)}, "ab "},
  });
}

// AT ignores a third argument and still finds the "l" at 3, while HB_AT starts at 5 and finds the
// one at 10. In STRTRAN, start 2 and count 1 replace just the second dash. STUFF past the end
// appends. CHR keeps the low eight bits of its argument: 321 - 256 = 65 gives "A", and -1 gives
// byte 255.
TEST_F(StringFunctions, SearchAndReplace) {
  ExpectTexts({
      {"LEN", {S("  a b  ")}, "         7"},
      {"LEN", {S("")}, "         0"},
      {"AT", {S("lo"), S("Hello")}, "         4"},
      {"AT", {S("x"), S("Hello")}, "         0"},
      {"AT", {S(""), S("Hello")}, "         0"},
      {"AT", {S("l"), S("Hello World"), I(5)}, "         3"},
      {"RAT", {S("l"), S("Hello")}, "         4"},
      {"RAT", {S(""), S("Hello")}, "         0"},
      {"HB_AT", {S("l"), S("Hello World"), I(5)}, "        10"},
      {"HB_AT", {S("l"), S("Hello World"), I(1), I(2)}, "         0"},
      {"HB_RAT", {S("l"), S("Hello World"), I(1), I(5)}, "         4"},
      {"STRTRAN", {S("a-b-c"), S("-"), S("+")}, "a+b+c"},
      {"STRTRAN", {S("a-b-c"), S("-")}, "abc"},
      {"STRTRAN", {S("a-b-c-d"), S("-"), S("+"), I(2), I(1)}, "a-b+c-d"},
      {"STRTRAN", {S("aaa"), S("a"), S("bb")}, "bbbbbb"},
      {"STUFF", {S("Hello"), I(2), I(3), S("XY")}, "HXYo"},
      {"STUFF", {S("abc"), I(9), I(1), S("Z")}, "abcZ"},
      {"STUFF", {I(1), I(1), I(1), S("Z")}, ""},
      {"REPLICATE", {S("ab"), I(3)}, "ababab"},
      {"REPLICATE", {S("ab"), I(0)}, ""},
      {"REPLICATE", {S("a"), I(-1)}, ""},
      {"SPACE", {I(3)}, "   "},
      {"SPACE", {I(-1)}, ""},
      {"CHR", {I(65)}, "A"},
      {"CHR", {I(256 + 66)}, "B"},
      {"CHR", {I(321)}, "A"},
      {"CHR", {I(-1)}, "\xff"},
      {"ASC", {S("ABC")}, "        65"},
      {"ASC", {S("")}, "         0"},
      {"HB_LEFTEQ", {S("abcdef"), S("abc")}, ".T."},
      {"HB_LEFTEQ", {S("ab"), S("abc")}, ".F."},
      {"HB_LEFTEQI", {S("ABCdef"), S("abc")}, ".T."},
  });
  // Kept out of the table because a std::string built from the literal "\0" would be empty; the
  // explicit length keeps the zero byte.
  EXPECT_EQ(Call("CHR", {I(256)}).Str(), std::string_view("\0", 1));
}

// The first character alone decides. A number or an empty string answers .F. instead of raising an
// error.
TEST_F(StringFunctions, CharacterClasses) {
  ExpectTexts({
      {"ISDIGIT", {S("1a")}, ".T."},
      {"ISDIGIT", {I(1)}, ".F."},
      {"ISALPHA", {S("a1")}, ".T."},
      {"ISALPHA", {S("1a")}, ".F."},
      {"ISUPPER", {S("Ab")}, ".T."},
      {"ISLOWER", {S("Ab")}, ".F."},
      {"ISLOWER", {S("")}, ".F."},
  });
}

// Without the third argument a pattern need only match the beginning, so "ab" accepts "abc"; .T.
// demands the whole text. Default blank separators collapse and are ignored at the ends, but with
// an explicit comma the empty token in "a,,b" counts. 2.25 is exact in binary, so "002.3" shows
// that a half rounds away from zero.
TEST_F(StringFunctions, WildcardsTokensHex) {
  ExpectTexts({
      {"HB_WILDMATCH", {S("a*c"), S("abbbc")}, ".T."},
      {"HB_WILDMATCH", {S("a?c"), S("abc")}, ".T."},
      {"HB_WILDMATCH", {S("a?c"), S("abbc")}, ".F."},
      {"HB_WILDMATCH", {S("ab"), S("abc")}, ".T."},
      {"HB_WILDMATCH", {S("ab"), S("abc"), L(true)}, ".F."},
      {"HB_WILDMATCH", {S("*c"), S("abc"), L(true)}, ".T."},
      {"HB_WILDMATCH", {S("a*"), S("a"), L(true)}, ".T."},
      {"HB_WILDMATCH", {S("*x*"), S("abc")}, ".F."},
      {"HB_WILDMATCHI", {S("A*C"), S("abc")}, ".T."},
      {"HB_TOKENCOUNT", {S(" a  b c ")}, "         3"},
      {"HB_TOKENCOUNT", {S("a,,b"), S(",")}, "         3"},
      {"HB_TOKENGET", {S("a,b,c"), I(2), S(",")}, "b"},
      {"HB_TOKENGET", {S("a b"), I(5)}, ""},
      {"HB_STRTOHEX", {S("\x01\xab")}, "01AB"},
      {"HB_HEXTOSTR", {S("4142")}, "AB"},
      {"HB_STRFORMAT", {S("%1$s-%2$d"), S("x"), I(42)}, "x-42"},
      {"HB_STRFORMAT",
       {S("%s|%5d|%-3s|%05.1f%%"), S("a"), I(7), S("b"), N(2.25, 2)},
       "a|    7|b  |002.3%"},
  });
  Value tokens = Call("HB_ATOKENS", {S("a,b,,c"), S(",")});
  ASSERT_TRUE(tokens.IsArray());
  // The expression form makes the empty third token visible, which a count of four would not.
  EXPECT_EQ(ValueToExp(tokens), "{\"a\", \"b\", \"\", \"c\"}");
}

// Gencode 1 marks a wrong argument and gencode 3 a result that would be too long. The name in the
// message can differ from the one called: RTRIM reports TRIM. The int64_t in the shifts matters,
// since 1 << 40 does not fit a 32-bit int.
TEST_F(StringFunctions, ArgumentErrors) {
  struct Case {
    const char* name;
    std::vector<Value> args;
    const char* error;
  } cases[] = {
      {"SUBSTR", {I(123), I(1)}, "BASE/1110 Argument error: SUBSTR (gencode 1)"},
      {"UPPER", {I(1)}, "BASE/1102 Argument error: UPPER (gencode 1)"},
      {"LOWER", {I(1)}, "BASE/1103 Argument error: LOWER (gencode 1)"},
      {"LEFT", {I(1), I(1)}, "BASE/1124 Argument error: LEFT (gencode 1)"},
      {"RTRIM", {I(1)}, "BASE/1100 Argument error: TRIM (gencode 1)"},
      {"LTRIM", {I(1)}, "BASE/1101 Argument error: LTRIM (gencode 1)"},
      {"ALLTRIM", {I(1)}, "BASE/2022 Argument error: ALLTRIM (gencode 1)"},
      {"LEN", {I(1)}, "BASE/1111 Argument error: LEN (gencode 1)"},
      {"AT", {I(1), S("a")}, "BASE/1108 Argument error: AT (gencode 1)"},
      {"STRTRAN", {I(1), S("a")}, "BASE/1126 Argument error: STRTRAN (gencode 1)"},
      {"REPLICATE", {I(1), I(1)}, "BASE/1106 Argument error: REPLICATE (gencode 1)"},
      {"SPACE", {S("x")}, "BASE/1105 Argument error: SPACE (gencode 1)"},
      {"CHR", {S("x")}, "BASE/1104 Argument error: CHR (gencode 1)"},
      {"ASC", {I(1)}, "BASE/1107 Argument error: ASC (gencode 1)"},
      {"REPLICATE",
       {S("ab"), I(int64_t{1} << 40)},
       "BASE/1234 String overflow: REPLICATE (gencode 3)"},
      {"SPACE", {I(int64_t{1} << 40)}, "BASE/1233 String overflow: SPACE (gencode 3)"},
      // A line padded to a width past the bound.
      {"MEMOLINE",
       {S("a"), I(int64_t{1} << 40), I(1)},
       "BASE/1234 String overflow: MEMOLINE (gencode 3)"},
  };
  for (const auto& c : cases) EXPECT_EQ(CallError(c.name, c.args), c.error) << c.name;
}

TEST_F(StringFunctions, ArgumentErrorCarriesTheArguments) {
  try {
    Call("SUBSTR", {S("abc"), S("a")});
    FAIL() << "no error";
  } catch (const BreakSignal& b) {
    // A BreakSignal may carry no error, so this must stop the test before the pointer is used
    // below.
    ASSERT_NE(b.error(), nullptr);
    EXPECT_TRUE(b.error()->can_substitute());
    // The list holds the valid first argument as well as the rejected second one, in call order.
    EXPECT_EQ(ValueToExp(b.error()->args), "{\"abc\", \"a\"}");
  }
}

// The line end and the path separator are the server system's.
TEST_F(StringFunctions, SystemLineEndAndPathSeparator) {
  for (const char* name : {"HB_EOL", "HB_OSNEWLINE"}) EXPECT_EQ(Call(name).Str(), "\n") << name;
  for (const char* name : {"HB_PS", "HB_OSPATHSEPARATOR"}) EXPECT_EQ(Call(name).Str(), "/") << name;
}

}  // namespace
}  // namespace rilo::runtime::lib
