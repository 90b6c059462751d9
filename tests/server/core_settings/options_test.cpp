/*
 * Applies arrays of option values and checks what the server keeps: defaults for missing values,
 * limits for numbers, and settings derived from the chosen driver. The fixture holds one argument
 * array that tests edit by option number and then apply, so values carry over between calls until
 * SetUp is run again. A call is taken as a whole or not at all, and it is refused in a thread that
 * belongs to a connection. The log directory set in SetUp also receives the message about an
 * invalid call.
 */
#include "server/core/options.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <vector>

#include "server/core/hooks.h"
#include "support/temp_dir.h"

namespace rilo::server {
namespace {

class OptionsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    rilo_ResetOptions();
    ASSERT_TRUE(RILO_SETDIRBASE(dir_.path() + "/"));
    // Assigning the full array clears values from an earlier run, which matters because some tests
    // call SetUp again in the middle.
    args_.assign(kOptionCount, OptionArg{});
    // The data path must be a string; without one the whole call is rejected.
    args_[0] = dir_.path();
  }
  // Takes the option number counted from 1, as RILO_GETAPPOPTIONS does, and stores it one place
  // lower.
  void Set(int number, OptionArg v) { args_[number - 1] = std::move(v); }
  void Apply() { RILO_SETAPPOPTIONS(args_); }
  std::string MainLog() { return rilo::test::TempDir::Read(dir_.File("rilodbx.log")); }

  rilo::test::TempDir dir_;
  std::vector<OptionArg> args_;
};

TEST_F(OptionsTest, NilArgumentsKeepServerDefaults) {
  Apply();
  const AppOptions& o = rilo_Options();
  EXPECT_EQ(o.data_path, dir_.path());
  EXPECT_EQ(o.users_max, 99);
  EXPECT_EQ(o.tables_max, 999u);
  EXPECT_EQ(o.cache_records, 10);
  EXPECT_EQ(rilo_DebugLevel(), 1);
  EXPECT_EQ(o.memo_type, 2);  // DBFCDX: FPT
  EXPECT_EQ(o.memo_block_size, 64);
  EXPECT_TRUE(o.backup_info);
  EXPECT_FALSE(o.journal_on);
  EXPECT_FALSE(o.share);
  EXPECT_FALSE(o.no_save_wa);
}

TEST_F(OptionsTest, KindsAreTestedExactly) {
  Set(10, 1.0);  // a number is not taken for a logical
  Set(14, true);
  // This value has the right kind and is taken, which proves that the call was accepted and only
  // the two mismatched values were skipped.
  Set(11, true);
  Apply();
  EXPECT_FALSE(rilo_Options().share);
  EXPECT_EQ(rilo_Options().cache_records, 10);
  EXPECT_TRUE(rilo_Options().no_save_wa);
}

// Cache records and the user maximum are reduced to 16 bits before their limits apply: 65536 + 7
// becomes 7, while -1 becomes 65535 and is then capped at 65534. A cache size of 0 gives the
// default 10, not the lowest value.
TEST_F(OptionsTest, NumbersAreClamped) {
  struct Case {
    int number;
    double value;
    int64_t want;
    int64_t (*read)();
  } cases[] = {
      {14, 0, 10, [] { return int64_t{rilo_Options().cache_records}; }},
      {14, 5000, 1000, [] { return int64_t{rilo_Options().cache_records}; }},
      {14, 65536 + 7, 7, [] { return int64_t{rilo_Options().cache_records}; }},  // 16 bits
      {15, 3, 10, [] { return int64_t{rilo_Options().tables_max}; }},
      {15, 2000000, 1000000, [] { return int64_t{rilo_Options().tables_max}; }},
      {16, -1, 65534, [] { return int64_t{rilo_Options().users_max}; }},
      {16, 65535, 65534, [] { return int64_t{rilo_Options().users_max}; }},
      {16, 65536 + 12, 12, [] { return int64_t{rilo_Options().users_max}; }},
      {17, -4, 0, [] { return int64_t{rilo_DebugLevel()}; }},
      {19, -2, 0, [] { return int64_t{rilo_Options().aut_order}; }},
  };
  for (const auto& c : cases) {
    // Starts from defaults again, so that a value set by the previous case cannot influence this
    // one.
    SetUp();
    Set(c.number, c.value);
    Apply();
    EXPECT_EQ(c.read(), c.want) << "option " << c.number << " = " << c.value;
  }
}

TEST_F(OptionsTest, MemoTypeAndBlockSizeFollowDriver) {
  Set(2, 1.0);  // DBFNTX
  Apply();
  EXPECT_EQ(rilo_Options().memo_type, 1);
  EXPECT_EQ(rilo_Options().memo_block_size, 512);

  SetUp();
  Set(20, 3.0);
  Set(24, 100.0);  // not a multiple of 32: the memo type's default
  Apply();
  EXPECT_EQ(rilo_Options().memo_type, 3);
  EXPECT_EQ(rilo_Options().memo_block_size, 32);

  SetUp();
  // 96 is three times 32 and is therefore kept, unlike the 100 above.
  Set(24, 96.0);
  Apply();
  EXPECT_EQ(rilo_Options().memo_block_size, 96);
}

