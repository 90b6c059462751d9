#include <gtest/gtest.h>

#include <random>

#include "server_fixture.h"

namespace rilo::testing {
namespace {

std::string Big(size_t n, uint32_t seed) {
  std::mt19937 rng(seed);
  std::string s(n, ' ');
  for (auto& ch : s) ch = "abcdef;0123"[rng() % 11];
  return s;
}

TEST(ServerCrypt, RequiredTrafficKeyGate) {
  ServerProcess server(Ini{{"CRYPT_TRAFFIC", "1"}});
  {
    auto c = Connect(server);
    ASSERT_TRUE(c);
    EXPECT_TRUE(c->greeting().crypt_required);
    // A login before "Z" ends the connection without an answer.
    ASSERT_TRUE(c->Send("J;3.0;h;p;;;;FFT0;"));
    EXPECT_FALSE(c->Receive(2000));
    EXPECT_TRUE(c->WaitClosed(2000));
  }
  {
    auto c = Connect(server);
    ASSERT_TRUE(c);
    ASSERT_TRUE(c->Send("P;"));
    EXPECT_TRUE(c->WaitClosed(5000));
  }
  {
    // "Z" before the login works, and then everything travels enciphered.
    auto c = Connect(server);
    ASSERT_TRUE(c);
    EXPECT_EQ(*c->ToggleZip(0, "a traffic key"), "++++");
    auto answer = c->Login({});
    ASSERT_TRUE(answer) << c->error();
    EXPECT_EQ(answer->substr(0, 5), "+YYY;");
    for (int i = 0; i < 20; ++i) EXPECT_EQ(*c->Request("P;"), "+@;");
  }
}

TEST(ServerCrypt, KeyThatDoesNotDecipherFailsAndLeavesConnectionPlain) {
  ServerProcess server(Ini{{"CRYPT_TRAFFIC", "1"}});
  auto c = Connect(server);
  ASSERT_TRUE(c);
  // Cipher text of a wrong length, and text that is no hex at all.
  EXPECT_EQ(*c->Request("Z;1;00112233445566778899;"), "-002");
  EXPECT_EQ(*c->Request("Z;1;XYZXYZXYZXYZXYZX;"), "-002");
  // Still without a key: a login is not allowed.
  ASSERT_TRUE(c->Send("J;3.0;h;p;;;;FFT0;"));
  EXPECT_TRUE(c->WaitClosed(5000));
}

TEST(ServerCrypt, ToggleZipLevels) {
  ServerProcess server;
  auto c = ConnectAndLogin(server);
  ASSERT_TRUE(c);
  EXPECT_EQ(*c->Request("Z;16;;"), "-002");
  EXPECT_EQ(*c->Request("Z;-2;;"), "-002");
  EXPECT_EQ(*c->Request("Z;x;;"), "-002");
  EXPECT_EQ(*c->ToggleZip(9, "key one"), "++++");
  EXPECT_EQ(*c->Request("P;"), "+@;");
  // Level -1 drops compression and cipher; the answer still travels the old way.
  EXPECT_EQ(*c->ToggleZip(-1, ""), "++++");
  EXPECT_EQ(*c->Request("P;"), "+@;");
  EXPECT_EQ(*c->ToggleZip(1, ""), "++++");
  EXPECT_EQ(*c->Request("P;"), "+@;");
}

// Big requests and answers in every mode: the server echoes the path set by "W;1006" back as
// the previous value, and ignores long padding in a ping text.
TEST(ServerCrypt, CompressedAndEncipheredFramesBothWays) {
  ServerProcess server;
  struct Mode {
    int level;
    const char* key;
  } modes[] = {{-1, ""}, {0, ""}, {1, ""}, {0, "k3y"}, {1, "k3y"}, {12, "another key!"}};
  for (const auto& m : modes) {
    SCOPED_TRACE(std::to_string(m.level) + "/" + m.key);
    auto c = ConnectAndLogin(server);
    ASSERT_TRUE(c);
    EXPECT_EQ(*c->ToggleZip(m.level, m.key), "++++");
    for (size_t n : {10u, 384u, 385u, 5000u, 100000u}) {
      // A ping with a long tail is still a ping: compressed and enciphered requests decode.
      EXPECT_EQ(*c->Request("P;" + Big(n, uint32_t(n))), "+@;") << n;
    }
    // A long answer: the previous search path comes back after a long one was set.
    std::string path;
    for (int i = 0; i < 60; ++i) path += "dir" + std::to_string(i) + ",";
    ASSERT_TRUE(c->Request("W;1006;" + path + ";"));
    auto previous = c->Request("W;1006;;");
    ASSERT_TRUE(previous) << c->error();
    EXPECT_EQ(previous->substr(0, 4), "++++");
    EXPECT_EQ(*c->Request("P;"), "+@;");
  }
}

}  // namespace
}  // namespace rilo::testing
