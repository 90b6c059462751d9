// The main log's disconnect line counts the tables the server has open when a client leaves.
#include <gtest/gtest.h>

#include <chrono>
#include <fstream>
#include <sstream>
#include <thread>

#include "table_server.h"

namespace rilo::testing {
namespace {

std::string ReadFile(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

TEST(DisconnectLine, CountsTheOpenTables) {
  TableServer server({}, {"customers_cdx"});
  ASSERT_TRUE(server.running());
  auto keeper = server.Login();
  ASSERT_NE(keeper, nullptr);
  auto a = keeper->Request("O;customers_cdx;;TF;;;1;");
  ASSERT_TRUE(a && a->rfind("+", 0) == 0) << a.value_or("");
  {
    auto visitor = server.Login();
    ASSERT_NE(visitor, nullptr);
    visitor->Send("Q;");  // logout: the connection ends without an answer
    EXPECT_TRUE(visitor->WaitClosed(5000));
  }
  // The visitor's line shows the keeper's table: one open, in the first slot.
  const fs::path log = server.dir() / "logs" / "rilodbx.log";
  std::string text;
  for (int i = 0; i < 200 && text.find("INFO: disconnect") == std::string::npos; ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    text = ReadFile(log);
  }
  EXPECT_NE(text.find("tables=(1 : 1)"), std::string::npos) << text;
}

}  // namespace
}  // namespace rilo::testing
