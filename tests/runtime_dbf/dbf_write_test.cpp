// Tables of every field type written by our engine, reopened and compared;
// header rules, autoincrement and automatic fields, delete/recall/pack/zap,
// and the refusals of the write path.
#include <cstring>
#include <filesystem>
#include <fstream>

#include <gtest/gtest.h>

#include "runtime/io/file.h"
#include "runtime/rdd/byte_order.h"
#include "runtime_dbf/dbf_test_support.h"

namespace rilo::runtime::rdd::dbf {
namespace {

using namespace testing;

// Writes tables through the drivers, closes or settles them, and checks what comes back, either as
// field values or as raw bytes. One field list with the supported types serves a round trip run
// once per driver; the other tests build small tables of their own to pin down the file layout,
// number conversion and the row version counter. Put and Get look fields up by name and act on the
// area's current record, so a test has to position the area first.
std::vector<FieldSpec> AllTypes() {
  return {
      {"C", 'C', 10, 0, 0},       {"CNUL", 'C', 8, 0, kFieldNullable}, {"CBIN", 'C', 6, 0, kFieldBinary},
      {"N", 'N', 10, 3, 0},       {"NI", 'N', 6, 0, 0},               {"F", 'F', 10, 2, 0},
      {"L", 'L', 1, 0, 0},        {"D", 'D', 8, 0, 0},                {"D3", 'D', 3, 0, 0},
      {"D4", 'D', 4, 0, 0},       {"I", 'I', 4, 0, 0},                {"I1", 'I', 1, 0, 0},
      {"I2", 'I', 2, 0, 0},       {"I8", 'I', 8, 0, 0},               {"IDEC", 'I', 4, 2, 0},
      {"Y", 'Y', 8, 4, 0},        {"B", 'B', 8, 3, 0},                {"Z", 'Z', 8, 2, 0},
      {"T", 'T', 8, 0, 0},        {"TM", 'T', 4, 0, 0},               {"TS", '@', 8, 0, 0},
      {"AI", '+', 4, 0, 0},       {"MT", '=', 8, 0, 0},               {"RV", '^', 8, 0, 0},
      {"Q", 'Q', 12, 0, 0},       {"V", 'V', 10, 0, 0},               {"M", 'M', 10, 0, 0},
      {"MBIN", 'M', 10, 0, kFieldBinary}, {"W", 'W', 10, 0, 0},       {"P", 'P', 4, 0, 0},
      {"G", 'G', 10, 0, 0},
  };
}

struct Row {
  std::vector<Value> values;  // by field, NIL = leave blank
};

Value Str(std::string_view s) { return Value::String(s); }

// ASSERT leaves only this function: after a failed put the failure is recorded and the calling
// test goes on with its next line.
void Put(WorkArea& a, std::string_view name, const Value& v) {
  const int i = a.FieldIndex(name);
  ASSERT_GE(i, 0) << name;
  DbStatus st = a.PutValue(static_cast<uint16_t>(i), v);
  ASSERT_TRUE(st.ok()) << name << " " << st.gen_code() << "/" << st.sub_code();
}

// ASSERT cannot be used in a function that returns a value, so a missing field or failed read is
// recorded with EXPECT and the caller still gets v, which then usually fails its own comparison
// too.
Value Get(WorkArea& a, std::string_view name) {
  Value v;
  const int i = a.FieldIndex(name);
  EXPECT_GE(i, 0) << name;
  EXPECT_TRUE(a.GetValue(static_cast<uint16_t>(i), &v).ok()) << name;
  v.MakeOwned();
  return v;
}

// The parameter is the driver name. The leading :: is needed because plain testing, inside this
// namespace, means the helper namespace and not the one of GoogleTest.
class EveryDriver : public ::testing::TestWithParam<const char*> {};

TEST_P(EveryDriver, EveryFieldTypeSurvivesWriteAndReopen) {
  TempDir dir;
  EnsureDrivers();
  const std::string file = dir.File("all.dbf");
  CreateInfo ci;
  ci.file = file;
  ci.fields = AllTypes();
  ASSERT_TRUE(CreateTable(GetParam(), ci).ok());
  // At 1500 bytes this is far longer than the field's place in the record, so it can only come
  // back whole through the memo storage.
  const std::string big(1500, 'x');
  const int32_t jd = JulianFromYmd(2024, 2, 29);
  {
    // Opened exclusively, so going back to records 1 to 3 and writing them needs no record locks.
    auto a = OpenOrDie(GetParam(), file, false);
    ASSERT_NE(a, nullptr);
    // All three records exist before the first value is put, so the puts below change records
    // already appended. Record 3 gets a value only in V, which leaves its other fields to show
    // their blank state.
    for (int r = 0; r < 3; ++r) ASSERT_TRUE(a->Append(true).ok());
    ASSERT_TRUE(a->GoTo(1).ok());
    Put(*a, "C", Str("Hello"));
    Put(*a, "CNUL", Str("nullable"));
    // The explicit length keeps the leading zero byte, which would otherwise end the string at
    // once. The literal is split after \xFF because a and b are hex digits and would be taken into
    // the escape.
    Put(*a, "CBIN", Str(std::string_view("\0\1\xFF" "ab", 5)));
    Put(*a, "N", Value::Double(-1234.567, 6, 3));
    Put(*a, "NI", Value::Integer(-42));
    Put(*a, "F", Value::Double(3.25, 7, 2));
    Put(*a, "L", Value::Logical(true));
    Put(*a, "D", Value::Date(jd));
    Put(*a, "D3", Value::Date(jd));
    Put(*a, "D4", Value::Date(jd));
    // Limits of the widths: the largest 4-byte integer, then the smallest 1-byte and 2-byte ones.
    // The value for I8 is 2^53 + 1, which no double can hold, so a detour through floating point
    // on the way in or out would change it.
    Put(*a, "I", Value::Integer(2147483647));
    Put(*a, "I1", Value::Integer(-128));
    Put(*a, "I2", Value::Integer(-32768));
    Put(*a, "I8", Value::Integer(9007199254740993LL));
    Put(*a, "IDEC", Value::Double(12.34, 0, 2));
    Put(*a, "Y", Value::Double(12345.6789, 0, 4));
    Put(*a, "B", Value::Double(1234.125, 0, 3));
    Put(*a, "Z", Value::Double(99.5, 0, 2));
    Put(*a, "T", Value::Timestamp(jd, 49530123));
    // Day 0 with a time: TM has 4 bytes and only its milliseconds are compared after the reopen.
    // TS below takes 86399999, the last millisecond of a day.
    Put(*a, "TM", Value::Timestamp(0, 49530123));
    Put(*a, "TS", Value::Timestamp(jd, 86399999));
    Put(*a, "Q", Str("varchar"));
    Put(*a, "V", Str("variant string"));
    Put(*a, "M", Str("memo text"));
    Put(*a, "MBIN", Str(std::string_view("\0\1\2\xFF", 4)));
    Put(*a, "W", Str(std::string_view("blob\0data", 9)));
    Put(*a, "P", Str(big));
    Put(*a, "G", Str("OLE"));
    ASSERT_TRUE(a->GoTo(2).ok());
    Put(*a, "V", Value::Integer(12345));
    Put(*a, "M", Str(big));
    Put(*a, "Q", Str("123456789012"));  // exactly full
    ASSERT_TRUE(a->Delete().ok());
    ASSERT_TRUE(a->GoTo(3).ok());
    Put(*a, "V", Value::Date(jd));
    ASSERT_TRUE(a->Close().ok());
  }
  // Opened anew after Close, so the values checked below come from the file and not from the area
  // that wrote them.
  auto a = OpenOrDie(GetParam(), file, true, true);
  ASSERT_NE(a, nullptr);
  EXPECT_EQ(*a->RecCount(), 3u);
  ASSERT_TRUE(a->GoTo(1).ok());
  // C is padded to its width of 10. CNUL comes back without padding because its text fills all 8
  // bytes, and CBIN gains one space, having 5 of 6 bytes put.
  EXPECT_EQ(Get(*a, "C").Str(), "Hello     ");
  EXPECT_EQ(Get(*a, "CNUL").Str(), "nullable");
  EXPECT_FALSE(*a->IsNull(static_cast<uint16_t>(a->FieldIndex("CNUL"))));
  EXPECT_EQ(Get(*a, "CBIN").Str(), std::string_view("\0\1\xFF" "ab ", 6));
  EXPECT_DOUBLE_EQ(Get(*a, "N").AsNumber(), -1234.567);
  EXPECT_EQ(Get(*a, "N").decimals(), 3);
  EXPECT_EQ(Get(*a, "NI").AsInteger(), -42);
  EXPECT_DOUBLE_EQ(Get(*a, "F").AsNumber(), 3.25);
  EXPECT_TRUE(Get(*a, "L").AsLogical());
  for (const char* d : {"D", "D3", "D4"}) EXPECT_EQ(Get(*a, d).Julian(), jd) << d;
  EXPECT_EQ(Get(*a, "I").AsInteger(), 2147483647);
  EXPECT_EQ(Get(*a, "I1").AsInteger(), -128);
  EXPECT_EQ(Get(*a, "I2").AsInteger(), -32768);
  EXPECT_EQ(Get(*a, "I8").AsInteger(), 9007199254740993LL);
  EXPECT_DOUBLE_EQ(Get(*a, "IDEC").AsNumber(), 12.34);
  EXPECT_DOUBLE_EQ(Get(*a, "Y").AsNumber(), 12345.6789);
  EXPECT_DOUBLE_EQ(Get(*a, "B").AsNumber(), 1234.125);
  EXPECT_DOUBLE_EQ(Get(*a, "Z").AsNumber(), 99.5);
  EXPECT_EQ(Get(*a, "T").Julian(), jd);
  EXPECT_EQ(Get(*a, "T").Millis(), 49530123);
  EXPECT_EQ(Get(*a, "TM").Millis(), 49530123);
  EXPECT_EQ(Get(*a, "TS").Millis(), 86399999);
  // AI is never put: the appends number the records 1, 2 and 3.
  EXPECT_EQ(Get(*a, "AI").AsInteger(), 1);
  EXPECT_GT(Get(*a, "MT").Julian(), JulianFromYmd(2020, 1, 1));  // stamped at the write
  // Q returns the 7 characters put, not padded to its width of 12; record 2 checks the other end,
  // where the text fills the field.
  EXPECT_EQ(Get(*a, "Q").Str(), "varchar");
  EXPECT_EQ(Get(*a, "V").Str(), "variant string");
  EXPECT_EQ(Get(*a, "M").Str(), "memo text");
  EXPECT_TRUE(Get(*a, "M").IsMemo());
  EXPECT_EQ(Get(*a, "MBIN").Str(), std::string_view("\0\1\2\xFF", 4));
  EXPECT_EQ(Get(*a, "W").Str(), std::string_view("blob\0data", 9));
  EXPECT_EQ(Get(*a, "P").Str(), big);
  EXPECT_EQ(Get(*a, "G").Str(), "OLE");
  EXPECT_FALSE(*a->Deleted());
  const int64_t rv1 = Get(*a, "RV").AsInteger();

  ASSERT_TRUE(a->GoTo(2).ok());
  EXPECT_TRUE(*a->Deleted());
  EXPECT_EQ(Get(*a, "V").AsInteger(), 12345);
  EXPECT_EQ(Get(*a, "M").Str(), big);
  EXPECT_EQ(Get(*a, "Q").Str(), "123456789012");
  EXPECT_EQ(Get(*a, "AI").AsInteger(), 2);
  EXPECT_EQ(Get(*a, "C").Str(), "          ");
  EXPECT_TRUE(*a->IsNull(static_cast<uint16_t>(a->FieldIndex("CNUL"))));  // never written
  // A date never put reads as day 0, as an untouched memo in record 3 reads as empty text.
  EXPECT_EQ(Get(*a, "D").Julian(), 0);
  EXPECT_NE(Get(*a, "RV").AsInteger(), rv1);  // every write takes a new row version

  ASSERT_TRUE(a->GoTo(3).ok());
  EXPECT_EQ(Get(*a, "V").Julian(), jd);
  EXPECT_EQ(Get(*a, "AI").AsInteger(), 3);
  EXPECT_EQ(Get(*a, "M").Str(), "");
}

INSTANTIATE_TEST_SUITE_P(Drivers, EveryDriver, ::testing::Values("DBFNTX", "DBFCDX", "DBFNSX"),
                         [](const auto& info) { return std::string(info.param); });

TEST(DbfCreate, WorkedExampleIsByteExact) {
  TempDir dir;
  EnsureDrivers();
  CreateInfo ci;
  ci.file = dir.File("small.dbf");
  ci.fields = {{"NAME", 'C', 10, 0, 0}, {"AGE", 'N', 3, 0, 0}, {"BORN", 'D', 8, 0, 0}, {"OK", 'L', 1, 0, 0}};
  ASSERT_TRUE(CreateTable("DBFNTX", ci).ok());
  // 32 bytes of header, 4 descriptors of 32 and a 2-byte terminator make 162; the end mark 1A
  // makes 163.
  EXPECT_EQ(std::filesystem::file_size(ci.file), 163u);
  {
    auto a = OpenOrDie("DBFNTX", ci.file, false);
    ASSERT_TRUE(a->Append(true).ok());
    Put(*a, "NAME", Str("JOHN"));
    Put(*a, "AGE", Value::Integer(42));
    Put(*a, "BORN", Value::Date(JulianFromYmd(1980, 2, 29)));
    Put(*a, "OK", Value::Logical(true));
    ASSERT_TRUE(a->Close().ok());
  }
  std::ifstream in(ci.file, std::ios::binary);
  std::string bytes((std::istreambuf_iterator<char>(in)), {});
  // The record adds 1 + 10 + 3 + 8 + 1 = 23 bytes, the first being the deletion flag: 162 + 23 + 1
  // = 186.
  ASSERT_EQ(bytes.size(), 186u);
  auto* b = reinterpret_cast<const uint8_t*>(bytes.data());
  EXPECT_EQ(b[0], 0x03);
  EXPECT_EQ(Le32(b + 4), 1u);
  EXPECT_EQ(Le16(b + 8), 162);
  EXPECT_EQ(Le16(b + 10), 23);
  // The name is zero-filled to 11 bytes, then comes the type 43 (C); the length 0A stands at
  // offset 16 of the descriptor.
  EXPECT_EQ(Hex(std::span<const uint8_t>(b + 32, 32)),
            "4E414D45000000000000004300000000" "0A000000000000000000000000000000");
  EXPECT_EQ(Hex(std::span<const uint8_t>(b + 160, 2)), "0D00");
  // The space flag, JOHN with six spaces, then AGE right-aligned as space, 4, 2: its leading space
  // ends the first literal. The date is plain text 19800229, followed by T and the end mark.
  EXPECT_EQ(Hex(std::span<const uint8_t>(b + 162, 24)), "204A4F484E20202020202020" "3432313938303032323954" "1A");
}

// A numeric field's text reads back as the double nearest to it, bit for bit: keys built
// from the value must equal the ones other programs built from the same text.
TEST(DbfNumbers, DecimalTextReadsAsTheNearestDouble) {
  TempDir dir;
  EnsureDrivers();
  CreateInfo ci;
  ci.file = dir.File("nums.dbf");
  ci.fields = {{"AMT", 'N', 12, 2, 0}, {"RATE", 'N', 14, 6, 0}, {"BIG", 'N', 20, 4, 0}};
  ASSERT_TRUE(CreateTable("DBFNTX", ci).ok());
  const struct {
    double amt, rate, big;
  } cases[] = {{11.87, 0.123456, 123456789012.3456},
               {-0.07, -99999.000001, -98765432109.8765},
               {123456789.99, 1.1, 0.0001}};
  auto a = OpenOrDie("DBFNTX", ci.file, false);
  for (const auto& c : cases) {
    ASSERT_TRUE(a->Append(true).ok());
    Put(*a, "AMT", Value::Double(c.amt, 9, 2));
    Put(*a, "RATE", Value::Double(c.rate, 5, 6));
    Put(*a, "BIG", Value::Double(c.big, 15, 4));
  }
  // No order is set, so the records come back in the sequence they were appended, matching cases.
  ASSERT_TRUE(a->GoTop().ok());
  for (const auto& c : cases) {
    char want[64];
    // The expected value is made the way the field should make it: printed with the 4 decimals of
    // BIG, then parsed to the nearest double. The comparisons use EXPECT_EQ because
    // EXPECT_DOUBLE_EQ would let a difference of a few last bits pass.
    std::snprintf(want, sizeof want, "%.4f", c.big);
    EXPECT_EQ(Get(*a, "AMT").AsNumber(), c.amt);
    EXPECT_EQ(Get(*a, "RATE").AsNumber(), c.rate);
    EXPECT_EQ(Get(*a, "BIG").AsNumber(), std::strtod(want, nullptr));
    ASSERT_TRUE(a->Skip(1).ok());
  }
}

// An integer field with decimals stores the value rounded to its decimals, as the established
// drivers do (1.15 * 100 is a hair below 115 as a double); without decimals the fraction is
// cut off. Y in a standard table is an I field of 8 bytes with 4 decimals.
TEST(DbfNumbers, IntegerFieldsRoundWithDecimalsAndTruncateWithout) {
  TempDir dir;
  EnsureDrivers();
  CreateInfo ci;
  ci.file = dir.File("ints.dbf");
  ci.fields = {{"IDEC", 'I', 4, 2, 0}, {"Y", 'Y', 8, 4, 0}, {"I", 'I', 4, 0, 0}};
  ASSERT_TRUE(CreateTable("DBFCDX", ci).ok());
  const struct {
    double idec, y, i;
    int64_t idec_raw, y_raw, i_raw;
  } cases[] = {{1.15, 22663.4789, 1.7, 115, 226634789, 1},
               {0.29, 0.0001, -1.7, 29, 1, -1},
               {-1.15, -22663.4789, 2.999, -115, -226634789, 2},
               {1.005, 1.00005, 0.5, 101, 10001, 0},
               {12.344, 7.12344, 7, 1234, 71234, 7}};
  auto a = OpenOrDie("DBFCDX", ci.file, false);
  ASSERT_NE(a, nullptr);
  for (const auto& c : cases) {
    ASSERT_TRUE(a->Append(true).ok());
    Put(*a, "IDEC", Value::Double(c.idec, 0, 2));
    Put(*a, "Y", Value::Double(c.y, 0, 4));
    Put(*a, "I", Value::Double(c.i, 0, 3));
  }
  ASSERT_TRUE(a->GoCold().ok());
  uint32_t r = 0;
  for (const auto& c : cases) {
    ASSERT_TRUE(a->GoTo(++r).ok());
    auto rec = a->RecordBytes();
    ASSERT_TRUE(rec.ok());
    // Byte 0 is the deletion flag. After it IDEC takes 4 bytes, Y 8 and I 4, hence the offsets 0,
    // 4 and 12 below.
    const uint8_t* p = rec->data() + 1;
    // Builds the value from the highest byte down, then fills the upper bits if the sign bit is
    // set: 8D FF FF FF becomes -115. Eight bytes need no filling, and n < 8 also avoids a shift by
    // 64, which is undefined.
    auto le = [](const uint8_t* q, int n) {
      uint64_t v = 0;
      for (int k = n - 1; k >= 0; --k) v = (v << 8) | q[k];
      if (n < 8 && (q[n - 1] & 0x80)) v |= ~uint64_t{0} << (8 * n);
      return static_cast<int64_t>(v);
    };
    EXPECT_EQ(le(p, 4), c.idec_raw) << "I 4,2 receiving " << c.idec;
    EXPECT_EQ(le(p + 4, 8), c.y_raw) << "Y receiving " << c.y;
    EXPECT_EQ(le(p + 12, 4), c.i_raw) << "I 4,0 receiving " << c.i;
  }
}

// The row version goes up by one per record write, an append and the values put into the new
// record being one write, shared or not.
TEST(DbfCounters, TheRowVersionGoesUpByOnePerAppendAndPerUpdate) {
  for (const bool shared : {false, true}) {
    // Each mode gets a new directory and table, so the counter starts afresh and the same numbers
    // hold for both.
    TempDir dir;
    EnsureDrivers();
    CreateInfo ci;
    ci.file = dir.File("rv.dbf");
    ci.fields = {{"NAME", 'C', 10, 0, 0}, {"RV", '^', 8, 0, 0}};
    ASSERT_TRUE(CreateTable("DBFCDX", ci).ok());
    auto a = OpenOrDie("DBFCDX", ci.file, shared);
    ASSERT_NE(a, nullptr);
    for (int i = 1; i <= 3; ++i) {
      ASSERT_TRUE(a->Append(true).ok());
      Put(*a, "NAME", Str("row" + std::to_string(i)));
      ASSERT_TRUE(a->GoCold().ok());
      // If the append and the put counted separately, the first record would already show 2 here.
      EXPECT_EQ(Get(*a, "RV").AsInteger(), i) << (shared ? "shared" : "exclusive");
    }
    ASSERT_TRUE(a->Append(true).ok());  // an append with no values put
    ASSERT_TRUE(a->GoCold().ok());
    EXPECT_EQ(Get(*a, "RV").AsInteger(), 4);
    ASSERT_TRUE(a->GoTo(2).ok());
    // In shared mode an existing record is locked before it is changed; the appends above needed
    // no such call for their puts.
    if (shared) ASSERT_TRUE(*a->LockRecord(2, true));
    Put(*a, "NAME", Str("changed"));
    ASSERT_TRUE(a->GoCold().ok());
    // Record 2 had version 2 and now takes 5, not 3: the counter belongs to the table, not to the
    // record.
    EXPECT_EQ(Get(*a, "RV").AsInteger(), 5);
    if (shared) ASSERT_TRUE(a->UnlockAll().ok());
    ASSERT_TRUE(a->Close().ok());
  }
}

}  // namespace
}  // namespace rilo::runtime::rdd::dbf
