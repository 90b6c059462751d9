// Opening tables through the real server: bare names found along the connection's search path
// (and never outside the data directory), and the date format an open request carries.
#include <gtest/gtest.h>

#include <fstream>
#include <map>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include "table_server.h"
#include "support/temp_dir.h"

namespace rilo::testing {
namespace {

class TableOpen : public ::testing::TestWithParam<Mode> {
 protected:
  void SetUp() override {
    if (!fs::is_directory(RILO_FIXTURE_DIR)) GTEST_FAIL() << "fixture directory absent";
    std::map<std::string, std::string> ini = GetParam().ini;
    ini["DEBUG"] = "11";
    server_ = std::make_unique<TableServer>(ini, std::vector<std::string>{"big"});
    ASSERT_TRUE(server_->running());
    ASSERT_TRUE(fs::exists(server_->data() / "big.dbf"));
  }
  // Moves the fixture table into data/sub, so that only the search path finds it.
  void MoveIntoSub() {
    fs::create_directories(server_->data() / "sub");
    fs::rename(server_->data() / "big.dbf", server_->data() / "sub" / "big.dbf");
    if (fs::exists(server_->data() / "big.cdx"))
      fs::rename(server_->data() / "big.cdx", server_->data() / "sub" / "big.cdx");
  }
  // A table outside the data directory, reached through a link in data/sub.
  void LinkOutside() {
    const fs::path outside = outside_.path();
    fs::copy_file(server_->data() / "sub" / "big.dbf", outside / "secret.dbf");
    fs::create_symlink(outside / "secret.dbf", server_->data() / "sub" / "secret.dbf");
  }
  std::string Open(client::Connection& c, const std::string& name, uint32_t area,
                   const std::string& tail = "", const std::string& mode = "TF") {
    return c.Request("O;" + name + ";;" + mode + ";;;" + std::to_string(area) + ";" + tail)
        .value_or("");
  }
  // Every log line of the server so far.
  std::string Logs() const {
    std::string all;
    for (const auto& e : fs::recursive_directory_iterator(server_->dir() / "logs")) {
      if (!e.is_regular_file()) continue;
      std::ifstream in(e.path());
      std::stringstream ss;
      ss << in.rdbuf();
      all += ss.str();
    }
    return all;
  }

  static size_t Count(const std::string& text, const std::string& what) {
    size_t n = 0;
    for (size_t p = text.find(what); p != std::string::npos; p = text.find(what, p + 1)) ++n;
    return n;
  }

