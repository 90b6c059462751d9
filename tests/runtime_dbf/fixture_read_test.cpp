// Every fixture table read with its memo file and compared with the JSON the
// established runtime wrote for it: header facts, every record, every field
// value, the raw field bytes and the deleted flags.
#include <cmath>

#include <gtest/gtest.h>

#include "support/fixture_json.h"
#include "runtime_dbf/dbf_test_support.h"

namespace rilo::runtime::rdd::dbf {
namespace {

using rilo::test::Json;
using namespace testing;

// Compares each fixture table with a JSON description of it. The test loads the JSON by fixture
// name, opens the table that the JSON names, and checks the header first, then the field list, the
// listed records and a full walk. Field values go through ExpectValue, which judges by the field's
// type, or through ExpectVariant for type 'V', where the JSON carries the type of the single
// value. Deleted flag, values and raw bytes all belong to the current record, so the GoTo comes
// before them.
class FixtureTables : public ::testing::TestWithParam<const char*> {};

// A JSON null demands NIL whatever the field type. The trace text names record and field in each
// failure.
void ExpectValue(const Json& want, const Value& got, char type, const std::string& where) {
  SCOPED_TRACE(where);
  if (want.IsNull()) {
    EXPECT_TRUE(got.IsNil());
    return;
  }
  switch (type) {
    case 'C':
    case 'M':
    case 'Q':
    case 'W':
    case 'P':
    case 'G':
      // ASSERT leaves only this helper: a value of the wrong type is not read as a string, and the
      // caller goes on with the next field.
      ASSERT_TRUE(got.IsString());
      EXPECT_EQ(std::string(got.Str()), want.Bytes());
      return;
    case 'D':
      ASSERT_TRUE(got.IsDate());
      EXPECT_EQ(DateText(got.Julian()), want.str);
      return;
    case 'L':
      ASSERT_TRUE(got.IsLogical());
      EXPECT_EQ(got.AsLogical(), want.b);
      return;
    case 'T':
    case '@':
    case '=':
      ASSERT_TRUE(got.IsTimestamp());
      EXPECT_EQ(TimestampText(got.Julian(), got.Millis()), want.str);
      return;
    default:
      ASSERT_TRUE(got.IsNumeric()) << int(got.type());
      if (got.IsInteger()) {
        EXPECT_EQ(double(got.AsInteger()), want.num);
      } else {
        // The relative part serves large values, the absolute part those near zero: for 1000000
        // the tolerance is 1e-6 + 1e-9, for 0 it is 1e-9 alone.
        EXPECT_NEAR(got.AsNumber(), want.num, std::fabs(want.num) * 1e-12 + 1e-9);
      }
  }
}

void ExpectVariant(const Json& want, const Value& got, const std::string& where) {
  SCOPED_TRACE(where);
  const std::string& t = want["type"].str;
  const Json& v = want["value"];
  if (t == "C") {
    ASSERT_TRUE(got.IsString());
    EXPECT_EQ(std::string(got.Str()), v.Bytes());
  } else if (t == "N") {
    ASSERT_TRUE(got.IsNumeric());
    // Exact equality here, without the tolerance ExpectValue grants to doubles.
    EXPECT_EQ(got.AsNumber(), v.num);
  } else if (t == "D") {
    ASSERT_TRUE(got.IsDate());
    EXPECT_EQ(DateText(got.Julian()), v.str);
  } else if (t == "L") {
    ASSERT_TRUE(got.IsLogical());
    EXPECT_EQ(got.AsLogical(), v.b);
  } else {
    // An unknown type letter must fail, or its value would pass uncompared.
    ADD_FAILURE() << "variant type " << t;
  }
}

TEST_P(FixtureTables, EveryRecordMatchesTheReferenceReading) {
  // Absent fixtures fail the test instead of skipping it, so a broken setup cannot look like a
  // pass.
  if (!HaveFixtures()) GTEST_FAIL() << "fixture directory absent: " << FixtureDir();
  const std::string name = GetParam();
  const Json j = rilo::test::LoadJsonFile(FixtureDir() + "/" + name + ".json");
  auto area = OpenOrDie(j["rdd"].str, FixtureDir() + "/" + j["dbf"].str, true, true);
  ASSERT_NE(area, nullptr);
  auto* dbf = static_cast<DbfArea*>(area.get());
  const DbfHeader& h = dbf->Header();
  const Json& jh = j["header"];

  // The JSON holds this byte as hexadecimal text: "83" becomes 131.
  EXPECT_EQ(h.raw[0], std::stoi(jh["version_byte"].str, nullptr, 16));
  EXPECT_EQ(h.header_len, jh["header_len"].Int());
  EXPECT_EQ(h.record_len, jh["record_len"].Int());
  // Only bit 0 counts: flags of 3 give 1, flags of 2 give 0.
  EXPECT_EQ(h.production, jh["flags_byte28"].Int() & 1);
  EXPECT_EQ(*area->RecCount(), static_cast<uint32_t>(j["lastrec"].Int()));
  EXPECT_EQ(Hex(std::span<const uint8_t>(h.raw, 32)), jh["header_bytes_0_31_hex"].str);
  const Json& memo = j["memo"];
  if (memo["has_memo_file"].b) {
    ASSERT_NE(dbf->Memo(), nullptr);
    EXPECT_EQ(static_cast<int>(dbf->Memo()->type()), memo["memotype"].Int());
    EXPECT_EQ(dbf->Memo()->block_size(), static_cast<uint32_t>(memo["blocksize"].Int()));
  }

  // dbStruct as the reference reads it: the visible fields, in order.
  const Json& st = j["dbstruct"];
  // Must stop on a mismatch, since the loop below indexes both lists with the same i.
  ASSERT_EQ(area->FieldCount(), st.size());
  std::vector<char> types;
  for (size_t i = 0; i < st.size(); ++i) {
    const FieldSpec& f = area->Field(static_cast<uint16_t>(i));
    EXPECT_EQ(f.name, st[i][0].str);
    EXPECT_EQ(std::string(1, f.type), st[i][1].str) << f.name;
    EXPECT_EQ(f.len, st[i][2].Int()) << f.name;
    EXPECT_EQ(f.dec, st[i][3].Int()) << f.name;
    types.push_back(f.type);
  }
  for (size_t i = 0; i < h.fields.size(); ++i) {
    for (const auto& jf : jh["fields"].arr) {
      if (jf["name"].str == h.fields[i].name) EXPECT_EQ(h.fields[i].offset, jf["offset"].Int()) << h.fields[i].name;
    }
  }

  // Some fixtures list only their first and last records: visit the listed ones.
  const Json& recs = j["records"];
  for (size_t r = 0; r < recs.size(); ++r) {
    const Json& jr = recs[r];
    // The record number comes from the JSON, not from r, because the list may have gaps.
    ASSERT_TRUE(area->GoTo(static_cast<uint32_t>(jr["recno"].Int())).ok());
    ASSERT_FALSE(area->Eof()) << r;
    EXPECT_EQ(*area->Deleted(), jr["deleted"].b) << "record " << r + 1;
    auto bytes = *area->RecordBytes();
    if (jr["raw_deleted_flag"].IsString()) EXPECT_EQ(Hex(bytes.subspan(0, 1)), jr["raw_deleted_flag"].str);
    for (uint16_t i = 0; i < area->FieldCount(); ++i) {
      const FieldSpec& f = area->Field(i);
      const std::string where = "record " + std::to_string(jr["recno"].Int()) + " field " + f.name;
      Value v;
      ASSERT_TRUE(area->GetValue(i, &v).ok()) << where;
      if (f.type == 'V') ExpectVariant(jr[f.name], v, where);
      else ExpectValue(jr[f.name], v, f.type, where);
      const Json& raw = jr["raw"][f.name];
      if (raw.IsString()) {
        // Uses the area's field index on the header's list as well, so both must agree on the
        // position of visible fields.
        const DbfField& df = h.fields[i];
        EXPECT_EQ(Hex(bytes.subspan(df.offset, df.len)), raw.str) << where;
      }
    }
  }
  // A walk in natural order visits every record once and ends at EOF.
  ASSERT_TRUE(area->GoTop().ok());
  // With 5 records the walk counts 5 and stops on record number 6; with none the loop is not
  // entered and the number is 1.
  int64_t seen = 0;
  while (!area->Eof()) {
    ++seen;
    ASSERT_TRUE(area->Skip(1).ok());
  }
  EXPECT_EQ(seen, j["lastrec"].Int());
  EXPECT_EQ(area->RecNo(), j["lastrec"].Int() + 1);
  EXPECT_TRUE(area->Close().ok());
}

// The fixture names double as test names, so they may hold only letters, digits and underscores.
INSTANTIATE_TEST_SUITE_P(All, FixtureTables,
                         ::testing::Values("ext_types", "customers_ntx", "customers_cdx", "customers_six",
                                           "customers_nsx", "empty_ntx", "empty_cdx", "big", "cp_de850",
                                           "cp_bin850", "cp_ru866"),
                         [](const auto& info) { return std::string(info.param); });

}  // namespace
}  // namespace rilo::runtime::rdd::dbf
