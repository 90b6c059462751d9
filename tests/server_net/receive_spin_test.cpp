// The connection thread's busy wait for the next request (RECV_SPIN_US) set far longer than any
// wait here, so that every step below happens while the thread spins: a spin that missed a
// close, a stop, a time limit or the rest of a request would show as a wrong result.
#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <thread>

#include "server_fixture.h"

namespace rilo::testing {
namespace {

const Ini kSpinning{{"RECV_SPIN_US", "30000000"}};

void Pause(int ms) { std::this_thread::sleep_for(std::chrono::milliseconds(ms)); }

// Polls the main log for a text for at most ten seconds (a third of the spin).
bool LogShows(const ServerProcess& server, const std::string& text) {
  for (int i = 0; i < 500; ++i) {
    if (server.MainLog().find(text) != std::string::npos) return true;
    Pause(20);
  }
  return false;
}

TEST(ConnectionSpin, ARequestSplitAcrossPacketsArrivesWhole) {
  ServerProcess server(kSpinning);
  auto c = ConnectAndLogin(server);
  ASSERT_TRUE(c);
  ASSERT_EQ(c->Request("P;").value_or(""), "+@;");  // the thread now spins for the next one
  const std::string big = Frame("P;" + std::string(100000, 'x'));
  struct Case {
    const char* name;
    std::string frame;
    std::vector<size_t> cuts;  // the frame goes out in pieces ending at these offsets
  } cases[] = {
      {"header byte by byte", Frame("P;"), {1, 2, 3, 4, 5}},
      {"header and body apart", Frame("P;"), {4}},
      {"header cut inside, body cut inside", Frame("P;tail"), {2, 6}},
      {"large body in pieces", big, {3, 4, 1000, 70000}},
  };
  for (const auto& k : cases) {
    size_t from = 0;
    for (size_t cut : k.cuts) {
      ASSERT_TRUE(c->SendRaw(std::string_view(k.frame).substr(from, cut - from))) << k.name;
      from = cut;
      Pause(30);
    }
    ASSERT_TRUE(c->SendRaw(std::string_view(k.frame).substr(from))) << k.name;
    EXPECT_EQ(c->Receive().value_or("(nothing)"), "+@;") << k.name;
  }
  // Two requests in one packet are both answered.
  ASSERT_TRUE(c->SendRaw(Frame("P;") + Frame("P;")));
  EXPECT_EQ(c->Receive().value_or(""), "+@;");
  EXPECT_EQ(c->Receive().value_or(""), "+@;");
}

TEST(ConnectionSpin, AClientThatLeavesEndsItsConnection) {
  ServerProcess server(kSpinning);
  client::LoginRequest login;
  login.program = "spin-leaver";
  auto c = ConnectAndLogin(server, login);
  ASSERT_TRUE(c);
  ASSERT_EQ(c->Request("P;").value_or(""), "+@;");
  c->Close();
  EXPECT_TRUE(LogShows(server, "spin-leaver users=")) << server.MainLog();
}

TEST(ConnectionSpin, TheLoginTimeLimitEndsASpinningConnection) {
  Ini ini = kSpinning;
  ini["LOGIN_TIMEOUT"] = "1";
  ServerProcess server(ini);
  auto idle = Connect(server);
  ASSERT_TRUE(idle);
  EXPECT_TRUE(idle->WaitClosed(10000));
  EXPECT_TRUE(LogShows(server, "no login from 127.0.0.1")) << server.MainLog();
}

TEST(ConnectionSpin, StopReachesASpinningConnection) {
  ServerProcess server(kSpinning);
  auto c = ConnectAndLogin(server);
  ASSERT_TRUE(c);
  ASSERT_EQ(c->Request("P;").value_or(""), "+@;");
  EXPECT_EQ(server.Stop(), 0);
  EXPECT_EQ(server.MainLog().find("did not end in time"), std::string::npos) << server.MainLog();
  EXPECT_TRUE(c->WaitClosed(5000));
}

}  // namespace
}  // namespace rilo::testing
