// The field-value encoding of update and append requests, against the forms the server's
// decoder reads.
#include "client/field_writer.h"

#include <gtest/gtest.h>

#include <cstring>
#include <string>

#include "wire_bytes.h"

namespace rilo::client {
namespace {

using testing::Bytes;
using testing::Le;

// Goes through the integer bit pattern of d, so that Le puts the low byte first whatever the byte
// order of the host running the test.
std::string DoubleBytes(double d) {
  uint64_t bits;
  std::memcpy(&bits, &d, 8);
  return Le(bits, 8);
}

TEST(FieldWriter, WritesEachTypeInItsWireForm) {
  struct Case {
    const char* what;
    FieldInfo field;
    WriteValue value;
    std::string wire;  // after the field number
  } cases[] = {
      {"C", {"C", 'C', 10, 0}, WriteValue::Text("AB"), Bytes({2}) + "AB"},
      {"C over 255", {"C", 'C', 300, 0}, WriteValue::Text("abc"), Bytes({1, 3}) + "abc"},
      {"C 300 long", {"C", 'C', 300, 0}, WriteValue::Text(std::string(300, 'x')),
       Bytes({2}) + Le(300, 2) + std::string(300, 'x')},
      {"N decimals", {"N", 'N', 8, 2}, WriteValue::Number(12.5), Bytes({5}) + "12.50"},
      {"N integer", {"N", 'N', 5, 0}, WriteValue::Integer(-42), Bytes({3}) + "-42"},
      {"N text", {"N", 'N', 8, 2}, WriteValue::NumberText("1.5"), Bytes({3}) + "1.5"},
      {"F", {"F", 'F', 10, 2}, WriteValue::NumberText("1.5E+3"), Bytes({6}) + "1.5E+3"},
      {"L", {"L", 'L', 1, 0}, WriteValue::Logical(true), "T"},
      {"D", {"D", 'D', 8, 0}, WriteValue::Date("20240229"), "20240229"},
      {"D empty", {"D", 'D', 8, 0}, WriteValue::Date(""), std::string(8, ' ')},
      {"D3", {"D", 'D', 3, 0}, WriteValue::Date("20240229"), Le(2460370, 3)},
      {"D4", {"D", 'D', 4, 0}, WriteValue::Date("20240229"), Le(2460370, 4)},
      {"I2", {"I", 'I', 2, 0}, WriteValue::Integer(-2), Le(0xFFFE, 2)},
      {"Y four decimals", {"Y", 'Y', 8, 4}, WriteValue::Number(1.2345), Le(12345, 8)},
      {"I with decimals", {"I", 'I', 4, 2}, WriteValue::Number(12.34), Le(1234, 4)},
      {"B", {"B", 'B', 8, 3}, WriteValue::Number(0.5), DoubleBytes(0.5)},
      {"@", {"T", '@', 8, 0}, WriteValue::Timestamp(2460370, 49530123),
       Le(2460370, 4) + Le(49530123, 4)},
      {"T 4", {"T", 'T', 4, 0}, WriteValue::Timestamp(0, 1000), Le(1000, 4)},
      {"V text", {"V", 'V', 10, 0}, WriteValue::Text("hi"), "C" + Le(2, 2) + "hi"},
      {"V nil", {"V", 'V', 10, 0}, WriteValue::Nil(), "U"},
      {"V logical", {"V", 'V', 10, 0}, WriteValue::Logical(true), "LT" + std::string(7, ' ')},
      {"V date", {"V", 'V', 10, 0}, WriteValue::Date("20240229"), "D20240229"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    // Declared inside the loop because the encoder adds to the string it is given; each comparison
    // must see the bytes of one value alone.
    std::string out, why;
    ASSERT_TRUE(AppendFieldValue(c.field, 3, 10, c.value, &out, &why)) << why;
    EXPECT_EQ(out, Bytes({3}) + c.wire);
  }
}

// The limits come from the field description as well as from the value: 123.5 with 2 decimals
// needs the six characters "123.50" and the field has 4, while 40000 is above 32767, the largest
// signed two-byte integer.
TEST(FieldWriter, RefusesValuesTheFieldCannotTake) {
  struct Case {
    const char* what;
    FieldInfo field;
    WriteValue value;
  } cases[] = {
      {"text too long", {"C", 'C', 10, 0}, WriteValue::Text(std::string(11, 'x'))},
      {"number in C", {"C", 'C', 10, 0}, WriteValue::Number(1)},
      {"number too wide", {"N", 'N', 4, 2}, WriteValue::Number(123.5)},
      {"text in N", {"N", 'N', 8, 0}, WriteValue::Text("12")},
      {"bad date", {"D", 'D', 8, 0}, WriteValue::Date("20241301")},
      {"I2 range", {"I", 'I', 2, 0}, WriteValue::Integer(40000)},
      {"I odd width", {"I", 'I', 5, 0}, WriteValue::Integer(1)},
      {"memo", {"M", 'M', 10, 0}, WriteValue::Text("x")},
      {"Q", {"Q", 'Q', 20, 0}, WriteValue::Text("x")},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    // Starting from a non-empty string shows both a partly written value and a string that was
    // cleared on refusal.
    std::string out = "kept", why;
    EXPECT_FALSE(AppendFieldValue(c.field, 1, 10, c.value, &out, &why));
    EXPECT_EQ(out, "kept") << "nothing is appended for a refused value";
    EXPECT_NE(why.find(c.field.name), std::string::npos) << why;
  }
}

// The number of fields in the table, not the number of the field being written, chooses the width
// of the field number.
TEST(FieldWriter, FieldNumbersTakeTwoBytesFrom256Fields) {
  std::string out, why;
  // 300 does not fit in one byte, so a number cut to its low byte would show up here as 0x2C.
  ASSERT_TRUE(AppendFieldValue({"L", 'L', 1, 0}, 300, 256, WriteValue::Logical(false), &out, &why));
  EXPECT_EQ(out, Le(300, 2) + "F");
  out.clear();
  // 255 is the largest number one byte can hold, which makes a table of 255 fields the last one
  // with the short form.
  ASSERT_TRUE(AppendFieldValue({"L", 'L', 1, 0}, 255, 255, WriteValue::Logical(false), &out, &why));
  EXPECT_EQ(out, Bytes({255}) + "F");
}

}  // namespace
}  // namespace rilo::client
