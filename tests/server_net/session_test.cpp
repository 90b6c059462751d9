#include <gtest/gtest.h>

#include "server_fixture.h"

namespace rilo::testing {
namespace {

TEST(ServerSession, GreetingShapeAndSalt) {
  ServerProcess server;
  ASSERT_TRUE(server.running());
  auto c = Connect(server);
  ASSERT_TRUE(c);
  const auto& g = c->greeting();
  EXPECT_EQ(g.text.size(), 37u);
  EXPECT_EQ(g.text.substr(0, 21), "RiloDBx Server 3.00;N");
  EXPECT_TRUE(g.salt_ok);
  for (uint8_t b : g.salt) EXPECT_NE(b, 0);
  auto d = Connect(server);
  ASSERT_TRUE(d);
  EXPECT_NE(d->greeting().text, g.text) << "every connection gets its own salt";
}

TEST(ServerSession, LoginPingLogout) {
  ServerProcess server;
  auto c = Connect(server);
  ASSERT_TRUE(c);
  auto answer = c->Login({});
  ASSERT_TRUE(answer) << c->error();
  EXPECT_EQ(answer->substr(0, 5), "+YYY;");
  EXPECT_EQ(*c->Request("P;"), "+@;");
  ASSERT_TRUE(c->Send("Q;"));
  EXPECT_TRUE(c->WaitClosed(5000));
  // The server keeps serving others.
  auto d = ConnectAndLogin(server);
  ASSERT_TRUE(d);
  EXPECT_EQ(*d->Request("P;"), "+@;");
}

// The internal password is a setting: the greeting's salt deciphers only under the configured
// one, and a client that knows it logs in.
TEST(ServerSession, InternalPasswordComesFromTheIni) {
  const std::string password = "Zq7-wire-secret";
  ASSERT_EQ(password.size(), common::kDefaultInternalPassword.size());
  ServerProcess server({{"INTERNAL_PASSWORD", password}});
  ASSERT_TRUE(server.running());
  auto c = ConnectAndLogin(server);
  ASSERT_TRUE(c);
  EXPECT_EQ(*c->Request("P;"), "+@;");

  client::Options builtin = server.Options();
  builtin.internal_password = std::string(common::kDefaultInternalPassword);
  int refused = 0;
  for (int i = 0; i < 4; ++i) {  // a wrong key deciphers a salt by chance once in 256 tries
    client::Connection d;
    if (!d.Connect(builtin)) ++refused;
  }
  EXPECT_GE(refused, 3);
}

}  // namespace
}  // namespace rilo::testing
