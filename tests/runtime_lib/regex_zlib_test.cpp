/*
 * Covers regular expressions, zlib compression and checksums as seen by a caller of the library.
 * Regex rows compare a logical result, while the capture and compression tests also pin how no
 * match or bad data is reported: as an empty array, NIL or a raised error, depending on the
 * function. Compressed text is binary, so it is passed on as a Value between the calls.
 */
#include "lib_test_util.h"

namespace rilo::runtime::lib {
namespace {

using namespace testing;

class RegexZlib : public LibTest {};

// The optional third argument turns case sensitivity on or off, and it is on by default. The
// fourth lets ^ match after a line feed, which is why the same pattern fails and then succeeds on
// a text whose second line starts with x. A pattern that is not text simply does not match.
TEST_F(RegexZlib, RegexLikeAndHas) {
  struct Case {
    const char* name;
    std::vector<Value> args;
    bool result;
  } cases[] = {
      {"HB_REGEXLIKE", {S("[0-9]+"), S("123")}, true},
      {"HB_REGEXLIKE", {S("[0-9]+"), S("123a")}, false},
      {"HB_REGEXLIKE", {S("a|ab"), S("ab")}, true},  // the whole text, not the first branch
      {"HB_REGEXHAS", {S("[0-9]+"), S("ab12cd")}, true},
      {"HB_REGEXHAS", {S("^x"), S("ab\nxy")}, false},
      {"HB_REGEXHAS", {S("^x"), S("ab\nxy"), L(true), L(true)}, true},
      {"HB_REGEXHAS", {S("ABC"), S("xabcx")}, false},
      {"HB_REGEXHAS", {S("ABC"), S("xabcx"), L(false)}, true},
      {"HB_REGEXLIKE", {I(1), S("1")}, false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(Call(c.name, c.args).AsLogical(), c.result) << c.name << " " << c.args[0].Str();
  }
  EXPECT_EQ(CallError("HB_REGEXHAS", {S("(unclosed"), S("x")}),
            "BASE/3015 Argument error: HB_REGEXHAS (gencode 1)");
}

// HB_REGEX returns the whole match first and then the groups in order. Without a match it gives an
// empty array, whereas HB_ATX gives NIL.
TEST_F(RegexZlib, RegexCapturesAndAtx) {
  EXPECT_EQ(ValueToExp(Call("HB_REGEX", {S("(\\d+)-(\\d+)"), S("tel 12-345 x")})),
            "{\"12-345\", \"12\", \"345\"}");
  EXPECT_EQ(ValueToExp(Call("HB_REGEX", {S("z"), S("abc")})), "{}");
  EXPECT_EQ(ValueToExp(Call("HB_ATX", {S("[a-z]+"), S("12 abc 34")})), "\"abc\"");
  EXPECT_TRUE(Call("HB_ATX", {S("q"), S("abc")}).IsNil());
}

TEST_F(RegexZlib, CatastrophicPatternIsBounded) {
  // Exponential backtracking: must end (as no match) within the match limit.
  std::string text(40, 'a');
  // The final character makes every attempt fail, and 40 letters can be split among the nested
  // repeats in 2^39 ways.
  text += "!";
  EXPECT_FALSE(Call("HB_REGEXLIKE", {S("(a+)+$"), S(text)}).AsLogical());
}

TEST_F(RegexZlib, CompressRoundTrip) {
  std::string data;
  for (int i = 0; i < 1000; ++i) data += "record " + std::to_string(i % 17) + ";";
  Value packed = Call("HB_ZCOMPRESS", {S(data)});
  ASSERT_TRUE(packed.IsString());
  // There are only 17 different records among the 1000, so the data must shrink well below a
  // quarter.
  EXPECT_LT(packed.StrLen(), data.size() / 4);
  EXPECT_EQ(static_cast<uint8_t>(packed.Str()[0]), 0x78);  // zlib stream header
  EXPECT_EQ(Call("HB_ZUNCOMPRESS", {packed}).Str(), data);
  EXPECT_EQ(Call("HB_ZUNCOMPRESS", {packed, I(static_cast<int64_t>(data.size()))}).Str(), data);
  EXPECT_EQ(Call("HB_ZUNCOMPRESS", {S(std::string(Call("HB_ZCOMPRESS", {S("")}).Str()))}).Str(),
            "");
  // A damaged or truncated stream gives NIL, never garbage.
  std::string cut(packed.Str().substr(0, packed.StrLen() / 2));
  // The cut stream has a valid header but never reaches its end; the next text already fails at
  // the header.
  EXPECT_TRUE(Call("HB_ZUNCOMPRESS", {S(cut)}).IsNil());
  EXPECT_TRUE(Call("HB_ZUNCOMPRESS", {S("not zlib")}).IsNil());
}

TEST_F(RegexZlib, Checksums) {
  // The value is above the signed 32-bit range, so the result must be a positive 64-bit integer
  // and not wrap to a negative one.
  EXPECT_EQ(Call("HB_CRC32", {S("123456789")}).AsInteger(), 0xCBF43926);
  EXPECT_EQ(Call("HB_CRC32", {S("")}).AsInteger(), 0);
  EXPECT_EQ(Call("HB_MD5", {S("abc")}).Str(), "900150983cd24fb0d6963f7d28e17f72");
  EXPECT_EQ(Call("HB_ADLER32", {S("Wikipedia")}).AsInteger(), 0x11E60398);
}

}  // namespace
}  // namespace rilo::runtime::lib
