// Server variables over loopback: two connections share unowned variables, each keeps its own
// owned one of the same name, and owned variables (with their group) vanish once their owner
// disconnects.
#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <thread>

#include "table_server.h"

namespace rilo::testing {
namespace {

// A value field in the text form (type, flags, options, one unused byte, then the text).
std::string Txt(char type, char flags, const std::string& text) {
  return std::string{type, flags, ' ', ' '} + text + ";";
}
// A value field in the length form with a one-byte length.
std::string Len1(char type, char flags, const std::string& bytes) {
  return std::string{type, flags, ' ', ' ', '\x01', char(bytes.size())} + bytes + ";";
}

TEST(VariablesNet, TwoConnectionsShareAndOwn) {
  TableServer server({}, {});
  ASSERT_TRUE(server.running());
  auto a = server.Login();
  auto b = server.Login();
  ASSERT_TRUE(a && b);
  EXPECT_EQ(*a->Request("V;s;Shared;count;" + Txt('2', '!', "10")), "++++");
  EXPECT_EQ(*b->Request("V;i;shared;COUNT;" + Txt('2', ' ', "5")), "+2;15");
  EXPECT_EQ(*a->Request("V;g;Shared;count;"), "+2;15");
  const std::string text("semi;colon\0zero", 15);
  EXPECT_EQ(*b->Request("V;s;Shared;t;" + Len1('3', '!', text)), "++++");
  EXPECT_EQ(*a->Request("V;g;Shared;t;"), "+3;" + text);
  // Owned variables of one name, one per connection.
  EXPECT_EQ(*a->Request("V;s;Own;x;" + Txt('2', '#', "1")), "++++");
  EXPECT_EQ(*b->Request("V;s;Own;x;" + Txt('2', '#', "2")), "++++");
  EXPECT_EQ(*a->Request("V;g;Own;x;"), "+2;1");
  EXPECT_EQ(*b->Request("V;g;Own;x;"), "+2;2");
  EXPECT_EQ(*a->Request("V;s;Mine;only;" + Txt('1', '#', "1")), "++++");
  EXPECT_EQ(*b->Request("V;g;Mine;only;"), "-003");
  EXPECT_EQ(*b->Request("V;l;;;"), "+3;Shared;Own;Mine;");
  // a leaves: its owned variables go, and the group Mine with its last one.
  ASSERT_TRUE(a->Send("Q;"));
  a.reset();
  std::string groups;
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  while (std::chrono::steady_clock::now() < deadline) {
    groups = *b->Request("V;l;;;");
    if (groups == "+2;Shared;Own;") break;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  EXPECT_EQ(groups, "+2;Shared;Own;");
  EXPECT_EQ(*b->Request("V;l;Own;;"), std::string("+1;x;\0", 6));
  EXPECT_EQ(*b->Request("V;g;Own;x;"), "+2;2");
  EXPECT_EQ(*b->Request("V;g;Shared;count;"), "+2;15") << "unowned ones stay";
  EXPECT_EQ(*b->Request("V;x;Own;x;"), "-002");
}

// MAX_VARS_NUMBER and MAX_VAR_SIZE from the ini file bound the store; refusals change nothing.
TEST(VariablesNet, IniLimits) {
  TableServer server({{"MAX_VARS_NUMBER", "20"}, {"MAX_VAR_SIZE", "400"}}, {});
  ASSERT_TRUE(server.running());
  auto a = server.Login();
  ASSERT_TRUE(a);
  EXPECT_EQ(*a->Request("V;s;G1;t;" + Len1('3', '!', std::string(101, 'x'))), "-003");
  EXPECT_EQ(*a->Request("V;s;G1;t;" + Len1('3', '!', std::string(100, 'y'))), "++++");
  EXPECT_EQ(*a->Request("V;s;G2;n;" + Txt('2', '!', "1")), "++++");
  EXPECT_EQ(*a->Request("V;s;G3;n;" + Txt('2', '!', "1")), "-003") << "20 entries in use";
  EXPECT_EQ(*a->Request("V;l;;;"), "+2;G1;G2;");
  EXPECT_EQ(*a->Request("V;g;G1;t;"), "+3;" + std::string(100, 'y'));
}

}  // namespace
}  // namespace rilo::testing
