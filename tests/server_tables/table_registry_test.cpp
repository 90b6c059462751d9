/*
 * Exercises the registry of open tables: area ids, table entries, the globes that hold per-file
 * state, user areas and index orders. Each test starts with a fresh registry of eight entries and
 * collects the log lines in a vector, so that messages can be compared as text. Most of the checks
 * follow a life cycle: take an id, fill an entry, attach areas or orders, free them, then look at
 * the counters and at what the next open reuses. The last test needs no registry and builds its
 * structures by hand.
 */
#include "server/tables/table_registry.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "fake_user.h"
#include "server/tables/areas/area_records.h"
#include "server/tables/tables_config.h"
#include "server/tables/tables_log.h"
#include "server/tables/tables_plugin.h"
#include "server/core/user_stru.h"
#include "support/temp_dir.h"

namespace rilo::server {
namespace {

namespace fs = std::filesystem;
using testing::FakeUser;

class Registry : public ::testing::Test {
 protected:
  void SetUp() override { Configure(false, 8); }
  // The sink lambda holds a pointer to this fixture, so it must be removed before the fixture is
  // destroyed.
  void TearDown() override {
    rilo_TablesRelease();
    rilo_SetTablesLogSink(nullptr);
  }
  // Sets the configuration and then creates the registry. A test that changes the mode midway has
  // to call rilo_TablesRelease first.
  void Configure(bool own, uint32_t max) {
    TablesConfig cfg;
    cfg.own_areas = own;
    cfg.max_tables = max;
    cfg.cache_records = 12;
    cfg.debug_level = 30;
    rilo_SetTablesConfig(cfg);
    rilo_TablesCreate(max);
    rilo_SetTablesLogSink([this](int slot, std::string_view line) {
      // Lines are kept as slot, colon, text, so a message for slot 0 begins with "0:".
      lines_.emplace_back(std::to_string(slot) + ":" + std::string(line));
    });
  }
  // Opens a table entry the way the open handler does in the lending mode.
  int OpenLent(const char* name, FileIdentity id = {}) {
    char alias[64];
    uint32_t area = rilo_TakeAreaID(alias);
    return rilo_InitTable(area, name, "DBFCDX", true, alias, false, nullptr, shape_, id);
  }
  // In order: 3 fields, record length 40, memo type 2, no automatic fields.
  // InitTableFillsTheEntryAndItsGlobe relies on these numbers.
  TableShape shape_{3, 40, 2, false};
  std::vector<std::string> lines_;
};

TEST_F(Registry, AreaIdsAreReusedLastReturnedFirst) {
  int t1 = OpenLent("a.dbf");
  ASSERT_GE(t1, 0);
  EXPECT_EQ(rilo_TableAt(t1)->nAreaID, 1u);
  EXPECT_STREQ(rilo_TableAt(t1)->szParkAlias, "E1");
  // Freeing the entry also gives back its area id, which is why b.dbf receives 1 again.
  rilo_FreeTable(rilo_TableAt(t1));
  int t2 = OpenLent("b.dbf");
  EXPECT_EQ(rilo_TableAt(t2)->nAreaID, 1u);

  char alias[64];
  for (int i = 0; i < 4; ++i) rilo_TakeAreaID(alias);  // 2..5 handed out
  // Returned ids behave as a stack: 3 and then 5 go back, so 5 comes out first, then 3. With the
  // stack empty the counter moves on from 5 to 6.
  rilo_DelAreaID("E3");
  rilo_DelAreaID("E5");
  EXPECT_EQ(rilo_TakeAreaID(alias), 5u);
  EXPECT_STREQ(alias, "E5");
  EXPECT_EQ(rilo_TakeAreaID(alias), 3u);
  EXPECT_EQ(rilo_TakeAreaID(alias), 6u);
}

TEST_F(Registry, InvalidReturnedIdsAreLoggedAndDropped) {
  char alias[64];
  rilo_TakeAreaID(alias);
  // Just id 1 has been handed out, so 0 lies below the valid range and 9 above it. Each bad return
  // leaves one log line and must not reach the stack, or a later open could be given an id that
  // was never issued.
  for (const char* bad : {"E0", "", "E9"}) rilo_DelAreaID(bad);
  EXPECT_EQ(rilo_RegistryCounts().uiIdsReturned, 0u);
  ASSERT_EQ(lines_.size(), 3u);
  EXPECT_EQ(lines_[0], "0:ERROR rilo_DelAreaID! nAreaID (0) invalid, s_AvailIDS.ulNextID == 1 )");
  EXPECT_EQ(lines_[2], "0:ERROR rilo_DelAreaID! nAreaID (9) invalid, s_AvailIDS.ulNextID == 1 )");
}

TEST_F(Registry, InitTableFillsTheEntryAndItsGlobe) {
  int t = OpenLent("Sub/t.dbf");
  TABLESTRU* e = rilo_TableAt(t);
  EXPECT_STREQ(e->szTable, "Sub/t.dbf");
  EXPECT_STREQ(e->szDriver, "DBFCDX");
  EXPECT_EQ(e->uiAreas, 1);
  EXPECT_EQ(e->uiFields, 3);
  EXPECT_EQ(e->uiRecordLen, 40);
  EXPECT_EQ(e->bMemIO, 0);
  // In the lending mode entry t uses the globe with the same index; own-area mode shares globes
  // instead.
  EXPECT_EQ(e->pGlobe, rilo_GlobeAt(t));
  EXPECT_EQ(e->pGlobe->uiUsers, 1u);
  EXPECT_EQ(e->pGlobe->iMemoType, 2);
  EXPECT_EQ(rilo_TableAt(OpenLent("MEM:x"))->bMemIO, 1);
  auto counts = rilo_RegistryCounts();
  EXPECT_EQ(counts.uiTablesOpen, 2u);
  EXPECT_EQ(counts.uiTablesTop, 2u);
}

// Entries 0 to 7 fill the table and the ninth open gets -1. Freeing entry 2 moves the hint down to
// 2, so the next open lands there and the open count is back at 8.
TEST_F(Registry, HintFollowsFreedEntriesAndMaximumIsKept) {
  std::vector<int> idx;
  for (int i = 0; i < 8; ++i) idx.push_back(OpenLent(("t" + std::to_string(i)).c_str()));
  EXPECT_EQ(idx.back(), 7);
  EXPECT_EQ(OpenLent("full"), -1);
  rilo_FreeTable(rilo_TableAt(2));
  EXPECT_EQ(rilo_RegistryCounts().uiTablesHint, 2u);
  EXPECT_EQ(OpenLent("again"), 2);
  EXPECT_EQ(rilo_RegistryCounts().uiTablesOpen, 8u);
}

TEST_F(Registry, AutoFieldsFlagIsNotInheritedFromAFormerUser) {
  shape_.bAutoFields = true;
  int t = OpenLent("auto.dbf");
  EXPECT_EQ(rilo_TableAt(t)->bAutoFields, 1);
  rilo_FreeTable(rilo_TableAt(t));
  shape_.bAutoFields = false;
  // The second open must land in the same entry, otherwise the flag check below would look at
  // memory that never held the old value.
  EXPECT_EQ(OpenLent("plain.dbf"), t);
  EXPECT_EQ(rilo_TableAt(t)->bAutoFields, 0);
}

// Adds a real file and a symbolic link to it, since file identities can only be obtained from
// files that exist.
class RegistryFiles : public Registry {
 protected:
  void SetUp() override {
    Registry::SetUp();
    dir_ = tmp_.path();
    std::ofstream(dir_ + "/t.dbf") << "x";
    fs::create_symlink(dir_ + "/t.dbf", dir_ + "/other.dbf");
  }
  void TearDown() override { Registry::TearDown(); }
  FileIdentity Id(const std::string& name) { return rilo_FileIdentity((dir_ + name).c_str()); }
  test::TempDir tmp_;
  std::string dir_;
};

// A valid identity decides before the name does: other.dbf is found although the entry was opened
// as t.dbf. Only with an empty identity does the lookup compare names.
TEST_F(RegistryFiles, TwoSpellingsOfOneFileAreOneTable) {
  int t = OpenLent("t.dbf", Id("/t.dbf"));
  EXPECT_EQ(rilo_FindTable("other.dbf", Id("/other.dbf")), rilo_TableAt(t));
  EXPECT_EQ(rilo_FindTable("T.DBF", Id("/t.dbf")), rilo_TableAt(t));
  EXPECT_TRUE(rilo_FileInUse("x/../t.dbf", Id("/t.dbf")));
  EXPECT_EQ(rilo_FindTable("t.dbf", FileIdentity{}), rilo_TableAt(t)) << "name fallback";
  rilo_FreeTable(rilo_TableAt(t));
  EXPECT_FALSE(rilo_FileInUse("t.dbf", Id("/t.dbf")));
}

TEST_F(RegistryFiles, OwnAreaModeSharesOneGlobePerFile) {
  // The base SetUp has already created a registry in lending mode, so it is released before the
  // one with own areas is built.
  rilo_TablesRelease();
  Configure(true, 8);
  int a = rilo_InitTable(1, "t.dbf", "DBFCDX", true, "A", false, "EN", shape_, Id("/t.dbf"));
  // The lock fields are changed between the two opens, to show that joining an existing globe does
  // not initialise it again. The code page stays "EN" for the same reason, although the second
  // open passes "XX".
  rilo_TableAt(a)->pGlobe->bLocked = 1;
  rilo_TableAt(a)->pGlobe->iLockFlag = 0;
  int b =
      rilo_InitTable(1, "other.dbf", "DBFCDX", true, "A", false, "XX", shape_, Id("/other.dbf"));
  ASSERT_NE(a, b);
  GLOBESTRU* g = rilo_TableAt(a)->pGlobe;
  EXPECT_EQ(rilo_TableAt(b)->pGlobe, g);
  EXPECT_EQ(g->uiUsers, 2u);
  EXPECT_EQ(g->bLocked, 1) << "a second user leaves the file's lock flag as it was";
  EXPECT_STREQ(g->cdpage, "EN");
  EXPECT_EQ(rilo_RegistryCounts().uiGlobesUsed, 1u);
  // The globe outlives the entry that created it: its name and user count hold until the last user
  // leaves, and only then is it cleared.
  rilo_FreeTable(rilo_TableAt(a));
  EXPECT_EQ(g->uiUsers, 1u);
  EXPECT_STREQ(g->szTable, "t.dbf");
  rilo_FreeTable(rilo_TableAt(b));
  EXPECT_EQ(g->uiUsers, 0u);
  EXPECT_EQ(g->szTable, nullptr);
  EXPECT_EQ(rilo_RegistryCounts().uiGlobesUsed, 0u);
}

TEST_F(Registry, InitAreaMakesTheAreaCurrentOnlyWhenHeld) {
  FakeUser user;
  int t = OpenLent("a.dbf");
  // An alias is stored in upper case and cut to 63 characters, so 70 times q becomes 63 times Q.
  std::string long_alias(70, 'q');
  AREASTRU* a = rilo_InitArea(&user, t, 1, long_alias, "E1", 4);
  EXPECT_EQ(user.pAStru, a);
  EXPECT_EQ(user.ulCurAreaID, 1u);
  EXPECT_EQ(a->bAttached, 1);
  EXPECT_EQ(a->uiSkipBuf, 12);
  EXPECT_EQ(a->bReadAhead, 1);
  EXPECT_EQ(a->ulClientArea, 4u);
  EXPECT_EQ(std::string(a->szAlias), std::string(63, 'Q'));
  EXPECT_EQ(lines_.back(), "1:DEBUG rilo_InitArea( connect:1, area:1, alias:" +
                               std::string(63, 'Q') + ", not detached:1 -- request:E1)");
  // Without a lent alias the area is not held by the connection. It is still counted and can be
  // found by id, but the user's current area is cleared instead of moving to it.
  AREASTRU* b = rilo_InitArea(&user, t, 2, "cust", nullptr, 5);
  EXPECT_EQ(user.pAStru, nullptr);
  EXPECT_EQ(user.ulCurAreaID, 0u);
  EXPECT_EQ(user.uiAreasOpen, 2);
  EXPECT_EQ(rilo_FindArea(&user, 2), b);
  EXPECT_EQ(rilo_FindArea(&user, 0), nullptr);
  EXPECT_EQ(rilo_FindClientArea(&user, 4), a);
  EXPECT_EQ(rilo_FindAliasArea(&user, "Cust"), b);
  EXPECT_EQ(rilo_FindAliasArea(&user, "none"), nullptr);
}

// The index counts the areas that use it. The first release drops the count from 2 to 1 and keeps
// the index; the second removes it from the table's list. uiIndexMax stays at 1, being a
// high-water mark.
TEST_F(Registry, OrdersSharedByTwoAreasLiveUntilTheLastGoes) {
  int t = OpenLent("a.dbf");
  TABLESTRU* table = rilo_TableAt(t);
  INDEXSTRU* index = rilo_AddIndex(table);
  // The strings and the orders below come from strdup and calloc, and the test does not free them
  // itself: they pass to the table and area structures.
  index->szTagName = strdup("NAME");
  index->szBagName = strdup("a.cdx");
  index->szFullPath = strdup("/d/a.cdx");
  index->szKey = strdup("NAME");
  AREASTRU a1{}, a2{};
  a1.pTStru = a2.pTStru = table;
  for (AREASTRU* a : {&a1, &a2}) {
    auto* o = static_cast<ORDERSTRU*>(std::calloc(1, sizeof(ORDERSTRU)));
    o->pIndex = index;
    ++index->uiAreas;
    a->pOrdersList = a->pTagCurrent = o;
  }
  EXPECT_EQ(rilo_RegistryCounts().uiIndexCount, 1u);
  rilo_ReleaseOrders(&a1);
  EXPECT_EQ(a1.pOrdersList, nullptr);
  EXPECT_EQ(a1.pTagCurrent, nullptr);
  EXPECT_EQ(table->uiIndexes, 1);
  EXPECT_EQ(index->uiAreas, 1u);
  rilo_ReleaseOrders(&a2);
  EXPECT_EQ(table->uiIndexes, 0);
  EXPECT_EQ(table->IndexList.pItem, nullptr);
  EXPECT_EQ(rilo_RegistryCounts().uiIndexCount, 0u);
  EXPECT_EQ(rilo_RegistryCounts().uiIndexMax, 1u);
}

// The crash report's table line: the current area's table, nothing without one.
TEST(CrashTableLine, NamesTheCurrentAreasTable) {
  char name[] = "sub/orders.dbf";
  TABLESTRU table{};
  table.szTable = name;
  AREASTRU area{};
  area.pTStru = &table;
  USERSTRU user;
  char out[64];
  user.pAStru = &area;
  // 7 characters for "Table: ", 14 for the name and 1 for the line end make 22; the terminator is
  // not counted.
  ASSERT_EQ(rilo_CrashTableLine(&user, out, sizeof out), 22u);
  EXPECT_STREQ(out, "Table: sub/orders.dbf\n");
  // A buffer of 8 leaves room for 7 characters and the terminator, so the line is cut, and the
  // result is the length really written.
  EXPECT_EQ(rilo_CrashTableLine(&user, out, 8), 7u);
  EXPECT_STREQ(out, "Table: ");
  area.pTStru = nullptr;
  EXPECT_EQ(rilo_CrashTableLine(&user, out, sizeof out), 0u);
  user.pAStru = nullptr;
  EXPECT_EQ(rilo_CrashTableLine(&user, out, sizeof out), 0u);
}

}  // namespace
}  // namespace rilo::server
