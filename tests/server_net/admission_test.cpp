#include <gtest/gtest.h>

#include "server_fixture.h"

namespace rilo::testing {
namespace {

// The server listens on 127.0.0.2; clients come from other loopback addresses, so they are not
// local and must match the allowed list.
TEST(ServerAdmission, AllowedListDecidesForClientsThatAreNotLocal) {
  ServerProcess server(Ini{{"IP", "127.0.0.2"}, {"IP_SPACE", "127.0.0.3;127.0.0.5;"}});
  client::Options o = server.Options();
  struct Case {
    const char* from;
    bool admitted;
  } cases[] = {{"127.0.0.3", true}, {"127.0.0.5", true}, {"127.0.0.4", false}, {"127.0.0.2", true}};
  for (const auto& k : cases) {
    SCOPED_TRACE(k.from);
    o.local_address = k.from;
    client::Connection c;
    EXPECT_EQ(c.Connect(o), k.admitted) << c.error();
  }
  EXPECT_NE(server.MainLog().find("ERROR illegal request from 127.0.0.4:"), std::string::npos);
}

TEST(ServerShutdown, StopsWithClientsConnected) {
  auto server = std::make_unique<ServerProcess>();
  auto a = ConnectAndLogin(*server);
  auto b = ConnectAndLogin(*server);
  ASSERT_TRUE(a && b);
  client::SecondChannel ch;
  ASSERT_TRUE(ch.Attach("127.0.0.1", server->port() + 1, a->local_port()));
  const auto start = std::chrono::steady_clock::now();
  EXPECT_EQ(server->Stop(), 0);
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(5));
  EXPECT_TRUE(a->WaitClosed(1000));
  EXPECT_TRUE(b->WaitClosed(1000));
  EXPECT_FALSE(ch.Receive(1000));
}

}  // namespace
}  // namespace rilo::testing

namespace rilo::testing {
namespace {

TEST(ServerAdmission, ClientsBeyondTheMaximumAreSentAway) {
  ServerProcess server(Ini{{"USERS_MAX", "9"}});  // the smallest maximum the ini accepts
  std::vector<std::unique_ptr<client::Connection>> held;
  // The start-up probe's slot may still be in use for a moment: fill every slot first.
  for (int i = 0; i < 100 && held.size() < 9; ++i) {
    if (auto c = ConnectAndLogin(server)) {
      held.push_back(std::move(c));
    } else {
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
  }
  ASSERT_EQ(held.size(), 9u);
  auto& a = held[0];
  auto& b = held[1];
  client::Connection c;
  EXPECT_FALSE(c.Connect(server.Options()));
  EXPECT_NE(server.MainLog().find("ERROR configured max users ( 9 ) outreached ..."),
            std::string::npos);
  // A slot that frees up is taken again.
  ASSERT_TRUE(b->Send("Q;"));
  ASSERT_TRUE(b->WaitClosed(5000));
  std::unique_ptr<client::Connection> d;
  for (int i = 0; i < 100 && !d; ++i) {
    d = ConnectAndLogin(server);
    if (!d) std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  ASSERT_TRUE(d);
  EXPECT_EQ(*d->Request("P;"), "+@;");
  EXPECT_EQ(*a->Request("P;"), "+@;");
}

}  // namespace
}  // namespace rilo::testing
