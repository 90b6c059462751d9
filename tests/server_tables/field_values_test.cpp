/*
 * Checks how the bytes a client sends for a record write become runtime values, type by type, and
 * how the request header and the field numbers before the values are read. Bytes and Le build the
 * wire text, and Decode runs the decoder on it from offset 0 and hands back status, value and
 * bytes consumed. The last test calls the header parser and the field number reader directly. The
 * tests share no state, so each can run alone.
 */
#include "server/tables/records/field_values.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <string>

namespace rilo::server {
namespace {

using runtime::Value;

// Builds the string byte by byte, so zero bytes stay in it, where a C string literal would be cut
// at the first one.
std::string Bytes(std::initializer_list<int> b) {
  std::string s;
  for (int c : b) s.push_back(static_cast<char>(c));
  return s;
}

// Writes the low n bytes of v, lowest first: Le(300, 2) gives 0x2C 0x01. Keep n at 8 or less, as a
// shift by 64 bits or more is undefined.
std::string Le(uint64_t v, int n) {
  std::string s;
  for (int i = 0; i < n; ++i) s.push_back(static_cast<char>((v >> (8 * i)) & 0xFF));
  return s;
}

struct Decoded {
  ValueStatus status;
  Value value;
  size_t consumed;
};

Decoded Decode(FieldCode code, uint16_t len, uint16_t dec, const std::string& wire) {
  // Starting from kInvalid and a Nil-like default value keeps results of an earlier call out of
  // this one.
  Decoded d{ValueStatus::kInvalid, Value(), 0};
  size_t pos = 0;
  d.status = rilo_DecodeFieldValue({code, len, dec}, wire, &pos, &d.value);
  d.consumed = pos;
  return d;
}

TEST(FieldValues, CharacterValuesAreCheckedAgainstTheFieldAndTheBytesReceived) {
  // A field of length 10 has a single count byte, so 1 + 3 bytes are consumed.
  Decoded d = Decode(FieldCode::kString, 10, 0, Bytes({3}) + "abc");
  ASSERT_EQ(d.status, ValueStatus::kOk);
  EXPECT_EQ(d.value.Str(), "abc");
  EXPECT_EQ(d.consumed, 4u);
  // Longer fields carry the length in k bytes.
  d = Decode(FieldCode::kString, 300, 0, Bytes({1, 3}) + "abc");
  ASSERT_EQ(d.status, ValueStatus::kOk);
  EXPECT_EQ(d.value.Str(), "abc");
  // 300 is exactly the field length and must pass; 301 below is the first length refused.
  d = Decode(FieldCode::kString, 300, 0, Bytes({2}) + Le(300, 2) + std::string(300, 'x'));
  ASSERT_EQ(d.status, ValueStatus::kOk);
  EXPECT_EQ(d.value.StrLen(), 300u);
  // n above the field length, a k outside 1..4, and values cut off by the end are invalid.
  EXPECT_EQ(Decode(FieldCode::kString, 10, 0, Bytes({11}) + std::string(11, 'x')).status,
            ValueStatus::kInvalid);
  EXPECT_EQ(
      Decode(FieldCode::kString, 300, 0, Bytes({2}) + Le(301, 2) + std::string(301, 'x')).status,
      ValueStatus::kInvalid);
  EXPECT_EQ(Decode(FieldCode::kString, 300, 0, Bytes({5}) + Le(3, 5) + "abc").status,
            ValueStatus::kInvalid);
  EXPECT_EQ(Decode(FieldCode::kString, 10, 0, Bytes({5}) + "abc").status, ValueStatus::kInvalid);
  EXPECT_EQ(Decode(FieldCode::kString, 10, 0, "").status, ValueStatus::kInvalid);
}

TEST(FieldValues, NumbersTakeTheWidthsAndDecimalsOfTheirField) {
  Decoded d = Decode(FieldCode::kLong, 10, 3, Bytes({5}) + "12.50");
  ASSERT_EQ(d.status, ValueStatus::kOk);
  EXPECT_TRUE(d.value.IsDouble());
  EXPECT_DOUBLE_EQ(d.value.AsNumber(), 12.5);
  // The width is that of the integer part: 10 less 3 decimals and the point is 6. The decimals
  // come from the field, not from the two digits sent.
  EXPECT_EQ(d.value.width(), 6);
  EXPECT_EQ(d.value.decimals(), 3);
  d = Decode(FieldCode::kLong, 5, 0, Bytes({3}) + "-42");
  ASSERT_EQ(d.status, ValueStatus::kOk);
  EXPECT_TRUE(d.value.IsInteger());
  EXPECT_EQ(d.value.AsInteger(), -42);
  EXPECT_EQ(d.value.width(), 5);
  EXPECT_EQ(Decode(FieldCode::kLong, 5, 0, Bytes({6}) + "123456").status, ValueStatus::kInvalid);
  // F: an exponent with its sign scales the value when it ends the text.
  EXPECT_DOUBLE_EQ(Decode(FieldCode::kFloat, 10, 2, Bytes({6}) + "1.5E+3").value.AsNumber(), 1500);
  // Leading blanks, and the tab in the next case, are skipped before the sign or the point.
  EXPECT_DOUBLE_EQ(Decode(FieldCode::kFloat, 10, 2, Bytes({7}) + " -25e-1").value.AsNumber(), -2.5);
  EXPECT_DOUBLE_EQ(Decode(FieldCode::kFloat, 10, 2, Bytes({4}) + "\t.75").value.AsNumber(), 0.75);
  EXPECT_DOUBLE_EQ(Decode(FieldCode::kFloat, 10, 2, Bytes({0})).value.AsNumber(), 0);
  // Integers: sign-extended 3-byte values, decimals divide.
  d = Decode(FieldCode::kInteger, 3, 0, Le(0xFFFFFE, 3));
  EXPECT_EQ(d.value.AsInteger(), -2);
  EXPECT_EQ(d.value.width(), 10);
  // Four decimals divide the stored integer by 10000, giving 1.2345.
  d = Decode(FieldCode::kCurrency, 8, 4, Le(12345, 8));
  EXPECT_DOUBLE_EQ(d.value.AsNumber(), 1.2345);
  EXPECT_EQ(d.value.decimals(), 4);
  EXPECT_EQ(d.value.width(), 20);
  // Five bytes is no integer width even when all are present; the next case has a valid width but
  // one byte too few.
  EXPECT_EQ(Decode(FieldCode::kInteger, 5, 0, Le(1, 5)).status, ValueStatus::kInvalid);
  EXPECT_EQ(Decode(FieldCode::kInteger, 4, 0, Le(1, 3)).status, ValueStatus::kInvalid);
  double half = 0.5;
  uint64_t bits;
  // Copies the bit pattern of the double into an integer so that Le can send it low byte first.
  std::memcpy(&bits, &half, 8);
  d = Decode(FieldCode::kDouble, 8, 2, Le(bits, 8));
  EXPECT_DOUBLE_EQ(d.value.AsNumber(), 0.5);
  EXPECT_EQ(d.value.width(), 17);
  EXPECT_EQ(Decode(FieldCode::kDouble, 4, 0, Le(bits, 8)).status, ValueStatus::kInvalid);
}

// The record writer scales an integer field's value back by ten to the decimals and rounds it:
// every stored integer must survive the trip.
TEST(FieldValues, IntegersWithDecimalsSurviveTheRecordWriter) {
  const double pow10[] = {1, 10, 100, 1000, 10000};
  for (uint16_t dec = 1; dec <= 4; ++dec) {
    for (int64_t n = -20000; n <= 20000; ++n) {
      // The cast keeps the two's complement pattern, so the low four bytes of -1 are all FF.
      const Decoded d = Decode(FieldCode::kInteger, 4, dec, Le(static_cast<uint64_t>(n), 4));
      ASSERT_EQ(d.status, ValueStatus::kOk);
      // Rounding is needed because a decimal fraction is seldom exact in binary: 1.15 * 100 comes
      // out just below 115, and truncating would store 114.
      ASSERT_EQ(static_cast<int64_t>(std::round(d.value.AsNumber() * pow10[dec])), n)
          << n << " with " << dec << " decimals";
    }
  }
}

TEST(FieldValues, DatesTimesAndLogicals) {
  // One day in three wire forms: eight digits, a four-byte day number and a three-byte one. A leap
  // day also exercises the calendar conversion, and a blank date gives day 0.
  EXPECT_EQ(Decode(FieldCode::kDate, 8, 0, "20240229").value.Julian(), 2460370);
  EXPECT_EQ(Decode(FieldCode::kDate, 8, 0, "        ").value.Julian(), 0);
  EXPECT_EQ(Decode(FieldCode::kDate, 4, 0, Le(2460370, 4)).value.Julian(), 2460370);
  EXPECT_EQ(Decode(FieldCode::kDate, 3, 0, Le(2460370, 3)).value.Julian(), 2460370);
  EXPECT_EQ(Decode(FieldCode::kDate, 8, 0, "2024").status, ValueStatus::kInvalid);
  // A time alone carries only milliseconds, so its day stays 0; a timestamp sends the day first
  // and then the milliseconds.
  Decoded d = Decode(FieldCode::kTime, 4, 0, Le(1000, 4));
  EXPECT_EQ(d.value.Julian(), 0);
  EXPECT_EQ(d.value.Millis(), 1000);
  d = Decode(FieldCode::kTimestamp, 8, 0, Le(2460370, 4) + Le(5, 4));
  EXPECT_EQ(d.value.Julian(), 2460370);
  EXPECT_EQ(d.value.Millis(), 5);
  EXPECT_TRUE(Decode(FieldCode::kLogical, 1, 0, "T").value.AsLogical());
  // Only the capital letter counts as true; a small t still decodes, as false.
  EXPECT_FALSE(Decode(FieldCode::kLogical, 1, 0, "t").value.AsLogical());
}

TEST(FieldValues, VariantsCarryTheirType) {
  // Lengths 3 and 4 carry no type letter: three bytes are a day number, four a signed integer. At
  // length 10 the first byte names the type.
  EXPECT_EQ(Decode(FieldCode::kAny, 3, 0, Le(2460370, 3)).value.Julian(), 2460370);
  EXPECT_EQ(Decode(FieldCode::kAny, 4, 0, Le(0xFFFFFFFF, 4)).value.AsInteger(), -1);
  Decoded d = Decode(FieldCode::kAny, 10, 0, "D20240229");
  EXPECT_EQ(d.value.Julian(), 2460370);
  EXPECT_EQ(d.consumed, 9u);
  // A logical takes nine bytes like a date, the letter, its value and seven fillers, which is why
  // the bare "LT" below is refused.
  d = Decode(FieldCode::kAny, 10, 0, "LT0000000");
  EXPECT_TRUE(d.value.AsLogical());
  EXPECT_EQ(d.consumed, 9u);
  d = Decode(FieldCode::kAny, 10, 0, "N" + Bytes({2}) + "42");
  EXPECT_EQ(d.value.AsInteger(), 42);
  // Character text has a two-byte count here, while the number above has a one-byte count.
  d = Decode(FieldCode::kAny, 10, 0, "C" + Le(3, 2) + "abc");
  EXPECT_EQ(d.value.Str(), "abc");
  d = Decode(FieldCode::kAny, 10, 0, "U");
  EXPECT_TRUE(d.value.IsNil());
  EXPECT_EQ(d.consumed, 1u);
  EXPECT_EQ(Decode(FieldCode::kAny, 10, 0, "C" + Le(30, 2) + "abc").status, ValueStatus::kInvalid);
  EXPECT_EQ(Decode(FieldCode::kAny, 10, 0, "LT").status, ValueStatus::kInvalid);
}

TEST(FieldValues, MemoAndVarcharFieldsHaveNoValueForm) {
  // The bytes would be a valid one-character value for a character field, so the refusal comes
  // from the field code alone.
  for (FieldCode c : {FieldCode::kNone, FieldCode::kVarLength, FieldCode::kMemo, FieldCode::kImage,
                      FieldCode::kBlob, FieldCode::kOle})
    EXPECT_EQ(Decode(c, 10, 0, Bytes({1}) + "a").status, ValueStatus::kInvalid);
}

TEST(FieldValues, HeaderAndFieldNumbers) {
  WriteHeader h;
  ASSERT_EQ(rilo_ParseWriteHeader(" 123;2;1;xyz", &h), HeaderStatus::kOk);
  EXPECT_EQ(h.first, ' ');
  EXPECT_EQ(h.recno, 123u);
  EXPECT_EQ(h.field_count, 2);
  EXPECT_EQ(h.code, '1');
  // Offset 8 is the separator after the code, and the values start right behind it at 9.
  EXPECT_EQ(h.code_end, 8u);
  EXPECT_EQ(h.values_at, 9u);
  ASSERT_EQ(rilo_ParseWriteHeader("0123;65537;0;", &h), HeaderStatus::kOk);
  EXPECT_EQ(h.recno, 123u);
  EXPECT_EQ(h.field_count, 1) << "the count is taken modulo 65536";
  EXPECT_EQ(rilo_ParseWriteHeader("123", &h), HeaderStatus::kNoSeparator);
  // The text ends where the code should stand, unlike the case above, which has no separator at
  // all.
  EXPECT_EQ(rilo_ParseWriteHeader("123;1;", &h), HeaderStatus::kTruncated);
  EXPECT_EQ(rilo_ParseWriteHeader("99999999999;0;0;", &h), HeaderStatus::kOk);
  EXPECT_EQ(h.recno, UINT32_MAX) << "beyond the 32-bit range saturates";

  uint16_t index = 0;
  const std::string narrow_text = Bytes({3, 0, 9});
  FieldValueReader narrow(narrow_text, 0, 8);
  EXPECT_EQ(narrow.NextField(&index), ValueStatus::kOk);
  // Field numbers count from 1 on the wire and from 0 in the index, so 3 becomes 2.
  EXPECT_EQ(index, 2);
  EXPECT_EQ(narrow.NextField(&index), ValueStatus::kBadField) << "field 0";
  EXPECT_EQ(narrow.NextField(&index), ValueStatus::kBadField) << "field 9 of 8";
  EXPECT_EQ(narrow.NextField(&index), ValueStatus::kBadField) << "past the end";
  // With 300 fields a number takes two bytes, low byte first; the single byte after it cannot form
  // another.
  const std::string wide_text = Le(300, 2) + Bytes({1});
  FieldValueReader wide(wide_text, 0, 300);
  EXPECT_EQ(wide.NextField(&index), ValueStatus::kOk);
  EXPECT_EQ(index, 299);
  EXPECT_EQ(wide.NextField(&index), ValueStatus::kBadField) << "half a two-byte number";
}

}  // namespace
}  // namespace rilo::server
