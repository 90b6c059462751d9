// The lock operations on "mem:" tables, which keep their record and file locks in the server's
// own lists only (in every mode), and the refusals of the backup lock and of the file lock.
#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "runtime/rdd/dbf/dbf_area.h"
#include "runtime/rdd/driver_registry.h"
#include "server/core/options.h"
#include "server/core/user_stru.h"
#include "server/tables/locks/backup_lock.h"
#include "server/tables/lists.h"
#include "server/tables/requests/lock_requests.h"
#include "server/tables/table_registry.h"
#include "server/tables/tables_config.h"

namespace rilo::server {
namespace {

namespace rdd = runtime::rdd;

// One configuration to run every test under. The expected results are the same for each, because
// the locks of these tables don't depend on who owns the work areas.
struct LockMode {
  const char* name;
  bool own_areas;
  bool share_tables;
};

// Sets up one table opened by two areas, each paired with its own user, so a test can play two
// competing connections from a single thread. Configuration, users, tables and backup state are
// process-wide, hence the reset on both sides of each test.
class MemTableLocks : public ::testing::TestWithParam<LockMode> {
 protected:
  void SetUp() override {
    rilo_AllocUsers(8);
    TablesConfig cfg;
    cfg.own_areas = GetParam().own_areas;
    cfg.share_tables = GetParam().share_tables;
    rilo_SetTablesConfig(cfg);
    rilo_TablesCreate(8);
    rilo_OptionsForStart().backup_info = false;
    rilo_BackupReset();
    rdd::dbf::RegisterDbfDrivers();
    // A real DBF work area that the tests inspect to show that no driver lock was taken, and pass
    // to the unlock calls. The table itself is registered without it.
    std::vector<rdd::FieldSpec> fields{{"NAME", 'C', 10, 0, 0}};
    auto wa = rdd::CreateTemporaryTable("DBF", fields, true);
    ASSERT_TRUE(wa.ok());
    wa_ = std::move(wa).value();
    // Held to the end of SetUp, so registering the table and fetching its pointer by index happen
    // under one hold of the tables lock.
    TablesSection section(rilo_TablesLock());
    char park[64] = "E1";
    const int index = rilo_InitTable(1, "mem:locks", "DBF", true, park, false, nullptr, {}, {});
    ASSERT_GE(index, 0);
    table_ = rilo_TableAt(static_cast<uint32_t>(index));
    for (AREASTRU* area : {&a_, &b_}) {
      area->pTStru = table_;
      area->nAreaID = 1;
      rilo_ListInit(&area->LocksList, 4);
    }
    ua_ = rilo_InitUser(-1);
    ub_ = rilo_InitUser(-1);
    ASSERT_TRUE(ua_ && ub_);
  }
  // Also runs when an assertion in SetUp has failed, so users and work area may still be null. The
  // areas' lists and the users go before the tables are released.
  void TearDown() override {
    rilo_ListClear(&a_.LocksList);
    rilo_ListClear(&b_.LocksList);
    if (ua_) rilo_CloseUser(ua_);
    if (ub_) rilo_CloseUser(ub_);
    {
      // The inner block ends the hold on the tables lock before the work area is closed.
      TablesSection section(rilo_TablesLock());
      rilo_TablesRelease();
    }
    if (wa_) (void)wa_->Close();
    rilo_BackupReset();
  }
  // Asks the table's list, which covers all areas; rilo_AreaHoldsLock asks about one area. A
  // granted record lock must show up in both, and an unlock must clear both.
  bool TableHolds(uint32_t recno) { return rilo_ListFindLocked(&table_->LocksList, recno) != 0; }

