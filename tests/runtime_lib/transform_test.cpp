#include "runtime/lib/transform.h"

#include <gtest/gtest.h>

#include <initializer_list>

#include "runtime/item/date_format.h"

namespace rilo::runtime::lib {
namespace {

using item::NumItem;

PictureContext Ansi() {
  PictureContext ctx;
  ctx.date_format = "yyyy.mm.dd";
  return ctx;
}

NumItem D(double v, int dec) { return NumItem::Dbl(v, item::DoubleDefaultWidth(v), dec); }

struct NumCase {
  NumItem n;
  const char* picture;
  const char* result;
};

void ExpectNumbers(std::initializer_list<NumCase> cases) {
  for (const auto& c : cases) {
    EXPECT_EQ(TransformNumber(c.n, c.picture, Ansi()), c.result)
        << c.picture << " " << c.n.AsDouble();
  }
}

TEST(Transform, Strings) {
  struct Case {
    const char* value;
    const char* picture;
    const char* result;
  } cases[] = {
      {"abc", "@!", "ABC"},
      {"abc", "!!", "AB"},
      {"abcdef", "!X!", "AbC"},
      {"abc", "9-9", "a-c"},
      {"abcdef", "@R !-!-!", "A-B-C"},
      {"abc", "@R 9-9-9-9", "a-b-c- "},
      {"1234567890", "@R (999) 999-9999", "(123) 456-7890"},
      {"abc", "@!R X-X", "A-B"},
      {"abc", "@S2", "ab"},
      {"abcdef", "@S3!", "ABC"},
      {"T", "Y", "Y"},
      {"x", "Y", "N"},
      {"abc", "", "abc"},
      {"abc", "@Z", "   "},
      {"20240229", "@D", "2024.22."},
      {"abcdef", "!!X-XX", "ABc-ef"},
      {"hello", "@R !!!-!!", "HEL-LO"},
      {"abc", "@R 9-9-9", "a-b-c"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(TransformString(c.value, c.picture, Ansi()), c.result) << c.picture;
  }
}

TEST(Transform, Logicals) {
  EXPECT_EQ(TransformLogical(true, ""), "T");
  EXPECT_EQ(TransformLogical(false, ""), "F");
  EXPECT_EQ(TransformLogical(true, "Y"), "Y");
  EXPECT_EQ(TransformLogical(false, "Y"), "N");
  EXPECT_EQ(TransformLogical(true, "L"), "T");
  EXPECT_EQ(TransformLogical(false, "L"), "F");
  EXPECT_EQ(TransformLogical(true, "X"), "X");
  EXPECT_EQ(TransformLogical(true, "@R Y!"), "Y!");
}

TEST(Transform, DatesAndTimestamps) {
  const int64_t day = item::JulianFromYmd(2024, 2, 29);
  const int64_t t = ((13 * 60 + 45) * 60 + 30) * 1000 + 250;
  EXPECT_EQ(TransformDate(day, "", Ansi()), "2024.02.29");
  EXPECT_EQ(TransformDate(day, "@D", Ansi()), "2024.02.29");
  EXPECT_EQ(TransformDate(day, "@E", Ansi()), "29.02.2024");
  EXPECT_EQ(TransformDate(day, "@B", Ansi()), "2024.02.29");
  EXPECT_EQ(TransformDate(0, "", Ansi()), "    .  .  ");
  EXPECT_EQ(TransformDate(0, "@Z", Ansi()), "          ");
  EXPECT_EQ(TransformTimestamp(day, t, "", Ansi()), "2024.02.29 13:45:30.250");
  EXPECT_EQ(TransformTimestamp(day, t, "@T", Ansi()), "13:45:30.250");
  EXPECT_EQ(TransformTimestamp(day, t, "@D", Ansi()), "2024.02.29");
  EXPECT_EQ(TransformTimestamp(0, 0, "", Ansi()), "    .  .   00:00:00.000");
}

TEST(Transform, Numbers) {
  ExpectNumbers({
      {D(123.456, 3), "", "       123.456"},
      {NumItem::Int(123), "", "       123"},
      {D(3.5, 2), "", "         3.50"},
      {NumItem::Dbl(12.5, 7, 2), "", "     12.50"},
      {D(123.456, 3), "999.99", "123.46"},
      {D(123.456, 3), "9999", " 123"},
      {D(123.456, 3), "99", "**"},
      {D(-123.456, 3), "999.99", "***.**"},
      {D(-1.5, 1), "99.9", "-1.5"},
      {D(-1.5, 1), "9.9", "*.*"},
      {D(1234567.891, 3), "9,999,999.99", "1,234,567.89"},
      {D(1234.5, 1), "9,999,999.99", "    1,234.50"},
      {D(1234567.891, 3), "@E 9,999,999.99", "1.234.567,89"},
      {D(12.5, 1), "###.##", " 12.50"},
      {D(12.5, 1), "$$$.99", "$12.50"},
      {D(12.5, 1), "***.99", "*12.50"},
      {D(12.5, 1), "@B 999.99", "12.50 "},
      {NumItem::Int(0), "999", "  0"},
      {NumItem::Int(0), "@Z 999", "   "},
      {D(0.0, 1), "@Z 999.99", "      "},
      {NumItem::Int(-5), "@( 999", "( 5)"},
      {NumItem::Int(-5), "@) 999", " (5)"},
      {NumItem::Int(5), "@( 999", "  5"},
      {NumItem::Int(5), "@C 999", "  5 CR"},
      {NumItem::Int(-5), "@C 999", " -5"},
      {NumItem::Int(-5), "@X 999", "  5 DB"},
      {NumItem::Int(5), "@X 999", "  5"},
      {NumItem::Int(5), "@L 999", "005"},
      {NumItem::Int(5), "@0 999", "005"},
      {NumItem::Int(-5), "@L 999", "-05"},
      {NumItem::Int(123), "@R 9-9-9", "1-2-3"},
      {NumItem::Int(1234), "@R 99,99", "12,34"},
      {NumItem::Int(123), "9X9", "*X*"},
      {NumItem::Int(123), "A99", "A**"},
      {D(1.5, 1), "9", "2"},
      {D(99.99, 2), "99.9", "**.*"},
      {D(0.5, 1), ".99", ".50"},
      {D(0.5, 1), "9.", "1."},
      {NumItem::Int(123), "@S2 999", "12"},
      {D(-0.001, 3), "9.99", "0.00"},
      {D(1.005, 3), "9.99", "1.01"},
      {D(2.675, 3), "9.99", "2.68"},
      {NumItem::Int(12345), "999", "***"},
      {NumItem::Int(-12), "99", "**"},
      {NumItem::Int(5), "@Z", "         5"},
      {NumItem::Int(0), "@Z", "          "},
      {D(123.456, 3), "@B", "123.456       "},
      {D(123.456, 3), "@E", "       123,456"},
      {D(-123.45, 2), "@(", "(      123.45)"},
      {NumItem::Int(1000000), "@E", "   1000000"},
      {NumItem::Int(5), "@!", "         5"},
      {D(1234.5, 1), "9,999.99", "1,234.50"},
      {D(1234.5, 1), "@E 9,999.99", "1.234,50"},
      {D(-12.5, 1), "@( 999.99", "(12.50)"},
      {D(1234567.891, 3), "@E 999,999,999.99", "  1.234.567,89"},
      {D(1234.5678, 4), "999999.99", "  1234.57"},
      {NumItem::Int(5), "@B 9999", "5   "},
      {D(3.14159, 5), "@N", "         3.14159"},
  });
}

TEST(Transform, SmallestIntegerInParentheses) {
  // Its magnitude does not fit the integer kind: it is shown as a double (16 digits).
  NumItem n = NumItem::Int(INT64_MIN, 20);
  EXPECT_EQ(TransformNumber(n, "@(", Ansi()), "(9223372036854776000)");
}

TEST(Transform, NumbersUnderSetFixed) {
  PictureContext ctx = Ansi();
  ctx.fixed = true;
  EXPECT_EQ(TransformNumber(D(1.5, 1), "", ctx), "         1.50");
  EXPECT_EQ(TransformNumber(NumItem::Int(1), "", ctx), std::string(15, ' ') + "1");
}

// A logical takes the first logical letter; without @R only the template's first character is
// used, with @R later logical letters are blanks; @Z blanks it.
TEST(Transform, LogicalTemplates) {
  struct Case {
    bool value;
    const char* picture;
    const char* result;
  } cases[] = {
      {true, "LL", "T"},        {true, "YL", "Y"},          {false, "NY", "N"},
      {true, "@R [Y]", "[Y]"},  {false, "@R L/Y", "F/ "},   {true, "@R #-#", "T- "},
      {true, "@Z L", " "},      {false, "@R y", "N"},
  };
  for (const auto& c : cases) EXPECT_EQ(TransformLogical(c.value, c.picture), c.result) << c.picture;
}

TEST(Transform, CharacterRulesAndBlankDates) {
  EXPECT_EQ(TransformString("hello", "!x!x!", Ansi()), "HeLlO");   // letters in either case
  EXPECT_EQ(TransformString("hello", "Hi XXX", Ansi()), "Hi lo");  // other letters are literal
  EXPECT_EQ(TransformString("  abc", "@B", Ansi()), "abc  ");      // left-justified
  EXPECT_EQ(TransformString("  ab", "@B !!!!", Ansi()), "AB  ");
  const int64_t day = item::JulianFromYmd(2024, 1, 31);
  EXPECT_EQ(TransformDate(day, "@Z", Ansi()), "          ");  // any date
}

// The template is read as STR(n, width, dec) laid out one template character at a time: every
// '.' takes a character of that text, a ',' takes none, and asterisks of an overflow land in
// the digit places while literals, points and commas stay.
TEST(Transform, NumberTextLaidIntoTheTemplate) {
  ExpectNumbers({
      {D(1234.5, 1), "@E 9.999.999,99", "*,***,***** "},  // a European template overflows
      {D(-1234.5, 1), "9,999.99", "*****.**"},
      {D(-1234.5, 1), "@E 9,999.99", "*****,**"},
      {NumItem::Int(1234), "@R 9.9.9.9", "*.*.*. "},
      {NumItem::Int(12), "9.9.9", "*.*. "},
      {D(1.234, 3), "9.9.9", "1.2. "},  // the second point takes the third digit's place
      {NumItem::Int(5), "9.", "5."},
      {D(0.25, 2), ".99", ".25"},
      {D(-0.25, 2), "9.99", "-.25"},  // the 0 before the point gives way to the sign
      {D(-0.25, 2), ".99", ".**"},
      {NumItem::Int(-1234), "99,999", "-1,234"},
      {NumItem::Int(-123), "99,999", "  -123"},  // the sign moves up to the first digit
      {NumItem::Int(-5), "9,999", "   -5"},
      {NumItem::Int(5), "9-99", " - 5"},  // a literal minus stays where it stands
      {NumItem::Int(-5), "9-99", " --5"},
      {NumItem::Int(5), "$$,$$$", "$$$$$5"},
      {NumItem::Int(-12345), "**,***", "******"},
      {NumItem::Int(123456), "99,999", "******"},  // a comma after asterisks is one
      {NumItem::Int(1234), "@L 99,999", "01,234"},
      {NumItem::Int(0), "@E 9,999", "    0"},
  });
}

// @( puts "(" in the first column, @) before the first digit; a digit already there means no
// room, and the digits become asterisks.  The sign is never shown; @B moves the blanks inside
// the parenthesis to the end; " DB" follows the parenthesis.
TEST(Transform, NegativesInParentheses) {
  ExpectNumbers({
      {NumItem::Int(-5), "@(", "(        5)"},
      {NumItem::Int(-5), "@( 9999", "(  5)"},
      {NumItem::Int(-123), "@( 999", "(**)"},
      {NumItem::Int(-1234), "@( 9999", "(***)"},
      {NumItem::Int(-1234), "@( 9,999", "(,***)"},
      {D(-1234.5, 1), "@E( 9,999.99", "(.***,**)"},
      {D(-195.95, 2), "@( 9,999.99", "( 195.95)"},
      {NumItem::Int(-12), "@) 9999", " (12)"},
      {NumItem::Int(-1234), "@) 9999", "(***)"},
      {NumItem::Int(-123), "@) $999", "(123)"},
      {NumItem::Int(12), "@) 9999", "  12"},
      {NumItem::Int(-5), "@(X 999", "( 5) DB"},
      {NumItem::Int(-5), "@B( 999", "(5) "},
      {NumItem::Int(-5), "@B( 9999", "(5)  "},
      {NumItem::Int(-5), "@B)", "(5)        "},
      {NumItem::Int(0), "@( 999", "  0"},
  });
}

// @D takes the date format as the template: digit positions are 'X' on text and '9' on numbers
// and logicals.  On text @E does the same and then swaps the month and day places of
// "mm/dd/yy".  @R on a date lays its text once more into the format.
TEST(Transform, DateFormatTemplates) {
  PictureContext us;
  us.date_format = "mm/dd/yy";
  PictureContext british;
  british.date_format = "dd/mm/yyyy";
  EXPECT_EQ(TransformString("12345678", "@D", Ansi()), "1234.67.");
  EXPECT_EQ(TransformString("12345678", "@E", Ansi()), "4.31267.");
  EXPECT_EQ(TransformString("1,234.5", "@E", Ansi()), "3.21,.5");
  EXPECT_EQ(TransformString("01/02/24", "@E", us), "02/01/24");
  EXPECT_EQ(TransformString("0102", "@E", us), "21/0");  // the laid-out text is swapped
  EXPECT_EQ(TransformNumber(NumItem::Int(20240131), "@D", Ansi()), "****.**.* ");
  EXPECT_EQ(TransformNumber(NumItem::Int(12), "@D", Ansi()), "  12.00.0 ");  // 2nd point takes a digit
  EXPECT_EQ(TransformNumber(NumItem::Int(123456), "@D", us), "12/34/56");
  EXPECT_EQ(TransformLogical(false, "@D"), "9");
  const int64_t day = item::JulianFromYmd(2024, 1, 31);
  EXPECT_EQ(TransformDate(day, "@R", Ansi()), "2024..0.1.31");
  EXPECT_EQ(TransformDate(day, "@R", british), "31//0/1/2024");
  EXPECT_EQ(TransformDate(day, "99/99/9999", Ansi()), "2024.01.31");  // a template is ignored
}

}  // namespace
}  // namespace rilo::runtime::lib
