// Values other than strings in memo fields: an FPT table with variant fields gets an FPT file
// of the SIX layout, which keeps such values as SIX items; other FPT tables get the FlexFile
// layout and its item types (arrays as type 1002); SMT files keep SMT items. Each value is
// written, its block checked byte for byte and read back after a reopen.
#include <gtest/gtest.h>

#include "runtime/rdd/byte_order.h"
#include "runtime_dbf/dbf_test_support.h"

namespace rilo::runtime::rdd::dbf {
namespace {

using namespace testing;

Value SmallArray() {
  Value a = Value::NewArray(0);
  a.Array().Append(Value::Integer(1));
  a.Array().Append(Value::String("ab"));
  return a;
}

// {1, "ab", .T., 2024-02-29, {}, "", 3.25}
Value MixedArray() {
  Value a = SmallArray();
  a.Array().Append(Value::Logical(true));
  a.Array().Append(Value::Date(JulianFromYmd(2024, 2, 29)));
  a.Array().Append(Value::NewArray(0));
  a.Array().Append(Value::String(""));
  a.Array().Append(Value::Double(3.25, 4, 2));
  return a;
}

struct Case {
  const char* name;
  Value value;
  bool variant_table;     // the table has a variant field: SIX layout
  std::string block_hex;  // FPT: block header (type, length; both BE) and data; SMT: data
  const char* driver = "DBFCDX";
};

void PrintTo(const Case& c, std::ostream* os) { *os << c.name; }

class MemoValues : public ::testing::TestWithParam<Case> {};

TEST_P(MemoValues, BlockBytesAndValueAfterReopen) {
  const Case& c = GetParam();
  TempDir dir;
  EnsureDrivers();
  CreateInfo ci;
  ci.file = dir.File("t.dbf");
  ci.fields = {{"M", 'M', 10, 0, 0}};
  if (c.variant_table) ci.fields.push_back({"V", 'V', 10, 0, 0});
  const bool smt = std::string(c.driver) == "DBFNSX";
  ASSERT_TRUE(CreateTable(c.driver, ci).ok());
  {
    auto a = OpenOrDie(c.driver, ci.file, false);
    ASSERT_NE(a, nullptr);
    ASSERT_TRUE(a->Append(true).ok());
    ASSERT_TRUE(a->PutValue(0, c.value).ok());
    ASSERT_TRUE(a->Close().ok());
  }
  const std::string fpt = TempDir::Read(dir.File(smt ? "t.smt" : "t.fpt"));
  const size_t header = c.variant_table || smt ? 512 : 1024;
  ASSERT_GE(fpt.size(), header + c.block_hex.size() / 2);
  EXPECT_EQ(fpt.substr(8, 7), c.variant_table || smt ? "SIxMemo" : "Harbour");
  const auto* b = reinterpret_cast<const uint8_t*>(fpt.data());
  EXPECT_EQ(Hex(std::span<const uint8_t>(b + header, c.block_hex.size() / 2)), c.block_hex);

  auto a = OpenOrDie(c.driver, ci.file, true, true);
  ASSERT_NE(a, nullptr);
  ASSERT_TRUE(a->GoTo(1).ok());
  Value got;
  ASSERT_TRUE(a->GetValue(0, &got).ok());
  const Value& want = c.value;
  if (want.IsNumeric()) {
    ASSERT_TRUE(got.IsNumeric());  // beyond int32 the item is a double
    EXPECT_EQ(got.width(), want.width());
    EXPECT_EQ(got.decimals(), want.decimals());
  } else {
    ASSERT_EQ(got.type(), want.type());
  }
  if (want.IsArray()) {
    ASSERT_EQ(got.Array().size(), want.Array().size());
    EXPECT_EQ(got.Array()[0].AsInteger(), 1);
    EXPECT_EQ(got.Array()[1].Str(), "ab");
    if (want.Array().size() > 2) {
      EXPECT_TRUE(got.Array()[2].AsLogical());
      EXPECT_EQ(got.Array()[3].Julian(), want.Array()[3].Julian());
      ASSERT_TRUE(got.Array()[4].IsArray());
      EXPECT_EQ(got.Array()[4].Array().size(), 0u);
      EXPECT_EQ(got.Array()[5].Str(), "");
      EXPECT_EQ(got.Array()[6].AsNumber(), 3.25);
    }
  } else if (want.IsNumeric()) {
    EXPECT_EQ(got.AsNumber(), want.AsNumber());
  } else if (want.IsDate()) {
    EXPECT_EQ(got.Julian(), want.Julian());
  } else if (want.IsLogical()) {
    EXPECT_EQ(got.AsLogical(), want.AsLogical());
  }
}

const int32_t kLeapDay = JulianFromYmd(2024, 2, 29);  // 0x258AD2

INSTANTIATE_TEST_SUITE_P(
    Layouts, MemoValues,
    ::testing::Values(
        Case{"SixInteger", Value::Integer(42, 10), true, "000000020000000E" "02000A000000" "2A00000000000000"},
        Case{"SixDouble", Value::Double(3.25, 4, 2), true, "000000080000000E" "080004000200" "0000000000000A40"},
        Case{"SixWideInteger", Value::Integer(5000000000LL, 10), true,
             "000000080000000E" "08000A000000" "000000205FA0F241"},
        Case{"SixDate", Value::Date(kLeapDay), true, "000000200000000E" "200000000000" "D28A250000000000"},
        Case{"SixLogical", Value::Logical(true), true, "000000800000000E" "800000000000" "0100000000000000"},
        Case{"SixArray", SmallArray(), true,
             "000080000000002C" "008002000000" "0000000000000000" "02000A000000" "0100000000000000"
             "000402000000" "0000000000000000" "6162"},
        Case{"FlexInteger", Value::Integer(42, 10), false, "000003F2000000012A"},
        Case{"FlexLogical", Value::Logical(false), false, "000003F000000000"},
        Case{"FlexArray", MixedArray(), false,
             "000003EA0000001F" "0700" "12010A" "0702006162" "19" "0ED28A2500" "0C0000" "18"
             "0F04020000000000000A40"},
        Case{"SmtDouble", Value::Double(3.25, 4, 2), false, "0307020000000000000A40", "DBFNSX"},
        Case{"SmtArray", SmallArray(), false, "060200" "0201000000" "0102006162", "DBFNSX"}),
    [](const auto& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace rilo::runtime::rdd::dbf

namespace rilo::runtime::rdd::dbf {
namespace {

using namespace testing;

// An FPT file of the plain layout (no signature, 512-byte header), as FoxPro writes it, holds
// strings only: a number is refused with a data-type error and leaves the file as it was.
TEST(MemoValuesPlainFpt, OtherValuesAreRefusedStringsKept) {
  TempDir dir;
  EnsureDrivers();
  CreateInfo ci;
  ci.file = dir.File("t.dbf");
  ci.fields = {{"M", 'M', 10, 0, 0}};
  ASSERT_TRUE(CreateTable("DBFCDX", ci).ok());
  std::string plain(512, '\0');
  plain[3] = 8;     // next free block 8 (BE)
  plain[7] = 0x40;  // block size 64 (BE)
  dir.Write("t.fpt", plain);
  auto a = OpenOrDie("DBFCDX", ci.file, false);
  ASSERT_NE(a, nullptr);
  ASSERT_TRUE(a->Append(true).ok());
  for (const Value& v : {Value::Integer(42), Value::Logical(true), Value::Date(JulianFromYmd(2024, 2, 29))}) {
    DbStatus st = a->PutValue(0, v);
    EXPECT_FALSE(st.ok());
    EXPECT_EQ(st.gen_code(), kEgDataType);
  }
  ASSERT_TRUE(a->PutValue(0, Value::String("text")).ok());
  Value got;
  ASSERT_TRUE(a->GetValue(0, &got).ok());
  EXPECT_EQ(got.Str(), "text");
  ASSERT_TRUE(a->Close().ok());
  const std::string fpt = TempDir::Read(dir.File("t.fpt"));
  EXPECT_EQ(fpt.substr(8, 8), std::string(8, '\0'));  // still the plain layout
  EXPECT_EQ(Hex(std::span<const uint8_t>(reinterpret_cast<const uint8_t*>(fpt.data()) + 512, 12)),
            "000000010000000474657874");
}

}  // namespace
}  // namespace rilo::runtime::rdd::dbf
