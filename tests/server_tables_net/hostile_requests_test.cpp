// Requests a careless or hostile client sends: malformed fields, huge or negative numbers and
// lengths, areas that were never opened or are closed, requests out of their order, and a close
// racing another connection's reads. The server answers each (or drops that connection) and
// keeps serving everyone else.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include "table_server.h"

namespace rilo::testing {
namespace {

// A probe connection that is still served: the ping answers.
bool Serves(client::Connection& c) { return c.Request("P;").value_or("") == "+@;"; }

class HostileRequests : public ::testing::TestWithParam<Mode> {
 protected:
  void SetUp() override {
    server_ = std::make_unique<TableServer>(GetParam().ini,
                                            std::vector<std::string>{"customers_cdx", "customers_ntx"});
    ASSERT_TRUE(server_->running());
    watcher_ = server_->Login();
    ASSERT_TRUE(watcher_);
  }
  std::string Open(client::Connection& c, uint32_t area, const std::string& table = "customers_cdx") {
    auto a = c.Request("O;" + table + ";;TF;;;" + std::to_string(area) + ";");
    if (!a || a->size() < 2 || (*a)[0] != '+') return "";
    return a->substr(1, a->find(';') - 1);
  }

  std::unique_ptr<TableServer> server_;
  std::unique_ptr<client::Connection> watcher_;
};

// Every request of the list gets an answer that is no success (or the connection is dropped),
// and the server goes on serving the sender's next connection and the watcher.
TEST_P(HostileRequests, MalformedRequestsAreAnsweredAndTheServerGoesOn) {
  auto c = server_->Login();
  ASSERT_TRUE(c);
  const std::string id = Open(*c, 1);
  ASSERT_FALSE(id.empty());
  const std::string huge = "4294967295";
  const std::vector<std::string> requests = {
      // areas never opened, out of range, negative, or no number
      "s;999;1;1;", "g;4294967296;1;", "g;-1;1;", "y;x;", "u;77;1;1;0;", "m;12;g;1;8;",
      // records out of range
      "g;" + id + ";" + huge + ";", "u;" + id + ";" + huge + ";1;0;" + Byte(2) + Counted("X"),
      "m;" + id + ";g;" + huge + ";8;", "m;" + id + ";g;1;65535;",
      "l;" + id + ";r;" + huge + ";", "l;" + id + ";r;-5;", "r;" + id + ";-1;",
      // lengths past the request
      "m;" + id + ";p;1;8;" + Byte(4) + Le(0xFFFFFFFFu, 4) + "abc",
      "m;" + id + ";p;1;8;" + Byte(9) + Le(0xFFFFFFFFFFFFFFFFull, 8) + "x",
      "v;" + id + ";" + Le(0x7FFFFFFF, 4) + "x", "v;" + id + ";" + Le(0xFFFFFFFFu, 4),
      "a;" + id + ";1;65535;0;", "u;" + id + ";1;3;0;" + Byte(200) + Byte(255),
      "T;" + Le(0xFFFFFFF0u, 4), "T;" + Le(3, 4) + Byte(0) + Le(0x7FFFFFFF, 4) + "a;",
      "j;" + id + ";;#;;" + std::string("F\0\xFF", 3), "d;" + id + ";0;NAME;" + Byte(250) + "A",
      // fields missing or nonsense
      "j;" + id + ";", "h;" + id + ";;;", "o;" + id + ";", "c;" + id + ";-5;", "b;" + id + ";-1;",
      "e;" + id + ";",
      "N;", "N;t;;DBFCDX;0;;0;65535;NAME;C;10;0;", "N;t;;DBFCDX;0;;0;1;NAME;C;-1;0;;2;;;",
      "O;;;TF;;;1;", "I;" + id + ";;", "B;" + id + ";", "M;07;-1;2147483647;", "M;02;-5;",
      "M;99;", "V;", "A;", "F;", "U;", "n;" + id + ";", "{;" + id + ";", "q;" + id + ";",
  };
  for (const std::string& r : requests) {
    SCOPED_TRACE(r.substr(0, 24));
    auto a = c->Request(r);
    if (!a) {
      // Dropped: the sender logs in again and finds its table again.
      c = server_->Login();
      ASSERT_TRUE(c);
      ASSERT_FALSE(Open(*c, 1).empty());
    } else {
      EXPECT_NE(a->substr(0, 4), "++++") << *a;
    }
    ASSERT_TRUE(Serves(*watcher_)) << "the server stopped serving after " << r.substr(0, 24);
  }
  // An append whose values are invalid keeps its blank record, as the record writer does.
  EXPECT_EQ(c->Request("y;" + id + ";").value_or("").substr(0, 1), "+");
}

// Requests on an area after its close are refused, not served from freed records.
TEST_P(HostileRequests, RequestsOnAClosedAreaAreRefused) {
  auto c = server_->Login();
  ASSERT_TRUE(c);
  const std::string id = Open(*c, 1);
  ASSERT_FALSE(id.empty());
  ASSERT_EQ(c->Request("C;" + id + ";").value_or(""), "++++");
  for (const std::string r : {"g;" + id + ";1;", "s;" + id + ";1;1;", "y;" + id + ";",
                              "m;" + id + ";g;1;8;", "l;" + id + ";r;1;", "j;" + id + ";;#;;" + std::string("F\0\0;", 4)}) {
    SCOPED_TRACE(r.substr(0, 12));
    auto a = c->Request(r);
    if (!a) {
      c = server_->Login();
      ASSERT_TRUE(c);
      continue;
    }
    EXPECT_NE(a->substr(0, 1), "+") << *a;
  }
  ASSERT_TRUE(Serves(*watcher_));
}

// One connection opens and closes the table over and over while another walks it: the walker
// always gets whole answers, and both go on.
TEST_P(HostileRequests, ClosingWhileAnotherConnectionReads) {
  auto reader = server_->Login();
  ASSERT_TRUE(reader);
  const std::string rid = Open(*reader, 1);
  ASSERT_FALSE(rid.empty());
  std::atomic<bool> stop{false}, closer_done{false};
  std::atomic<int> cycles{0};
  std::thread closer([&] {
    auto c = server_->Login();
    while (c && !stop.load()) {
      const std::string id = Open(*c, 1);
      if (id.empty()) break;
      (void)c->Request("s;" + id + ";1;1;");
      if (c->Request("C;" + id + ";").value_or("") != "++++") break;
      cycles.fetch_add(1);
    }
    closer_done = true;
  });
  // The reads start once the closer is under way, so that they overlap its opens and closes.
  const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(20);
  while (cycles.load() == 0 && !closer_done.load() && std::chrono::steady_clock::now() < until)
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  int walked = 0;
  for (int i = 0; i < 300; ++i) {
    const std::string a = reader->Request("g;" + rid + ";" + std::to_string(1 + i % 200) + ";").value_or("");
    ASSERT_EQ(a.substr(0, 1), "+") << a;
    ASSERT_EQ(RecordsFrom(a, 1).size(), 1u);
    ++walked;
  }
  stop = true;
  closer.join();
  EXPECT_EQ(walked, 300);
  EXPECT_GT(cycles.load(), 0);
  EXPECT_EQ(reader->Request("y;" + rid + ";").value_or(""), "+200;");
  ASSERT_TRUE(Serves(*watcher_));
}

// A filter that asks for the key count or position counts through the filter again, which
// asks again, ...: the nesting ends with an error answer on the stack that is left, not with
// the server's end. The moves that evaluate the filter each get an answer.
TEST_P(HostileRequests, FiltersThatReenterTheirOwnCountAreStopped) {
  auto c = server_->Login();
  ASSERT_TRUE(c);
  const std::string id = Open(*c, 1);
  ASSERT_FALSE(id.empty());
  for (const std::string filter : {"ORDKEYCOUNT() > 0", "ORDKEYNO() > 0", "DBORDERINFO(26) > 0"}) {
    SCOPED_TRACE(filter);
    ASSERT_TRUE(c->Request("i;" + id + ";T;" + filter).has_value());
    for (const std::string move : {"g;" + id + ";-1;" + Byte(0), "s;" + id + ";1;1;;" + Byte(0) + ";T",
                                   "o;" + id + ";01;;0;F;0;", "g;" + id + ";5;"}) {
      SCOPED_TRACE(move.substr(0, 8));
      ASSERT_TRUE(c->Request(move).has_value()) << "the connection or the server is gone";
      ASSERT_TRUE(Serves(*watcher_));
    }
    ASSERT_EQ(c->Request("i;" + id + ";T;").value_or(""), "++++");
  }
  EXPECT_EQ(c->Request("y;" + id + ";").value_or(""), "+200;");
}

INSTANTIATE_TEST_SUITE_P(Modes, HostileRequests, ::testing::ValuesIn(AreaModes()),
                         [](const auto& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace rilo::testing
