#include <gtest/gtest.h>
#include <lz4.h>

#include <random>

#include "server_fixture.h"

namespace rilo::testing {
namespace {

// After a hostile frame: the server still serves a fresh connection.
void ExpectServing(const ServerProcess& server) {
  auto c = ConnectAndLogin(server);
  ASSERT_TRUE(c) << "server no longer serves";
  EXPECT_EQ(*c->Request("P;"), "+@;");
}

TEST(ServerFrames, AnswerCodesOfHandcraftedRequests) {
  ServerProcess server;
  auto c = ConnectAndLogin(server);
  ASSERT_TRUE(c);
  struct Case {
    const char* request;
    const char* answer;
  } cases[] = {
      {"P;", "+@;"},         {"P;anything", "+@;"}, {"S;select", "-001"},  {"G;", "-001"},
      {"@;", "-001"},        {"|;", "-001"},        {"~;", "-001"},        {"a;0;", "-001"},
      {"a;;", "-001"},       {"s;12x", "-001"},     {"J;1;", "-002"},      {"Z;99;;", "-002"},
      {"W;3;T;", "++++"},    {"W;4;F;", "++++"},    {"W;1011;T;", "++++"}, {"W;1011;7;", "-002"},
      {"W;1108;2;", "-002"}, {"W;1102;1;", "-002"}, {"W;1003;4;", "++++"}, {"W;1003;T;", "-002"},
      {"W;9;", "++++"},      {"W;x", "-002"},       {"W;2;5;3;", "++++"},
  };
  for (const auto& k : cases) {
    auto answer = c->Request(k.request);
    ASSERT_TRUE(answer) << k.request << ": " << c->error();
    EXPECT_EQ(*answer, k.answer) << k.request;
  }
  // A work-area request naming an area the connection does not have ends the connection;
  // the server keeps serving the others.
  ASSERT_TRUE(c->Send("s;5;1;"));
  EXPECT_TRUE(c->WaitClosed(5000));
  auto d = ConnectAndLogin(server);
  ASSERT_TRUE(d);
  EXPECT_EQ(*d->Request("P;"), "+@;");
}

TEST(ServerFrames, ShortRequests) {
  ServerProcess server;
  {
    auto c = ConnectAndLogin(server);
    ASSERT_TRUE(c);
    // One byte from a logged-in client: "-001" and the connection stays.
    EXPECT_EQ(*c->Request("P"), "-001");
    EXPECT_EQ(*c->Request("P;"), "+@;");
  }
  {
    // The same before a login ends the connection.
    auto c = Connect(server);
    ASSERT_TRUE(c);
    ASSERT_TRUE(c->Send("P"));
    EXPECT_TRUE(c->WaitClosed(5000));
  }
}

TEST(ServerFrames, HostileFramesDropOnlyThatConnection) {
  ServerProcess server(Ini{{"MAX_FRAME", "1000000"}, {"FRAME_GAP_MS", "300"}});
  auto keeper = ConnectAndLogin(server);
  ASSERT_TRUE(keeper);
  struct Case {
    const char* name;
    bool login;
    std::string bytes;
  } cases[] = {
      {"length 0", true, Frame("")},
      {"half a header", false, std::string("\x05\x00", 2)},
      {"truncated body", true, Frame("P;xxxxxxxx").substr(0, 7)},
      {"oversize before login", false, Frame(std::string(9000, 'P'))},
      {"oversize after login", true, std::string("\x00\x00\x20\x00", 4)},
      {"huge length", true, std::string("\xff\xff\xff\x7f", 4)},
      {"compressed flag without codec", true, Frame("P;", 0x80000000u)},
  };
  for (const auto& k : cases) {
    SCOPED_TRACE(k.name);
    auto c = k.login ? ConnectAndLogin(server) : Connect(server);
    ASSERT_TRUE(c);
    ASSERT_TRUE(c->SendRaw(k.bytes));
    // Incomplete frames are dropped once the client stays silent; the rest at once.
    EXPECT_TRUE(c->WaitClosed(15000));
  }
  EXPECT_EQ(*keeper->Request("P;"), "+@;");
  ExpectServing(server);
  EXPECT_NE(server.MainLog().find("too big packet size"), std::string::npos);
}

TEST(ServerFrames, CorruptCompressedAndCipheredBodies) {
  ServerProcess server;
  {
    auto c = ConnectAndLogin(server);
    ASSERT_TRUE(c);
    ASSERT_EQ(*c->ToggleZip(1, ""), "++++");
    // A compressed body whose LZ4 block is garbage: "-001", the connection stays.
    std::string body = "\x1f\xff\xff\xff garbage";
    const uint32_t n = 50;
    body.append(reinterpret_cast<const char*>(&n), 4);
    ASSERT_TRUE(c->SendRaw(Frame(body, 0x80000000u)));
    EXPECT_EQ(*c->Receive(), "-001");
    // A compressed body announcing a length far above the limit.
    std::string big = "\x00";
    const uint32_t huge = 0xFFFFFFF0u;
    big.append(reinterpret_cast<const char*>(&huge), 4);
    ASSERT_TRUE(c->SendRaw(Frame(big, 0x80000000u)));
    EXPECT_EQ(*c->Receive(), "-001");
    EXPECT_EQ(*c->Request("P;"), "+@;");
  }
  {
    auto c = ConnectAndLogin(server);
    ASSERT_TRUE(c);
    ASSERT_EQ(*c->ToggleZip(0, "key"), "++++");
    // 12 bytes are no cipher text: the request counts as too short.
    ASSERT_TRUE(c->SendRaw(Frame("123456789012")));
    EXPECT_EQ(*c->Receive(), "-001");
    EXPECT_EQ(*c->Request("P;"), "+@;");
  }
  ExpectServing(server);
}

TEST(ServerFrames, RandomFramesNeverStopTheServer) {
  ServerProcess server;
  std::mt19937 rng(20261227);
  int sent = 0;
  while (sent < 10000) {
    auto c = (rng() % 2) ? ConnectAndLogin(server) : Connect(server);
    ASSERT_TRUE(c) << "after " << sent << " frames";
    for (int i = 0; i < 200 && sent < 10000; ++i, ++sent) {
      const size_t n = 1 + rng() % 64;
      std::string body(n, '\0');
      for (auto& ch : body) ch = char(rng());
      // Mostly well-formed connection-level prefixes, sometimes anything.
      if (rng() % 4) body[0] = char('@' + rng() % 64);
      if (n > 1 && rng() % 2) body[1] = ';';
      // Never logout, stop or key change on purpose: those end or change the stream.
      if (body[0] == 'Q' || body[0] == 'X' || body[0] == 'Z' || body[0] == 'K') body[0] = 'P';
      if (!c->SendRaw(Frame(body))) break;
      if (!c->Receive(5000)) break;  // dropped: take a new connection
    }
  }
  ExpectServing(server);
}

}  // namespace
}  // namespace rilo::testing
