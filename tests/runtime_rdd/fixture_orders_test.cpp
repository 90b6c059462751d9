// The customers fixtures' orders through a work area, in every index format: a rebuild gives
// the key order the established runtime recorded, a zap empties them, orders run under their
// bag lock, and one bag of several closes.
#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <vector>

#include "runtime/lang/function_table.h"
#include "runtime/lang/thread_state.h"
#include "runtime/lib/standard_functions.h"
#include "runtime/rdd/dbf/dbf_area.h"
#include "runtime/rdd/cdx/cdx_format.h"
#include "runtime/rdd/nsx/nsx_format.h"
#include "runtime/rdd/ntx/ntx_order.h"
#include "runtime_rdd/rdd_test_support.h"
#include "support/fixture_json.h"
#include "support/temp_dir.h"

namespace rilo::runtime::rdd {
namespace {

namespace fs = std::filesystem;
using namespace testing;

// The table name is also the stem of the fixture's files: SetUp loads the JSON description of that
// name and copies the other files that start with it.
struct Fixture {
  const char* table;
  const char* driver;
};

// GoogleTest finds this overload by argument lookup and uses it for the parameter in its output,
// in place of a dump of the two pointers.
void PrintTo(const Fixture& f, std::ostream* os) { *os << f.table << " " << f.driver; }

// Each test changes its own copy of the fixture in dir_, while json_ keeps the recorded orders to
// compare with. Order numbers are 1-based as in the work area, so order n is json_["orders"][n -
// 1].
class FixtureOrders : public ::testing::TestWithParam<Fixture> {
 protected:
  void SetUp() override {
    RegisterEveryFormat();
    const fs::path src = RILO_FIXTURE_DIR;
    if (!fs::is_directory(src)) GTEST_FAIL() << "fixture directory absent: " << RILO_FIXTURE_DIR;
    const std::string table = GetParam().table;
    json_ = rilo::test::LoadJsonFile((src / (table + ".json")).string());
    ASSERT_FALSE(json_.IsNull());
    for (const auto& e : fs::directory_iterator(src)) {
      const std::string f = e.path().filename().string();
      // The prefix test picks the table with its companion files and bags. The JSON file is read
      // from the source directory and is not copied.
      if (f.rfind(table, 0) == 0 && e.path().extension() != ".json") {
        fs::copy_file(e.path(), dir_.File(f));
        // A copy can take over a read-only mode from the source tree, and the tests have to write
        // to it.
        fs::permissions(dir_.File(f), fs::perms::owner_write, fs::perm_options::add);
      }
    }
    OpenArea(true);
  }

  void OpenArea(bool shared) {
    // The old area has to let go of the files before the same table is opened again, above all for
    // an exclusive open. A failed ASSERT here leaves only this helper, not the test that called
    // it.
    if (area_) ASSERT_TRUE(area_->Close().ok());
    area_ = Open(dir_.File(std::string(GetParam().table) + ".dbf"), shared, GetParam().driver);
    ASSERT_NE(area_, nullptr);
    // No orders after the open means no bag came along with the table. The bags are then added in
    // JSON order, which keeps order n in step with entry n - 1.
    if (area_->OrderCount() == 0) {
      for (const auto& o : json_["orders"].arr)
        ASSERT_TRUE(area_->OrderListAdd(dir_.File(o["bag"].str + ".ntx")).ok());
    }
    ASSERT_EQ(area_->OrderCount(), json_["orders"].size());
  }

  // Leaves order n as the controlling order and the area at end of file.
  std::vector<uint32_t> Walk(size_t n) {
    std::vector<uint32_t> out;
    EXPECT_TRUE(area_->SetOrder(n).ok());
    EXPECT_TRUE(area_->GoTop().ok());
    // The limit ends the walk at 1001 entries, so an order whose links run in a circle fails the
    // comparison instead of hanging the test.
    while (!area_->Eof() && out.size() <= 1000) {
      out.push_back(area_->RecNo());
      EXPECT_TRUE(area_->Skip(1).ok());
    }
    return out;
  }
  std::vector<uint32_t> Recnos(size_t n) {
    std::vector<uint32_t> out;
    for (const auto& r : json_["orders"][n - 1]["recnos"].arr) out.push_back(uint32_t(r.Int()));
    return out;
  }

