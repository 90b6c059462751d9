/*
 * Checks the text that rilo_IndexesInfo builds from the orders of an OrderSource, and the records
 * it leaves behind. FakeOrders plays the driver; the listed orders become INDEXSTRU records shared
 * through the table and ORDERSTRU nodes kept by each area. The fixture opens one table with two
 * areas to stand for two connections, and collects log lines for comparison. The table registry
 * must exist before the areas point into it, and the areas' orders are released before the
 * registry goes.
 */
#include "server/tables/orders/order_list.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "server/tables/tables_config.h"
#include "server/tables/tables_log.h"

namespace rilo::server {
namespace {

// Orders are numbered from 1, and 0 stands for natural order, so Facts reads orders[n - 1] and
// must not be asked for 0. The fake records whether natural order was selected, which is how a
// test sees that the active order was corrected.
struct FakeOrders : OrderSource {
  std::vector<OrderFacts> orders;
  size_t controlling = 0;
  bool structural = true;
  bool natural_selected = false;
  size_t OrderCount() override { return orders.size(); }
  size_t ControllingOrder() override { return controlling; }
  OrderFacts Facts(size_t n) override { return orders[n - 1]; }
  void SelectNaturalOrder() override { natural_selected = true; }
  bool DriverOpensProductionBag() override { return structural; }
};

// Makes a character order with a 10-byte key; tests change single facts afterwards. Bag and full
// path are the same text here, so a test that needs a short bag name sets it itself.
OrderFacts Tag(const std::string& tag, const std::string& path, const std::string& key) {
  OrderFacts f;
  f.tag = tag;
  f.bag = path;
  f.full_path = path;
  f.key = key;
  f.key_type = 'C';
  f.key_size = 10;
  f.compound = true;
  return f;
}

class OrderList : public ::testing::Test {
 protected:
  void SetUp() override {
    TablesConfig cfg;
    // Bag names in the answers are given relative to this directory.
    cfg.data_path = "/srv/data";
    cfg.max_tables = 4;
    cfg.debug_level = 20;
    rilo_SetTablesConfig(cfg);
    rilo_TablesCreate(4);
    char alias[64];
    uint32_t id = rilo_TakeAreaID(alias);
    int t = rilo_InitTable(id, "cust.dbf", "DBFCDX", true, alias, false, nullptr, {}, {});
    table_ = rilo_TableAt(t);
    for (AREASTRU* a : {&a1_, &a2_}) {
      a->pTStru = table_;
      rilo_ListInit(&a->LocksList, 4);
    }
    // The slot is put before the line, so "1:..." came from connection 1 and "0:..." from slot 0.
    // The lambda holds this, so TearDown must remove the sink before the fixture is gone.
    rilo_SetTablesLogSink([this](int slot, std::string_view line) {
      lines_.push_back(std::to_string(slot) + ":" + std::string(line));
    });
    prod_ = {Tag("NAME", "/srv/data/cust.cdx", "UPPER(NAME)"),
             Tag("CITY", "/srv/data/cust.cdx", "CITY"),
             Tag("AMOUNT", "/srv/data/cust.cdx", "AMOUNT")};
    prod_[2].key_type = 'N';
    prod_[2].key_size = 12;
    prod_[2].descending = true;
  }
  void TearDown() override {
    // Orders go first because releasing the last user of an index also takes it off the table,
    // which must still be there.
    rilo_ReleaseOrders(&a1_);
    rilo_ReleaseOrders(&a2_);
    rilo_TablesRelease();
    rilo_SetTablesLogSink(nullptr);
  }
  TABLESTRU* table_ = nullptr;
  AREASTRU a1_{}, a2_{};
  std::vector<OrderFacts> prod_;
  std::vector<std::string> lines_;
};

TEST_F(OrderList, ProductionBagListsEveryTagAndTheCurrentOne) {
  FakeOrders src;
  src.orders = prod_;
  src.controlling = 2;
  std::string text = rilo_IndexesInfo(1, &a1_, "cust.cdx", src);
  // The text opens with the number of orders and the number of the current one. Then come, per
  // order, '*' for the production bag or a blank, the bag, tag, key expression, an empty field
  // here, key type, key size and three flags, the first of them descending. AMOUNT thus ends in
  // "N;12;T;F;F;".
  EXPECT_EQ(text,
            "3;2;"
            "*cust.cdx;NAME;UPPER(NAME);;C;10;F;F;F;"
            "*cust.cdx;CITY;CITY;;C;10;F;F;F;"
            "*cust.cdx;AMOUNT;AMOUNT;;N;12;T;F;F;");
  ASSERT_NE(a1_.pTagCurrent, nullptr);
  EXPECT_STREQ(a1_.pTagCurrent->szTagName, "CITY");
  // An INDEXSTRU stands for one tag and not for one bag, so a single file with three tags counts
  // as 3.
  EXPECT_EQ(table_->uiIndexes, 3);
  auto* idx = static_cast<INDEXSTRU*>(rilo_ListItem(&table_->IndexList, 0));
  EXPECT_STREQ(idx->szBagName, "cust.cdx");
  EXPECT_EQ(idx->bProduction, 1);
  EXPECT_EQ(idx->uiAreas, 1u);

  // A second connection shares the INDEXSTRU records; each keeps its own ORDERSTRU list.
  EXPECT_EQ(rilo_IndexesInfo(2, &a2_, "cust.cdx", src), text);
  EXPECT_EQ(table_->uiIndexes, 3);
  EXPECT_EQ(idx->uiAreas, 2u);
  // Listed again on the next call whatever the filter, without a second ORDERSTRU.
  EXPECT_EQ(rilo_IndexesInfo(2, &a2_, "other.cdx", src), text);
  EXPECT_EQ(idx->uiAreas, 2u);
  // The shared records outlive the first connection: the table still counts 3 because the second
  // area uses them, and drops to 0 with the second release.
  rilo_ReleaseOrders(&a1_);
  EXPECT_EQ(table_->uiIndexes, 3);
  rilo_ReleaseOrders(&a2_);
  EXPECT_EQ(table_->uiIndexes, 0);
}

TEST_F(OrderList, NoOrdersOrNoMatchGivesZero) {
  FakeOrders src;
  EXPECT_EQ(rilo_IndexesInfo(1, &a1_, "cust.cdx", src), "0;");
  src.orders = {Tag("X", "/srv/data/sub/x.ntx", "X")};
  src.controlling = 1;
  src.structural = false;
  EXPECT_EQ(rilo_IndexesInfo(1, &a1_, "nomatch.ntx", src), "0;");
  // An order that does not match the filter leaves nothing allocated in the area; the log line
  // gives both counts, 1 order in the source and 0 listed.
  EXPECT_EQ(a1_.pOrdersList, nullptr);
  EXPECT_EQ(lines_.back(), "1:DEBUG rilo_IndexesInfo() global ordcount 1 versus 0");
}

TEST_F(OrderList, StarTakesEveryOrderAndBagNamesAreRelative) {
  FakeOrders src;
  src.structural = false;
  src.orders = {Tag("X", "/srv/data/sub/x.ntx", "X"), Tag("M", "mem:bag.cdx", "M")};
  src.orders[0].compound = false;
  std::string text = rilo_IndexesInfo(1, &a1_, "*", src);
  // The data directory is cut from the first bag, leaving "sub/x.ntx", while "mem:bag.cdx" lies
  // outside it and stays whole. The blank before each name says that it is not the production bag.
  EXPECT_EQ(text, "2;0; sub/x.ntx;X;X;;C;10;F;F;F; mem:bag.cdx;M;M;;C;10;F;F;F;");
  EXPECT_EQ(a1_.pTagCurrent, nullptr);
  int orders = 0;
  for (ORDERSTRU* o = a1_.pOrdersList; o; o = o->pNext) ++orders;
  EXPECT_EQ(orders, 2);
}

TEST_F(OrderList, DuplicateTagIsSkippedAndTheActiveOrderCorrected) {
  FakeOrders src;
  src.orders = {prod_[0], Tag("NAME", "/srv/data/more.cdx", "NAME"), prod_[1]};
  src.orders[1].bag = "more";
  // The active order is the duplicate itself. Since it is left out of the list, there is no number
  // to report: the current order becomes 0, and the source is switched to natural order so that
  // both sides agree.
  src.controlling = 2;
  std::string text = rilo_IndexesInfo(1, &a1_, "*", src);
  // Two of three orders remain; CITY, after the duplicate, is still listed, so a duplicate is
  // skipped without ending the walk.
  EXPECT_EQ(text.substr(0, 4), "2;0;");
  EXPECT_TRUE(src.natural_selected);
  EXPECT_EQ(a1_.pTagCurrent, nullptr);
  EXPECT_EQ(lines_[0], "1:ERROR rilo_IndexesInfo() double TAGname NAME (2 of 3) appear in more");
  EXPECT_EQ(lines_[2], "1:ERROR rilo_IndexesInfo() corrected active order 2 to 0");
  EXPECT_EQ(lines_[3], "0:ERROR index order: * for cust.dbf possible contain duplicate TAGs");
}

TEST_F(OrderList, WalkStopsAtAMissingKeyOrTag) {
  FakeOrders src;
  src.orders = prod_;
  src.orders[1].tag = "";
  std::string text = rilo_IndexesInfo(1, &a1_, "cust.cdx", src);
  // The nameless second order ends the walk, so AMOUNT after it is missing although it is
  // complete: 1 order, not 2.
  EXPECT_EQ(text.substr(0, 4), "1;0;");
  EXPECT_EQ(lines_[0], "1:ERROR rilo_IndexesInfo() TAGname is missing for cust.cdx");
  src.orders = prod_;
  src.orders[0].key = "";
  // Uses the second area, which has no orders from the first call to confuse the result. The first
  // order lacks its key, so nothing is listed.
  EXPECT_EQ(rilo_IndexesInfo(1, &a2_, "cust.cdx", src), "0;");
}

// A bag is the production bag when path and base name equal the table's. A drive letter is
// ignored, case counts, "custx" is not taken for "cust", and an empty table path matches nothing.
TEST_F(OrderList, ProductionBagTest) {
  EXPECT_TRUE(rilo_IsProductionBag("/srv/data/cust.dbf", "/srv/data/cust.cdx"));
  EXPECT_TRUE(rilo_IsProductionBag("C:/srv/cust.dbf", "/srv/cust.cdx"));
  EXPECT_FALSE(rilo_IsProductionBag("/srv/data/cust.dbf", "/srv/data/CUST.cdx"));
  EXPECT_FALSE(rilo_IsProductionBag("/srv/data/cust.dbf", "/srv/data/custx.cdx"));
  EXPECT_FALSE(rilo_IsProductionBag("", "/srv/data/cust.cdx"));
}

TEST(TableInfoText, FieldsAndFallbacks) {
  TableFacts f{".cdx", true, ".fpt", 2, 0, 64, 0};
  // A lock scheme of 0 is reported as 1, while 4 further down goes out as it is. Without a memo
  // extension the index extension is repeated in its place.
  EXPECT_EQ(rilo_TableInfo(f), ".cdx;.fpt;2;0;64;1;");
  f.has_memo_ext = false;
  f.lock_scheme = 4;
  EXPECT_EQ(rilo_TableInfo(f), ".cdx;.cdx;2;0;64;4;");
  EXPECT_EQ(rilo_TableInfo({}), ";;0;0;0;1;");
}

}  // namespace
}  // namespace rilo::server
