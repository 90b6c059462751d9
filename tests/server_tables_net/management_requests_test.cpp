// The management request "M" against the real server: statistics and the lists of
// connections, tables, work areas, record locks and orders with two connections on one open
// table that holds a record lock; reading the main log back; closing another connection; the
// management right; and log choices that are no plain connection number.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "server/functions/management_requests.h"
#include "support/temp_dir.h"
#include "table_server.h"

namespace rilo::testing {
namespace {

// An answer that ends with ';' gives no extra empty field, because the loop stops once p reaches
// the end: "++++;3;" splits into "++++" and "3".
std::vector<std::string> Fields(const std::string& a) {
  std::vector<std::string> out;
  size_t p = 0;
  while (p < a.size()) out.push_back(NextField(a, p));
  return out;
}

std::string Ask(client::Connection& c, const std::string& text) {
  return c.Request(text).value_or("<none>");
}

// Connection a_ owns an open table and a record lock, while b_ opens nothing and asks nearly all
// the questions. A list that mixes up the two connections therefore shows at once.
class ManagementRequests : public ::testing::TestWithParam<Mode> {
 protected:
  // The order matters: the lock request needs the area number from the open answer, and the ids
  // are asked last, so the last request of a_ is "M;08;". The connection list test relies on that.
  void SetUp() override {
    if (!fs::is_directory(RILO_FIXTURE_DIR))
      GTEST_FAIL() << "fixture directory absent: " << RILO_FIXTURE_DIR;
    server_ = std::make_unique<TableServer>(GetParam().ini,
                                            std::vector<std::string>{"customers_cdx"});
    ASSERT_TRUE(server_->running());
    a_ = server_->Login();
    b_ = server_->Login();
    ASSERT_TRUE(a_ && b_);
    auto open = a_->Request("O;customers_cdx;;TF;;;1;");
    ASSERT_TRUE(open && !open->empty() && (*open)[0] == '+') << open.value_or("");
    // The number follows the '+', and stoul stops at the ';' behind it, so "+1;..." gives 1.
    area_ = static_cast<uint32_t>(std::stoul(open->substr(1)));
    auto lock = a_->Request("l;" + std::to_string(area_) + ";r;5;");
    ASSERT_TRUE(lock && !lock->empty() && (*lock)[0] == '+') << lock.value_or("");
    ida_ = OwnId(*a_);
    idb_ = OwnId(*b_);
  }
  // The caller's id from "08": "++++;id;".
  int OwnId(client::Connection& c) {
    // An answer of another shape fails the expectations and gives -1, so stoi is not run on a
    // field that does not exist.
    auto f = Fields(Ask(c, "M;08;"));
    EXPECT_EQ(f.size(), 2u);
    EXPECT_EQ(f[0], "++++");
    return f.size() == 2 ? std::stoi(f[1]) : -1;
  }

