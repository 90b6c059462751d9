// Values other than strings in memo fields of FPT tables: a table with variant fields gets an
// FPT file of the SIX layout, which keeps such values as SIX items; other tables get the
// FlexFile layout and its item types. Each value is written, its block checked byte for byte
// and read back after a reopen.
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

struct Case {
  const char* name;
  Value value;
  bool variant_table;     // the table has a variant field: SIX layout
  std::string block_hex;  // block header (type, length; both BE) and data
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
  ASSERT_TRUE(CreateTable("DBFCDX", ci).ok());
  {
    auto a = OpenOrDie("DBFCDX", ci.file, false);
    ASSERT_NE(a, nullptr);
    ASSERT_TRUE(a->Append(true).ok());
    ASSERT_TRUE(a->PutValue(0, c.value).ok());
    ASSERT_TRUE(a->Close().ok());
  }
  const std::string fpt = TempDir::Read(dir.File("t.fpt"));
  const size_t header = c.variant_table ? 512 : 1024;
  ASSERT_GE(fpt.size(), header + c.block_hex.size() / 2);
  EXPECT_EQ(fpt.substr(8, 7), c.variant_table ? "SIxMemo" : "Harbour");
  const auto* b = reinterpret_cast<const uint8_t*>(fpt.data());
  EXPECT_EQ(Hex(std::span<const uint8_t>(b + header, c.block_hex.size() / 2)), c.block_hex);

  auto a = OpenOrDie("DBFCDX", ci.file, true, true);
  ASSERT_NE(a, nullptr);
  ASSERT_TRUE(a->GoTo(1).ok());
  Value got;
  ASSERT_TRUE(a->GetValue(0, &got).ok());
  const Value& want = c.value;
  if (want.IsNumeric()) {
    ASSERT_TRUE(got.IsNumeric());  // beyond int32 the item is a double
  } else {
    ASSERT_EQ(got.type(), want.type());
  }
  if (want.IsArray()) {
    ASSERT_EQ(got.Array().size(), 2u);
    EXPECT_EQ(got.Array()[0].AsInteger(), 1);
    EXPECT_EQ(got.Array()[1].Str(), "ab");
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
        Case{"FlexLogical", Value::Logical(false), false, "000003F000000000"}),
    [](const auto& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace rilo::runtime::rdd::dbf