  rilo::test::TempDir dir_;
  rilo::test::Json json_;
  std::unique_ptr<WorkArea> area_;
};

TEST_P(FixtureOrders, RebuildGivesTheRecordedKeyOrder) {
  // The area is still the shared one from SetUp, so this also covers a reindex without exclusive
  // use.
  const DbStatus st = area_->Reindex();
  ASSERT_TRUE(st.ok()) << st.error().gen_code << "-" << st.error().sub_code << " "
                       << st.error().description;
  for (size_t n = 1; n <= area_->OrderCount(); ++n) {
    SCOPED_TRACE(json_["orders"][n - 1]["tag"].str);
    EXPECT_EQ(Walk(n), Recnos(n));
    // A right walk does not prove that the pages are well formed, so the structure is checked as
    // well. The callers here pass false when the callback only reads and true when it adds or
    // deletes keys.
    DbStatus check = area_->UseOrder(n, false, [](Order& o) { return o.CheckPages(); });
    EXPECT_TRUE(check.ok());
  }
}

TEST_P(FixtureOrders, ZapEmptiesEveryOrder) {
  // Zapping a table needs exclusive use, and SetUp opened it shared.
  OpenArea(false);
  ASSERT_TRUE(area_->Zap().ok());
  for (size_t n = 1; n <= area_->OrderCount(); ++n) {
    EXPECT_TRUE(Walk(n).empty());
    EXPECT_TRUE(area_->UseOrder(n, false, [](Order& o) { return o.CheckPages(); }).ok());
  }
}

TEST_P(FixtureOrders, HandKeptOrdersTakeGivenKeys) {
  OrderCreateInfo ci;
  ci.bag_file = dir_.File("hand");
  ci.tag = "HAND";
  ci.key_expr = "NAME";
  // A custom order takes no keys from the table when it is made; keys enter only through AddKey.
  // NAME still sets the key type and gives the key when none is passed.
  ci.custom = true;
  ASSERT_TRUE(area_->OrderCreate(ci).ok());
  const size_t n = area_->FindOrder("HAND");
  ASSERT_NE(n, 0u);
  EXPECT_TRUE(Walk(n).empty()) << "a custom order starts empty";
  // The key given need not match the record's NAME, which shows that the order stores what it is
  // handed.
  auto hand = [&](uint32_t recno, const char* key, bool add) {
    EXPECT_TRUE(area_->GoTo(recno).ok());
    const Value v = Value::String(key);
    return area_->UseOrder(n, true, [&](Order& o) {
      return add ? o.AddKey(recno, &v) : o.DeleteKey(recno, &v);
    });
  };
  ASSERT_TRUE(hand(5, "B", true).ok());
  ASSERT_TRUE(hand(6, "A", true).ok());
  ASSERT_TRUE(hand(7, "C", true).ok());
  // The keys are A for record 6, B for 5 and C for 7, so key order differs from both record order
  // and the order of insertion.
  EXPECT_EQ(Walk(n), (std::vector<uint32_t>{6, 5, 7}));
  ASSERT_TRUE(hand(6, "A", false).ok());
  EXPECT_EQ(Walk(n), (std::vector<uint32_t>{5, 7}));
  // Without a value the record's own key is taken.
  ASSERT_TRUE(area_->GoTo(1).ok());
  ASSERT_TRUE(area_->UseOrder(n, true, [](Order& o) { return o.AddKey(1); }).ok());
  EXPECT_EQ(Walk(n), (std::vector<uint32_t>{5, 7, 1})) << "\"Carl Walker\" sorts after \"C\"";
  const Value number = Value::Integer(3);
  EXPECT_FALSE(area_->UseOrder(n, true, [&](Order& o) { return o.AddKey(2, &number); }).ok())
      << "a key of another type";
}

TEST_P(FixtureOrders, UseOrderAnswersUnderTheBagLock) {
  for (size_t n = 1; n <= area_->OrderCount(); ++n) {
    uint32_t count = 0;
    ASSERT_TRUE(area_->UseOrder(n, false, [&](Order& o) {
                        auto r = o.KeyCount();
                        // The callback can only answer a status, so the count leaves through the
                        // captured variable and a failed KeyCount is passed on to the ASSERT.
                        if (!r.ok()) return r.take_status();
                        count = *r;
                        return DbStatus();
                      }).ok());
    EXPECT_EQ(count, json_["orders"][n - 1]["keycount"].Int());
  }
  // Zero means no order and 99 lies past the list. The callback itself would answer success, so
  // the error must come from UseOrder.
  EXPECT_EQ(area_->UseOrder(0, false, [](Order&) { return DbStatus(); }).gen_code(), kEgNoOrder);
  EXPECT_EQ(area_->UseOrder(99, false, [](Order&) { return DbStatus(); }).gen_code(), kEgNoOrder);
}

TEST_P(FixtureOrders, OrderListDeleteClosesOneBagAndKeepsTheFocus) {
  const size_t total = area_->OrderCount();
  EXPECT_EQ(area_->OrderListDelete("nosuch").gen_code(), kEgNoOrder);
  if (json_["orders"][0]["bag"].str == json_["orders"][1]["bag"].str) {
    // One compound bag: deleting it leaves no order.
    ASSERT_TRUE(area_->SetOrder(2).ok());
    // The trailing dot gives a name with an empty extension, which must still find the bag.
    ASSERT_TRUE(area_->OrderListDelete(std::string(GetParam().table) + ".").ok());
    EXPECT_EQ(area_->OrderCount(), 0u);
    EXPECT_EQ(area_->CurrentOrder(), 0u);
    return;
  }
  // Single-order bags: the controlling order's bag stays open and keeps the focus.
  ASSERT_TRUE(area_->SetOrder(2).ok());
  // Closing the first bag moves this order from number 2 to 1, so the tag is what identifies it
  // afterwards.
  const std::string tag = area_->OrderAt(2)->Desc().tag;
  // The bag is not in "sub" and the extension is in capitals: the match must rest on the bare file
  // name.
  ASSERT_TRUE(area_->OrderListDelete("sub/" + json_["orders"][0]["bag"].str + ".NTX").ok());
  EXPECT_EQ(area_->OrderCount(), total - 1);
  EXPECT_EQ(area_->OrderAt(area_->CurrentOrder())->Desc().tag, tag);
  // The order's number has changed but the JSON entry has not, hence Recnos(2).
  EXPECT_EQ(Walk(area_->CurrentOrder()), Recnos(2));
  ASSERT_TRUE(area_->OrderListDelete(json_["orders"][1]["bag"].str).ok());
  EXPECT_EQ(area_->CurrentOrder(), 0u) << "the controlling order's bag was closed";
}

// The driver name serves as test name because it is unique here and holds only letters, as
// GoogleTest requires of a suffix.
INSTANTIATE_TEST_SUITE_P(Formats, FixtureOrders,
                         ::testing::Values(Fixture{"customers_cdx", "DBFCDX"},
                                           Fixture{"customers_nsx", "DBFNSX"},
                                           Fixture{"customers_ntx", "DBFNTX"}),
                         [](const auto& info) { return std::string(info.param.driver); });

}  // namespace
}  // namespace rilo::runtime::rdd
