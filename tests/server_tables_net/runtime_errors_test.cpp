// Runtime errors raised inside requests, through the real server in the own-area mode and in
// the lending mode: an error that a key, a condition or a client expression raises while a
// request works is answered as an error, the request's locks and areas are left as the
// request found them, and the server goes on serving every connection.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "table_server.h"

namespace rilo::testing {
namespace {

std::string MemoPut(const std::string& id, uint32_t recno, int field, const std::string& value) {
  return "m;" + id + ";p;" + std::to_string(recno) + ";" + std::to_string(field) + ";" + Byte(4) +
         Le(value.size(), 4) + value;
}

// "B" with a key and a FOR condition, every other field at its default.
std::string CreateIndex(const std::string& id, const std::string& bag, const std::string& tag,
                        const std::string& key, const std::string& for_text) {
  return "B;" + id + ";" + bag + ";" + tag + ";" + key + ";F;" + for_text +
         ";;F;0;0;0;F;F;F;F;FFF;";
}

struct Table {
  const char* name;
  const char* driver;
  int memo_field;  // NOTES
};

class RuntimeErrors : public ::testing::TestWithParam<Mode> {};

// A FOR condition that compares a number with a string, reached only for records with a long
// memo: the create builds the order (no record has such a memo yet); the memo put of 300,000
// bytes under a file lock then makes the index update evaluate the failing comparison when the
// record is written. Every request is answered, and the server lives on.
TEST_P(RuntimeErrors, FailingConditionDuringAWriteIsAnswered) {
  TableServer server(GetParam().ini, {"customers_cdx", "customers_ntx", "customers_nsx"});
  ASSERT_TRUE(server.running());
  const Table tables[] = {{"customers_cdx", "DBFCDX", 8},
                          {"customers_ntx", "DBFNTX", 8},
                          {"customers_nsx", "DBFNSX", 8}};
  auto c = server.Login("FFF0");
  ASSERT_TRUE(c);
  int client_area = 1;
  for (const Table& t : tables) {
    SCOPED_TRACE(t.name);
    auto open = c->Request(std::string("O;") + t.name + ";;FF;;" + t.driver + ";" +
                           std::to_string(client_area++) + ";");
    ASSERT_TRUE(open && open->rfind("+", 0) == 0) << open.value_or("");
    const std::string id = std::to_string(std::stoul(open->substr(1)));
    const std::string created =
        c->Request(CreateIndex(id, "badfor", "BADFOR", "CODE",
                                    "LEN(NOTES) > 200000 .AND. QTY > 'A'")).value_or("");
    ASSERT_EQ(created.substr(0, 1), "+") << created.substr(0, 60);
    EXPECT_EQ(c->Request("l;" + id + ";f;").value_or("")[0], '+');
    const std::string put =
        c->Request(MemoPut(id, 5, t.memo_field, std::string(300000, 'm'))).value_or("");
    EXPECT_FALSE(put.empty()) << "the put is answered";
    EXPECT_EQ(*c->Request("P;"), "+@;") << "the server still serves the connection";
    EXPECT_EQ(c->Request("k;" + id + ";f").value_or(""), "++++");
    EXPECT_EQ(c->Request("y;" + id + ";").value_or(""), "+200;");
    EXPECT_EQ(*c->Request("C;" + id + ";"), "++++");
  }
  auto other = server.Login();
  ASSERT_TRUE(other) << "a new connection is served";
  EXPECT_EQ(*other->Request("P;"), "+@;");
}

INSTANTIATE_TEST_SUITE_P(Modes, RuntimeErrors, ::testing::ValuesIn(AreaModes()),
                         [](const auto& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace rilo::testing
