// The argument rules of the string, pad, MIN/MAX, bit, clock, SOUNDEX and memo-line functions
// at their edges: odd positions and counts, empty fills, mixed kinds, shifts past 63, negative
// seconds, soft line ends and TABs.
#include "lib_test_util.h"

namespace rilo::runtime::lib {
namespace {

using namespace testing;

class EdgeRules : public LibTest {};

struct Case {
  const char* name;
  std::vector<Value> args;
  std::string exp;  // HB_VALTOEXP of the result
};

void ExpectAll(const std::vector<Case>& cases) {
  for (const auto& c : cases) {
    std::string args;
    for (const Value& v : c.args) args += (args.empty() ? "" : ", ") + ValueToExp(v);
    EXPECT_EQ(ValueToExp(Call(c.name, c.args)), c.exp) << c.name << "(" << args << ")";
  }
}

TEST_F(EdgeRules, StuffClampsStartAndCount) {
  ExpectAll({
      {"STUFF", {S("Hello"), I(0), I(0), S("X")}, "\"XHello\""},      // 0 is the first position
      {"STUFF", {S("Hello"), I(-3), I(2), S("X")}, "\"HelloX\""},     // negative start appends
      {"STUFF", {S("Hello"), I(5), I(1), S("X")}, "\"HellX\""},       // the last position
      {"STUFF", {S("Hello"), I(6), I(1), S("X")}, "\"HelloX\""},      // past the end appends
      {"STUFF", {S("Hello"), I(2), I(-2), S("X")}, "\"HX\""},         // negative count: the rest
      {"STUFF", {S("Hello"), I(2), I(9), S("")}, "\"H\""},
      {"STUFF", {S("Hello"), N(2.9, 1), N(1.9, 1), S("X")}, "\"HXllo\""},  // truncated
      {"STUFF", {S("Hello"), I(2), I(1)}, "\"\""},                     // every argument needed
      {"STUFF", {S("Hello"), S("2"), I(1), S("X")}, "\"\""},
  });
}

TEST_F(EdgeRules, PadFillAndSearchStart) {
  ExpectAll({
      {"PADR", {S("ab"), I(4), S("")}, "e\"ab\\000\\000\""},  // an empty fill pads with NUL
      {"PADC", {S("ab"), I(5), S("-=")}, "\"-ab--\""},         // only the first byte counts
      {"PADL", {S("ab"), I(4), I(7)}, "\"  ab\""},             // a non-text fill is a blank
      {"HB_AT", {S("o"), S("foo"), I(0)}, "2"},
      {"HB_AT", {S("o"), S("foo"), I(-1)}, "0"},                // a negative start finds nothing
      {"HB_AT", {S("o"), S("foo"), I(3)}, "3"},
  });
  EXPECT_EQ(CallError("SUBSTR", {S("Hello"), I(2), Nil()}), "BASE/1110 Argument error: SUBSTR (gencode 1)");
  EXPECT_EQ(ValueToExp(Call("SUBSTR", {S("Hello"), I(2)})), "\"ello\"");
}

TEST_F(EdgeRules, MinMaxOfLogicalsDatesAndTimestamps) {
  const Value noon = Value::Timestamp(static_cast<int32_t>(item::JulianFromYmd(2024, 1, 1)), 43200000);
  ExpectAll({
      {"MAX", {L(false), L(true)}, ".T."},
      {"MIN", {L(false), L(true)}, ".F."},
      {"MAX", {L(false), L(false)}, ".F."},
      {"MAX", {noon, Dt(2024, 1, 1)}, "0d20240101"},           // with a date: the later day
      {"MAX", {Dt(2023, 12, 31), noon}, "0d20240101"},
      {"MAX", {noon, noon}, "t\"2024-01-01 12:00\""},
      {"MIN", {noon, Dt(2024, 1, 2)}, "t\"2024-01-01 12:00\""},  // by the moment
      {"MIN", {noon, Dt(2024, 1, 1)}, "0d20240101"},
  });
  EXPECT_EQ(CallError("MIN", {L(true), I(1)}), "BASE/1092 Argument error: MIN (gencode 1)");
}

TEST_F(EdgeRules, BitsOnSixtyFourBitIntegers) {
  ExpectAll({
      {"HB_BITAND", {N(12.9, 1), I(10)}, "8"},
      {"HB_BITAND", {I(12), I(10), I(6)}, "0"},
      {"HB_BITOR", {I(1), I(2), I(4), I(8)}, "15"},
      {"HB_BITXOR", {I(-1), I(255)}, "-256"},
      {"HB_BITNOT", {I(0)}, "-1"},
      {"HB_BITSHIFT", {I(-16), I(-2)}, "-4"},                    // right shifts keep the sign
      {"HB_BITSHIFT", {I(1), I(63)}, "-9223372036854775808"},
      {"HB_BITSHIFT", {I(3), I(65)}, "6"},                       // counts modulo 64
      {"HB_BITTEST", {I(5), I(2)}, ".T."},
      {"HB_BITSET", {I(0), I(64)}, "1"},
      {"HB_BITRESET", {I(7), I(1)}, "5"},
  });
  EXPECT_EQ(CallError("HB_BITAND", {I(1), S("2")}), "BASE/1089 Argument error: HB_BITAND (gencode 1)");
}

TEST_F(EdgeRules, ClockTexts) {
  ExpectAll({
      {"SECS", {S("25:00:00")}, "90000"},
      {"SECS", {S("1:2:3")}, "3600"},       // each part is VAL() of two characters
      {"SECS", {S(" 1:30")}, "5400"},
      {"SECS", {I(5)}, "0"},
      {"TSTRING", {I(3661)}, "\"01:01:01\""},
      {"TSTRING", {I(90000)}, "\"01:00:00\""},   // within a day
      {"TSTRING", {I(-61)}, "\"00:0/:0/\""},     // digits of truncated negative parts
      {"AMPM", {S("00:15")}, "\"12:15 am\""},
      {"AMPM", {S("12:00:00")}, "\"12:00:00 pm\""},
      {"AMPM", {S("23:59")}, "\"11:59 pm\""},
      {"AMPM", {S("13:05")}, "\" 1:05 pm\""},
      {"AMPM", {S("9:00")}, "\"9:00 am\""},
      {"AMPM", {I(1)}, "\"12 am\""},
  });
}

TEST_F(EdgeRules, SoundexAndShrink) {
  ExpectAll({
      {"SOUNDEX", {S("Robert")}, "\"R163\""},
      {"SOUNDEX", {S("rupert")}, "\"R163\""},
      {"SOUNDEX", {S("Ashcraft")}, "\"A226\""},   // H separates like a vowel
      {"SOUNDEX", {S("Pfister")}, "\"P236\""},    // F is in P's class: counted once
      {"SOUNDEX", {S("12 Lee!")}, "\"L000\""},    // other characters are skipped
      {"SOUNDEX", {S("")}, "\"0000\""},
      {"SOUNDEX", {I(1)}, "\"0000\""},
      {"HB_STRSHRINK", {S("abc")}, "\"ab\""},
      {"HB_STRSHRINK", {S("abc"), I(3)}, "\"\""},
      {"HB_STRSHRINK", {S("abc"), I(0)}, "\"abc\""},
      {"LENNUM", {N(-1.5, 2)}, "5"},
      {"LENNUM", {S("1")}, "0"},
  });
}

TEST_F(EdgeRules, MemoLines) {
  const std::string soft = "ab\x8D\ncd";
  const std::string crlf = "one\r\ntwo";
  ExpectAll({
      {"MEMOTRAN", {S(crlf)}, "\"one;two\""},
      {"MEMOTRAN", {S(soft), S("|"), S("~")}, "\"ab~cd\""},
      {"MEMOTRAN", {S("a\nb")}, "e\"a\\nb\""},                 // a lone LF stays
      {"HARDCR", {S(soft)}, "e\"ab\\r\\ncd\""},
      {"MLCOUNT", {S(crlf), I(10)}, "2"},
      {"MLCOUNT", {S(soft), I(10)}, "1"},                      // a soft line end is no line end
      {"MLCOUNT", {S("aaa bbb ccc"), I(7)}, "2"},              // breaks after the blank
      {"MLCOUNT", {S("aaaaaaaaaa"), I(4)}, "3"},               // a word longer than the line
      {"MLCOUNT", {S("abc"), I(0)}, "0"},
      {"MEMOLINE", {S(crlf), I(6), I(1)}, "e\"one\\r  \""},    // the CR is part of the line
      {"MEMOLINE", {S(crlf), I(6), I(2)}, "\"two   \""},
      {"MEMOLINE", {S(crlf), I(6), I(3)}, "\"\""},
      {"MEMOLINE", {S("a\tb"), I(6), I(1), I(3)}, "\"a  b  \""},
      {"MEMOLINE", {S("aaa bbb"), I(5), I(2), I(4), L(false)}, "\"bb   \""},
      {"MLPOS", {S("aaa bbb ccc"), I(4), I(3)}, "9"},
      {"MLPOS", {S("aaa bbb ccc"), I(4), I(9)}, "11"},         // past the end: the length
      {"MLCTOPOS", {S("aaa bbb ccc"), I(8), I(2), I(1)}, "10"},
      {"MLCTOPOS", {S("aaa bbb ccc"), I(8), I(5), I(0)}, "12"},
      {"MLCTOPOS", {S("aaa bbb ccc"), I(4), I(2), I(0)}, "1"},  // widths up to 4 are refused
      {"MPOSTOLC", {S("aaa bbb ccc"), I(8), I(10)}, "{2, 1}"},
      // Columns count TABs to the next stop and soft line ends as nothing.
      {"MLCTOPOS", {S("ab\tcd"), I(20), I(1), I(5), I(4)}, "5"},
      {"MLCTOPOS", {S(soft), I(20), I(1), I(3)}, "6"},
      {"MPOSTOLC", {S("ab\nc\td"), I(10), I(6), I(4)}, "{2, 4}"},
      {"MPOSTOLC", {S(std::string(5, '\n') + "xy"), I(10), I(7)}, "{6, 1}"},
  });
}

// AFILL wants an array (else argument error 6004); ARRAY wants every dimension a number (else
// NIL, no error) and none negative (bound error 1131), checked from the first.
TEST_F(EdgeRules, ArrayAndAFillArguments) {
  EXPECT_EQ(CallError("AFILL", {S("abc"), I(0)}), "BASE/6004 Argument error: AFILL (gencode 1)");
  EXPECT_EQ(CallError("AFILL", {Nil(), I(0)}), "BASE/6004 Argument error: AFILL (gencode 1)");
  EXPECT_EQ(CallError("AFILL", {}), "BASE/6004 Argument error: AFILL (gencode 1)");
  Value arr = Value::NewArray(2);
  arr.Array().Set(0, I(1));
  EXPECT_EQ(ValueToExp(Call("AFILL", {arr})), "{1, NIL}");  // no value: nothing filled
  EXPECT_EQ(ValueToExp(Call("AFILL", {arr, Nil()})), "{NIL, NIL}");
  ExpectAll({
      {"ARRAY", {}, "NIL"},
      {"ARRAY", {S("2")}, "NIL"},
      {"ARRAY", {I(2), S("x")}, "NIL"},
      {"ARRAY", {I(2), I(1)}, "{{NIL}, {NIL}}"},
      {"ARRAY", {I(0)}, "{}"},
      {"ARRAY", {N(2.7, 1)}, "{NIL, NIL}"},
  });
  EXPECT_EQ(CallError("ARRAY", {I(-1)}), "BASE/1131 Bound error: array dimension (gencode 2)");
  EXPECT_EQ(CallError("ARRAY", {I(-1), S("x")}), "BASE/1131 Bound error: array dimension (gencode 2)");
  EXPECT_EQ(CallError("ARRAY", {S("x"), I(-1)}), "");
}

}  // namespace
}  // namespace rilo::runtime::lib
