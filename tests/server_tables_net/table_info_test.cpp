// The information requests against the real server: rddinfo "Y" (driver and connection
// switches, the debug level, the thread's SETs) and dbinfo "b" (lock lists, table passwords,
// trigger, field information), in the three ways of giving connections work areas.
#include <gtest/gtest.h>

#include <cstring>
#include <string>

#include "server/core/net/request_mask.h"
#include "table_server.h"

namespace rilo::testing {
namespace {

class TableInfo : public ::testing::TestWithParam<Mode> {
 protected:
  void SetUp() override { Start({}); }
  void Start(std::map<std::string, std::string> extra) {
    server_.reset();
    std::map<std::string, std::string> ini = GetParam().ini;
    for (auto& [k, v] : extra) ini[k] = v;
    server_ = std::make_unique<TableServer>(ini, std::vector<std::string>{});
    ASSERT_TRUE(server_->running());
  }
  static std::string Ask(client::Connection& c, const std::string& req) {
    return c.Request(req).value_or("<no answer>");
  }
  // Creates a table (fields "name;type;len;dec;" each) as area 1 and answers its area id.
  static std::string CreateTable(client::Connection& c, const std::string& name,
                                 const std::string& fields, int count) {
    const std::string a =
        Ask(c, "N;" + name + ";;DBFCDX;0;;0;" + std::to_string(count) + ";" + fields + ";1;;;");
    if (a.empty() || a[0] != '+') return "";
    return a.substr(1, a.find(';') - 1);
  }
  std::unique_ptr<TableServer> server_;
};

TEST_P(TableInfo, RddInfoSwitchesAnswerTheValueBeforeTheChange) {
  auto c = server_->Login();
  ASSERT_NE(c, nullptr);
  struct Step {
    const char* request;
    const char* answer;
  } steps[] = {
      {"Y;DBFCDX;19;", "+"},  // no TRIGGER setting
      {"Y;DBFCDX;20;T;", "+F;"},
      {"Y;DBFCDX;20;;", "+T;"},
      {"Y;DBFCDX;20;TT;", "+T;"},  // two characters: reported, not changed
      {"Y;DBFCDX;20;F;", "+T;"},
      {"Y;DBFCDX;20;", "+F;"},
      {"Y;DBFCDX;21;", "+T;"},
      {"Y;DBFNTX;21;", "+F;"},
      {"Y;DBFCDX;29;", "+T;"},
      {"Y;DBFNTX;29;", "+T;"},  // several tags per NTX file by default
      {"Y;DBFCDX;24;F;", "+T;"},
      {"Y;DBFCDX;24;", "+F;"},
      {"Y;DBFCDX;25;T;", "+F;"},
      {"Y;DBFCDX;25;", "+T;"},
      {"Y;DBFCDX;26;F;", "+T;"},
      {"Y;DBFCDX;26;", "+F;"},
      {"Y;DBFCDX;27;2;", "+0;"},
      {"Y;DBFCDX;27;", "+2;"},
      {"Y;DBFCDX;111;500;", "+0;"},
      {"Y;DBFCDX;111;", "+500;"},
      {"Y;DBFCDX;113;F;", "+T;"},
      {"Y;DBFCDX;113;", "+F;"},
      {"Y;DBFCDX;114;5;", "+120000;"},  // the connection's default limit
      {"Y;DBFCDX;114;", "+10;"},        // below 10 ms becomes 10
      {"Y;DBFCDX;114;-1;", "+10;"},
      {"Y;DBFCDX;114;", "+4294967295;"},  // compared unsigned: not below 10
      {"Y;DBFCDX;", "-002"},
      {"Y;;20;", "-002"},
      {"Y;DBFCDX;0;", "-002"},
      {"Y;DBFCDX;x;", "-002"},
      {"Y;NOSUCH;20;", "-001"},
      {"Y;DBFCDX;999;", "-003"},
      {"Y;DBFCDX;42;", "-003"},
  };
  for (const auto& s : steps) EXPECT_EQ(Ask(*c, s.request), s.answer) << s.request;
}

TEST_P(TableInfo, SetsActForTheirConnectionAndTheDebugLevelForTheServer) {
  auto a = server_->Login();
  auto b = server_->Login();
  ASSERT_NE(a, nullptr);
  ASSERT_NE(b, nullptr);
  EXPECT_EQ(Ask(*a, "Y;DBFCDX;26;F;"), "+T;");
  EXPECT_EQ(Ask(*a, "Y;DBFCDX;20;T;"), "+F;");
  EXPECT_EQ(Ask(*b, "Y;DBFCDX;26;"), "+T;") << "SET AUTOPEN belongs to the connection's thread";
  EXPECT_EQ(Ask(*b, "Y;DBFCDX;20;"), "+F;") << "autolock belongs to the connection";
  EXPECT_EQ(Ask(*a, "Y;DBFCDX;110;;"), "+1;") << "an empty value only reports the level";
  EXPECT_EQ(Ask(*a, "Y;DBFCDX;110;3;"), "+1;");
  EXPECT_EQ(Ask(*b, "Y;DBFNTX;110;1;"), "+3;") << "the debug level is server-wide";
  EXPECT_EQ(Ask(*a, "Y;DBFCDX;110;"), "+1;");
}

TEST_P(TableInfo, RddInfoReportsTheTriggerSetting) {
  Start({{"TRIGGER", "UPPER"}});
  auto c = server_->Login();
  ASSERT_NE(c, nullptr);
  EXPECT_EQ(Ask(*c, "Y;DBFCDX;19;"), "+UPPER");
  const std::string id = CreateTable(*c, "trig", "NAME;C;10;0;", 1);
  ASSERT_FALSE(id.empty());
  // While the setting names the trigger, dbinfo does not change it.
  EXPECT_EQ(Ask(*c, "b;" + id + ";138;LOWER;"), "-004");
  EXPECT_EQ(Ask(*c, "b;" + id + ";138;.F;"), "-004");
}

TEST_P(TableInfo, DbInfoCodes) {
  auto c = server_->Login();
  ASSERT_NE(c, nullptr);
  const std::string id = CreateTable(*c, "info", "NAME;C;10;0;NOTES;M;10;0;", 2);
  ASSERT_FALSE(id.empty());
  const std::string b = "b;" + id + ";";
  struct Step {
    std::string request;
    const char* answer;
  } steps[] = {
      {b + "8;", "+0;"},  // no record locks: the count and nothing more
      {b + "31;", "+0;"},
      {b + "132;", "-001"},                                         // not encrypted
      {b + "131;" + c->EncipherForServer("secret") + ";", "-002"},  // a memo file
      {b + "138;NO_SUCH_FUNCTION;", "-004"},
      {b + "138;;", "-004"},
      {b + "138;", "-004"},
      {b + "138;STR;", "++++"},  // a function whose answers never cancel an event
      {b + "138;.F;", "++++"},
      {b + "138;.T;", "++++"},
      {b + "146;;", "+0;"},  // an exclusive table: every lock could be taken
      {b + "146;", "-002"},   // no value field at all
      {b + "148;X;", "-004"},
      {b + "148;.T;", "++++"},
      {b + "148;.F;", "++++"},
      {b + "148;", "-002"},
      {b + "202;2;", "+0;"},   // the memo of the phantom record is empty
      {b + "202;1;", "-004"},  // not a memo field
      {b + "202;0;", "-004"},
      {b + "202;9;", "-004"},
      {b + "202;", "-004"},
      {b + "1003;1;", "-004"},
      {b + "1004;1;;", "-004"},
      {b + "77;", "-004"},
      {b + "8", "-003"},  // no ";" after the code
  };
  for (const auto& s : steps) EXPECT_EQ(Ask(*c, s.request), s.answer) << s.request;
  // The table with its trigger on still closes.
  EXPECT_EQ(Ask(*c, "C;" + id + ";"), "++++");
}

TEST_P(TableInfo, LockArrayListsThisConnectionsLocksInOrder) {
  if (!std::filesystem::is_directory(RILO_FIXTURE_DIR))
    GTEST_FAIL() << "fixture directory absent: " << RILO_FIXTURE_DIR;
  server_ =
      std::make_unique<TableServer>(GetParam().ini, std::vector<std::string>{"customers_cdx"});
  ASSERT_TRUE(server_->running());
  auto a = server_->Login();
  auto b = server_->Login();
  ASSERT_NE(a, nullptr);
  ASSERT_NE(b, nullptr);
  const std::string oa = Ask(*a, "O;customers_cdx;;TF;;;1;");
  const std::string ob = Ask(*b, "O;customers_cdx;;TF;;;1;");
  ASSERT_EQ(oa.substr(0, 1), "+") << oa;
  ASSERT_EQ(ob.substr(0, 1), "+") << ob;
  const std::string ida = oa.substr(1, oa.find(';') - 1);
  const std::string idb = ob.substr(1, ob.find(';') - 1);
  for (const char* recno : {"7", "3"})
    ASSERT_EQ(Ask(*a, "l;" + ida + ";r;" + recno + ";").substr(0, 1), "+") << recno;
  ASSERT_EQ(Ask(*b, "l;" + idb + ";r;5;").substr(0, 1), "+");
  EXPECT_EQ(Ask(*a, "b;" + ida + ";8;"), "+2;3;7;");
  EXPECT_EQ(Ask(*a, "b;" + ida + ";31;"), "+2;");
  EXPECT_EQ(Ask(*b, "b;" + idb + ";8;"), "+1;5;");
}

TEST_P(TableInfo, TablePasswordsEncryptAndDecryptATableWithoutMemo) {
  auto c = server_->Login();
  ASSERT_NE(c, nullptr);
  const std::string id = CreateTable(*c, "plain", "NAME;C;10;0;", 1);
  ASSERT_FALSE(id.empty());
  const std::string b = "b;" + id + ";";
  const std::string hex = c->EncipherForServer("secret");
  // The new table is open exclusively: it can be encrypted and decrypted.
  EXPECT_EQ(Ask(*c, b + "131;" + hex + ";"), "++++");
  EXPECT_EQ(Ask(*c, b + "132;"), "-001") << "a key alone does not mark the table";
  EXPECT_EQ(Ask(*c, b + "140;" + hex + ";"), "++++");
  EXPECT_EQ(Ask(*c, b + "132;"), "++++");
  EXPECT_EQ(Ask(*c, b + "140;" + hex + ";"), "-002") << "encrypted already";
  EXPECT_EQ(Ask(*c, b + "141;" + hex + ";"), "++++");
  EXPECT_EQ(Ask(*c, b + "132;"), "-001");
  EXPECT_EQ(Ask(*c, b + "141;" + hex + ";"), "-002") << "decrypting a plain table";
  EXPECT_EQ(Ask(*c, b + "131;;"), "-002") << "an empty value";
  EXPECT_EQ(Ask(*c, b + "131;"), "-002") << "no value";
  // ECB blocks stand alone: the last block of an 8-byte secret is a whole block of padding.
  const std::string padding_only = c->EncipherForServer("12345678").substr(16);
  EXPECT_EQ(Ask(*c, b + "131;" + padding_only + ";"), "-001") << "hex that deciphers to nothing";
  EXPECT_EQ(Ask(*c, b + "131;zz;"), "-001");
  // The password never reaches the connection's log.
  EXPECT_EQ(Ask(*c, "Y;DBFCDX;110;25;"), "+1;");
  EXPECT_EQ(Ask(*c, b + "131;" + hex + ";"), "++++");
  EXPECT_EQ(Ask(*c, "Y;DBFCDX;110;1;"), "+25;");
  for (const auto& e : std::filesystem::directory_iterator(server_->dir() / "logs")) {
    std::ifstream in(e.path());
    const std::string log((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    EXPECT_EQ(log.find(hex), std::string::npos) << e.path();
  }
}

INSTANTIATE_TEST_SUITE_P(Modes, TableInfo, ::testing::ValuesIn(AreaModes()),
                         [](const auto& info) { return std::string(info.param.name); });

TEST(DbInfoMask, TablePasswordNeverShowsInLogs) {
  char out[64];
  const char* request = "b;3;131;A1B2C3D4E5F60708;";
  server::rilo_MaskRequest(request, std::strlen(request), out, sizeof out);
  EXPECT_STREQ(out, "b;3;131;***;");
}

}  // namespace
}  // namespace rilo::testing
