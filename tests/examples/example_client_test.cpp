// The example client run as a user would run it, against a server this test starts on a free
// loopback port with a copy of a fixture table.
#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>

#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include "../server_tables_net/table_server.h"
#include "client/table.h"
#include "support/temp_dir.h"

extern char** environ;

namespace rilo::testing {
namespace {

struct Outcome {
  int status = -1;
  std::string out, err;
};

Outcome RunExample(const test::TempDir& dir, std::vector<std::string> words) {
  const std::string program = std::string(RILO_BINARY_DIR) + "/examples/rilo-example-client";
  std::vector<char*> argv{const_cast<char*>(program.c_str())};
  for (auto& w : words) argv.push_back(w.data());
  argv.push_back(nullptr);
  const std::string out = dir.File("out.txt"), err = dir.File("err.txt");
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, 1, out.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
  posix_spawn_file_actions_addopen(&actions, 2, err.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
  Outcome r;
  pid_t pid = -1;
  const int rc = posix_spawn(&pid, program.c_str(), &actions, nullptr, argv.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  EXPECT_EQ(rc, 0) << program;
  if (rc != 0) return r;
  int status = 0;
  const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(60);
  while (waitpid(pid, &status, WNOHANG) == 0) {
    if (std::chrono::steady_clock::now() > until) {
      kill(pid, SIGKILL);
      waitpid(pid, &status, 0);
      ADD_FAILURE() << "the example did not end";
      return r;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  r.status = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  r.out = test::TempDir::Read(out);
  r.err = test::TempDir::Read(err);
  return r;
}

class ExampleClient : public ::testing::Test {
 protected:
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
  const Outcome r = RunExample(dir_, {"--port", port_, "--limit", "3", "--order", "CITY", "--seek",
                                  "Berlin", "--set", "NAME=Changed By Example", "customers_cdx"});
  ASSERT_EQ(r.status, 0) << r.out << r.err;
  EXPECT_NE(r.out.find("connected: RiloDBx Server 3.00"), std::string::npos) << r.out;
  EXPECT_NE(r.out.find("logged in"), std::string::npos);
  EXPECT_NE(r.out.find("table customers_cdx: 8 fields, 200 records, 7 orders"), std::string::npos)
      << r.out;
  EXPECT_NE(r.out.find("     1   CODE=C00001 NAME=Carl Walker "), std::string::npos) << r.out;
  EXPECT_NE(r.out.find("     3   CODE=C00003"), std::string::npos);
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
  EXPECT_TRUE(t.LockRecord()) << t.error().message;
}

TEST_F(ExampleClient, ReportsWhatGoesWrongAndExplainsItself) {
  Outcome r = RunExample(dir_, {"--help"});
  EXPECT_EQ(r.status, 0);
  EXPECT_NE(r.out.find("usage: rilo-example-client"), std::string::npos);
  r = RunExample(dir_, {"--bogus"});
  EXPECT_EQ(r.status, 2);
  EXPECT_NE(r.err.find("usage:"), std::string::npos);
  r = RunExample(dir_, {"--port", port_, "no_such_table"});
  EXPECT_EQ(r.status, 1);
  EXPECT_NE(r.err.find("open: "), std::string::npos) << r.err;
  EXPECT_NE(r.err.find("no_such_table"), std::string::npos) << r.err;
  r = RunExample(dir_, {"--port", port_, "--order", "CITY", "--seek", "Nowhere", "customers_cdx"});
  EXPECT_EQ(r.status, 3);
  EXPECT_NE(r.out.find("seek Nowhere: not found"), std::string::npos) << r.out;
  r = RunExample(dir_, {"--port", port_, "--set", "QTY=1234567", "customers_cdx"});
  EXPECT_EQ(r.status, 1);
  EXPECT_NE(r.err.find("QTY"), std::string::npos) << r.err;
}

}  // namespace
}  // namespace rilo::testing