  // Members are destroyed in reverse order of declaration, so both connections go before the
  // server they talk to.
  std::unique_ptr<TableServer> server_;
  std::unique_ptr<client::Connection> a_, b_;
  uint32_t area_ = 0;
  int ida_ = -1, idb_ = -1;
};

// The counters cover the whole server, so most are checked as lower bounds. Exact values are used
// where the set-up fixes them, such as the single table opened by a_.
TEST_P(ManagementRequests, StatisticsCountConnectionsTablesAndOrders) {
  // An empty transaction (count 0, no flags) is answered but counts as received only.
  ASSERT_EQ(Ask(*b_, std::string("T;") + std::string(5, '\0')), "++++");
  // The transaction request has to come before this one, since the fields read below must already
  // include it: one request received, none applied.
  auto f = Fields(Ask(*b_, "M;00;"));
  ASSERT_EQ(f.size(), 18u) << "eighteen fields";
  // The first field carries the '+' of the answer together with the number, as in "+2", so the
  // number is read from its second character on.
  ASSERT_EQ(f[0].substr(0, 1), "+");
  // The readiness probe of the harness may still be counted as a connection.
  EXPECT_GE(std::stoi(f[0].substr(1)), 2);
  EXPECT_GE(std::stoi(f[1]), 2) << "peak of connection slots";
  EXPECT_EQ(f[2], "1") << "one table open";
  EXPECT_EQ(f[4], "0.000000");
  EXPECT_GT(std::stoull(f[5]), 0u) << "requests handled";
  EXPECT_GT(std::stoull(f[6]), 0u) << "bytes sent";
  EXPECT_GT(std::stoull(f[7]), 0u) << "bytes received";
  EXPECT_GE(std::stoi(f[8]), 1) << "orders open: the production bag";
  EXPECT_EQ(f[10], server_->data().string());
  EXPECT_EQ(f[13], "1") << "transaction requests";
  EXPECT_EQ(f[14], "0") << "transactions applied";
  EXPECT_EQ(f[15], "0");
  EXPECT_EQ(f[16], "0");
  EXPECT_EQ(f[17], "0");
}

// The answer starts with '+', three digits and ';', so the rows begin at offset 5, and each row
// has nine fields. Every row is checked, the one of the caller included.
TEST_P(ManagementRequests, ConnectionListShowsBothAndFiltersByTable) {
  const std::string all = Ask(*b_, "M;01;");
  ASSERT_EQ(all.substr(0, 1), "+");
  const int count = std::stoi(all.substr(1, 3));
  EXPECT_GE(count, 2);
  EXPECT_EQ(all[4], ';');
  auto f = Fields(all.substr(5));
  ASSERT_EQ(f.size() % 9, 0u);
  bool saw_a = false, saw_b = false;
  for (size_t i = 0; i < f.size(); i += 9) {
    const int id = std::stoi(f[i]);
    EXPECT_EQ(f[i + 1], "127.0.0.1");
    EXPECT_EQ(f[i + 2], "localhost");
    EXPECT_EQ(f[i + 3], "rilo-client");
    // The last request of a connection stands inside a list separated by ';', so its own
    // semicolons must not appear. "M;08;" is shown as "M:08:", the form checked below.
    EXPECT_EQ(f[i + 5].find(';'), std::string::npos);
    if (id == ida_) {
      saw_a = true;
      // The thread records the text just after it answers: the lock or the id request.
      EXPECT_TRUE(f[i + 5].rfind("l:", 0) == 0 || f[i + 5].rfind("M:08:", 0) == 0) << f[i + 5];
      // The port ties the row to the socket of a_ itself, not just to its number.
      EXPECT_EQ(f[i + 8], std::to_string(a_->local_port()));
    }
    if (id == idb_) saw_b = true;
  }
  EXPECT_TRUE(saw_a && saw_b) << all;
  // Just the '+' and the count are compared, because the rows hold the last request text, which
  // has changed since the first listing.
  EXPECT_EQ(Ask(*b_, "M;01;-1;").substr(0, 4), all.substr(0, 4)) << "-1 lists every connection";
  // Table 0 is the open table: only the connection with a work area on it qualifies.
  auto on_table = Ask(*b_, "M;01;0;");
  ASSERT_EQ(on_table.substr(0, 5), "+001;") << on_table;
  // b_ is connected as well but has no work area, so the single row must be that of a_.
  EXPECT_EQ(Fields(on_table.substr(5))[0], std::to_string(ida_));
  EXPECT_EQ(Ask(*b_, "M;01;500;"), "+000;") << "an index beyond the open tables";
  EXPECT_EQ(Ask(*b_, "M;01;;0<1;").substr(0, 5), "+001;") << "range max 1";
  // A maximum of 0 gives an empty list, although at least two connections exist.
  EXPECT_EQ(Ask(*b_, "M;01;;0<0;"), "+000;");
}

// The header width differs by subcommand: "+00001;" here puts the fields at offset 7, record locks
// use three digits and orders six. An empty list of work areas is still written "+000;".
TEST_P(ManagementRequests, WorkAreasTablesLocksAndOrders) {
  const std::string areas = Ask(*b_, "M;02;" + std::to_string(ida_) + ";");
  ASSERT_EQ(areas.substr(0, 7), "+00001;") << areas;
  auto f = Fields(areas.substr(7));
  ASSERT_EQ(f.size(), 7u) << areas;
  EXPECT_EQ(f[0], "0");
  EXPECT_NE(f[1].find("customers_cdx"), std::string::npos);
  EXPECT_EQ(f[2], "1") << "the client's work-area number";
  EXPECT_EQ(f[3].substr(0, 1), "*") << "the current work area";
  EXPECT_EQ(f[5], "DBFCDX");
  EXPECT_EQ(Ask(*b_, "M;02;" + std::to_string(idb_) + ";"), "+000;") << "no work areas";

  // With 99999 the answer has the same seven fields and the same table name, but "0" and an empty
  // text where a row of a_ holds its work-area number and the current mark.
  const std::string tables = Ask(*b_, "M;02;99999;");
  ASSERT_EQ(tables.substr(0, 7), "+00001;") << tables;
  auto t = Fields(tables.substr(7));
  ASSERT_EQ(t.size(), 7u);
  EXPECT_EQ(t[1], f[1]);
  EXPECT_EQ(t[2], "0");
  EXPECT_EQ(t[3], "");

  const std::string locks = Ask(*b_, "M;04;;");
  // Record 5 was locked by a_ in SetUp. The name comes from the work-area answer, so both lists
  // must write the table alike.
  EXPECT_EQ(locks, "+001;" + f[1] + ";5;") << "the record lock of the table";
  EXPECT_EQ(Ask(*b_, "M;04;;" + f[1] + ";"), locks) << "by table name";
  EXPECT_EQ(Ask(*b_, "M;04;;nosuch;"), "+000;");
  EXPECT_EQ(Ask(*b_, "M;04;0;"), "+000;") << "an id below the peak lists nothing";

  const std::string orders = Ask(*b_, "M;06;-1;");
  ASSERT_EQ(orders.substr(0, 1), "+");
  EXPECT_GE(std::stoi(orders.substr(1, 6)), 1) << orders;
  EXPECT_NE(orders.find(".cdx;", 0), std::string::npos) << orders;
  // b_ has opened no table, so its order list is empty while the list for -1 is not.
  EXPECT_EQ(Ask(*b_, "M;06;" + std::to_string(idb_) + ";"), "+000000;");
  EXPECT_EQ(Ask(*b_, "M;06;-1;nosuch;"), "+000000;");
}

TEST_P(ManagementRequests, ClockDiskOwnIdAndEntryChecks) {
  auto clock = Fields(Ask(*b_, "M;03;"));
  ASSERT_EQ(clock.size(), 3u);
  EXPECT_GT(std::stol(clock[0].substr(1)), 2460000) << "a day number of the runtime";
  auto disk = Fields(Ask(*b_, "M;05;"));
  ASSERT_EQ(disk.size(), 9u);
  EXPECT_EQ(disk[1], server_->data().string());
  // The work-area mode as the login answer gives it: 1 and 2 lending, 3 and 4 own areas.
  if (OwnAreas(GetParam()))
    EXPECT_TRUE(disk[4] == "3" || disk[4] == "4") << disk[4];
  else
    EXPECT_EQ(disk[4], GetParam().ini.at("SHARE_TABLES") == "1" ? "2" : "1");
  EXPECT_NE(ida_, idb_);
  // Two refusals are told apart here: an unused subcommand or a missing ';' gives "-ACC", while a
  // subcommand that is no number gives "-002".
  EXPECT_EQ(Ask(*b_, "M;18;"), "-ACC");
  EXPECT_EQ(Ask(*b_, "M;00"), "-ACC") << "no ; after the subcommand";
  EXPECT_EQ(Ask(*b_, "M;0x;"), "-002");
}

TEST_P(ManagementRequests, LogIsReadBackAndOnlyByConnectionNumber) {
  // A line count of 0 asks for the whole log. The text is kept and later compared as a prefix,
  // since the log may have grown between the requests.
  const std::string whole = Ask(*b_, "M;07;-1;0;");
  ASSERT_EQ(whole.substr(0, 1), "+") << whole;
  EXPECT_NE(whole.find("connect"), std::string::npos) << whole;
  const std::string last = Ask(*b_, "M;07;-1;1;");
  ASSERT_EQ(last.substr(0, 1), "+");
  // A count of 1 gives exactly one line, with its line end included.
  EXPECT_EQ(std::count(last.begin(), last.end(), '\n'), 1) << last;
  // Line counts at and beyond the top of int ask for the whole log; so does a huge id for no
  // connection's log, which does not exist.
  for (const char* huge : {"M;07;-1;2147483647;", "M;07;-1;2147483648;", "M;07;-1;99999999999;"})
    EXPECT_EQ(Ask(*b_, huge).substr(0, whole.size()), whole) << huge;
  EXPECT_EQ(Ask(*b_, "M;07;2147483648;0;"), "-");
  // After the oversized numbers the connection must still answer ordinary requests.
  EXPECT_EQ(Ask(*b_, "P;"), "+@;");
  // The first three put a name in place of the connection number, the last one in place of the
  // line count. Each is refused as malformed.
  for (const char* name : {"M;07;../rilodbx;0;", "M;07;..;0;", "M;07;/etc/passwd;0;",
                           "M;07;-1;../1;"})
    EXPECT_EQ(Ask(*b_, name), "-002") << name;
}

// The refused forms come first, so that a_ is still connected when its own number is sent. A close
// that finds its target answers with that number, and one that finds none answers -1.
TEST_P(ManagementRequests, ClosingAnotherConnectionEndsIt) {
  EXPECT_EQ(Ask(*b_, "M;09;" + std::to_string(idb_) + ";"), "-ACC") << "not the own one";
  EXPECT_EQ(Ask(*b_, "M;09;"), "-ACC");
  EXPECT_EQ(Ask(*b_, "M;09;1.2.3.4;"), "++++;-1;") << "an address that matches nothing";
  EXPECT_EQ(Ask(*b_, "M;09;" + std::to_string(ida_) + ";"),
            "++++;" + std::to_string(ida_) + ";");
  EXPECT_TRUE(a_->WaitClosed(5000)) << "the closed connection ends";
  EXPECT_EQ(Ask(*b_, "P;"), "+@;") << "the caller goes on";
  // Its work area and lock went with it.
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(5);
  std::string locks;
  while (std::chrono::steady_clock::now() < deadline) {
    locks = Ask(*b_, "M;04;;");
    // Either an empty list or one without record 5 will do.
    if (locks == "+000;" || locks.find(";5;") == std::string::npos) break;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  // If the time runs out, the last answer still contains ";5;" and the test fails here with that
  // text.
  EXPECT_EQ(locks.find(";5;"), std::string::npos) << locks;
}

INSTANTIATE_TEST_SUITE_P(Modes, ManagementRequests, ::testing::ValuesIn(AreaModes()),
                         [](const auto& info) { return std::string(info.param.name); });

TEST(ManagementRights, OnlyTheManagementRightMayAsk) {
  // The third text of an account holds its rights. The answers below show that carol's "NYN"
  // includes management and bob's "NNY" does not.
  const std::vector<Account> accounts = {{"carol", "pw-carol", "NYN"}, {"bob", "", "NNY"}};
  ServerProcess server({{"PASS_FOR_MANAGE", "1"}}, accounts);
  ASSERT_TRUE(server.running());
  // A failed connection gives an empty answer and a null pointer: the expectation reports the
  // user, and the assertion after both logins stops the test before the pointer is used.
  auto login = [&](const std::string& user, const std::string& password) {
    auto c = Connect(server);
    client::LoginRequest l;
    l.user = user;
    l.password = password;
    auto a = c ? c->Login(l) : std::nullopt;
    EXPECT_TRUE(a && a->rfind("+", 0) == 0) << user;
    return c;
  };
  auto bob = login("bob", "");
  auto carol = login("carol", "pw-carol");
  ASSERT_TRUE(bob && carol);
  // Even the harmless question for the own number is refused, so the right covers the request as a
  // whole.
  for (const char* req : {"M;00;", "M;01;", "M;07;-1;0;", "M;08;", "M;09;0;"})
    EXPECT_EQ(Ask(*bob, req), "-ACC") << req;
  EXPECT_EQ(Ask(*carol, "M;08;").substr(0, 5), "++++;");
  const std::string list = Ask(*carol, "M;01;");
  EXPECT_EQ(list.find("pw-carol"), std::string::npos) << "no password in the list";
  EXPECT_NE(list.find(";carol;"), std::string::npos) << list;
}

}  // namespace
}  // namespace rilo::testing

namespace rilo::testing {
namespace {

TEST(ManagementDriverCodes, NamesMapToTheListCodes) {
  // The match is exact in case and length: "dbfcdx", "DBFCDXX" and the empty name all give 9, the
  // code of a name that is not in the list.
  const std::vector<std::pair<std::string, int>> cases = {
      {"DBFCDX", 0},    {"DBFNTX", 1},    {"DBFNSX", 2},  {"DBFFPT", 3}, {"SIXCDX", 4},
      {"BMDBFCDX", 10}, {"BMDBFNTX", 11}, {"BMDBFNSX", 12}, {"", 9},    {"dbfcdx", 9},
      {"DBFCDXX", 9}};
  for (const auto& [name, code] : cases) EXPECT_EQ(server::rilo_DriverCode(name), code) << name;
}

}  // namespace
}  // namespace rilo::testing
