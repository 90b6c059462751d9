// CDX and NSX bags on DBF work areas: production bags opened with the table,
// orders walked and sought through the area, key maintenance on writes and
// appends, new tags created from the table's records.
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>

#include "runtime/item/date_format.h"
#include "runtime/lang/function_table.h"
#include "runtime/lib/standard_functions.h"
#include "runtime/rdd/cdx/cdx_format.h"
#include "runtime/rdd/dbf/dbf_area.h"
#include "runtime/rdd/driver_registry.h"
#include "runtime/rdd/nsx/nsx_format.h"
#include "runtime_cdx/cdx_test_support.h"
#include "support/order_steps.h"

namespace rilo::runtime::index {
namespace {

using rilo::testing::FixturePath;
using rilo::testing::Json;
using rilo::testing::Recnos;

// Exercises index orders through the work area interface, with the same tests run for three
// drivers and the expected orders and seeks read from JSON. SetUp registers the drivers, copies
// table, bag and memo file into a directory of the test's own and opens the table there, so tests
// may write without touching the fixtures. WalkOrder selects an order and collects its record
// numbers, which the tests compare with recorded or computed lists. Order numbers start at 1 while
// the JSON array starts at 0, hence the i + 1 and n - 1. The last test needs no recorded bag to
// start from: it creates one from a bare table and compares the bytes.
struct TableCase {
  const char* fixture;
  const char* driver;
  const char* bag_ext;
  const char* memo_ext;
};

void PrintTo(const TableCase& c, std::ostream* os) { *os << c.fixture; }

// The extensions must be the ones the driver looks for beside the table, because Open names only
// the .dbf file.
const TableCase kTables[] = {
    {"customers_cdx", "DBFCDX", ".cdx", ".fpt"},
    {"customers_six", "SIXCDX", ".cdx", ".fpt"},
    {"customers_nsx", "DBFNSX", ".nsx", ".smt"},
};

class TagOrderTest : public ::testing::TestWithParam<TableCase> {
 protected:
  void SetUp() override {
    RILO_REQUIRE_FIXTURES();
    // Registration is global, so the static initializer does it once for all the parameters and
    // tests of this class.
    static bool registered = [] {
      rdd::dbf::RegisterDbfDrivers();
      cdx::RegisterCdxFormat();
      nsx::RegisterNsxFormat();
      lib::RegisterStandardFunctions(FunctionTable::Global());
      return true;
    }();
    (void)registered;
    const TableCase& p = GetParam();
    json_ = rilo::test::LoadJsonFile(FixturePath(std::string(p.fixture) + ".json"));
    ASSERT_FALSE(json_.IsNull());
    for (const char* ext : {".dbf", p.bag_ext, p.memo_ext})
      rilo::testing::CopyFixture(dir_, p.fixture + std::string(ext));
    area_ = Open();
    ASSERT_NE(area_, nullptr);
  }

  // Returns null after a failed open. The failure is recorded with EXPECT because ASSERT cannot be
  // used in a function that returns a value, so callers must check for null before using the area.
  std::unique_ptr<rdd::WorkArea> Open(bool shared = false) {
    rdd::OpenInfo oi;
    oi.file = dir_.File(std::string(GetParam().fixture) + ".dbf");
    oi.shared = shared;
    auto a = rdd::OpenTable(GetParam().driver, oi);
    EXPECT_TRUE(a.ok()) << a.status().gen_code() << "/" << a.status().sub_code() << " "
                        << (a.ok() ? "" : a.status().error().description);
    return a.ok() ? std::move(*a) : nullptr;
  }

  // Leaves order n selected and, after a complete walk, the area at end of file, so callers must
  // position the area again before reading a record.
  std::vector<uint32_t> WalkOrder(rdd::WorkArea* a, size_t n) {
    EXPECT_TRUE(a->SetOrder(n).ok());
    std::vector<uint32_t> out;
    EXPECT_TRUE(a->GoTop().ok());
    // The limit ends the walk if a damaged order leads in a circle; the fixture tables are far
    // smaller.
    while (!a->Eof() && out.size() < 100000) {
      out.push_back(a->RecNo());
      EXPECT_TRUE(a->Skip(1).ok());
    }
    return out;
  }

