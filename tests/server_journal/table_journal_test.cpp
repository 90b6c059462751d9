// Journal records of a connection's work areas: the table part, the order list without the
// orders left out of the journal, the second area of a copy, and the tables that write nothing.
#include "server/tables/table_journal.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <string>

#include "runtime/rdd/dbf/dbf_area.h"
#include "runtime/rdd/driver_registry.h"
#include "server/core/logs.h"
#include "server/core/options.h"
#include "server/core/user_stru.h"
#include "server/tables/areas/area_records.h"
#include "support/temp_dir.h"

namespace rilo::server {
namespace {

using rilo::test::TempDir;

// One table as the registry keeps it, with a work area on it.
struct FakeTable {
  // The records point into the strings of this same object and at each other, so a FakeTable must
  // stay where it was built: a copy would still point into the original. It must also outlive
  // every use of an area that refers to it.
  explicit FakeTable(std::string name) : name_(std::move(name)) {
    globe.cdpage = cp_.data();
    globe.szTable = name_.data();
    table.szTable = name_.data();
    table.szDriver = driver_.data();
    table.pGlobe = &globe;
  }
  std::string name_, driver_ = "DBFCDX", cp_ = "DE850";
  GLOBESTRU globe{};
  TABLESTRU table{};
};

class TableJournalTest : public ::testing::Test {
 protected:
  void SetUp() override {
    rilo_ResetOptions();
    ASSERT_TRUE(RILO_SETDIRBASE(dir_.path() + "/"));
    rilo_JournalStart(dir_.File("j.log"));
    user_.iUserStru = 3;
    // The connection's driver differs from the table's DBFCDX, so a test can tell which of the two
    // went into a record.
    std::snprintf(user_.szDriver, sizeof user_.szDriver, "%s", "DBFNTX");
    area_ = AddArea(9, &cust_.table);
  }
  void TearDown() override {
    rilo_JournalStart("");
    rilo_FreeAreaList(&user_);
  }
  AREASTRU* AddArea(uint32_t id, TABLESTRU* table) {
    auto* a = static_cast<AREASTRU*>(rilo_ListAdd(rilo_AreaList(&user_)));
    // Tests and the journal find an area by this number, both as the source and as the target of a
    // copy.
    a->nAreaID = id;
    a->pTStru = table;
    return a;
  }
  std::vector<ACTIONSTRU> Records() {
    // The decoded records point into bytes_, which is why the text is a member and not a local. A
    // second call replaces it and makes the records of the first one invalid.
    bytes_ = TempDir::Read(dir_.File("j.log"));
    std::span<const uint8_t> rest(reinterpret_cast<const uint8_t*>(bytes_.data()), bytes_.size());
    std::vector<ACTIONSTRU> out;
    ACTIONSTRU r;
    while (size_t n = rilo_ActionDecode(rest, &r)) {
      out.push_back(r);
      rest = rest.subspan(n);
    }
    EXPECT_TRUE(rest.empty());
    return out;
  }
  static std::string Data(const ACTIONSTRU& r) {
    // The length is passed along because the data may hold zero bytes, as a full image can.
    return std::string(reinterpret_cast<const char*>(r.data.data()), r.data.size());
  }

