/*
 * Exercises the second channel, a separate connection to the main port plus one that is tied to a
 * logged-in client by that client's local port. The tests follow errors that arrive there instead
 * of on the main connection, handshakes the server turns away, and the pings that decide whether
 * an idle client is still alive. Each ends with a ping on a main connection to show that it
 * survived.
 */
#include <gtest/gtest.h>

#include "server_fixture.h"

namespace rilo::testing {
namespace {

TEST(ServerSecondChannel, AttachAndDelayedError) {
  ServerProcess server;
  auto c = ConnectAndLogin(server);
  ASSERT_TRUE(c);
  client::SecondChannel ch;
  ASSERT_TRUE(ch.Attach("127.0.0.1", server.port() + 1, c->local_port(), "127.0.0.1"))
      << ch.error();
  // A successful set is silent with a second channel: the next answer is the ping's.
  ASSERT_TRUE(c->Send("W;3;T;"));
  // Had the set been answered on the main connection, its "++++" would be read here in place of
  // the ping's answer.
  EXPECT_EQ(*c->Request("P;"), "+@;");
  // A failed one arrives on the second channel as a delayed-error record.
  ASSERT_TRUE(c->Send("W;1108;1;"));
  auto record = ch.Receive(5000);
  ASSERT_TRUE(record);
  auto r = client::ParseChannelRecord(*record);
  ASSERT_TRUE(r) << *record;
  EXPECT_EQ(r->kind, 2);
  EXPECT_EQ(r->code, 7);
  EXPECT_EQ(r->value, -2);
  EXPECT_EQ(r->name, "set");
  // The request is quoted with colons for its semicolons, because semicolons separate the fields
  // of the record.
  EXPECT_NE(r->info.find("COMMAND (W:1108:1:)"), std::string::npos) << r->info;
  EXPECT_EQ(*c->Request("P;"), "+@;");
}

TEST(ServerSecondChannel, RefusedHandshakes) {
  ServerProcess server;
  auto c = ConnectAndLogin(server);
  ASSERT_TRUE(c);
  struct Case {
    const char* name;
    std::string bytes;
  } cases[] = {
      {"length 1", Frame("J")},
      {"length 100", Frame("J;" + std::string(98, '1'))},
      {"no J", Frame("K;123")},
      {"unknown port", Frame("J;1")},
  };
  for (const auto& k : cases) {
    SCOPED_TRACE(k.name);
    const int fd = client::ConnectTcp("127.0.0.1", server.port() + 1);
    ASSERT_GE(fd, 0);
    // Raw sockets are used so that malformed handshakes can be sent as they are.
    ASSERT_EQ(send(fd, k.bytes.data(), k.bytes.size(), MSG_NOSIGNAL), ssize_t(k.bytes.size()));
    char buf[8];
    pollfd p{fd, POLLIN, 0};
    ASSERT_EQ(poll(&p, 1, 5000), 1);
    // A result of 0 is an orderly close; an answer would give a positive count.
    EXPECT_EQ(recv(fd, buf, sizeof buf, 0), 0) << "closed without an answer";
    close(fd);
  }
  // A silent socket on port + 1 is closed after about 3 seconds.
  const int fd = client::ConnectTcp("127.0.0.1", server.port() + 1);
  pollfd p{fd, POLLIN, 0};
  ASSERT_EQ(poll(&p, 1, 8000), 1);
  char buf[4];
  EXPECT_EQ(recv(fd, buf, sizeof buf, 0), 0);
  close(fd);
  EXPECT_NE(server.MainLog().find("it's a parrot"), std::string::npos);
  // A second channel is attached once only.
  client::SecondChannel first, second;
  // The refused handshakes have not used up the client's one attachment.
  ASSERT_TRUE(first.Attach("127.0.0.1", server.port() + 1, c->local_port()));
  EXPECT_FALSE(second.Attach("127.0.0.1", server.port() + 1, c->local_port()));
  EXPECT_EQ(*c->Request("P;"), "+@;");
}

TEST(ServerZombieWatch, PingsIdleConnectionsAndSendsSilentOnesHome) {
  ServerProcess server(Ini{{"ZOMBIE_CHECK", "1"}});
  auto silent = ConnectAndLogin(server);
  auto lively = ConnectAndLogin(server);
  ASSERT_TRUE(silent && lively);
  client::SecondChannel silent_ch, lively_ch;
  ASSERT_TRUE(silent_ch.Attach("127.0.0.1", server.port() + 1, silent->local_port()));
  ASSERT_TRUE(lively_ch.Attach("127.0.0.1", server.port() + 1, lively->local_port()));
  // The lively client answers its pings; the silent one never does.
  int pongs = 0;
  // The loop ends early once the silent client is gone and two pings were answered; the deadline
  // only bounds a failing run.
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
  bool silent_gone = false;
  while (std::chrono::steady_clock::now() < deadline && (!silent_gone || pongs < 2)) {
    // Both waits are short because one thread serves both clients, and a long wait for the silent
    // one would delay the answers of the lively one.
    if (auto ping = lively_ch.Receive(200)) {
      EXPECT_EQ(*ping, "+P;");
      ASSERT_TRUE(lively_ch.SendPong());
      ++pongs;
    }
    if (!silent_gone) silent_gone = silent->WaitClosed(50);
  }
  EXPECT_TRUE(silent_gone);
  EXPECT_GE(pongs, 2);
  EXPECT_EQ(*lively->Request("P;"), "+@;");
}

}  // namespace
}  // namespace rilo::testing
