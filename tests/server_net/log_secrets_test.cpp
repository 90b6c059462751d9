/*
 * Sends a ciphered login and then a refused stop request through one connection at debug level 25,
 * and afterwards searches every log file for the secrets involved. The search covers the plain
 * password, the hex forms of key and password, the stop proof and two built-in defaults.
 */
#include <gtest/gtest.h>

#include "server_fixture.h"

namespace rilo::testing {
namespace {

TEST(ServerLogs, SecretsAreMaskedAtEveryDebugLevel) {
  ServerProcess server(Ini{{"PASS_FOR_LOGIN", "1"}, {"DEBUG", "25"}},
                       {{"ann", "pw-secret", "YYY"}});
  auto c = Connect(server);
  ASSERT_TRUE(c);
  const std::string key = "traffic-key-1";
  std::string mixed = key;
  // Mixes the greeting's salt into the first seven of the key's 13 characters, so the key must not
  // be shorter than that.
  for (size_t i = 0; i < 7; ++i) mixed[i] = char(uint8_t(mixed[i]) ^ c->greeting().salt[i]);
  const std::string key_hex = c->EncipherForServer(mixed);
  const std::string password_hex = c->EncipherForServer("pw-secret");
  ASSERT_EQ(*c->ToggleZip(1, key), "++++");
  client::LoginRequest login;
  login.user = "ann";
  login.password = "pw-secret";
  ASSERT_EQ(c->Login(login)->substr(0, 5), "+YYY;");
  ASSERT_EQ(*c->Request("P;"), "+@;");
  // A stop request's proof never shows either (the connection's log lives while it does).
  const std::string proof = c->StopRequest("WRONGWRD");
  ASSERT_TRUE(c->Send(proof));
  EXPECT_TRUE(c->WaitClosed(5000)) << "a stop request always ends the connection";
  const std::string logs = server.AllLogs();
  EXPECT_NE(logs.find("<< intro"), std::string::npos) << "request lines are written";
  // The first two characters of the proof are left out of the search text.
  for (const std::string& secret :
       {key_hex, password_hex, std::string("pw-secret"), proof.substr(2),
        std::string(common::kDefaultInternalPassword), std::string(common::kDefaultUsersFileKey)})
    EXPECT_EQ(logs.find(secret), std::string::npos) << secret;
}

}  // namespace
}  // namespace rilo::testing
