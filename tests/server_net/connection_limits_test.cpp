// Limits against clients that hold connection slots or guess passwords: the login time limit
// (LOGIN_TIMEOUT), the cap of connections per client address (MAX_CONN_PER_IP) and the delay
// that failed logins earn their address (LOGIN_FAIL_DELAY), with the settings' ranges.
#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <string>
#include <vector>

#include "server/core/settings.h"
#include "server_fixture.h"

namespace rilo::testing {
namespace {

using Clock = std::chrono::steady_clock;

long long MsSince(Clock::time_point t) {
  return std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - t).count();
}

TEST(ConnectionLimits, SettingsTakeValuesInTheirRangesOnly) {
  struct Case {
    const char* key;
    const char* value;
    int login_timeout, max_conn, fail_delay, max_areas;
  };
  const Case cases[] = {
      {"LOGIN_TIMEOUT", "5", 5, 0, 250, 250},     {"LOGIN_TIMEOUT", "0", 0, 0, 250, 250},
      {"LOGIN_TIMEOUT", "3601", 30, 0, 250, 250}, {"MAX_CONN_PER_IP", "4", 30, 4, 250, 250},
      {"MAX_CONN_PER_IP", "-1", 30, 0, 250, 250}, {"LOGIN_FAIL_DELAY", "0", 30, 0, 0, 250},
      {"LOGIN_FAIL_DELAY", "10001", 30, 0, 250, 250}, {"MAX_AREAS", "12", 30, 0, 250, 12},
      {"MAX_AREAS", "0", 30, 0, 250, 250},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.key) + "=" + c.value);
    server::HApp app;
    app.Apply({common::IniSection{"MAIN", {{c.key, c.value}}}});
    EXPECT_EQ(app.nLoginTimeout, c.login_timeout);
    EXPECT_EQ(app.nMaxConnPerAddr, c.max_conn);
    EXPECT_EQ(app.nLoginFailDelay, c.fail_delay);
    EXPECT_EQ(app.nMaxAreas, c.max_areas);
  }
}

TEST(ConnectionLimits, AConnectionWithoutLoginIsEndedAfterTheTimeLimit) {
  ServerProcess server(Ini{{"LOGIN_TIMEOUT", "1"}});
  ASSERT_TRUE(server.running());
  auto idle = Connect(server);
  auto member = ConnectAndLogin(server);
  ASSERT_TRUE(idle && member);
  const Clock::time_point start = Clock::now();
  // The server ends the idle connection: the receive sees the close, not a time-out.
  EXPECT_FALSE(idle->Receive(8000).has_value());
  EXPECT_LT(MsSince(start), 7000) << "closed by the server, long before the receive gave up";
  EXPECT_NE(server.MainLog().find("no login from 127.0.0.1"), std::string::npos)
      << server.MainLog();
  // A connection that logged in is not subject to the limit.
  EXPECT_EQ(member->Request("P;").value_or("(closed)").substr(0, 1), "+");
}

TEST(ConnectionLimits, OneAddressGetsNoMoreThanItsConnections) {
  ServerProcess server(Ini{{"MAX_CONN_PER_IP", "3"}});
  ASSERT_TRUE(server.running());
  // The start-up's readiness probe may still hold a slot for a moment: each of the three is
  // retried until the server has seen the probe go.
  std::vector<std::unique_ptr<client::Connection>> held;
  for (int i = 0; i < 3; ++i) {
    std::unique_ptr<client::Connection> c;
    for (int attempt = 0; attempt < 100 && !c; ++attempt) {
      c = ConnectAndLogin(server);
      if (!c) std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    ASSERT_NE(c, nullptr) << "connection " << i + 1;
    held.push_back(std::move(c));
  }
  EXPECT_EQ(Connect(server), nullptr) << "the fourth connection from the address is refused";
  EXPECT_NE(server.MainLog().find("3 connections from that address"), std::string::npos);
  held.pop_back();
  // The slot is free once the server has seen the client go.
  std::unique_ptr<client::Connection> again;
  for (int i = 0; i < 100 && !again; ++i) {
    again = ConnectAndLogin(server);
    if (!again) std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  EXPECT_NE(again, nullptr);
}

TEST(ConnectionLimits, FailedLoginsCostTheirAddressAGrowingDelayUntilOneSucceeds) {
  ServerProcess server({{"PASS_FOR_LOGIN", "1"}, {"LOGIN_FAIL_DELAY", "300"}},
                       {{"ann", "secret", "YYY"}});
  ASSERT_TRUE(server.running());
  auto attempt = [&](const std::string& password) {
    auto c = Connect(server);
    EXPECT_NE(c, nullptr);
    client::LoginRequest login;
    login.user = "ann";
    login.password = password;
    const Clock::time_point start = Clock::now();
    const std::string answer = c ? c->Login(login).value_or("(none)") : "(none)";
    return std::make_pair(answer, MsSince(start));
  };
  // The first, second and third failure wait 300, 600 and 1200 ms before the refusal.
  const long long least[] = {300, 600, 1200};
  for (long long ms : least) {
    const auto [answer, took] = attempt("wrong");
    EXPECT_EQ(answer, "-ACC");
    EXPECT_GE(took, ms - 20);
  }
  EXPECT_EQ(attempt("secret").first.substr(0, 1), "+");
  // The success forgot the failures: the next one costs the first delay again.
  const auto [answer, took] = attempt("wrong");
  EXPECT_EQ(answer, "-ACC");
  EXPECT_GE(took, 280);
  EXPECT_LT(took, 1200) << "the delay started over";
}

}  // namespace
}  // namespace rilo::testing