  std::unique_ptr<rdd::WorkArea> wa_;
  TABLESTRU* table_ = nullptr;
  AREASTRU a_{}, b_{};
  USERSTRU* ua_ = nullptr;
  USERSTRU* ub_ = nullptr;
};

// Follows record 5 through grant, refusal to the other area, repeat by the holder and release. The
// refused area's unlock must not free it, so ownership is checked on release as well as on
// request.
TEST_P(MemTableLocks, RecordLocksLiveInTheServersListsOnly) {
  EXPECT_EQ(rilo_LockRecord(ua_, &a_, 5, false, 0), 1);
  EXPECT_EQ(rilo_LockRecord(ub_, &b_, 5, false, 0), 0) << "held by the other area";
  EXPECT_EQ(rilo_LockRecord(ua_, &a_, 5, false, 0), 1) << "the holder again";
  EXPECT_TRUE(rilo_AreaHoldsLock(&a_, 5));
  EXPECT_FALSE(rilo_AreaHoldsLock(&b_, 5));
  EXPECT_TRUE(TableHolds(5));
  EXPECT_TRUE(wa_->LockList().empty()) << "no driver lock for a mem: table";
  rilo_UnlockRecord(&b_, 5, wa_.get());
  EXPECT_TRUE(TableHolds(5)) << "another area's unlock releases nothing";
  rilo_UnlockRecord(&a_, 5, wa_.get());
  EXPECT_FALSE(TableHolds(5));
  EXPECT_FALSE(rilo_AreaHoldsLock(&a_, 5));
  EXPECT_EQ(rilo_LockRecord(ub_, &b_, 5, true, 0), 1) << "register-only";
  EXPECT_TRUE(rilo_AreaHoldsLock(&b_, 5));
  EXPECT_EQ(rilo_LockRecord(ua_, &a_, 0, false, 0), 0) << "record 0 is no record";
}

// Exclusion works both ways: a registered record lock refuses the file lock, and the file lock
// refuses every record lock. The file lock is kept as two flags, on the area and on the table's
// shared part, which must be set and cleared together.
TEST_P(MemTableLocks, TheFileLockIsTheFlagAndExcludesEveryRecordLock) {
  EXPECT_EQ(rilo_LockRecord(ub_, &b_, 3, false, 0), 1);
  EXPECT_EQ(rilo_TryLockTable(&a_, 0), 0) << "a record lock is registered";
  rilo_UnlockAll(&b_, false, wa_.get());
  EXPECT_FALSE(TableHolds(3));
  EXPECT_EQ(rilo_TryLockTable(&a_, 0), 1);
  EXPECT_EQ(a_.bLocked, 1);
  EXPECT_EQ(table_->pGlobe->bLocked, 1);
  EXPECT_FALSE(wa_->FileLocked()) << "no driver lock for a mem: table";
  EXPECT_EQ(rilo_LockTable(&b_, 0), 0);
  EXPECT_EQ(rilo_LockRecord(ub_, &b_, 4, false, 0), 0);
  EXPECT_EQ(rilo_LockRecord(ua_, &a_, 4, false, 0), 0) << "the holder's too";
  EXPECT_EQ(rilo_TryLockTable(&a_, 0), 1) << "held already";
  rilo_UnlockAll(&a_, true, wa_.get());
  EXPECT_EQ(a_.bLocked, 1) << "records only keeps the file lock";
  rilo_UnlockAll(&a_, false, wa_.get());
  EXPECT_EQ(a_.bLocked, 0);
  EXPECT_EQ(table_->pGlobe->bLocked, 0);
  EXPECT_EQ(rilo_LockRecord(ub_, &b_, 4, false, 0), 1);
  rilo_UnlockAll(&a_, false, nullptr);
  EXPECT_TRUE(TableHolds(4)) << "no work area: nothing happens";
}

// While one user holds the backup lock, the other's record requests return 0 until that other user
// pauses it with 'T'.
TEST_P(MemTableLocks, AnotherConnectionsBackupLockRefusesRecordLocksUnlessPaused) {
  ASSERT_EQ(rilo_BackupLock(ua_, true, 1, 0), 1);
  EXPECT_EQ(rilo_LockRecord(ub_, &b_, 6, false, 0), 0);
  EXPECT_EQ(rilo_LockRecord(ub_, &b_, 6, true, 0), 0) << "an append's lock as well";
  EXPECT_EQ(rilo_LockRecord(ua_, &a_, 7, false, 0), 1) << "the owner's own";
  ASSERT_TRUE(rilo_BackupPause(ub_, 'T'));
  EXPECT_EQ(rilo_LockRecord(ub_, &b_, 6, false, 0), 1);
  // Drops the locks granted so far. Otherwise the last request for record 6 would succeed merely
  // as a repeat by its holder and prove nothing about the backup lock being gone.
  rilo_UnlockAll(&a_, false, wa_.get());
  rilo_UnlockAll(&b_, false, wa_.get());
  ASSERT_TRUE(rilo_BackupPause(ub_, 'F'));
  // The 0 reports the state after letting go, not a failure: the next line gets its record lock.
  EXPECT_EQ(rilo_BackupLock(ua_, false, 0, 0), 0);
  EXPECT_EQ(rilo_LockRecord(ub_, &b_, 6, false, 0), 1);
}

// With bShared at 0 a record lock is granted but entered in neither list. The file lock's flag
// still counts: once set it refuses record 2, until the unlock of everything clears it.
TEST_P(MemTableLocks, ATableNotSharedGrantsWithoutRecording) {
  table_->bShared = 0;
  EXPECT_EQ(rilo_LockRecord(ua_, &a_, 2, false, 0), 1);
  EXPECT_FALSE(TableHolds(2));
  EXPECT_FALSE(rilo_AreaHoldsLock(&a_, 2));
  // The flag of a file lock is still given back by the unlock of everything.
  EXPECT_EQ(rilo_LockTable(&a_, 0), 1);
  EXPECT_EQ(rilo_LockRecord(ua_, &a_, 2, false, 0), 0);
  rilo_UnlockAll(&a_, false, wa_.get());
  EXPECT_EQ(table_->pGlobe->bLocked, 0);
  EXPECT_EQ(rilo_LockRecord(ua_, &a_, 2, false, 0), 1);
}

// Runs each test once per mode. The last argument turns the mode's name into the test's suffix, so
// names must be unique and made of characters GoogleTest accepts.
INSTANTIATE_TEST_SUITE_P(Modes, MemTableLocks,
                         ::testing::Values(LockMode{"OwnAreas", true, false},
                                           LockMode{"LendingExclusive", false, false},
                                           LockMode{"LendingShared", false, true}),
                         [](const auto& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace rilo::server
