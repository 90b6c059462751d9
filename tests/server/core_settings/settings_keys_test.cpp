// Every key of section MAIN: its default when the section is empty, the member it sets, and for
// the numbers with a range the values at both edges, just inside and just outside.
#include <gtest/gtest.h>

#include <optional>
#include <string>

#include "server/core/options.h"
#include "server/core/settings.h"
#include "support/temp_dir.h"

namespace rilo::server {
namespace {

// The Show overloads turn a member of whatever type into text, so one table can hold the expected
// values for all of them.
std::string Show(bool v) { return v ? "true" : "false"; }
std::string Show(int v) { return std::to_string(v); }
std::string Show(int64_t v) { return std::to_string(v); }
// The quotes keep an empty string, shown as '', apart from an optional without a value, shown as
// NIL.
std::string Show(const std::string& v) { return "'" + v + "'"; }
template <class T>
std::string Show(const std::optional<T>& v) {
  return v ? Show(*v) : std::string("NIL");
}
// For optional<int> this overload is preferred over the template above, since a non-template
// function wins when both match equally well.
std::string Show(const std::optional<int>& v) {
  return v ? Show(static_cast<int64_t>(*v)) : std::string("NIL");
}

using Getter = std::string (*)(const HApp&);

struct Key {
  const char* key;
  // A plain function pointer, so the tables can be constant arrays and one loop can read members
  // of different types.
  Getter get;
  std::string initial;  // with an empty [MAIN] section
  const char* value;    // a value other than the default ...
  std::string taken;    // ... and what the member then holds
};

// The lambda captures nothing and therefore converts to Getter. The member's type picks the Show
// overload at compile time.
#define MEMBER(m) [](const HApp& a) { return Show(a.m); }

// Some values are changed on the way in, and the last column shows the result: a data path loses
// its final slash, "ntx" and "smt" become numbers, lists get a closing ';', and the ';' in the
// backup text becomes a comma. BACKUP_INFO has two rows because it feeds two members, the switch
// and the text.
const Key kKeys[] = {
    {"IP", MEMBER(cAddr), "NIL", "127.0.0.1", "'127.0.0.1'"},
    {"PORT", MEMBER(nPort), "2812", "3000", "3000"},
    {"SERVER", MEMBER(cServer), "NIL", "main", "'main'"},
    {"TIMEOUT", MEMBER(nTimeOut), "-1", "45", "45"},
    {"DATAPATH", MEMBER(DataPath), "''", "/srv/data/", "'/srv/data'"},
    {"LOWER_PATH", MEMBER(lLower), "false", "1", "true"},
    {"ENABLEFILEFUNC", MEMBER(lFileFunc), "false", "1", "true"},
    {"ENABLEANYEXT", MEMBER(lAnyExt), "false", "1", "true"},
    {"SHARE_TABLES", MEMBER(lShare), "true", "0", "false"},
    {"NO_SAVE_WA", MEMBER(lNoSaveWA), "true", "0", "false"},
    {"DEFAULT_DRIVER", MEMBER(nDriver), "0", "ntx", "1"},
    {"LOCK_SCHEME", MEMBER(nBigLock), "0", "2", "2"},
    {"PASS_FOR_LOGIN", MEMBER(lPass4L), "false", "1", "true"},
    {"PASS_FOR_MANAGE", MEMBER(lPass4M), "false", "1", "true"},
    {"PASS_FOR_DATA", MEMBER(lPass4D), "false", "1", "true"},
    {"PASS_FILE", MEMBER(cPassFile), "'rilo_users'", "accounts", "'accounts'"},
    {"SERVER_USER", MEMBER(cSUser), "NIL", "rilo", "'rilo'"},
    {"SERVER_UID", MEMBER(nSUserID), "0", "1001", "1001"},
    {"SERVER_GID", MEMBER(nSGroupID), "0", "1002", "1002"},
    {"CRYPT_TRAFFIC", MEMBER(lCryptTraffic), "false", "1", "true"},
    {"MAX_VARS_NUMBER", MEMBER(nMaxVars), "NIL", "500", "500"},
    {"MAX_VAR_SIZE", MEMBER(nMaxVarSize), "NIL", "4096", "4096"},
    {"CACHE_RECORDS", MEMBER(nCacheRecords), "10", "25", "25"},
    {"TABLES_MAX", MEMBER(nTables_max), "NIL", "2000", "2000"},
    {"USERS_MAX", MEMBER(nUsers_max), "NIL", "300", "300"},
    {"DEBUG", MEMBER(nDebugMode), "1", "3", "3"},
    {"HARDCOMMIT", MEMBER(lHardCommit), "false", "1", "true"},
    {"OPTIMIZE", MEMBER(lOptimize), "true", "0", "false"},
    {"AUTORDER", MEMBER(nAutOrder), "NIL", "1", "1"},
    {"MEMO_BSIZE", MEMBER(nMemoBlkSize), "0", "512", "512"},
    {"MEMO_TYPE", MEMBER(nMemoType), "0", "smt", "3"},
    {"FORCEOPT", MEMBER(lForceOpt), "false", "1", "true"},
    {"ALLOW_UDF", MEMBER(lUDFEnabled), "false", "1", "true"},
    {"TRIGGER", MEMBER(cTrigger), "NIL", "OnWrite", "'OnWrite'"},
    {"ZOMBIE_CHECK", MEMBER(nZombieCheck), "0", "600", "600"},
    {"BC_SERVICES", MEMBER(cBCService), "NIL", "sales", "'sales;'"},
    {"BC_INTERFACE", MEMBER(cBCInterface), "NIL", "127.0.0.1", "'127.0.0.1'"},
    {"BC_PORT", MEMBER(nBCPort), "NIL", "5000", "5000"},
    {"SMB_SERVER", MEMBER(lSMBServer), "false", "1", "true"},
    {"SMB_PATH", MEMBER(cSMBPath), "''", "c:/share", "'c:/share'"},
    {"IP_SPACE", MEMBER(cAddrSpace), "NIL", "10.0.", "'10.0.;'"},
    {"SVC_NAME", MEMBER(cSvcName), "'RiloDBx_Service'", "Other", "'Other'"},
    {"BACKUP_INFO", MEMBER(lBackupInfo), "true", "no", "false"},
    {"BACKUP_INFO", MEMBER(cBackupInfo), "'BACK-UP,WAITING,ESC-> GO ,ESC->QUIT'", "A;B", "'A,B'"},
    {"DATA_LOGFILE", MEMBER(cDataLogFile), "''", "changes.log", "'changes.log'"},
    {"LOGIN_TIMEOUT", MEMBER(nLoginTimeout), "30", "90", "90"},
    {"MAX_CONN_PER_IP", MEMBER(nMaxConnPerAddr), "0", "4", "4"},
    {"LOGIN_FAIL_DELAY", MEMBER(nLoginFailDelay), "250", "1000", "1000"},
    {"MAX_AREAS", MEMBER(nMaxAreas), "250", "40", "40"},
    {"INTERNAL_PASSWORD", MEMBER(cInternalPassword), Show(std::string(kDefaultInternalPassword)),
     "0123456789abcde", "'0123456789abcde'"},
    {"USERS_FILE_KEY", MEMBER(cUsersFileKey), Show(std::string(kDefaultUsersFileKey)),
     "0123456789abcdef", "'0123456789abcdef'"},
    {"STOP_WORD", MEMBER(cStopWord), "'RDBXSTOP'", "STOPNOW!", "'STOPNOW!'"},
};

class SettingsKeysTest : public ::testing::Test {
 protected:
  void SetUp() override {
    rilo_ResetOptions();
    ASSERT_TRUE(RILO_SETDIRBASE(dir_.path() + "/"));
  }
  // Writes t.ini under the same name each time and parses it from scratch, so the returned object
  // depends only on the keys passed in.
  HApp Read(const std::string& main_keys) {
    return HApp::FromFile(dir_.Write("t.ini", "[MAIN]\r\n" + main_keys));
  }
  // What the main log gained while fn ran.
  template <class Fn>
  std::string LogDuring(Fn fn) {
    // The log grows through the whole test. Remembering its size first lets the result leave out
    // messages from earlier reads.
    const size_t before = rilo::test::TempDir::Read(dir_.File("rilodbx.log")).size();
    fn();
    return rilo::test::TempDir::Read(dir_.File("rilodbx.log")).substr(before);
  }
  rilo::test::TempDir dir_;
};

TEST_F(SettingsKeysTest, EmptyMainSectionGivesEveryDefault) {
  HApp app;
  const std::string log = LogDuring([&] { app = Read(""); });
  // An empty section is not the same as a missing file: the file was found and no key was set.
  EXPECT_FALSE(app.bIniMissing);
  // Falling back to defaults is normal and must not leave a message in the log.
  EXPECT_EQ(log, "");
  for (const Key& k : kKeys) EXPECT_EQ(k.get(app), k.initial) << k.key;
  // LOGPATH has no member of its own besides the directory it names.
  EXPECT_EQ(app.LogFile, "");
}

TEST_F(SettingsKeysTest, EveryKeySetsItsOwnMember) {
  for (const Key& k : kKeys) {
    HApp app = Read(std::string(k.key) + "=" + k.value + "\r\n");
    EXPECT_EQ(k.get(app), k.taken) << k.key << "=" << k.value;
    // no other member moves
    for (const Key& other : kKeys) {
      // Rows are compared by key name, not by position, so that setting BACKUP_INFO skips both of
      // its rows. The other one may change with it.
      if (std::string(other.key) == k.key) continue;
      EXPECT_EQ(other.get(app), other.initial) << other.key << " after " << k.key << "=" << k.value;
    }
  }
}

// A ranged number: seeded with a value inside, then given the test value. Inside the range it
// is taken; outside (or not a number) the seed stays and the log names the key.
struct Edge {
  const char* key;
  Getter get;
  // Must lie inside the range and differ from both the default and the test value, or a refused
  // value could not be told from one that was taken.
  const char* seed;
  const char* value;
  // States whether the value should be accepted. It decides which half of the checks runs.
  bool inside;
};

// Out-of-range values are refused here, not moved to the nearest limit: USERS_MAX=65535 leaves the
// seed 50 in place. The lower limits are also easy to misjudge: TABLES_MAX starts at 101, not 100,
// and USERS_MAX at 9. CACHE_RECORDS and DEBUG have rows for their lower edge only. The "x" rows
// make sure that text which is not a number is refused and not read as 0.
const Edge kEdges[] = {
    {"PORT", MEMBER(nPort), "3000", "1023", false},
    {"PORT", MEMBER(nPort), "3000", "1024", true},
    // the second channel listens on port + 1
    {"PORT", MEMBER(nPort), "3000", "65534", true},
    {"PORT", MEMBER(nPort), "3000", "65535", false},
    {"PORT", MEMBER(nPort), "3000", "x", false},
    {"LOCK_SCHEME", MEMBER(nBigLock), "3", "-1", false},
    {"LOCK_SCHEME", MEMBER(nBigLock), "3", "0", true},
    {"LOCK_SCHEME", MEMBER(nBigLock), "3", "6", true},
    {"LOCK_SCHEME", MEMBER(nBigLock), "3", "7", false},
    {"LOCK_SCHEME", MEMBER(nBigLock), "3", "x", false},
    {"CACHE_RECORDS", MEMBER(nCacheRecords), "20", "0", false},
    {"CACHE_RECORDS", MEMBER(nCacheRecords), "20", "1", true},
    {"CACHE_RECORDS", MEMBER(nCacheRecords), "20", "x", false},
    {"TABLES_MAX", MEMBER(nTables_max), "500", "100", false},
    {"TABLES_MAX", MEMBER(nTables_max), "500", "101", true},
    {"TABLES_MAX", MEMBER(nTables_max), "500", "1000000", true},
    {"TABLES_MAX", MEMBER(nTables_max), "500", "1000001", false},
    {"TABLES_MAX", MEMBER(nTables_max), "500", "x", false},
    {"USERS_MAX", MEMBER(nUsers_max), "50", "8", false},
    {"USERS_MAX", MEMBER(nUsers_max), "50", "9", true},
    {"USERS_MAX", MEMBER(nUsers_max), "50", "65534", true},
    {"USERS_MAX", MEMBER(nUsers_max), "50", "65535", false},
    {"USERS_MAX", MEMBER(nUsers_max), "50", "x", false},
    {"DEBUG", MEMBER(nDebugMode), "2", "-1", false},
    {"DEBUG", MEMBER(nDebugMode), "2", "0", true},
    {"DEBUG", MEMBER(nDebugMode), "2", "x", false},
    {"AUTORDER", MEMBER(nAutOrder), "3", "-1", false},
    {"AUTORDER", MEMBER(nAutOrder), "3", "0", true},
    {"AUTORDER", MEMBER(nAutOrder), "3", "65534", true},
    {"AUTORDER", MEMBER(nAutOrder), "3", "65535", false},
    {"AUTORDER", MEMBER(nAutOrder), "3", "x", false},
    {"BC_PORT", MEMBER(nBCPort), "5000", "1023", false},
    {"BC_PORT", MEMBER(nBCPort), "5000", "1024", true},
    {"BC_PORT", MEMBER(nBCPort), "5000", "65535", true},
    {"BC_PORT", MEMBER(nBCPort), "5000", "65536", false},
    {"BC_PORT", MEMBER(nBCPort), "5000", "x", false},
    {"LOGIN_TIMEOUT", MEMBER(nLoginTimeout), "60", "-1", false},
    {"LOGIN_TIMEOUT", MEMBER(nLoginTimeout), "60", "0", true},
    {"LOGIN_TIMEOUT", MEMBER(nLoginTimeout), "60", "3600", true},
    {"LOGIN_TIMEOUT", MEMBER(nLoginTimeout), "60", "3601", false},
    // a mistyped value must not switch the login limit off (0)
    {"LOGIN_TIMEOUT", MEMBER(nLoginTimeout), "60", "x", false},
    {"MAX_CONN_PER_IP", MEMBER(nMaxConnPerAddr), "5", "-1", false},
    {"MAX_CONN_PER_IP", MEMBER(nMaxConnPerAddr), "5", "0", true},
    {"MAX_CONN_PER_IP", MEMBER(nMaxConnPerAddr), "5", "65534", true},
    {"MAX_CONN_PER_IP", MEMBER(nMaxConnPerAddr), "5", "65535", false},
    {"MAX_CONN_PER_IP", MEMBER(nMaxConnPerAddr), "5", "x", false},
    {"LOGIN_FAIL_DELAY", MEMBER(nLoginFailDelay), "500", "-1", false},
    {"LOGIN_FAIL_DELAY", MEMBER(nLoginFailDelay), "500", "0", true},
    {"LOGIN_FAIL_DELAY", MEMBER(nLoginFailDelay), "500", "10000", true},
    {"LOGIN_FAIL_DELAY", MEMBER(nLoginFailDelay), "500", "10001", false},
    {"LOGIN_FAIL_DELAY", MEMBER(nLoginFailDelay), "500", "x", false},
    {"MAX_AREAS", MEMBER(nMaxAreas), "100", "0", false},
    {"MAX_AREAS", MEMBER(nMaxAreas), "100", "1", true},
    {"MAX_AREAS", MEMBER(nMaxAreas), "100", "65534", true},
    {"MAX_AREAS", MEMBER(nMaxAreas), "100", "65535", false},
    {"MAX_AREAS", MEMBER(nMaxAreas), "100", "x", false},
};

TEST_F(SettingsKeysTest, RangedNumbersAtTheirEdges) {
  for (const Edge& e : kEdges) {
    const std::string line = std::string(e.key) + "=" + e.value;
    SCOPED_TRACE(line);
    // Reads the seed on its own to get its printed form, the text that a refused value must leave
    // unchanged.
    const std::string seed = e.get(Read(std::string(e.key) + "=" + e.seed + "\r\n"));
    HApp app;
    const std::string log = LogDuring(
        [&] { app = Read(std::string(e.key) + "=" + e.seed + "\r\n" + line + "\r\n"); });
    // Reads the test value on its own. This is used only for values inside the range; for a
    // refused one it would give the default.
    const std::string value = e.get(Read(line + "\r\n"));
    // The file in app holds the key twice, seed first. An accepted second line replaces the seed,
    // so for PORT 3000 then 1024 the result is 1024; a refused one, such as 1023, leaves 3000.
    if (e.inside) {
      EXPECT_EQ(e.get(app), value);
      // Guards the table itself: if seed and value printed alike, the check above would prove
      // nothing.
      EXPECT_NE(e.get(app), seed);
      EXPECT_EQ(log.find("ERROR ini key"), std::string::npos) << log;
    } else {
      EXPECT_EQ(e.get(app), seed);
      // Looks for the key name and the colon, so that a message about some other key does not
      // count.
      EXPECT_NE(log.find("ERROR ini key " + std::string(e.key) + ":"), std::string::npos) << log;
    }
  }
}

// Sizes are rounded down to a multiple of 32 and capped at 65536, so 63 gives 32 and 65537 gives
// 65536. Anything below 32, negative numbers included, gives 0, which is also the value without
// the key.
TEST_F(SettingsKeysTest, MemoBlockSizeIsClampedAndRounded) {
  const struct {
    const char* value;
    int want;
  } cases[] = {{"31", 0}, {"32", 32}, {"63", 32}, {"65536", 65536}, {"65537", 65536}, {"-5", 0}};
  for (const auto& c : cases) {
    // These lines end in LF alone while the tests above use CR LF; the reader takes both.
    EXPECT_EQ(Read(std::string("MEMO_BSIZE=") + c.value + "\n").nMemoBlkSize, c.want) << c.value;
  }
}

TEST_F(SettingsKeysTest, ServiceNameAndBackupTextLengths) {
  // An empty name falls back to the default, and so does one made of blanks. A single character is
  // enough to be taken.
  EXPECT_EQ(Read("SVC_NAME=\n").cSvcName, "RiloDBx_Service");
  EXPECT_EQ(Read("SVC_NAME=   \n").cSvcName, "RiloDBx_Service");
  EXPECT_EQ(Read("SVC_NAME=s\n").cSvcName, "s");
  // Three characters are taken as the text itself and leave the switch on, whereas the two-letter
  // "no" in the table above turns it off.
  HApp three = Read("BACKUP_INFO=abc\n");
  EXPECT_TRUE(three.lBackupInfo);
  EXPECT_EQ(three.cBackupInfo, "abc");
  // Overlong text is cut to 255 characters rather than refused, and the journal file name on the
  // next line is treated the same way.
  EXPECT_EQ(Read("BACKUP_INFO=" + std::string(300, 'b') + "\n").cBackupInfo, std::string(255, 'b'));
  EXPECT_EQ(Read("DATA_LOGFILE=" + std::string(300, 'j') + "\n").cDataLogFile, std::string(255, 'j'));
}

}  // namespace
}  // namespace rilo::server