  TempDir dir_;
  USERSTRU user_;
  FakeTable cust_{"cust.dbf"};
  AREASTRU* area_ = nullptr;
  std::string bytes_;
};

TEST_F(TableJournalTest, UpdateRecordCarriesTableAreaAndJournalledOrders) {
  std::string bag = "cust.cdx", tmp_bag = "tmp.cdx";
  INDEXSTRU kept{};
  kept.szBagName = bag.data();
  INDEXSTRU left_out{};
  left_out.szBagName = tmp_bag.data();
  // This flag belongs to the index file, so it leaves out every order that is kept in that file.
  left_out.bNoJournal = 1;
  // The orders are built from last to first because each one needs the address of its successor.
  // The walk runs BYNAME, TMP, BYCITY.
  ORDERSTRU o3{&kept, "BYCITY", nullptr, nullptr, nullptr};
  ORDERSTRU o2{&left_out, "TMP", nullptr, nullptr, &o3};
  ORDERSTRU o1{&kept, "BYNAME", nullptr, nullptr, &o2};
  area_->pOrdersList = &o1;
  // The literal is split because the A of Alice is a hex digit and would be taken into the escape
  // before it.
  const std::string data =
      "12;0;1;\x05"
      "Alice";
  ASSERT_TRUE(rilo_ActionProtocol(&user_, area_, kActRecord, data.data(),
                                  static_cast<uint32_t>(data.size())));
  const auto recs = Records();
  ASSERT_EQ(recs.size(), 1u);
  EXPECT_EQ(recs[0].szTable, "cust.dbf");
  EXPECT_EQ(recs[0].szDriver, "DBFCDX");
  EXPECT_EQ(recs[0].szCdpage, "DE850");
  EXPECT_EQ(recs[0].cAction, 'R');
  EXPECT_EQ(recs[0].uiAreaID, 9);
  EXPECT_EQ(recs[0].uiUserStru, 3);
  // Three orders are open and one lies in the file left out, so both the count and the name list
  // must show two.
  EXPECT_EQ(recs[0].uiOrders, 2);
  EXPECT_EQ(recs[0].szOrders, "cust.cdx;cust.cdx;") << "once per order, no-journal order left out";
  EXPECT_EQ(Data(recs[0]), data);
  // The orders are locals of this test, while the area stays in the list until TearDown. Clearing
  // the pointer keeps it from leading to objects that are gone.
  area_->pOrdersList = nullptr;
}

TEST_F(TableJournalTest, DropWithoutATableCarriesTheConnectionsDriver) {
  // Without an area the record has an empty table name and area number 0, and the driver is taken
  // from the connection.
  ASSERT_TRUE(rilo_ActionProtocol(&user_, nullptr, kActDrop, "old;;", 5));
  const auto recs = Records();
  ASSERT_EQ(recs.size(), 1u);
  EXPECT_EQ(recs[0].szTable, "");
  EXPECT_EQ(recs[0].szDriver, "DBFNTX");
  EXPECT_EQ(recs[0].uiAreaID, 0);
  EXPECT_EQ(Data(recs[0]), "old;;");
}

// The second-area part names the target table and the order the source was read in.
TEST_F(TableJournalTest, CopyCarriesTheTargetAreaAndTheSourcesOrder) {
  FakeTable target("into.dbf");
  std::string bag = "cust.cdx";
  INDEXSTRU idx{};
  idx.szBagName = bag.data();
  ORDERSTRU tag{&idx, "BYID", nullptr, nullptr, nullptr};
  ORDERSTRU target_tag{&idx, "OTHER", nullptr, nullptr, nullptr};
  AREASTRU* t = AddArea(4, &target.table);
  // The target has a current order of its own, so the test would fail if the tag were read from
  // the wrong area.
  t->pTagCurrent = &target_tag;
  area_ = rilo_FindArea(&user_, 9);  // the list may have moved the first area
  area_->pTagCurrent = &tag;
  // The last argument is the number of the target area, from which the second table, driver and
  // code page are found.
  ASSERT_TRUE(rilo_ActionProtocol(&user_, area_, kActTransfer, "0;T;4;", 6, 4));
  // Only the flag changes between the two writes; the current order stays the same, so the empty
  // tag in the second record comes from the flag.
  idx.bNoJournal = 1;
  ASSERT_TRUE(rilo_ActionProtocol(&user_, area_, kActSort, "0;T;4;", 6, 4));
  area_->pTagCurrent = nullptr;
  const auto recs = Records();
  ASSERT_EQ(recs.size(), 2u);
  EXPECT_EQ(recs[0].szSecondTag, "BYID");
  EXPECT_EQ(recs[0].szSecondTable, "into.dbf");
  EXPECT_EQ(recs[0].szSecondDriver, "DBFCDX");
  EXPECT_EQ(recs[0].szSecondCdpage, "DE850");
  EXPECT_EQ(recs[1].cAction, 'S');
  EXPECT_EQ(recs[1].szSecondTag, "") << "an order left out of the journal gives \";\" alone";
}

TEST_F(TableJournalTest, TablesThatWriteNothing) {
  FakeTable mem("mem:scratch");
  // The flag marks the table as held in memory, and it counts for the target of a copy as well:
  // the third call below fails although its source is an ordinary table.
  mem.table.bMemIO = 1;
  FakeTable temp("t123.dbf");
  temp.table.bTemporary = 1;
  AREASTRU* m = AddArea(5, &mem.table);
  AREASTRU* tt = AddArea(6, &temp.table);
  area_ = rilo_FindArea(&user_, 9);
  EXPECT_FALSE(rilo_ActionProtocol(&user_, m, kActRecord, "1;0;", 4));
  EXPECT_FALSE(rilo_ActionProtocol(&user_, tt, kActRecord, "1;0;", 4));
  EXPECT_FALSE(rilo_ActionProtocol(&user_, area_, kActTransfer, "0;T;5;", 6, 5)) << "into mem:";
  EXPECT_FALSE(rilo_ActionProtocol(&user_, area_, kActTransfer, "0;T;8;", 6, 8)) << "no area 8";
  rilo_SetActionProtocol(false);
  EXPECT_FALSE(rilo_ActionProtocol(&user_, area_, kActRecord, "1;0;", 4));
  rilo_SetActionProtocol(true);
  // All five calls were turned away before the file was opened, so the journal was never created.
  EXPECT_FALSE(std::filesystem::exists(dir_.File("j.log")));
  (void)tt;
}

TEST_F(TableJournalTest, FullImageHoldsCountRawRecordsAndTheMemoFile) {
  namespace rdd = runtime::rdd;
  rdd::dbf::RegisterDbfDrivers();
  rdd::CreateInfo ci;
  ci.file = dir_.File("img.dbf");
  // The memo field gives the table a second file, img.fpt, whose bytes close the image.
  ci.fields = {{"NAME", 'C', 6, 0, 0}, {"NOTE", 'M', 10, 0, 0}};
  ASSERT_TRUE(rdd::CreateTable("DBFCDX", ci).ok());
  rdd::OpenInfo oi;
  oi.file = ci.file;
  oi.shared = false;
  auto opened = rdd::OpenTable("DBFCDX", oi);
  ASSERT_TRUE(opened.ok());
  std::unique_ptr<rdd::WorkArea> wa = std::move(*opened);
  FakeTable img("img.dbf");
  AREASTRU* target = AddArea(12, &img.table);
  // An empty table still gets its record, but with no data at all, not even a count of zero.
  ASSERT_TRUE(rilo_ActionImage(&user_, target, wa.get()));  // empty table: no data
  for (const char* name : {"ann", "bob"}) {
    ASSERT_TRUE(wa->Append(false).ok());
    ASSERT_TRUE(wa->PutValue(0, runtime::Value::String(name)).ok());
    ASSERT_TRUE(wa->PutValue(1, runtime::Value::String(std::string("memo of ") + name)).ok());
  }
  // The current record is the one appended last, so this marks bob.
  ASSERT_TRUE(wa->Delete().ok());  // a deleted record is part of the image too
  ASSERT_TRUE(rilo_ActionImage(&user_, target, wa.get()));
  const std::string memo = TempDir::Read(dir_.File("img.fpt"));
  ASSERT_FALSE(memo.empty());
  // The expected image is the record count and a semicolon, then the raw records in number order,
  // then the memo file as it is on disk.
  std::string expected = "2;";
  for (uint32_t r = 1; r <= 2; ++r) {
    // RecordBytes works on the current record, so each one is visited first. The second visit also
    // shows that a deleted record can still be read.
    ASSERT_TRUE(wa->GoTo(r).ok());
    auto raw = wa->RecordBytes();
    ASSERT_TRUE(raw.ok());
    expected.append(reinterpret_cast<const char*>(raw->data()), raw->size());
  }
  // The first record starts after the two characters of "2;", so the second starts one record
  // length later. Its first byte is the deletion mark.
  EXPECT_EQ(expected[2 + wa->Info().record_len], '*') << "second record deleted";
  expected += memo;
  const auto recs = Records();
  ASSERT_EQ(recs.size(), 2u);
  EXPECT_EQ(recs[0].cAction, 'U');
  EXPECT_TRUE(recs[0].data.empty());
  EXPECT_EQ(recs[1].cAction, 'U');
  EXPECT_EQ(recs[1].uiAreaID, 12);
  EXPECT_EQ(Data(recs[1]), expected);
  (void)wa->Close();
}

}  // namespace
}  // namespace rilo::server
