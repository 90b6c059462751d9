// The example client run as a user would run it, against a server this test starts on a free
// loopback port with a copy of a fixture table.
#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include "../server_tables_net/table_server.h"
#include "client/table.h"
#include "support/run_program.h"
#include "support/temp_dir.h"

namespace rilo::testing {
namespace {

using test::ProgramOutcome;

// The program path goes in front of the given words, so tests pass only the arguments, and both
// output streams and the exit status come back in the outcome.
ProgramOutcome RunExample(const test::TempDir& dir, std::vector<std::string> words) {
  words.insert(words.begin(), std::string(RILO_BINARY_DIR) + "/examples/rilo-example-client");
  return test::RunProgram(dir, std::move(words), {}, std::chrono::seconds(60));
}

class ExampleClient : public ::testing::Test {
 protected:
  // GoogleTest builds a new fixture object for each test, so the field written by one test is not
  // there in the next. A failed ASSERT here also skips the test body, which needs the port.
  void SetUp() override {
    server_ = std::make_unique<TableServer>(std::map<std::string, std::string>{},
                                            std::vector<std::string>{"customers_cdx"});
    ASSERT_TRUE(server_->running());
    port_ = std::to_string(server_->Options().port);
  }
  std::unique_ptr<TableServer> server_;
  std::string port_;
  test::TempDir dir_;
};

TEST_F(ExampleClient, WalksSeeksAndUpdatesAFieldUnderALock) {
  // CITY is a unique order: "Berlin" is one record.
  const ProgramOutcome r = RunExample(dir_, {"--port", port_, "--limit", "3", "--order", "CITY", "--seek",
                                  "Berlin", "--set", "NAME=Changed By Example", "customers_cdx"});
  ASSERT_EQ(r.status, 0) << r.out << r.err;
  EXPECT_NE(r.out.find("connected: RiloDBx Server 3.00"), std::string::npos) << r.out;
  EXPECT_NE(r.out.find("logged in"), std::string::npos);
  EXPECT_NE(r.out.find("table customers_cdx: 8 fields, 200 records, 7 orders"), std::string::npos)
      << r.out;
  // The blanks before the number belong to the match, so a longer number ending in the same digit
  // cannot pass for it.
  EXPECT_NE(r.out.find("     1   CODE=C00001 NAME=Carl Walker "), std::string::npos) << r.out;
  EXPECT_NE(r.out.find("     3   CODE=C00003"), std::string::npos);
  // Records 1 to 3 must be listed and record 4 must not, which shows that the limit stops the
  // walk.
  EXPECT_EQ(r.out.find("     4   CODE=C00004"), std::string::npos) << "--limit 3";
  EXPECT_NE(r.out.find("seek Berlin: found record"), std::string::npos) << r.out;
  EXPECT_NE(r.out.find("NAME=Changed By Example"), std::string::npos) << r.out;
  EXPECT_NE(r.out.find("closed"), std::string::npos);
  EXPECT_EQ(r.err, "");

  // The change is on the server, and the record lock was given back.
  auto c = server_->Login();
  ASSERT_NE(c, nullptr);
  client::Table t(*c);
  ASSERT_TRUE(t.Open("customers_cdx"));
  ASSERT_TRUE(t.SetOrder("CITY"));
  ASSERT_TRUE(t.Seek("Berlin"));
  EXPECT_EQ(t.Field("NAME")->Text(), "Changed By Example");
  // This login is a second connection, so it gets the lock only if the client has released its
  // own.
  EXPECT_TRUE(t.LockRecord()) << t.error().message;
}

// The exit status tells the outcomes apart: 0 for help, 2 for a bad option, 1 for a failed open or
// field update, 3 for a seek without a match.
TEST_F(ExampleClient, ReportsWhatGoesWrongAndExplainsItself) {
  ProgramOutcome r = RunExample(dir_, {"--help"});
  EXPECT_EQ(r.status, 0);
  EXPECT_NE(r.out.find("usage: rilo-example-client"), std::string::npos);
  r = RunExample(dir_, {"--bogus"});
  EXPECT_EQ(r.status, 2);
  EXPECT_NE(r.err.find("usage:"), std::string::npos);
  r = RunExample(dir_, {"--port", port_, "no_such_table"});
  EXPECT_EQ(r.status, 1);
  EXPECT_NE(r.err.find("open: "), std::string::npos) << r.err;
  EXPECT_NE(r.err.find("no_such_table"), std::string::npos) << r.err;
  // A missed seek is reported on standard output, unlike the failed open above, whose message goes
  // to standard error.
  r = RunExample(dir_, {"--port", port_, "--order", "CITY", "--seek", "Nowhere", "customers_cdx"});
  EXPECT_EQ(r.status, 3);
  EXPECT_NE(r.out.find("seek Nowhere: not found"), std::string::npos) << r.out;
  r = RunExample(dir_, {"--port", port_, "--set", "QTY=1234567", "customers_cdx"});
  EXPECT_EQ(r.status, 1);
  EXPECT_NE(r.err.find("QTY"), std::string::npos) << r.err;
}

}  // namespace
}  // namespace rilo::testing
