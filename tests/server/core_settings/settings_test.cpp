/*
 * Checks how HApp::FromFile turns the text of an ini file into typed settings, using small files
 * written to a temporary directory. The fixture resets the process-wide options and sets the base
 * directory, after which a test hands main-section keys to Read and compares fields of the
 * returned HApp. A refused value shows as the default or earlier value that survives, and in some
 * tests also as an error line in rilodbx.log. Database sections are checked through
 * rilo_Databases, because they fill a list outside HApp.
 */
#include "server/core/settings.h"

#include <gtest/gtest.h>

#include "server/core/options.h"
#include "support/temp_dir.h"

namespace rilo::server {
namespace {

class SettingsTest : public ::testing::Test {
 protected:
  // Options and the base directory belong to the process, so they are set anew before each test;
  // otherwise a value read by one test could show up in the next.
  void SetUp() override {
    rilo_ResetOptions();
    ASSERT_TRUE(RILO_SETDIRBASE(dir_.path() + "/"));
  }
  // Each call writes the same t.ini, so only the returned HApp keeps the result of an earlier
  // Read. The section header ends in CRLF while many callers end their keys in LF, so both line
  // ends occur in one file.
  HApp Read(const std::string& main_keys) {
    return HApp::FromFile(dir_.Write("t.ini", "[MAIN]\r\n" + main_keys));
  }
  rilo::test::TempDir dir_;
};

TEST_F(SettingsTest, MissingFileKeepsInitialValues) {
  HApp app = HApp::FromFile(dir_.File("none.ini"));
  EXPECT_EQ(app.nPort, 2812);
  EXPECT_EQ(app.nTimeOut, -1);
  EXPECT_EQ(app.DataPath, "");
  EXPECT_TRUE(app.lShare);
  EXPECT_TRUE(app.lNoSaveWA);
  EXPECT_EQ(app.cPassFile, "rilo_users");
  EXPECT_EQ(app.nDebugMode, 1);
  EXPECT_EQ(app.nCacheRecords, 10);
  // These fields are optional so that "not given" differs from a given value; a plain number could
  // not show that.
  EXPECT_FALSE(app.nUsers_max.has_value());
  EXPECT_FALSE(app.nTables_max.has_value());
  EXPECT_FALSE(app.cAddr.has_value());
  EXPECT_EQ(app.cSvcName, "RiloDBx_Service");
  EXPECT_TRUE(app.lBackupInfo);
  EXPECT_EQ(app.cBackupInfo, "BACK-UP,WAITING,ESC-> GO ,ESC->QUIT");
  // These lengths, 15, 16 and 8, are the ones a replacement value must match exactly to be taken.
  EXPECT_EQ(app.cInternalPassword.size(), 15u);
  EXPECT_EQ(app.cUsersFileKey.size(), 16u);
  EXPECT_EQ(app.cStopWord.size(), 8u);
}

TEST_F(SettingsTest, NumbersAreTakenOnlyInsideTheirRanges) {
  struct Case {
    const char* line;
    // The member pointer lets one table cover different int fields. The three MEMO_BSIZE rows fit
    // rounding down to a multiple of 32 with a ceiling: 100 becomes 96, 20 becomes 0 and 70000
    // becomes 65536.
    int HApp::*member;
    int want;
  } cases[] = {
      {"PORT=80", &HApp::nPort, 2812},
      {"PORT=3000", &HApp::nPort, 3000},
      {"port=3001", &HApp::nPort, 3001},  // keys are case-insensitive
      {"PORT=abc", &HApp::nPort, 2812},   // no number gives 0, which is out of range
      {"PORT=3002.9", &HApp::nPort, 3002},
      {"LOCK_SCHEME=7", &HApp::nBigLock, 0},
      {"LOCK_SCHEME=6", &HApp::nBigLock, 6},
      {"DEBUG=-1", &HApp::nDebugMode, 1},
      {"DEBUG=0", &HApp::nDebugMode, 0},
      {"DEBUG=25", &HApp::nDebugMode, 25},
      {"CACHE_RECORDS=0", &HApp::nCacheRecords, 10},
      {"CACHE_RECORDS=50", &HApp::nCacheRecords, 50},
      {"MEMO_BSIZE=100", &HApp::nMemoBlkSize, 96},
      {"MEMO_BSIZE=20", &HApp::nMemoBlkSize, 0},
      {"MEMO_BSIZE=70000", &HApp::nMemoBlkSize, 65536},
      {"MEMO_TYPE=DBT", &HApp::nMemoType, 1},
      {"MEMO_TYPE=fpt", &HApp::nMemoType, 2},
      {"MEMO_TYPE=sm", &HApp::nMemoType, 3},
      {"MEMO_TYPE=", &HApp::nMemoType, 0},
      {"MEMO_TYPE=cdx", &HApp::nMemoType, 0},
      {"DEFAULT_DRIVER=NTX", &HApp::nDriver, 1},
      {"DEFAULT_DRIVER=cdx", &HApp::nDriver, 0},
  };
  for (const auto& c : cases) {
    // A fresh HApp for each row means that a refused value shows the default, not what the row
    // before left behind.
    HApp app = Read(std::string(c.line) + "\r\n");
    EXPECT_EQ(app.*(c.member), c.want) << c.line;
  }
}

TEST_F(SettingsTest, OptionalLimitsStayAbsentWhenOutOfRange) {
  // The values sit close to the bounds: 8 is refused and 9 taken for users, 100 is refused and 101
  // taken for tables.
  EXPECT_FALSE(Read("USERS_MAX=8\n").nUsers_max.has_value());
  EXPECT_FALSE(Read("USERS_MAX=65535\n").nUsers_max.has_value());
  EXPECT_EQ(Read("USERS_MAX=9\n").nUsers_max, 9);
  EXPECT_FALSE(Read("TABLES_MAX=100\n").nTables_max.has_value());
  EXPECT_EQ(Read("TABLES_MAX=101\n").nTables_max, 101);
  EXPECT_FALSE(Read("TABLES_MAX=1000001\n").nTables_max.has_value());
  EXPECT_FALSE(Read("AUTORDER=-1\n").nAutOrder.has_value());
  EXPECT_EQ(Read("AUTORDER=2\n").nAutOrder, 2);
  // The last occurrence of a key wins, but an out-of-range one keeps the previous value.
  EXPECT_EQ(Read("USERS_MAX=20\nUSERS_MAX=30\n").nUsers_max, 30);
  EXPECT_EQ(Read("USERS_MAX=20\nUSERS_MAX=3\n").nUsers_max, 20);
}

TEST_F(SettingsTest, FlagsAcceptOnlyClearOnWords) {
  // The entry " 1 " shows that blanks around the word do not count.
  for (const char* on : {"1", "yes", "YES", "true", "True", "on", "ON", " 1 "}) {
    EXPECT_TRUE(IniFlag(on)) << on;
    EXPECT_TRUE(Read(std::string("PASS_FOR_LOGIN=") + on + "\n").lPass4L) << on;
  }
  // "2", "1x" and "-1" are off, so a flag is matched as a whole word and not read as a number.
  for (const char* off : {"0", "", "no", "off", "2", "y", "enabled", "1x", "-1"}) {
    EXPECT_FALSE(IniFlag(off)) << off;
  }
  // An unknown word is off, and the log says so; a clear off-word is silent.
  EXPECT_FALSE(Read("PASS_FOR_LOGIN=enabled\nPASS_FOR_DATA=no\n").lPass4L);
  const std::string log = rilo::test::TempDir::Read(dir_.File("rilodbx.log"));
  EXPECT_NE(log.find("ERROR ini key PASS_FOR_LOGIN: value 'enabled' is no flag word"),
            std::string::npos);
  EXPECT_EQ(log.find("PASS_FOR_DATA"), std::string::npos);
  HApp app = Read("PASS_FOR_MANAGE=Yes\nPASS_FOR_DATA=on\nCRYPT_TRAFFIC=TRUE\nSHARE_TABLES=0\n");
  EXPECT_TRUE(app.lPass4M);
  EXPECT_TRUE(app.lPass4D);
  EXPECT_TRUE(app.lCryptTraffic);
  EXPECT_FALSE(app.lShare);
}

TEST_F(SettingsTest, PathsUseForwardSlashes) {
  EXPECT_EQ(Read("DATAPATH=/srv/data/\n").DataPath, "/srv/data");
  EXPECT_EQ(Read("DATAPATH=\\srv\\data\\\n").DataPath, "/srv/data");
  EXPECT_EQ(Read("DATAPATH=\n").DataPath, "");
  // A share path needs a colon with text on both sides; the three refused forms lack the colon,
  // the part before it or the part after it.
  EXPECT_EQ(Read("SMB_PATH=c:\\share\n").cSMBPath, "c:/share");
  EXPECT_EQ(Read("SMB_PATH=/share\n").cSMBPath, "");
  EXPECT_EQ(Read("SMB_PATH=:x\n").cSMBPath, "");
  EXPECT_EQ(Read("SMB_PATH=x:\n").cSMBPath, "");
}

TEST_F(SettingsTest, LogPathSetsTheLogDirectoryAtOnce) {
  const std::string logs = dir_.path() + "/logs";
  // Reading the file already changes the process-wide log directory, without a separate step to
  // apply it. The stored path ends in a slash, whereas DataPath loses its own.
  HApp app = Read("LOGPATH=" + logs + "\n");
  EXPECT_EQ(app.LogFile, logs + "/");
  EXPECT_EQ(std::string(rilo_LogDir()), logs + "/");
}

TEST_F(SettingsTest, TextSettings) {
  HApp app = Read(
      "IP_SPACE=192.168.\nBC_SERVICES=a;b;\nSVC_NAME=  My_Svc  \nBACKUP_INFO=A;B;C\n"
      "DATA_LOGFILE= journal.log \nIP=127.0.0.1\nTRIGGER=OnChange\n");
  // A missing final semicolon is added here, while the list on the next line already has one and
  // does not get a second.
  EXPECT_EQ(app.cAddrSpace, "192.168.;");
  EXPECT_EQ(app.cBCService, "a;b;");
  EXPECT_EQ(app.cSvcName, "My_Svc");
  EXPECT_TRUE(app.lBackupInfo);
  EXPECT_EQ(app.cBackupInfo, "A,B,C");
  EXPECT_EQ(app.cDataLogFile, "journal.log");
  EXPECT_EQ(app.cAddr, "127.0.0.1");
  EXPECT_EQ(app.cTrigger, "OnChange");

  // The two refusals differ: this BACKUP_INFO switches the feature off and clears its text, while
  // a name of 236 characters leaves the default in place. 235 is the longest name taken.
  HApp off = Read("BACKUP_INFO=ab\nSVC_NAME=" + std::string(236, 's') + "\n");
  EXPECT_FALSE(off.lBackupInfo);
  EXPECT_EQ(off.cBackupInfo, "");
  EXPECT_EQ(off.cSvcName, "RiloDBx_Service");
  EXPECT_EQ(Read("SVC_NAME=" + std::string(235, 's') + "\n").cSvcName, std::string(235, 's'));
  EXPECT_EQ(Read("IP=no_such_interface_9\n").cAddr, "");  // names no interface: all addresses
  EXPECT_EQ(Read("IP=lo\n").cAddr, "127.0.0.1");
}

TEST_F(SettingsTest, SecretsTakeOnlyTheirExactLength) {
  HApp app = Read("INTERNAL_PASSWORD=abcdefghijklmno\nUSERS_FILE_KEY=short\nSTOP_WORD=GOODBYE!\n");
  EXPECT_EQ(app.cInternalPassword, "abcdefghijklmno");
  EXPECT_EQ(app.cUsersFileKey, std::string(kDefaultUsersFileKey));
  EXPECT_EQ(app.cStopWord, "GOODBYE!");
  // The wrong length is logged by key; no secret text reaches the log.
  const std::string log = rilo::test::TempDir::Read(dir_.File("rilodbx.log"));
  EXPECT_NE(log.find("ERROR ini key USERS_FILE_KEY: must be 16 characters long"), std::string::npos);
  EXPECT_EQ(log.find("short"), std::string::npos);
  EXPECT_EQ(log.find("abcdefghijklmno"), std::string::npos);
  EXPECT_EQ(log.find("INTERNAL_PASSWORD"), std::string::npos);
}

TEST_F(SettingsTest, DatabaseSectionsAppendToTheDatabaseList) {
  HApp::FromFile(dir_.Write("d.ini",
                            "[MAIN]\nDEFAULT_DRIVER=ntx\n"
                            "[DATABASE]\nDATAPATH=sales\\2024\\\nDRIVER=cdx\n"
                            "[DATABASE]\nDATAPATH=/stock\n"
                            "[DATABASE]\nDRIVER=ntx\n"));
  // The list is process-wide and FromFile only appends to it, so the count of 2 needs an empty
  // list at the start. The third section names no DATAPATH and adds nothing.
  auto list = rilo_Databases();
  ASSERT_EQ(list.size(), 2u);
  EXPECT_EQ(list[0].prefix, "/sales/2024/");
  EXPECT_EQ(list[0].driver, 0);
  EXPECT_EQ(list[1].prefix, "/stock/");
  EXPECT_EQ(list[1].driver, 1);  // the section names none: the driver read so far
}

TEST_F(SettingsTest, IniNumberReadsTheLeadingNumber) {
  struct Case {
    const char* text;
    int64_t want;
  } cases[] = {{"12", 12},   {" 12", 12}, {"12.9", 12},
               {"-3.5", -3}, {"+7", 7},   {"", 0},
               {"x1", 0},    {"5k", 5},   {"99999999999999999999999", INT64_MAX}};
  for (const auto& c : cases) EXPECT_EQ(IniNumber(c.text), c.want) << c.text;
}

}  // namespace
}  // namespace rilo::server
