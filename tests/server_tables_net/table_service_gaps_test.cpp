// Behaviour of the table requests that used to end in fixed refusals or stop short of what the
// established drivers do: the autoincrement counter and step (dbinfo 1003 and 1004), the lock
// test (146), the copy flag (148), the structural-order switch (rddinfo 21), a drop of a table
// that only the requesting connection has open or that lies along the search path, and a
// create-index without ADDITIVE closing the area's other bags.
#include <gtest/gtest.h>

#include <string>

#include "table_server.h"

namespace rilo::testing {
namespace {

std::string Ask(client::Connection& c, const std::string& req) {
  return c.Request(req).value_or("<no answer>");
}

uint32_t AreaOf(const std::string& answer) {
  if (answer.empty() || answer[0] != '+') return 0;
  return static_cast<uint32_t>(std::stoul(answer.substr(1)));
}

// Creates a DBFCDX table (fields "name;type;len;dec;" each), closes it and opens it shared in
// client area 1; the area id.
uint32_t CreateShared(client::Connection& c, const std::string& name, const std::string& fields,
                      int count, const std::string& driver = "DBFCDX") {
  const uint32_t made = AreaOf(Ask(c, "N;" + name + ";;" + driver + ";0;;0;" +
                                          std::to_string(count) + ";" + fields + ";1;;;"));
  if (!made || Ask(c, "C;" + std::to_string(made) + ";") != "++++") return 0;
  return AreaOf(Ask(c, "O;" + name + ";;TF;;" + driver + ";1;"));
}

class Gaps : public ::testing::TestWithParam<Mode> {
 protected:
  void SetUp() override {
    server_ = std::make_unique<TableServer>(GetParam().ini, std::vector<std::string>{"customers_"});
    ASSERT_TRUE(server_->running());
    c_ = server_->Login();
    ASSERT_NE(c_, nullptr);
  }
  std::unique_ptr<TableServer> server_;
  std::unique_ptr<client::Connection> c_;
};

TEST_P(Gaps, CounterAndStepOfAnAutoincrementFieldAreReadAndSet) {
  const uint32_t id = CreateShared(*c_, "counted", "ID;+;4;0;NAME;C;10;0;RV;^;8;0;", 3);
  ASSERT_NE(id, 0u);
  const std::string b = "b;" + std::to_string(id) + ";";
  EXPECT_EQ(Ask(*c_, b + "1003;1;"), "+1;") << "a new table's counter";
  EXPECT_EQ(Ask(*c_, b + "1004;1;"), "+1;");
  for (int i = 0; i < 2; ++i) ASSERT_EQ(Ask(*c_, "t;" + std::to_string(id) + ";1;0;0;").substr(0, 1), "+");
  EXPECT_EQ(Ask(*c_, b + "1003;1;"), "+3;");
  EXPECT_EQ(Ask(*c_, b + "1003;1;100;"), "+3;") << "setting answers the value before";
  EXPECT_EQ(Ask(*c_, b + "1004;1;5;"), "+1;");
  EXPECT_EQ(Ask(*c_, b + "1004;1;"), "+5;");
  auto appended = Ask(*c_, "t;" + std::to_string(id) + ";0;0;0;");
  ASSERT_EQ(appended.substr(0, 1), "+");
  auto rec = RecordsFrom(appended, 1);
  ASSERT_EQ(rec.size(), 1u);
  EXPECT_EQ(Le32(rec[0].data, 0), 100u) << "the new record took the counter that was set";
  EXPECT_EQ(Ask(*c_, b + "1003;1;"), "+105;") << "and the counter moved on by the step";
  EXPECT_EQ(Ask(*c_, b + "1003;3;"), "+3;") << "the row version keeps the last number given";
  EXPECT_EQ(Ask(*c_, b + "1004;3;"), "-004") << "a row version has no step";
  EXPECT_EQ(Ask(*c_, b + "1003;2;"), "-004") << "no counter";
  EXPECT_EQ(Ask(*c_, b + "1003;9;"), "-004");
  EXPECT_EQ(Ask(*c_, b + "1003;"), "-002");
}

// With the copy flag on, appended records keep the values put into their counter fields.
TEST_P(Gaps, TheCopyFlagLetsAppendsTakeTheirCounterValues) {
  const uint32_t id = CreateShared(*c_, "copied", "ID;+;4;0;NAME;C;10;0;", 2);
  ASSERT_NE(id, 0u);
  const std::string b = "b;" + std::to_string(id) + ";";
  ASSERT_EQ(Ask(*c_, b + "148;.T;"), "++++");
  auto appended = Ask(*c_, "t;" + std::to_string(id) + ";0;1;0;" + Byte(1) + Le(42, 4));
  auto rec = RecordsFrom(appended, 1);
  ASSERT_EQ(rec.size(), 1u) << appended;
  EXPECT_EQ(Le32(rec[0].data, 0), 42u);
  EXPECT_EQ(Ask(*c_, b + "1003;1;"), "+1;") << "no counter was taken";
  ASSERT_EQ(Ask(*c_, b + "148;.F;"), "++++");
  rec = RecordsFrom(Ask(*c_, "t;" + std::to_string(id) + ";0;0;0;"), 1);
  ASSERT_EQ(rec.size(), 1u);
  EXPECT_EQ(Le32(rec[0].data, 0), 1u);
}

TEST_P(Gaps, DropClosesATableThatOnlyThisConnectionHasOpen) {
  const uint32_t id = CreateShared(*c_, "mine", "NAME;C;10;0;NOTE;M;10;0;", 2);
  ASSERT_NE(id, 0u);
  auto other = server_->Login();
  ASSERT_NE(other, nullptr);
  const uint32_t theirs = AreaOf(Ask(*other, "O;mine;;TF;;DBFCDX;2;"));
  ASSERT_NE(theirs, 0u);
  EXPECT_EQ(Ask(*c_, "D;mine;;"), "+F;1;") << "another connection has it open";
  ASSERT_EQ(Ask(*other, "C;" + std::to_string(theirs) + ";"), "++++");
  EXPECT_EQ(Ask(*c_, "D;mine;;"), "+T;0;");
  EXPECT_FALSE(fs::exists(server_->data() / "mine.dbf"));
  EXPECT_FALSE(fs::exists(server_->data() / "mine.fpt"));
  EXPECT_EQ(AreaOf(Ask(*c_, "O;mine;;TF;;DBFCDX;1;")), 0u);
}

TEST_P(Gaps, DropFindsABareNameAlongTheSearchPath) {
  fs::create_directories(server_->data() / "sub");
  fs::rename(server_->data() / "customers_ntx.dbf", server_->data() / "sub" / "customers_ntx.dbf");
  // The session settings: SET DEFAULT empty, SET PATH "sub".
  auto c = std::make_unique<client::Connection>();
  ASSERT_TRUE(c->Connect(server_->Options()));
  client::LoginRequest login;
  login.tail = "dd.mm.yyyy;1950;;sub";
  ASSERT_EQ(c->Login(login).value_or("-").substr(0, 1), "+");
  EXPECT_EQ(Ask(*c, "D;customers_ntx;;"), "+T;0;");
  EXPECT_FALSE(fs::exists(server_->data() / "sub" / "customers_ntx.dbf"));
  EXPECT_EQ(Ask(*c, "D;customers_ntx;;"), "+F;2;");
}

// Without ADDITIVE a new bag replaces the area's other bags (the production bag stays); with it
// they stay open.
TEST_P(Gaps, CreateIndexWithoutAdditiveClosesTheOtherBags) {
  const uint32_t id = AreaOf(Ask(*c_, "O;customers_ntx;;TF;;DBFNTX;1;"));
  ASSERT_NE(id, 0u);
  const std::string area = std::to_string(id);
  auto orders_of = [](const std::string& answer) {
    size_t p = 1;
    return std::stoi(NextField(answer, p));
  };
  auto opened = Ask(*c_, "I;" + area + ";customers_ntx_name;");
  ASSERT_EQ(opened.substr(0, 1), "+") << opened;
  ASSERT_EQ(orders_of(opened), 1);
  // bag; tag; key; unique; for; while; all; start; next; record; rest;desc;custom;additive;TEU;
  auto with = Ask(*c_, "B;" + area + ";bycode;;CODE;F;;;F;0;0;0;F;F;F;T;FFF;");
  ASSERT_EQ(with.substr(0, 1), "+") << with;
  EXPECT_EQ(orders_of(with), 2) << "ADDITIVE keeps the name bag";
  auto without = Ask(*c_, "B;" + area + ";bycity;;CITY;F;;;F;0;0;0;F;F;F;F;FFF;");
  ASSERT_EQ(without.substr(0, 1), "+") << without;
  EXPECT_EQ(orders_of(without), 1) << "the other bags are closed";
  EXPECT_NE(without.find("BYCITY"), std::string::npos) << without;
  EXPECT_EQ(without.find("BYCODE"), std::string::npos) << without;
}

INSTANTIATE_TEST_SUITE_P(Modes, Gaps, ::testing::ValuesIn(AreaModes()),
                         [](const auto& info) { return std::string(info.param.name); });

// The lock test of a shared table in the own-area mode: free records answer 0, a record another
// connection holds answers -1, one this connection holds answers the server's process id.
TEST(LockTest, ReportsWhetherARecordOrTheFileCouldBeLocked) {
  TableServer server({{"NO_SAVE_WA", "1"}}, {"customers_cdx"});
  ASSERT_TRUE(server.running());
  auto a = server.Login();
  auto b = server.Login();
  ASSERT_TRUE(a && b);
  const std::string ida = std::to_string(AreaOf(Ask(*a, "O;customers_cdx;;TF;;;1;")));
  const std::string idb = std::to_string(AreaOf(Ask(*b, "O;customers_cdx;;TF;;;1;")));
  ASSERT_NE(ida, "0");
  ASSERT_NE(idb, "0");
  EXPECT_EQ(Ask(*b, "b;" + idb + ";146;3;"), "+0;");
  ASSERT_EQ(Ask(*a, "l;" + ida + ";r;3;").substr(0, 1), "+");
  EXPECT_EQ(Ask(*b, "b;" + idb + ";146;3;"), "+-1;");
  EXPECT_EQ(Ask(*b, "b;" + idb + ";146;4;"), "+0;");
  EXPECT_EQ(Ask(*b, "b;" + idb + ";146;;"), "+-1;") << "the file cannot be locked either";
  const std::string own = Ask(*a, "b;" + ida + ";146;3;");
  EXPECT_NE(own, "+0;");
  EXPECT_NE(own, "+-1;");
  EXPECT_EQ(own.substr(0, 1), "+");
  EXPECT_EQ(Ask(*a, "k;" + ida + ";f"), "++++");
  EXPECT_EQ(Ask(*b, "b;" + idb + ";146;;"), "+0;");
}

// rddinfo 21 switches the driver's structural orders: while off, a table opens without its
// production bag.
TEST(StructuralOrders, TheSwitchDecidesWhetherTheProductionBagOpens) {
  TableServer server({}, {"customers_cdx"});
  ASSERT_TRUE(server.running());
  auto c = server.Login("FFT0");
  ASSERT_NE(c, nullptr);
  EXPECT_EQ(Ask(*c, "Y;DBFCDX;21;"), "+T;");
  EXPECT_EQ(Ask(*c, "Y;DBFCDX;21;F;"), "+T;");
  EXPECT_EQ(Ask(*c, "Y;DBFCDX;21;"), "+F;");
  const std::string off = Ask(*c, "O;customers_cdx;;TF;;DBFCDX;1;");
  ASSERT_EQ(off.substr(0, 1), "+") << off;
  ASSERT_EQ(Ask(*c, "C;" + std::to_string(AreaOf(off)) + ";"), "++++");
  EXPECT_EQ(Ask(*c, "Y;DBFCDX;21;T;"), "+F;");
  const std::string on = Ask(*c, "O;customers_cdx;;TF;;DBFCDX;1;");
  ASSERT_EQ(on.substr(0, 1), "+") << on;
  // The order list follows the field list: the first orders field is the count.
  auto order_count = [](const std::string& answer) {
    size_t p = 1;
    for (int i = 0; i < 2 + 6 + 1; ++i) (void)NextField(answer, p);  // id, flag, facts, lupdate
    const int fields = std::stoi(NextField(answer, p));
    for (int i = 0; i < fields * 4; ++i) (void)NextField(answer, p);
    return std::stoi(NextField(answer, p));
  };
  EXPECT_EQ(order_count(off), 0);
  EXPECT_GT(order_count(on), 0);
}

}  // namespace
}  // namespace rilo::testing