  Json json_;
  rilo::testing::TempDir dir_;
  // Declared after dir_ and therefore destroyed before it, so the area is gone before the
  // directory that holds its files.
  std::unique_ptr<rdd::WorkArea> area_;
};

TEST_P(TagOrderTest, ProductionBagOpensWithTheTable) {
  const Json& orders = json_["orders"];
  ASSERT_EQ(area_->OrderCount(), orders.size());
  for (size_t i = 0; i < orders.size(); ++i) {
    SCOPED_TRACE(orders[i]["tag"].str);
    rdd::Order* o = area_->OrderAt(i + 1);
    ASSERT_NE(o, nullptr);
    EXPECT_EQ(o->Desc().tag, orders[i]["tag"].str);
    EXPECT_EQ(o->Desc().key_type, orders[i]["keytype"].str[0]);
    EXPECT_EQ(o->Desc().key_size, uint16_t(orders[i]["keysize"].num));
    // The walk goes through the area while o stays in use: selecting the order does not replace
    // the object that OrderAt returned.
    EXPECT_EQ(WalkOrder(area_.get(), i + 1), Recnos(orders[i]["recnos"]));
    auto count = o->KeyCount();
    ASSERT_TRUE(count.ok());
    EXPECT_EQ(*count, uint32_t(orders[i]["keycount"].num));
  }
}

// What an order lists as coming after a record is what its steps then reach (the look ahead
// does not move the order), in both directions, up to the end, in a reversed order too; from a
// record its cursor does not stand on it lists nothing (it would need the record's key).
TEST_P(TagOrderTest, UpcomingListsWhatTheStepsReach) {
  for (size_t n = 1; n <= area_->OrderCount(); ++n) {
    rdd::Order* o = area_->OrderAt(n);
    SCOPED_TRACE(o->Desc().tag);
    ASSERT_TRUE(area_->SetOrder(n).ok());
    const bool descending = o->Desc().descending;
    for (bool reversed : {false, true}) {
      // Unequal means the wanted direction: for a descending tag, reversed false gives true, its
      // own direction, and reversed true gives false, ascending.
      ASSERT_TRUE(o->SetDescending(reversed != descending).ok());
      for (int dir : {1, -1}) {
        SCOPED_TRACE(std::to_string(dir) + (reversed ? " reversed" : ""));
        ASSERT_TRUE((dir > 0 ? area_->GoTop() : area_->GoBottom()).ok());
        ASSERT_TRUE(area_->Skip(dir).ok());  // the cursor stands on what a step answered
        const uint32_t from = area_->RecNo();
        const std::vector<uint32_t> stepped = rilo::test::ExpectUpcomingAsSteps(*area_, *o, dir);
        ASSERT_FALSE(stepped.empty());
        uint32_t few[3];
        // Moving to the last record reached takes the cursor away from the starting record, so the
        // lookup from there must answer 0 although few has room for three.
        ASSERT_TRUE(area_->GoTo(stepped.back()).ok());
        EXPECT_EQ(o->Upcoming(from, dir > 0, few), 0u) << "the cursor stands elsewhere";
      }
    }
    // Puts back the tag's own direction, which the inner loop has left reversed.
    ASSERT_TRUE(o->SetDescending(descending).ok());
  }
}

TEST_P(TagOrderTest, SeeksThroughTheArea) {
  for (const Json& s : json_["seeks"].arr) {
    size_t n = area_->FindOrder(s["order"].str);
    ASSERT_GT(n, 0u);
    ASSERT_TRUE(area_->SetOrder(n).ok());
    char type = area_->OrderAt(n)->Desc().key_type;
    // The value must have the type of the order's key: a number for N, a date built from its text
    // for D, and the raw bytes for the rest.
    Value v = type == 'N'   ? Value::Double(s["value"].num)
              : type == 'D' ? Value::Date(int32_t(item::Stod(s["value"].str)))
                            : Value::String(s["value"].Bytes());
    SCOPED_TRACE(s["order"].str + " " + std::string(s["value"].str));
    // Seek answers ok when no key matches as well; the outcome is read from Found, Eof and RecNo.
    ASSERT_TRUE(area_->Seek(v, s["softseek"].b, s["findlast"].b).ok());
    EXPECT_EQ(area_->Found(), s["found"].b);
    EXPECT_EQ(area_->Eof(), s["eof"].b);
    EXPECT_EQ(area_->RecNo(), uint32_t(s["recno"].num));
  }
}

TEST_P(TagOrderTest, ScopesLimitMovementAndCounts) {
  size_t n = area_->FindOrder("NAME");
  ASSERT_TRUE(area_->SetOrder(n).ok());
  rdd::Order* o = area_->OrderAt(n);
  // A scope value shorter than the key limits by its prefix: the bottom "C" still takes in every
  // name that begins with C, which is how want is gathered below.
  Value top = Value::String("B"), bottom = Value::String("C");
  ASSERT_TRUE(o->SetScope(rdd::ScopeSide::kTop, &top).ok());
  ASSERT_TRUE(o->SetScope(rdd::ScopeSide::kBottom, &bottom).ok());
  std::vector<uint32_t> walked = WalkOrder(area_.get(), n);
  std::vector<uint32_t> want;
  const Json& all = json_["orders"][n - 1];
  for (size_t i = 0; i < all["keys"].size(); ++i) {
    char c = all["keys"][i].str[0];
    if (c == 'B' || c == 'C') want.push_back(uint32_t(all["recnos"][i].num));
  }
  ASSERT_FALSE(want.empty());
  EXPECT_EQ(walked, want);
  auto count = o->KeyCount();
  ASSERT_TRUE(count.ok());
  EXPECT_EQ(*count, want.size());
  ASSERT_TRUE(area_->GoTo(want[1]).ok());
  auto pos = o->KeyPosition(want[1]);
  ASSERT_TRUE(pos.ok());
  // Positions count from the top of the scope, not of the whole order, so the second record inside
  // it is at 2.
  EXPECT_EQ(*pos, 2u);
  // A null value removes that side of the scope; the full walk below shows that both sides are
  // gone.
  ASSERT_TRUE(o->SetScope(rdd::ScopeSide::kTop, nullptr).ok());
  ASSERT_TRUE(o->SetScope(rdd::ScopeSide::kBottom, nullptr).ok());
  EXPECT_EQ(WalkOrder(area_.get(), n).size(), all["recnos"].size());
  // Without scopes: positions count from the order's top, descending too.
  for (const char* tag : {"NAME", "AMTDESC"}) {
    size_t t = area_->FindOrder(tag);
    const Json& rec = json_["orders"][t - 1]["recnos"];
    // Tries both ends and one place inside. Index 57 must give position 58, and AtPosition(58)
    // must lead back to the same record.
    for (size_t i : {size_t(0), size_t(57), rec.size() - 1}) {
      uint32_t r = uint32_t(rec[i].num);
      ASSERT_TRUE(area_->GoTo(r).ok());
      auto p = area_->OrderAt(t)->KeyPosition(r);
      ASSERT_TRUE(p.ok());
      EXPECT_EQ(*p, i + 1) << tag << " record " << r;
      auto at = area_->OrderAt(t)->AtPosition(uint32_t(i + 1));
      ASSERT_TRUE(at.ok());
      EXPECT_EQ(*at, r) << tag;
    }
  }
}

TEST_P(TagOrderTest, WritesAndAppendsKeepEveryOrderSorted) {
  int name = area_->FieldIndex("NAME"), amount = area_->FieldIndex("AMOUNT");
  ASSERT_GE(name, 0);
  ASSERT_GE(amount, 0);
  // These rows get the lowest amounts: record 3 gets -503 and record 150 gets -650, so 150 must
  // come first by AMOUNT.
  for (uint32_t r : {3u, 50u, 77u, 150u}) {
    ASSERT_TRUE(area_->GoTo(r).ok());
    ASSERT_TRUE(area_->PutValue(uint16_t(name), Value::String("AARON " + std::to_string(r))).ok());
    ASSERT_TRUE(area_->PutValue(uint16_t(amount), Value::Double(-500.0 - r, 12, 2)).ok());
  }
  // The appended rows become records 201 to 230. The last one has i = 29 and the amount 1029, so
  // 230 must come last by AMOUNT and first by AMTDESC.
  for (int i = 0; i < 30; ++i) {
    ASSERT_TRUE(area_->Append(false).ok());
    ASSERT_TRUE(area_->PutValue(uint16_t(name), Value::String("ZOE " + std::to_string(i))).ok());
    ASSERT_TRUE(area_->PutValue(uint16_t(amount), Value::Double(1000.0 + i, 12, 2)).ok());
  }
  // Writes out the last appended record, which no later move has done yet, before the pages are
  // checked.
  ASSERT_TRUE(area_->GoCold().ok());
  for (size_t n = 1; n <= area_->OrderCount(); ++n) {
    SCOPED_TRACE(area_->OrderAt(n)->Desc().tag);
    EXPECT_TRUE(area_->OrderAt(n)->CheckPages().ok());
  }
  // Every order walks all its records with their current values in order.
  std::vector<uint32_t> by_name = WalkOrder(area_.get(), area_->FindOrder("NAME"));
  ASSERT_EQ(by_name.size(), 230u);
  std::string prev;
  for (uint32_t r : by_name) {
    ASSERT_TRUE(area_->GoTo(r).ok());
    Value v;
    ASSERT_TRUE(area_->GetValue(uint16_t(name), &v).ok());
    std::string key(v.Str());
    // Folds only a to z ('b', 98, becomes 'B', 66), so the check holds for names that differ in
    // case.
    for (char& c : key) c = char(c >= 'a' && c <= 'z' ? c - 32 : c);
    // Equal neighbours are allowed because names can repeat; the empty prev lets the first key
    // pass.
    EXPECT_LE(prev, key) << r;
    prev = key;
  }
  // A changed record must still be in the order after its old key was replaced.
  EXPECT_NE(std::find(by_name.begin(), by_name.end(), 150u), by_name.end());
  std::vector<uint32_t> by_amount = WalkOrder(area_.get(), area_->FindOrder("AMOUNT"));
  ASSERT_EQ(by_amount.size(), 230u);
  EXPECT_EQ(by_amount.front(), 150u);
  EXPECT_EQ(by_amount.back(), 230u);
  std::vector<uint32_t> desc = WalkOrder(area_.get(), area_->FindOrder("AMTDESC"));
  EXPECT_EQ(desc.front(), 230u);
  EXPECT_EQ(desc.back(), 150u);
  // The orders survive a reopen.
  ASSERT_TRUE(area_->Close().ok());
  // The bag is read again from disk, and the order number is looked up anew in the reopened area.
  area_ = Open();
  ASSERT_NE(area_, nullptr);
  EXPECT_EQ(WalkOrder(area_.get(), area_->FindOrder("NAME")), by_name);
}

TEST_P(TagOrderTest, CreatedTagsOrderTheTable) {
  rdd::OrderCreateInfo info;
  // This is the bag already opened with the table, so the new tag joins the existing ones.
  info.bag_file = dir_.File(std::string(GetParam().fixture) + GetParam().bag_ext);
  info.tag = "CODEDESC";
  info.key_expr = "CODE";
  info.descending = true;
  ASSERT_TRUE(area_->OrderCreate(info).ok());
  size_t n = area_->FindOrder("CODEDESC");
  ASSERT_GT(n, 0u);
  std::vector<uint32_t> walked = WalkOrder(area_.get(), n);
  ASSERT_EQ(walked.size(), 200u);
  // CODE rises with the record number in these tables, so the descending walk runs 200, 199, down
  // to 1.
  for (size_t i = 0; i < walked.size(); ++i) ASSERT_EQ(walked[i], 200 - i);
  EXPECT_TRUE(area_->OrderAt(n)->CheckPages().ok());
  ASSERT_TRUE(area_->OrderDestroy("CODEDESC").ok());
  EXPECT_EQ(area_->FindOrder("CODEDESC"), 0u);
}

// Two shared opens of one table: what one area writes, the other's orders see
// at its next locked read (change counter / version), in every driver.
TEST_P(TagOrderTest, SharedAreasSeeEachOthersKeys) {
  // The area from SetUp is open exclusively and must be closed before the table can be opened
  // twice as shared.
  ASSERT_TRUE(area_->Close().ok());
  std::unique_ptr<rdd::WorkArea> writer = Open(true), reader = Open(true);
  ASSERT_NE(writer, nullptr);
  ASSERT_NE(reader, nullptr);
  size_t name_w = writer->FindOrder("NAME"), name_r = reader->FindOrder("NAME");
  ASSERT_TRUE(reader->SetOrder(name_r).ok());
  // This first miss makes the reader load index pages before the write, so the second seek
  // succeeds only if the reader notices that they are out of date.
  ASSERT_TRUE(reader->Seek(Value::String("AAAA"), false, false).ok());
  EXPECT_FALSE(reader->Found());
  int name = writer->FieldIndex("NAME");
  ASSERT_TRUE(writer->SetOrder(name_w).ok());
  ASSERT_TRUE(writer->GoTo(7).ok());
  // A shared table needs the record lock before the write. GoCold then writes record and keys
  // while the lock is still held, and only after that is it released.
  auto locked = writer->LockRecord(7, false);
  ASSERT_TRUE(locked.ok() && *locked);
  ASSERT_TRUE(writer->PutValue(uint16_t(name), Value::String("AAAA SHARED")).ok());
  ASSERT_TRUE(writer->GoCold().ok());
  ASSERT_TRUE(writer->UnlockAll().ok());
  ASSERT_TRUE(reader->Seek(Value::String("AAAA"), false, false).ok());
  EXPECT_TRUE(reader->Found());
  EXPECT_EQ(reader->RecNo(), 7u);
  // The reader's walk still has all 200 keys.
  EXPECT_EQ(WalkOrder(reader.get(), name_r).size(), 200u);
  EXPECT_TRUE(reader->OrderAt(name_r)->CheckPages().ok());
}

// The big fixture's three tags created through a DBFCDX work area from the
// table alone: the same multi-level bag, byte for byte.
TEST(TagOrderCreateTest, BigTableTagsMatchTheEstablishedFile) {
  RILO_REQUIRE_FIXTURES();
  rdd::dbf::RegisterDbfDrivers();
  cdx::RegisterCdxFormat();
  lib::RegisterStandardFunctions(FunctionTable::Global());
  rilo::testing::TempDir dir;
  rilo::testing::CopyFixture(dir, "big.dbf");
  rdd::OpenInfo oi;
  oi.file = dir.File("big.dbf");
  oi.shared = false;
  auto a = rdd::OpenTable("DBFCDX", oi);
  ASSERT_TRUE(a.ok());
  std::unique_ptr<rdd::WorkArea> area = std::move(*a);
  struct TagDef {
    const char* tag;
    const char* key;
    bool descending;
  };
  // The order of this list matters: it decides the layout of the file being compared, and AMT must
  // be third to match orders[2] in the JSON.
  for (const TagDef& d : {TagDef{"ID", "ID", false}, TagDef{"NAME", "UPPER(NAME)", false},
                          TagDef{"AMT", "AMT", true}}) {
    rdd::OrderCreateInfo info;
    info.bag_file = dir.File("big.cdx");
    info.tag = d.tag;
    info.key_expr = d.key;
    info.descending = d.descending;
    rdd::DbStatus st = area->OrderCreate(info);
    ASSERT_TRUE(st.ok()) << st.gen_code() << "/" << st.sub_code();
  }
  // The AMT tag walks in the recorded order.
  Json json;
  json = rilo::test::LoadJsonFile(FixturePath("big.json"));
  ASSERT_FALSE(json.IsNull());
  size_t amt = area->FindOrder("AMT");
  ASSERT_TRUE(area->SetOrder(amt).ok());
  std::vector<uint32_t> walked;
  ASSERT_TRUE(area->GoTop().ok());
  while (!area->Eof()) {
    walked.push_back(area->RecNo());
    ASSERT_TRUE(area->Skip(1).ok());
  }
  ASSERT_EQ(walked.size(), 20000u);
  // Only the start of the walk is compared here; the rest of the order is covered by the byte
  // comparison.
  std::vector<uint32_t> first = Recnos(json["orders"][2]["recnos_first"]);
  EXPECT_EQ(std::vector<uint32_t>(walked.begin(), walked.begin() + first.size()), first);
  // Closing comes before reading the file, so that the area has written everything out.
  ASSERT_TRUE(area->Close().ok());
  // Byte for byte, the AMT tag's double keys (read from the table's numeric text) included.
  std::string want, got;
  want = rilo::test::TempDir::Read(FixturePath("big.cdx"));
  ASSERT_FALSE(want.empty());
  got = rilo::test::TempDir::Read(dir.File("big.cdx"));
  ASSERT_FALSE(got.empty());
  // Fatal, because the loop below checks only want.size() and would read past a shorter got.
  ASSERT_EQ(got.size(), want.size());
  size_t diff = 0;
  while (diff < want.size() && got[diff] == want[diff]) ++diff;
  EXPECT_EQ(diff, want.size()) << "first difference at offset " << diff;
}

INSTANTIATE_TEST_SUITE_P(Tables, TagOrderTest, ::testing::ValuesIn(kTables),
                         [](const auto& info) { return std::string(info.param.fixture); });

}  // namespace
}  // namespace rilo::runtime::index
