/*
 * Checks who may log in and what the server answers, with a new server process for each setting
 * under test. Most cases run through RunLogins, which opens one connection per case and expects
 * either the rights flags and a working ping, or a refusal that closes the connection. The other
 * tests send hand-written login requests, try requests before a login, and take the login answer
 * apart field by field.
 */
#include <gtest/gtest.h>

#include "server_fixture.h"

namespace rilo::testing {
namespace {

// These accounts exist for a server only when a test hands them to its constructor. The fixture
// fills the three flags up to eight with N before it writes the users file.
const std::vector<Account> kAccounts = {
    {"alice", "secret1", "YYY"},   // every right
    {"bob", "", "NNY"},            // no password, data writes only
    {"carol", "pw-carol", "NYN"},  // management only
    {"sixteen-chars-ok", "x", "NNN"},
};

// One login attempt. When accepted is false, flags is not looked at.
struct LoginCase {
  const char* name;
  std::string user;
  std::string password;
  bool accepted;
  const char* flags;  // the three right flags of the answer
};

// Every case needs its own connection, since a refused login ends the one it came on. All cases
// share the server, so a refusal must also leave it able to serve the next case.
void RunLogins(ServerProcess& server, const std::vector<LoginCase>& cases) {
  for (const auto& lc : cases) {
    SCOPED_TRACE(lc.name);
    auto c = Connect(server);
    ASSERT_TRUE(c);
    client::LoginRequest login;
    login.user = lc.user;
    login.password = lc.password;
    auto answer = c->Login(login);
    ASSERT_TRUE(answer) << c->error();
    if (lc.accepted) {
      // Five characters are the plus sign, the three flags and the semicolon, as in "+NNY;". What
      // follows describes the server and is compared in LoginAnswerDescribesServer.
      EXPECT_EQ(answer->substr(0, 5), std::string("+") + lc.flags + ";");
      EXPECT_EQ(*c->Request("P;"), "+@;");
    } else {
      EXPECT_EQ(*answer, "-ACC");
      EXPECT_TRUE(c->WaitClosed(5000)) << "a refused login ends the connection";
    }
  }
}

TEST(ServerLogin, PasswordsAndRights) {
  ServerProcess server({{"PASS_FOR_LOGIN", "1"}}, kAccounts);
  ASSERT_TRUE(server.running());
  RunLogins(server, {
                        {"right password", "alice", "secret1", true, "YYY"},
                        {"wrong password", "alice", "secret2", false, ""},
                        {"password prefix", "alice", "secret", false, ""},
                        {"password longer", "alice", "secret12", false, ""},
                        {"no password sent", "alice", "", false, ""},
                        {"account without password", "bob", "anything", true, "NNY"},
                        {"account without password, none sent", "bob", "", true, "NNY"},
                        {"management only", "carol", "pw-carol", true, "NYN"},
                        {"unknown user", "dave", "x", false, ""},
                        {"no user name", "", "", false, ""},
                        {"case matters", "Alice", "secret1", false, ""},
                        {"16 characters", "sixteen-chars-ok", "x", true, "NNN"},
                        {"17 characters", "seventeen-chars-x", "x", false, ""},
                        {"control character", "bo\tb", "", false, ""},
                    });
  // The text is also the beginning of "secret12", so this covers the right password and the longer
  // wrong one together.
  EXPECT_EQ(server.AllLogs().find("secret1"), std::string::npos);
}

TEST(ServerLogin, NoPasswordSettingGivesAllRights) {
  ServerProcess server;
  RunLogins(server, {{"any user", "whoever", "", true, "YYY"}, {"no user", "", "", true, "YYY"}});
}

TEST(ServerLogin, ManageOnlyRefusesEmptyUser) {
  // With this setting a named account still needs its password and gets its own flags, while a
  // login without a user name is no longer let in.
  ServerProcess server({{"PASS_FOR_MANAGE", "1"}}, kAccounts);
  RunLogins(server, {{"no user", "", "", false, ""}, {"carol", "carol", "pw-carol", true, "NYN"}});
}

TEST(ServerLogin, CipheredPasswordThatDoesNotDecipherIsNoPassword) {
  ServerProcess server({{"PASS_FOR_LOGIN", "1"}}, kAccounts);
  auto c = Connect(server);
  ASSERT_TRUE(c);
  // A password field of hex digits that are no valid cipher text under the connection key.
  auto answer = c->Request("J;3.0;host;prog;alice;0123456789ABCDEF;;FFT0;");
  // alice has a password, so a field that counts as no password must lead to a refusal.
  ASSERT_TRUE(answer);
  EXPECT_EQ(*answer, "-ACC");
}

TEST(ServerLogin, TooFewFieldsKeepsConnection) {
  ServerProcess server;
  auto c = Connect(server);
  ASSERT_TRUE(c);
  EXPECT_EQ(*c->Request("J;3.0;host;"), "-002");
  // The retry uses the same connection and has one field more, the program. User and password may
  // be missing altogether, which here means all rights because no password setting is on.
  EXPECT_EQ(c->Request("J;3.0;host;prog;")->substr(0, 5), "+YYY;");
  EXPECT_EQ(*c->Request("P;"), "+@;");
}

TEST(ServerLogin, RightsGateBeforeLogin) {
  ServerProcess server({{"PASS_FOR_LOGIN", "1"}}, kAccounts);
  auto c = Connect(server);
  ASSERT_TRUE(c);
  // Anything but J, Z, X and K is refused before a login, and the connection stays.
  EXPECT_EQ(*c->Request("G;list;"), "-001") << "a request without handler stays unknown";
  // The ping has a handler, so it gets the access answer where the unknown request above got
  // "-001".
  EXPECT_EQ(*c->Request("P;"), "-ACC");
  EXPECT_EQ(*c->Request("W;3;T;"), "-ACC");
  client::LoginRequest login;
  login.user = "alice";
  login.password = "secret1";
  EXPECT_EQ(c->Login(login)->substr(0, 5), "+YYY;");
  EXPECT_EQ(*c->Request("P;"), "+@;");
}

// +rights;runtime;driver;memotype;blocksize;lockscheme;port;autorder;mode;lower;
TEST(ServerLogin, LoginAnswerDescribesServer) {
  // The mode field combines two settings: SHARE_TABLES yes gives 4 with NO_SAVE_WA yes and 2 with
  // no, while SHARE_TABLES no with NO_SAVE_WA yes gives 3.
  struct Case {
    const char* name;
    Ini ini;
    std::vector<std::string> fields;  // every field but the runtime version and the port
  } cases[] = {
      {"configured",
       Ini{{"DEFAULT_DRIVER", "NTX"},
           {"AUTORDER", "2"},
           {"MEMO_TYPE", "DBT"},
           {"MEMO_BSIZE", "512"},
           {"LOCK_SCHEME", "2"},
           {"SHARE_TABLES", "yes"},
           {"NO_SAVE_WA", "yes"},
           {"LOWER_PATH", "yes"}},
       {"YYY", "", "DBFNTX", "1", "512", "2", "", "2", "4", "1"}},
      {"lending mode with shared tables, SMT memos",
       Ini{{"MEMO_TYPE", "SMT"},
           {"MEMO_BSIZE", "64"},
           {"SHARE_TABLES", "yes"},
           {"NO_SAVE_WA", "no"},
           {"LOCK_SCHEME", "6"}},
       {"YYY", "", "DBFCDX", "3", "64", "6", "", "0", "2", "0"}},
      {"own areas without shared tables, FPT memos, lock scheme left to the driver",
       Ini{{"MEMO_TYPE", "FPT"}, {"MEMO_BSIZE", "128"}, {"NO_SAVE_WA", "yes"}, {"SHARE_TABLES", "no"}},
       {"YYY", "", "DBFCDX", "2", "128", "0", "", "0", "3", "0"}},
  };
  for (const Case& tc : cases) {
    SCOPED_TRACE(tc.name);
    ServerProcess server(tc.ini);
    auto c = Connect(server);
    ASSERT_TRUE(c);
    auto answer = c->Login({});
    ASSERT_TRUE(answer);
    ASSERT_EQ(answer->front(), '+') << *answer;
    ASSERT_EQ(answer->back(), ';') << *answer;
    std::vector<std::string> f;
    // The plus sign is cut off first. getline keeps empty fields in the middle but adds none after
    // the final semicolon, so ten terminated fields give exactly ten items.
    std::stringstream ss(answer->substr(1));
    for (std::string item; std::getline(ss, item, ';');) f.push_back(item);
    ASSERT_EQ(f.size(), 10u) << *answer;
    EXPECT_FALSE(f[1].empty()) << "the runtime version";
    EXPECT_EQ(f[6], std::to_string(c->local_port())) << "the client's own port";
    for (size_t i = 0; i < f.size(); ++i) {
      // Fields 1 and 6 differ from run to run and stand empty in the table; both were checked
      // above.
      if (i == 1 || i == 6) continue;
      EXPECT_EQ(f[i], tc.fields[i]) << "field " << i << " of " << *answer;
    }
  }
}

}  // namespace
}  // namespace rilo::testing
