/*
 * Checks the date, timestamp and clock functions by calling them by name and comparing the printed
 * result with fixed text. The tables hold a function name, its arguments and the expected text,
 * and one loop per table runs each row through Call and ValueToText. The expected text depends on
 * the thread SETs that LibTest installs before each test: the date form yyyy.mm.dd, EPOCH 1950 and
 * two decimals. Functions that read the real clock can only be held to form and bounds, so they
 * are tested apart from the tables.
 */
#include <cmath>

#include "lib_test_util.h"

namespace rilo::runtime::lib {
namespace {

using namespace testing;

class DateFunctions : public LibTest {};

// A leap-day sample with a fraction of a second: Julian day 2460370 is 2024-02-29, and the second
// argument is 13:45:30.250 as milliseconds since midnight, 49530250.
Value TT() { return Value::Timestamp(2460370, ((13 * 60 + 45) * 60 + 30) * 1000 + 250); }

// Text that does not fit the date form, or names no real day such as 30 February, becomes the
// empty date and raises nothing. EPOCH 1950 places two-digit years in 1950 to 2049, so 24 reads as
// 2024 and 49 as 2049. ELAPTIME wraps past midnight: 23:00:00 to 01:30:15 is 02:30:15. DAYS drops
// the partial day: 200000 seconds are 2.3 days and give 2.
TEST_F(DateFunctions, CalendarParts) {
  struct Case {
    const char* name;
    std::vector<Value> args;
    std::string text;
  } cases[] = {
      {"CTOD", {S("2024.01.31")}, "2024.01.31"},
      {"CTOD", {S("31/01/2024")}, "    .  .  "},
      {"CTOD", {S("")}, "    .  .  "},
      {"CTOD", {S("2024.02.30")}, "    .  .  "},
      {"CTOD", {S("24.01.31")}, "2024.01.31"},
      {"CTOD", {S("49.01.31")}, "2049.01.31"},
      {"DTOC", {Dt(2024, 1, 31)}, "2024.01.31"},
      {"DTOC", {Value::Date(0)}, "    .  .  "},
      {"DTOS", {Dt(2024, 1, 31)}, "20240131"},
      {"DTOS", {Value::Date(0)}, "        "},
      {"DTOS", {TT()}, "20240229"},
      {"STOD", {S("20240230")}, "    .  .  "},
      {"STOD", {I(1)}, "    .  .  "},
      {"YEAR", {Dt(2024, 1, 31)}, " 2024"},
      {"YEAR", {Value::Date(0)}, "    0"},
      {"MONTH", {Dt(2024, 1, 31)}, "  1"},
      {"DAY", {Dt(2024, 1, 31)}, " 31"},
      {"DOW", {Dt(2024, 1, 31)}, "  4"},
      {"DOW", {Value::Date(0)}, "  0"},
      {"CMONTH", {Dt(2024, 1, 31)}, "January"},
      {"CDOW", {Dt(2024, 1, 31)}, "Wednesday"},
      {"CMONTH", {Value::Date(0)}, ""},
      {"ELAPTIME", {S("23:00:00"), S("01:30:15")}, "02:30:15"},
      {"DAYS", {I(200000)}, "         2"},
  };
  for (const auto& c : cases) EXPECT_EQ(ValueToText(Call(c.name, c.args)), c.text) << c.name;
  // The year 1 is written with four digits, so it must come back unchanged and not be moved into
  // the EPOCH window.
  EXPECT_EQ(Call("DTOS", {Call("STOD", {S("00010101")})}).Str(), "00010101");
}

// A timestamp as a number is the Julian day plus the fraction of the day since midnight.
// 13:45:30.250 is 49530250 of 86400000 milliseconds, about 0.573, which prints as .57 with two
// decimals; in the other direction .5 gives 12:00.
TEST_F(DateFunctions, Timestamps) {
  struct Case {
    const char* name;
    std::vector<Value> args;
    std::string text;
  } cases[] = {
      {"HB_STOT", {S("20240131123456789")}, "2024.01.31 12:34:56.789"},
      {"HB_STOT", {I(1)}, "    .  .   00:00:00.000"},
      {"HB_TTOS", {TT()}, "20240229134530250"},
      {"HB_TTOS", {Value::Timestamp(0, 0)}, "00000000000000000"},
      {"HB_DATETIME",
       {I(2024), I(2), I(29), I(13), I(45), I(30), I(250)},
       "2024.02.29 13:45:30.250"},
      {"HB_DTOT", {Dt(2024, 2, 29)}, "2024.02.29 00:00:00.000"},
      {"HB_DTOT", {Dt(2024, 2, 29), S("12:30")}, "2024.02.29 12:30:00.000"},
      {"HB_TTOD", {TT()}, "2024.02.29"},
      {"HB_TSTOSTR", {TT()}, "2024-02-29 13:45:30.250"},
      {"HB_TSTOSTR", {TT(), L(true)}, "2024-02-29 13:45:30.25"},
      {"HB_STRTOTS", {S("2024-02-29 13:45:30.25")}, "2024.02.29 13:45:30.250"},
      {"HB_TTOC", {TT(), S("dd/mm/yyyy"), S("hh:mm:ss pp")}, "29/02/2024  1:45:30 PM"},
      {"HB_CTOT", {S("2024.02.29 01:45:30 PM")}, "2024.02.29 13:45:30.000"},
      {"HB_HOUR", {TT()}, " 13"},
      {"HB_MINUTE", {TT()}, " 45"},
      {"HB_SEC", {TT()}, " 30.250"},
      {"HB_TTON", {TT()}, "   2460370.57"},
      {"HB_NTOT", {N(2460370.5, 1)}, "2024.02.29 12:00:00.000"},
  };
  for (const auto& c : cases) EXPECT_EQ(ValueToText(Call(c.name, c.args)), c.text) << c.name;
  // The source form keeps dashes although the SET date form uses dots.
  EXPECT_EQ(ValueToExp(Call("HB_STOT", {S("20240131123456789")})), "t\"2024-01-31 12:34:56.789\"");
  // Numbers that are no day give the empty timestamp.
  for (double bad : {-1.0, 1e300, double{HUGE_VAL}, double{NAN}}) {
    EXPECT_EQ(ValueToExp(Call("HB_NTOT", {N(bad, 2)})), "t\"00:00\"") << bad;
  }
  // NaN has no integer value and C++ leaves such a cast undefined, so the 0 has to come from a
  // check made before converting.
  EXPECT_EQ(ValueToText(Call("DAYS", {N(NAN, 2)})), "         0");
}

TEST_F(DateFunctions, ClockFunctions) {
  Value today = Call("DATE");
  ASSERT_TRUE(today.IsDate());
  EXPECT_GT(today.Julian(), item::JulianFromYmd(2020, 1, 1));
  Value time = Call("TIME");
  std::string_view t = time.Str();
  // ASSERT ends the test here on a wrong length, since the next lines index into the text.
  ASSERT_EQ(t.size(), 8u);
  EXPECT_EQ(t[2], ':');
  EXPECT_EQ(t[5], ':');
  double secs = Call("SECONDS").AsNumber();
  EXPECT_GE(secs, 0.0);
  EXPECT_LT(secs, 86400.0);
  Value ms = Call("HB_MILLISECONDS");
  EXPECT_EQ(ms.width(), 20);
  // The quotient must come within a day of today's Julian number or exceed it, so a millisecond
  // count that started in 1970 would fail.
  EXPECT_GE(ms.AsInteger() / item::kMsPerDay, int64_t{today.Julian()} - 1);
  EXPECT_TRUE(Call("HB_DATETIME").IsTimestamp());
}

// YEAR, MONTH, DAY, DOW, CMONTH and CDOW have their own subcodes, 1112 to 1117 in that order,
// while HB_TTOS and HB_DTOT share 3012. STOD is different: the first test shows it turning a
// number into an empty date without an error.
TEST_F(DateFunctions, Errors) {
  struct Case {
    const char* name;
    std::vector<Value> args;
    const char* error;
  } cases[] = {
      {"CTOD", {I(20240101)}, "BASE/1119 Argument error: CTOD (gencode 1)"},
      {"DTOC", {S("x")}, "BASE/1118 Argument error: DTOC (gencode 1)"},
      {"DTOS", {S("x")}, "BASE/1120 Argument error: DTOS (gencode 1)"},
      {"YEAR", {I(1)}, "BASE/1112 Argument error: YEAR (gencode 1)"},
      {"MONTH", {I(1)}, "BASE/1113 Argument error: MONTH (gencode 1)"},
      {"DAY", {I(1)}, "BASE/1114 Argument error: DAY (gencode 1)"},
      {"DOW", {I(1)}, "BASE/1115 Argument error: DOW (gencode 1)"},
      {"CMONTH", {I(1)}, "BASE/1116 Argument error: CMONTH (gencode 1)"},
      {"CDOW", {I(1)}, "BASE/1117 Argument error: CDOW (gencode 1)"},
      {"HB_TTOS", {I(1)}, "BASE/3012 Argument error: HB_TTOS (gencode 1)"},
      {"HB_DTOT", {I(1)}, "BASE/3012 Argument error: HB_DTOT (gencode 1)"},
  };
  for (const auto& c : cases) EXPECT_EQ(CallError(c.name, c.args), c.error) << c.name;
}

}  // namespace
}  // namespace rilo::runtime::lib