  std::unique_ptr<TableServer> server_;
  test::TempDir outside_;
};

TEST_P(TableOpen, BareNameIsFoundAlongTheSearchPath) {
  MoveIntoSub();
  auto c = server_->Login();
  ASSERT_NE(c, nullptr);
  EXPECT_EQ(Open(*c, "big", 1).substr(0, 1), "-") << "not in the data directory itself";
  ASSERT_EQ(c->Request("W;1006;sub;").value_or("").substr(0, 4), "++++");
  const std::string a = Open(*c, "big", 1);
  EXPECT_EQ(a.substr(0, 1), "+") << a;
  // A name with a directory is opened as named, never looked for along the path.
  EXPECT_EQ(Open(*c, "other/big", 2).substr(0, 1), "-");
}

TEST_P(TableOpen, SearchPathNeverLeadsOutOfTheDataDirectory) {
  MoveIntoSub();
  LinkOutside();
  auto c = server_->Login();
  ASSERT_NE(c, nullptr);
  ASSERT_EQ(c->Request("W;1006;sub,../..;").value_or("").substr(0, 4), "++++");
  const std::string inside = Open(*c, "big", 1);
  ASSERT_EQ(inside.substr(0, 1), "+") << "the path element inside is used: " << inside;
  for (const char* name : {"secret", "sub/secret", "../../secret"}) {
    const std::string a = Open(*c, name, 2);
    EXPECT_EQ(a.substr(0, 1), "-") << name << ": " << a;
  }
}

// Error answers name files relative to the data directory: the server's own path never
// reaches a client.
TEST_P(TableOpen, ErrorAnswersNameFilesRelativeToTheDataDirectory) {
  auto c = server_->Login();
  ASSERT_NE(c, nullptr);
  fs::create_directories(server_->data() / "sub");
  const std::string root = server_->dir().string();
  struct Case {
    const char* name;
    const char* file;  // the name the answer gives
  } cases[] = {{"nosuch", "nosuch.dbf"}, {"sub/nosuch", "sub/nosuch.dbf"}};
  for (const Case& k : cases) {
    const std::string a = Open(*c, k.name, 1);
    ASSERT_EQ(a.substr(0, 1), "-") << a;
    EXPECT_EQ(a.find(root), std::string::npos) << a;
    const size_t tab = a.find('\t');
    ASSERT_NE(tab, std::string::npos) << a;
    EXPECT_EQ(a.substr(tab + 1), k.file) << a;
  }
}

TEST_P(TableOpen, DateFormatOfTheRequestReplacesTheConnections) {
  auto c = server_->Login();
  ASSERT_NE(c, nullptr);
  struct Case {
    const char* tail;
    const char* logged;  // nullptr: no new format
  } cases[] = {
      {"D", nullptr},                        // one character is ignored
      {"dd.mm.yyyy;", "dd.mm.yyyy"},         // with its ";"
      {"dd.mm.yyyy;", nullptr},              // the same again changes nothing
      {"yyyy-mm-dd", "yyyy-mm-dd"},          // the last field without ";"
  };
  for (const Case& k : cases) {
    const size_t before = Count(Logs(), "new dateformat ");
    const std::string a = Open(*c, "big", 1, k.tail);
    ASSERT_EQ(a.substr(0, 1), "+") << k.tail << ": " << a;
    const std::string logs = Logs();
    if (k.logged) {
      EXPECT_EQ(Count(logs, "new dateformat "), before + 1) << k.tail;
      EXPECT_NE(logs.find(std::string("new dateformat ") + k.logged + " set"), std::string::npos);
    } else {
      EXPECT_EQ(Count(logs, "new dateformat "), before) << k.tail;
    }
    const std::string id = a.substr(1, a.find(';') - 1);
    ASSERT_EQ(c->Request("C;" + id + ";").value_or(""), "++++");
  }
}

// The TRIGGER setting names a runtime function: it is installed when a table is first opened
// (not again when the open table is shared); a name of no function is never installed.
TEST_P(TableOpen, TriggerSettingIsInstalledOnlyForAnExistingFunction) {
  struct Case {
    const char* trigger;
    size_t installed;
  } cases[] = {{"UPPER", 1}, {"NO_SUCH_FUNCTION", 0}};
  for (const Case& k : cases) {
    std::map<std::string, std::string> ini = GetParam().ini;
    ini["DEBUG"] = "11";
    ini["TRIGGER"] = k.trigger;
    server_ = std::make_unique<TableServer>(ini, std::vector<std::string>{"big"});
    ASSERT_TRUE(server_->running());
    auto a = server_->Login();
    auto b = server_->Login();
    ASSERT_TRUE(a && b);
    ASSERT_EQ(Open(*a, "big", 1).substr(0, 1), "+") << k.trigger;
    ASSERT_EQ(Open(*b, "big", 1).substr(0, 1), "+") << k.trigger;
    const size_t installed = Count(Logs(), "DEBUG rilo_OpenTable trigger ");
    if (OwnAreas(GetParam())) {
      EXPECT_EQ(installed, 2 * k.installed) << "each connection opens its own work area";
    } else {
      EXPECT_EQ(installed, k.installed) << k.trigger;
    }
  }
}

// With SMB_SERVER on, an exclusive open asks the host's status program; on a host without it
// the file counts as held and the open is refused, leaving nothing open. A shared open in a
// mode that honours it is not tested.
TEST_P(TableOpen, ExclusiveOpenIsRefusedWhenTheStatusProgramIsMissing) {
  if (fs::exists("/usr/bin/smbstatus")) GTEST_SKIP() << "the host has a status program";
  std::map<std::string, std::string> ini = GetParam().ini;
  ini["SMB_SERVER"] = "1";
  server_ = std::make_unique<TableServer>(ini, std::vector<std::string>{"big"});
  ASSERT_TRUE(server_->running());
  auto c = server_->Login();
  ASSERT_NE(c, nullptr);
  EXPECT_EQ(Open(*c, "big", 1, "", "FF"), "-004:21-1023-0-0\tbig.dbf");
  EXPECT_NE(Logs().find("ERROR rilo_SMBTest() failed to correct execute: /usr/bin/smbstatus"),
            std::string::npos);
  const std::string shared = Open(*c, "big", 1, "", "TF");
  EXPECT_EQ(shared.substr(0, 1), "+") << shared;
}

// One connection cannot take every table slot: past MAX_AREAS its opens and creates are
// refused, while another connection opens as before.
class AreaLimit : public ::testing::TestWithParam<Mode> {};

TEST_P(AreaLimit, AConnectionPastItsAreasIsRefusedAndTheOthersAreNot) {
  std::map<std::string, std::string> ini = GetParam().ini;
  ini["MAX_AREAS"] = "3";
  TableServer server(ini, {"big"});
  ASSERT_TRUE(server.running());
  auto greedy = server.Login();
  auto other = server.Login();
  ASSERT_TRUE(greedy && other);
  auto open = [](client::Connection& c, int area) {
    return c.Request("O;big;A" + std::to_string(area) + ";TF;;;" + std::to_string(area) + ";")
        .value_or("(none)");
  };
  const std::string first = open(*greedy, 1);
  ASSERT_EQ(first.substr(0, 1), "+") << first;
  for (int area = 2; area <= 3; ++area) EXPECT_EQ(open(*greedy, area).substr(0, 1), "+") << area;
  EXPECT_EQ(open(*greedy, 4), "-002");
  EXPECT_EQ(greedy->Request("N;more;;DBFCDX;0;;0;1;NAME;C;10;0;;5;;;").value_or(""), "-002");
  EXPECT_EQ(open(*other, 1).substr(0, 1), "+");
  // A closed area gives its place back.
  const std::string first_id = first.substr(1, first.find(';') - 1);
  ASSERT_EQ(greedy->Request("C;" + first_id + ";").value_or(""), "++++");
  EXPECT_EQ(open(*greedy, 4).substr(0, 1), "+");
}

INSTANTIATE_TEST_SUITE_P(Modes, AreaLimit, ::testing::ValuesIn(AreaModes()),
                         [](const auto& info) { return std::string(info.param.name); });

INSTANTIATE_TEST_SUITE_P(Modes, TableOpen,
                         ::testing::Values(Mode{"lending", {{"NO_SAVE_WA", "0"}, {"SHARE_TABLES", "1"}}},
                                           Mode{"own", {{"NO_SAVE_WA", "1"}}}),
                         [](const auto& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace rilo::testing
