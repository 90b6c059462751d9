/*
 * Pins down the conversions between calendar dates, day numbers, milliseconds of the day and their
 * texts. Dates travel as Julian day numbers, with 0 as the empty date, and times as milliseconds
 * since midnight; a timestamp is the pair of both. Most tests are tables of input and expected
 * result that go through one function row by row, with the input attached to a failure. Expected
 * day numbers often come from JulianFromYmd, so the literal values in the first test are what
 * anchors the others.
 */
#include "runtime/item/date_format.h"

#include <gtest/gtest.h>

namespace rilo::runtime::item {
namespace {

TEST(DateFormat, JulianRoundTrip) {
  EXPECT_EQ(JulianFromYmd(2024, 2, 29), 2460370);
  EXPECT_EQ(JulianFromYmd(1970, 1, 1), 2440588);
  EXPECT_EQ(JulianFromYmd(1, 1, 1), 1721426);
  EXPECT_EQ(JulianFromYmd(0, 1, 1), 1721060);
  // A day that does not exist gives 0 and is not carried over into the next month or year.
  EXPECT_EQ(JulianFromYmd(2023, 2, 29), 0);
  EXPECT_EQ(JulianFromYmd(2024, 13, 1), 0);
  EXPECT_EQ(JulianFromYmd(2024, 2, 31), 0);
  for (int64_t j : {1721060LL, 1721426LL, 2440588LL, 2460370LL, 5373484LL}) {
    Ymd d = YmdFromJulian(j);
    EXPECT_EQ(JulianFromYmd(d.year, d.month, d.day), j);
  }
  // 1721060, the first day of year 0, is the lowest number converted; the day before it yields
  // zeros for year, month and day.
  Ymd below = YmdFromJulian(1721059);
  EXPECT_EQ(below.year + below.month + below.day, 0);
  // Days count from Sunday = 1, so Wednesday 31 January 2024 is 4. The empty date gives 0.
  EXPECT_EQ(DayOfWeek(JulianFromYmd(2024, 1, 31)), 4);
  EXPECT_EQ(DayOfWeek(0), 0);
  EXPECT_EQ(DayName(DayOfWeek(JulianFromYmd(2024, 2, 29))), "Thursday");
  EXPECT_EQ(MonthName(2), "February");
}

TEST(DateFormat, DtosStod) {
  EXPECT_EQ(Dtos(JulianFromYmd(2024, 1, 31)), "20240131");
  // The empty date keeps the width of eight, as blanks.
  EXPECT_EQ(Dtos(0), "        ");
  EXPECT_EQ(Dtos(1721425), "00001231");
  EXPECT_EQ(Dtos(5373485), "00000101");  // a year of 10000 shows its last four digits
  // Too short, empty, all zeros, no such day, blank, and a letter in the last place: each of them
  // yields the empty date.
  for (const char* bad : {"2024022", "", "00000000", "20240230", "        ", "2024029X"}) {
    EXPECT_EQ(Stod(bad), 0) << bad;
  }
  EXPECT_EQ(Stod("99991231"), 5373484);
  EXPECT_EQ(Stod("00010101"), 1721426);
}

// The length of a letter run sets the number of digits, cut from the left or filled with zeros: y
// of 2024 is "4", yyy is "024", mmm of February is "002". Case does not matter. A second run of
// the same part is copied as plain text, and an empty date leaves blanks between the separators.
TEST(DateFormat, Dtoc) {
  int64_t d = JulianFromYmd(2024, 2, 9);
  struct Case {
    const char* format;
    int64_t date;
    const char* text;
  } cases[] = {
      {"d/m/y", d, "9/2/4"},
      {"yyyymmdd", d, "20240209"},
      {"yyy-mm-dd", d, "024-02-09"},
      {"dd mmm yyyy", d, "09 002 024"},
      {"mm/dd/yy", JulianFromYmd(2024, 2, 29), "02/29/24"},
      {"dd.mm.yyyy", 0, "  .  .    "},
      {"yyyy.mm.dd", 0, "    .  .  "},
      {"YYYY.MM.DD", d, "2024.02.09"},
      {"dd/mm/dd", d, "09/02/dd"},
  };
  for (const auto& c : cases) EXPECT_EQ(FormatDate(c.date, c.format), c.text) << c.format;
}

// The format gives only the order of the parts; the text may use other separators or digit counts.
// A two-digit year lands in the hundred years starting at epoch: with 1950, "49" is 2049 and "50"
// is 1950. A left-out year counts as 0, so "29/02" becomes 2000. Digits without separators are one
// number and give no date.
TEST(DateFormat, Ctod) {
  struct Case {
    const char* format;
    int epoch;
    const char* text;
    int y, m, d;  // 0 = the empty date
  } cases[] = {
      {"dd/mm/yy", 1900, "29/02/24", 1924, 2, 29},
      {"dd/mm/yy", 1900, "01/01/49", 1949, 1, 1},
      {"dd/mm/yy", 1950, "01/01/49", 2049, 1, 1},
      {"dd/mm/yy", 1950, "01/01/50", 1950, 1, 1},
      {"dd/mm/yy", 1950, "01/01/00", 2000, 1, 1},
      {"dd/mm/yy", 1950, "29/02", 2000, 2, 29},
      {"dd/mm/yy", 1950, "1.1.24", 2024, 1, 1},
      {"dd/mm/yy", 1950, "01-01-24", 2024, 1, 1},
      {"dd/mm/yy", 1950, "1/1/2049", 2049, 1, 1},
      {"yyyy.mm.dd", 1900, "24.02.29", 1924, 2, 29},
      {"dd.mm.yyyy", 1900, "x09.02.2024", 2024, 2, 9},
      {"dd.mm.yyyy", 1900, " 09.02.2024", 2024, 2, 9},
      {"dd.mm.yyyy", 1900, "9.2.2024", 2024, 2, 9},
      {"dd.mm.yy", 1900, "09.02.24 12:00", 1924, 2, 9},
      {"dd/mm/yy", 1900, "31/02/24", 0, 0, 0},
      {"dd/mm/yy", 1900, "00/00/00", 0, 0, 0},
      {"dd/mm/yy", 1900, "", 0, 0, 0},
      {"dd/mm/yy", 1900, "x", 0, 0, 0},
      {"dd/mm/yy", 1900, "01/13/24", 0, 0, 0},
      {"dd.mm.yyyy", 1900, "29.02.2023", 0, 0, 0},
      {"dd.mm.yyyy", 1900, "09022024", 0, 0, 0},
      {"yyyy.mm.dd", 1950, "31/01/2024", 0, 0, 0},
  };
  for (const auto& c : cases) {
    // No row expects year 0, which leaves y = 0 free to mark the empty date.
    int64_t want = c.y ? JulianFromYmd(c.y, c.m, c.d) : 0;
    EXPECT_EQ(ParseDate(c.text, c.format, c.epoch), want) << c.format << " " << c.text;
  }
}

TEST(DateFormat, FormatHelpers) {
  // The day moves to the front while the separator and the length of the year stay.
  EXPECT_EQ(BritishFormat("yyyy.mm.dd"), "dd.mm.yyyy");
  EXPECT_EQ(BritishFormat("mm/dd/yy"), "dd/mm/yy");
  EXPECT_EQ(DateTemplate("yyyy.mm.dd"), "XXXX.XX.XX");
}

TEST(DateFormat, TimeFormats) {
  // 13:45:30.250 as milliseconds, 49530250.
  const int64_t t = ((13 * 60 + 45) * 60 + 30) * 1000 + 250;
  EXPECT_EQ(FormatTime(t, "hh:mm"), "13:45");
  EXPECT_EQ(FormatTime(t, "hh:mm:ss"), "13:45:30");
  EXPECT_EQ(FormatTime(t, "hh:mm:ss.ff"), "13:45:30.25");
  EXPECT_EQ(FormatTime(t, "hh:mm:ss.fff"), "13:45:30.250");
  EXPECT_EQ(FormatTime(t, "hh:mm pp"), " 1:45 PM");
  EXPECT_EQ(FormatTime(t, "hh:mm:ss pp"), " 1:45:30 PM");
  EXPECT_EQ(ParseTime("13:45:30.250"), t);
  // The digits after the point are a fraction, so ".25" means 250 ms and not 25.
  EXPECT_EQ(ParseTime(" 1:45:30.25 PM"), t);
  // Failure is -1, because 0 is a valid time, midnight.
  EXPECT_EQ(ParseTime("25:00"), -1);
  EXPECT_EQ(ParseTime("x"), -1);
}

TEST(DateFormat, Timestamps) {
  const int64_t day = JulianFromYmd(2024, 2, 29);
  const int64_t t = ((13 * 60 + 45) * 60 + 30) * 1000 + 250;
  EXPECT_EQ(Ttos(day, t), "20240229134530250");
  EXPECT_EQ(Ttos(0, 0), "00000000000000000");
  EXPECT_EQ(TsToStr(day, t, false), "2024-02-29 13:45:30.250");
  EXPECT_EQ(TsToStr(0, 0, false), "0000-00-00 00:00:00.000");
  // With true as the last argument, parts that carry nothing are dropped: trailing zeros of the
  // fraction, zero seconds, a zero time beside a date, and an empty date. One millisecond is
  // enough to bring the whole time back.
  EXPECT_EQ(TsToStr(day, t, true), "2024-02-29 13:45:30.25");
  EXPECT_EQ(TsToStr(day, 0, true), "2024-02-29");
  EXPECT_EQ(TsToStr(0, 12 * 3600000, true), "12:00");
  EXPECT_EQ(TsToStr(day, 1, true), "2024-02-29 00:00:00.001");
  EXPECT_EQ(TsToStr(day, (13 * 60 + 45) * 60000, true), "2024-02-29 13:45");
  EXPECT_EQ(TimestampLiteral(0, 0), "t\"00:00\"");

  // Digits are taken from the left, as many as are there. Four digits alone are a time, so "1345"
  // is 13:45, and the dashed text stops at its first dash and reads "2024" as 20:24.
  struct StotCase {
    const char* text;
    int64_t julian, ms;
  } stot[] = {
      {"20240229134530250", day, t},
      {"20240229134530", day, t - 250},
      {"202402291345", day, t - 30250},
      {"2024022913", day, 13 * 3600000},
      {"20240229", day, 0},
      {"1345", 0, (13 * 60 + 45) * 60000},
      {"2024-02-29 13:45:30", 0, (20 * 60 + 24) * 60000},
  };
  for (const auto& c : stot) {
    // Starting at -1 exposes an output that Stot leaves unset.
    int64_t j = -1, ms = -1;
    Stot(c.text, &j, &ms);
    EXPECT_EQ(j, c.julian) << c.text;
    EXPECT_EQ(ms, c.ms) << c.text;
  }
  int64_t j = 0, ms = 0;
  ASSERT_TRUE(StrToTs("2024-02-29 13:45:30.25", &j, &ms));
  EXPECT_EQ(j, day);
  EXPECT_EQ(ms, t);
  ASSERT_TRUE(StrToTs("2024/02/29T13:45", &j, &ms));
  EXPECT_EQ(ms, (13 * 60 + 45) * 60000);
  ASSERT_TRUE(StrToTs("12:00", &j, &ms));
  // j still held the day from the calls before, so this shows that a text with only a time resets
  // the date.
  EXPECT_EQ(j, 0);
  EXPECT_FALSE(StrToTs("garbage", &j, &ms));

  // A double near 2460370 has steps of 2^-31, about 0.04 ms when counted in days, fine enough to
  // bring back the exact millisecond by rounding.
  double days = TimestampToDays(day, t);
  DaysToTimestamp(days, &j, &ms);
  EXPECT_EQ(j, day);
  EXPECT_EQ(ms, t);
}

}  // namespace
}  // namespace rilo::runtime::item
