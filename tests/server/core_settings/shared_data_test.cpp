/*
 * Checks the life of the shared record arrays: record types are registered, RILO_CREATEDATA
 * allocates the arrays from the options and logs the start, and RILO_RELEASEDATA runs the hooks
 * and frees them. Registration and limits must come before creation, since a kind without a
 * registered type gets no array.
 */
#include "server/core/shared_data.h"

#include <gtest/gtest.h>

#include <string>

#include "server/core/hooks.h"
#include "support/temp_dir.h"

// Stand-ins for the records their owners define.
struct USERSTRU {
  // Counts constructions minus destructions, which proves that every array element is both built
  // and destroyed.
  static inline int live = 0;
  USERSTRU() { ++live; }
  ~USERSTRU() { --live; }
  int iUserStru = 7;
  std::string name;
  // This member raises the alignment of the whole record to 64, so the address of element 1 tests
  // the allocation and the spacing together.
  alignas(64) char wide[64] = {};
};
struct TABLESTRU {
  long refs = 0;
};

namespace rilo::server {
namespace {

class SharedDataTest : public ::testing::Test {
 protected:
  void SetUp() override {
    rilo_ResetOptions();
    ASSERT_TRUE(RILO_SETDIRBASE(dir_.path() + "/"));
  }
  void TearDown() override {
    // The data goes first, while the record types it was built from are still registered. The
    // hooks are process-wide and would otherwise reach into later tests.
    RILO_RELEASEDATA();
    rilo_RegisterRecordType(RecordKind::kUser, RecordType{});
    rilo_RegisterRecordType(RecordKind::kTable, RecordType{});
    rilo_Hooks().close_all_users = nullptr;
    rilo_Hooks().release_tables = nullptr;
  }
  std::string MainLog() { return rilo::test::TempDir::Read(dir_.File("rilodbx.log")); }
  rilo::test::TempDir dir_;
};

TEST_F(SharedDataTest, ArraysHaveOneEntryMoreThanTheMaximum) {
  rilo_RegisterRecord<USERSTRU>(RecordKind::kUser);
  rilo_RegisterRecord<TABLESTRU>(RecordKind::kTable);
  rilo_OptionsForStart().users_max = 20;
  rilo_OptionsForStart().tables_max = 30;
  CreateDataArgs args;
  args.port = 3100.0;
  args.listen_addr = "127.0.0.1";
  RILO_CREATEDATA(args);
  ASSERT_TRUE(rilo_DataCreated());
  // A maximum of 20 gives 21 entries, which makes index 20 valid.
  EXPECT_EQ(rilo_UsersCount(), 21u);
  EXPECT_EQ(rilo_TablesCount(), 31u);
  EXPECT_EQ(USERSTRU::live, 21);
  EXPECT_EQ(rilo_Users()[20].iUserStru, 7);
  EXPECT_EQ(reinterpret_cast<uintptr_t>(&rilo_Users()[1]) % 64, 0u);
  EXPECT_EQ(rilo_Tables()[30].refs, 0);
  EXPECT_EQ(rilo_Globes(), nullptr);  // nobody registered the physical-table record

  // A second call keeps the arrays and the settings.
  USERSTRU* first = rilo_Users();
  RILO_CREATEDATA(CreateDataArgs{});
  EXPECT_EQ(rilo_Users(), first);
  EXPECT_EQ(rilo_Options().port, 3100);

  const std::string log = MainLog();
  EXPECT_NE(log.find("INFO: RiloDBx Server 3.00 ("), std::string::npos);
  EXPECT_NE(log.find("), will run at IP 127.0.0.1:3100 ( internal also used :3101 )\r\n"),
            std::string::npos);
  EXPECT_NE(log.find("INFO: LoginPassword=0, CacheRecords=10, LockExtended=3, Max Users=20\r\n"),
            std::string::npos);

  static int closed_users = 0;
  // The counter is static, so the lambda can reach it without a capture.
  rilo_Hooks().close_all_users = [] { ++closed_users; };
  rilo_Hooks().release_tables = [] { return 2; };
  RILO_RELEASEDATA();
  EXPECT_EQ(closed_users, 1);
  EXPECT_EQ(USERSTRU::live, 0);
  EXPECT_EQ(rilo_Users(), nullptr);
  EXPECT_EQ(rilo_UsersCount(), 0u);
  EXPECT_NE(MainLog().find("DEBUG rilo_ReleaseData: closed 2 tables left open at shutdown\r\n"),
            std::string::npos);
}

TEST_F(SharedDataTest, PortDefaultsWhenNotANumber) {
  CreateDataArgs args;
  // The port is text here, and text is not converted even when it holds digits.
  args.port = std::string("3100");
  RILO_CREATEDATA(args);
  EXPECT_EQ(rilo_Options().port, 2812);
  EXPECT_NE(MainLog().find("will run at port :2812"), std::string::npos);
}

}  // namespace
}  // namespace rilo::server
