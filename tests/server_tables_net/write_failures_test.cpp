// A write whose index update fails is answered as a failure, never "++++": an order whose key
// breaks on the new values (here a key that raises an error once the memo is long or the name
// is a certain one) makes the update, the memo put and the transaction that carries them
// answer an error, and the connection goes on.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "table_server.h"

namespace rilo::testing {
namespace {

// Fields of the customers tables (1-based): NAME C(30), NOTES memo.
constexpr int kName = 2;
constexpr int kNotes = 8;

// A key that fails (a number plus a text) for a memo above 100000 bytes or the name "BOOM".
constexpr const char* kFragileKey =
    "IIF(LEN(NOTES) > 100000 .OR. TRIM(NAME) == 'BOOM', 1 + NAME, CODE)";

std::string Sub(const std::string& s) { return Byte(4) + Le(s.size(), 4) + s; }

class WriteFailures : public ::testing::TestWithParam<Mode> {
 protected:
  void SetUp() override {
    server_ = std::make_unique<TableServer>(GetParam().ini, std::vector<std::string>{"customers_cdx"});
    ASSERT_TRUE(server_->running());
    c_ = server_->Login();
    ASSERT_TRUE(c_);
    auto open = c_->Request("O;customers_cdx;;TF;;;1;");
    ASSERT_TRUE(open && open->size() > 1 && (*open)[0] == '+') << open.value_or("");
    id_ = static_cast<uint32_t>(std::stoul(open->substr(1)));
    const std::string b = "B;" + std::to_string(id_) + ";fragile;FRAGILE;" + kFragileKey +
                          ";F;;;F;0;0;0;F;F;F;T;FFF;";
    const std::string made = Ask(b);
    ASSERT_EQ(made.substr(0, 1), "+") << "the key holds for every record of the fixture: " << made;
    ASSERT_EQ(Ask("l;" + std::to_string(id_) + ";r;3;").substr(0, 1), "+");
  }
  std::string Ask(const std::string& r) { return c_->Request(r).value_or("(none)"); }

  std::unique_ptr<TableServer> server_;
  std::unique_ptr<client::Connection> c_;
  uint32_t id_ = 0;
};

TEST_P(WriteFailures, AFailedIndexUpdateIsAnsweredAsAFailure) {
  const std::string long_memo(300000, 'm');
  struct Case {
    const char* what;
    std::string request;
  } cases[] = {
      {"memo put", MemoPut(id_, 3, kNotes, long_memo)},
      {"update", WriteReq('u', id_, "3", 1, Byte(kName) + Counted("BOOM"))},
      {"transaction memo put",
       "T;" + Le(1, 4) + Byte(0) + Sub("m;" + std::to_string(id_) + ";p;3;" + std::to_string(kNotes) + ";" +
                                       Byte(4) + Le(long_memo.size(), 4) + long_memo)},
      {"transaction update",
       "T;" + Le(1, 4) + Byte(0) + Sub(WriteReq('u', id_, "3", 1, Byte(kName) + Counted("BOOM")))},
  };
  for (const Case& k : cases) {
    const std::string a = Ask(k.request);
    EXPECT_NE(a, "++++") << k.what;
    EXPECT_EQ(a.substr(0, 1), "-") << k.what << ": " << a;
    EXPECT_EQ(Ask("P;"), "+@;") << k.what << ": the connection goes on";
  }
  // A write the key takes is answered as before (on another record: record 3 may hold the
  // name its failed update wrote).
  ASSERT_EQ(Ask("l;" + std::to_string(id_) + ";r;4;").substr(0, 1), "+");
  EXPECT_EQ(Ask(MemoPut(id_, 4, kNotes, "short")), "++++");
}

INSTANTIATE_TEST_SUITE_P(Modes, WriteFailures, ::testing::ValuesIn(AreaModes()),
                         [](const auto& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace rilo::testing