// The arguments stay in place from one step to the next. Without a selector the driver decides: 3
// for DBFCDX, 1 for DBFNTX. With selector 5, DBFNTX reports 6 and DBFCDX reports 5; the
// out-of-range 9 ends as 4.
TEST_F(OptionsTest, LockSchemeAndReadBack) {
  Apply();
  EXPECT_EQ(std::get<double>(RILO_GETAPPOPTIONS(22.0)), 3.0);  // DBFCDX, no scheme
  Set(2, 1.0);
  Apply();
  EXPECT_EQ(std::get<double>(RILO_GETAPPOPTIONS(22.0)), 1.0);
  Set(22, 5.0);
  Apply();
  EXPECT_EQ(std::get<double>(RILO_GETAPPOPTIONS(22.0)), 6.0);  // DBFNTX always 6
  // Driver 0 selects DBFCDX again, and selector 5 from the step before is still in the array.
  Set(2, 0.0);
  Apply();
  EXPECT_EQ(std::get<double>(RILO_GETAPPOPTIONS(22.0)), 5.0);
  Set(22, 9.0);
  Apply();
  EXPECT_EQ(std::get<double>(RILO_GETAPPOPTIONS(22.0)), 4.0);
  EXPECT_EQ(rilo_ThreadSets().lock_scheme, 4);
  EXPECT_EQ(rilo_ThreadSets().default_driver, "DBFCDX");

  const std::string unknown = "Error: unknown option for RILO_GETAPPOPTIONS()";
  // Options 16 and 31 can be set but not read back. A number given as text and an empty argument
  // get the same error text.
  for (const OptionArg& bad : {OptionArg(3.0), OptionArg(16.0), OptionArg(31.0), OptionArg(0.0),
                               OptionArg(std::string("1")), OptionArg()}) {
    EXPECT_EQ(std::get<std::string>(RILO_GETAPPOPTIONS(bad)), unknown);
  }
  EXPECT_EQ(std::get<std::string>(RILO_GETAPPOPTIONS(1.0)), dir_.path());
  EXPECT_EQ(std::get<bool>(RILO_GETAPPOPTIONS(18.0)), true);
}

TEST_F(OptionsTest, InvalidCallChangesNothingAndLogs) {
  args_[0] = 5.0;
  // A valid value next to the bad path. It must not be applied, which shows that the check comes
  // before any change.
  Set(16, 20.0);
  Apply();
  EXPECT_EQ(rilo_Options().users_max, 99);
  EXPECT_NE(MainLog().find("DEBUG No valid call of rilo_SetAppOptions()\r\n"), std::string::npos);
}

TEST_F(OptionsTest, RefusedInConnectionThread) {
  // The pointer only has to be non-null for the thread to count as a connection's.
  rilo_Hooks().current_user = [] { return reinterpret_cast<USERSTRU*>(0x1); };
  Set(16, 20.0);
  Apply();
  bool dir_taken = RILO_SETDIRBASE("/elsewhere/");
  // Cleared before the checks, because the next SetUp would otherwise have its log directory
  // refused.
  rilo_Hooks().current_user = nullptr;
  EXPECT_EQ(rilo_Options().users_max, 99);
  EXPECT_FALSE(dir_taken);
  EXPECT_EQ(std::string(rilo_LogDir()), dir_.path() + "/");
}

TEST_F(OptionsTest, TriggerAndPassOptions) {
  // The longest trigger name taken is 63 characters. One more leaves the option empty instead of
  // cutting the name.
  Set(26, std::string(64, 't'));
  Apply();
  EXPECT_EQ(rilo_Options().trigger, "");
  Set(26, std::string(63, 't'));
  Apply();
  EXPECT_EQ(rilo_Options().trigger, std::string(63, 't'));

  EXPECT_FALSE(rilo_PassOption(1));
  EXPECT_TRUE(rilo_PassOption(2));
  // Option 6 turns both answers around: check 1 becomes true and check 2, true while no pass
  // option was set, becomes false.
  Set(6, true);
  Apply();
  EXPECT_TRUE(rilo_PassOption(1));
  EXPECT_FALSE(rilo_PassOption(2));
  EXPECT_FALSE(rilo_PassOption(3));
}

TEST_F(OptionsTest, LowerCasesDataPath) {
  args_[0] = std::string("/Data/Mixed");
  Set(25, true);
  Apply();
  EXPECT_EQ(rilo_Options().data_path, "/data/mixed");
}

TEST_F(OptionsTest, JournalFilePlacement) {
  // A bare file name is placed under the data path, and naming a file is what switches the journal
  // on.
  Set(31, std::string("journal.log"));
  Apply();
  EXPECT_TRUE(rilo_Options().journal_on);
  EXPECT_EQ(rilo_Options().journal_file, dir_.path() + "/journal.log");

  const std::string nested = dir_.path() + "/j/k/journal.log";
  Set(31, nested);
  Apply();
  EXPECT_EQ(rilo_Options().journal_file, nested);
  // The missing directories j and k are created while the options are applied.
  EXPECT_TRUE(std::filesystem::is_directory(dir_.path() + "/j/k"));

  Set(31, std::string("./sub\\j.log"));  // starts with ".": under the data path
  Apply();
  // Backslashes become slashes, but the leading "./" stays in the joined path.
  EXPECT_EQ(rilo_Options().journal_file, dir_.path() + "/./sub/j.log");
}

TEST_F(OptionsTest, LogDirectoryRefusesOverlongText) {
  // An overlong path is refused and the previous directory stays in force.
  EXPECT_FALSE(RILO_SETDIRBASE(std::string(300, 'x')));
  EXPECT_EQ(std::string(rilo_LogDir()), dir_.path() + "/");
  EXPECT_TRUE(RILO_SETDIRBASE("logs"));
  // A missing slash at the end is added, except for an empty path, which stays empty.
  EXPECT_STREQ(rilo_LogDir(), "logs/");
  EXPECT_TRUE(RILO_SETDIRBASE(""));
  EXPECT_STREQ(rilo_LogDir(), "");
}

}  // namespace
}  // namespace rilo::server
