// Every fixture table made again by our drivers from its definition and its values: created
// with the field list the established runtime wrote and the drivers' default memo settings, each record appended blank and then given
// the values that differ from a blank record (in field order, as a program assigns them),
// deleted where the fixture record is, and the orders made on it. The table and its memo file
// must equal the established files byte for byte, but for the update date and the times of
// modification fields.
#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <vector>

#include "runtime/cdp/codepage.h"
#include "runtime/lang/thread_state.h"
#include "runtime/rdd/dbf/dbf_area.h"
#include "runtime_rdd/rdd_test_support.h"
#include "support/fixture_json.h"
#include "support/temp_dir.h"

namespace rilo::runtime::rdd {
namespace {

using rilo::test::Json;
using rilo::test::TempDir;

std::string FixturePath(const std::string& name) { return std::string(RILO_FIXTURE_DIR) + "/" + name; }

// The field list as the established runtime wrote it, without the system's _NullFlags.
std::vector<FieldSpec> WrittenFields(const Json& header) {
  std::vector<FieldSpec> out;
  for (const Json& f : header["fields"].arr) {
    if (f["type"].str == "0") continue;
    out.push_back({f["name"].str, f["type"].str[0], uint16_t(f["len"].Int()), uint16_t(f["dec"].Int()), 0});
  }
  return out;
}

bool Automatic(char type) { return type == '+' || type == '=' || type == '^'; }

std::string FirstDifference(const std::string& got, const std::string& want, const std::vector<bool>& ignore) {
  if (got.size() != want.size())
    return "size " + std::to_string(got.size()) + " instead of " + std::to_string(want.size());
  for (size_t i = 0; i < got.size(); ++i) {
    if (i < ignore.size() && ignore[i]) continue;
    if (got[i] != want[i]) {
      char b[96];
      std::snprintf(b, sizeof b, "offset %zu: %02X instead of %02X", i, uint8_t(got[i]), uint8_t(want[i]));
      return b;
    }
  }
  return "";
}

struct Rebuild {
  const char* json;
  bool orders;  // the fixture's orders live in a production bag of the table
};

void PrintTo(const Rebuild& r, std::ostream* os) { *os << r.json; }

// Runs the test under the codepage the fixture was made under, as its program did.
class FixtureRebuild : public ::testing::TestWithParam<Rebuild> {
 protected:
  void TearDown() override { SelectCodepage(before_); }
  const cdp::Codepage& before_ = CurrentCodepage();
};

TEST_P(FixtureRebuild, TableAndMemoEqualTheEstablishedFiles) {
  testing::RegisterEveryFormat();
  const Json j = rilo::test::LoadJsonFile(FixturePath(std::string(GetParam().json) + ".json"));
  ASSERT_FALSE(j.IsNull()) << GetParam().json;
  const cdp::Codepage* vm = cdp::FindCodepage(j["sets"]["VM_CODEPAGE"].str);
  ASSERT_NE(vm, nullptr);
  SelectCodepage(*vm);
  const std::string driver = j["rdd"].str;
  const std::string table = j["dbf"].str;
  const std::string stem = table.substr(0, table.size() - 4);
  TempDir dir;

  OpenInfo src_info;
  src_info.file = FixturePath(table);
  src_info.shared = true;
  src_info.read_only = true;
  src_info.codepage = j["table_codepage"].str;
  auto src = OpenTable(driver, src_info);
  ASSERT_TRUE(src.ok());
  ASSERT_TRUE((*src)->OrderListClear().ok());

  CreateInfo ci;
  ci.file = dir.File(table);
  ci.fields = WrittenFields(j["header"]);
  ci.codepage = src_info.codepage;
  DbStatus st = CreateTable(driver, ci);
  ASSERT_TRUE(st.ok()) << st.gen_code() << "/" << st.sub_code();
  OpenInfo oi;
  oi.file = ci.file;
  oi.shared = false;
  oi.codepage = ci.codepage;
  auto dst = OpenTable(driver, oi);
  ASSERT_TRUE(dst.ok());
  WorkArea& from = **src;
  WorkArea& to = **dst;
  ASSERT_EQ(from.FieldCount(), to.FieldCount());

  const uint32_t count = *from.RecCount();
  const auto* h = &static_cast<dbf::DbfArea&>(from).Header();
  std::vector<size_t> stamped;  // record offsets of modification-time fields
  for (const auto& f : h->fields)
    if (f.type == '=') stamped.push_back(f.offset);
  for (uint32_t r = 1; r <= count; ++r) {
    ASSERT_TRUE(from.GoTo(r).ok());
    ASSERT_TRUE(to.Append(true).ok());
    const std::vector<uint8_t> want(from.RecordBytes()->begin(), from.RecordBytes()->end());
    const std::vector<uint8_t> blank(to.RecordBytes()->begin(), to.RecordBytes()->end());
    for (uint16_t i = 0; i < from.FieldCount(); ++i) {
      const auto& df = h->fields[i];
      if (Automatic(df.type)) continue;
      if (std::equal(want.begin() + df.offset, want.begin() + df.offset + df.len, blank.begin() + df.offset)) continue;
      Value v;
      ASSERT_TRUE(from.GetValue(i, &v).ok());
      v.MakeOwned();
      if (v.IsNil()) continue;
      st = to.PutValue(i, v);
      ASSERT_TRUE(st.ok()) << "record " << r << " field " << df.name << ": " << st.gen_code() << "/" << st.sub_code();
    }
    if (*from.Deleted()) {
      ASSERT_TRUE(to.Delete().ok());
    }
  }
  if (GetParam().orders) {
    for (const Json& o : j["orders"].arr) {
      OrderCreateInfo oc;
      oc.bag_file = ci.file.substr(0, ci.file.size() - 4);
      oc.tag = o["tag"].str;
      oc.key_expr = o["key"].str;
      oc.for_expr = o["for"].str;
      oc.unique = o["unique"].b;
      oc.descending = o["descend"].b;
      st = to.OrderCreate(oc);
      ASSERT_TRUE(st.ok()) << oc.tag << ": " << st.gen_code() << "/" << st.sub_code();
    }
  }
  const std::string memo_file = to.Info().memo_file;
  ASSERT_TRUE(to.Close().ok());
  ASSERT_TRUE(from.Close().ok());

  const std::string want = TempDir::Read(FixturePath(table));
  const std::string got = TempDir::Read(ci.file);
  std::vector<bool> ignore(want.size(), false);
  for (size_t i = 1; i <= 3; ++i) ignore[i] = true;  // date of the last update
  for (uint32_t r = 0; r < count; ++r)
    for (size_t off : stamped)
      for (size_t k = 0; k < 8; ++k) ignore[h->header_len + size_t(r) * h->record_len + off + k] = true;
  EXPECT_EQ(FirstDifference(got, want, ignore), "") << table;

  if (j["memo"]["has_memo_file"].b) {
    ASSERT_FALSE(memo_file.empty());
    const std::string ext = j["memo"]["ext"].str;
    EXPECT_EQ(FirstDifference(TempDir::Read(memo_file), TempDir::Read(FixturePath(stem + ext)), {}), "")
        << stem + ext;
  }
}

INSTANTIATE_TEST_SUITE_P(Fixtures, FixtureRebuild,
                         ::testing::Values(Rebuild{"ext_types", true}, Rebuild{"customers_ntx", false},
                                           Rebuild{"customers_cdx", true}, Rebuild{"customers_six", true},
                                           Rebuild{"customers_nsx", true}, Rebuild{"empty_ntx", false},
                                           Rebuild{"empty_cdx", true}, Rebuild{"big", true},
                                           Rebuild{"cp_de850", true}, Rebuild{"cp_bin850", true},
                                           Rebuild{"cp_ru866", true}),
                         [](const auto& info) { return std::string(info.param.json); });

}  // namespace
}  // namespace rilo::runtime::rdd
