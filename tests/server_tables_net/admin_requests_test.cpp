// The administration request against the real server with a users file and PASS_FOR_LOGIN on:
// the rights gate, account changes that the next login sees, the users file written by
// "flush", the server lock as the listener applies it, and the backup lock as other
// connections' opens feel it.
#include <gtest/gtest.h>

#include <fstream>
#include <iterator>
#include <memory>
#include <string>
#include <vector>

#include "common/blowfish.h"
#include "common/wire_keys.h"
#include "table_server.h"

namespace rilo::testing {
namespace {

// Drives a live server as several clients at once and judges each administration request by what
// others then see. Before each test the fixture writes a users file, starts a server on it and
// logs in "boss" as admin_, which sends most requests. Effects are read back through new logins,
// through opens on other connections, or from the deciphered users file. State such as accounts,
// locks and pauses builds up inside a test, so the statements depend on their order. The derived
// fixture repeats the setup with a different BACKUP_INFO.
class AdminRequests : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!fs::is_directory(RILO_FIXTURE_DIR))
      GTEST_FAIL() << "fixture directory absent: " << RILO_FIXTURE_DIR;
    users_ = fs::path(users_dir_.path()) / "users";
    // The two accounts differ in the first flag, the right that the gate test finds missing in
    // "clerk". The file is written before the server that gets its path starts.
    WriteUsersFile(users_, {{"boss", "bosspw", "YYY"}, {"clerk", "clerkpw", "NYY"}});
    // gtest calls SetUp after construction, so BackupInfo() here reaches the override of a derived
    // fixture.
    server_ = std::make_unique<TableServer>(
        std::map<std::string, std::string>{{"PASS_FOR_LOGIN", "1"},
                                           {"PASS_FILE", users_.string()},
                                           {"BACKUP_INFO", BackupInfo()}},
        std::vector<std::string>{"customers_cdx"});
    ASSERT_TRUE(server_->running());
    admin_ = LoginAs("boss", "bosspw");
    ASSERT_NE(admin_, nullptr);
  }

  // "0": the backup lock is taken without second-channel notices.
  virtual std::string BackupInfo() const { return "0"; }

  // The login answer ("+" and the three rights flags first), or the refusal.
  std::string LoginAnswer(const std::string& user, const std::string& password,
                          std::unique_ptr<client::Connection>* kept = nullptr,
                          const std::string& from = {}) {
    auto c = std::make_unique<client::Connection>();
    client::Options o = server_->Options();
    o.local_address = from;
    // A refusal at connect is returned behind a prefix, so callers look for its code with find,
    // not at the start of the text.
    if (!c->Connect(o)) return "no connection: " + c->error();
    client::LoginRequest login;
    login.user = user;
    login.password = password;
    const std::string a = c->Login(login).value_or("no answer");
    // The connection is handed over after a refused login too, so the caller has to look at the
    // answer. Without kept it closes on return, and the login leaves no client behind.
    if (kept) *kept = std::move(c);
    return a;
  }
  std::unique_ptr<client::Connection> LoginAs(const std::string& user,
                                              const std::string& password) {
    std::unique_ptr<client::Connection> c;
    const std::string a = LoginAnswer(user, password, &c);
    // The empty test guards a[0]. On a refusal c is destroyed here and the caller gets null.
    if (a.empty() || a[0] != '+') return nullptr;
    return c;
  }
  std::string Admin(client::Connection& c, const std::string& text) {
    return c.Request("A;" + text).value_or("no answer");
  }
  // The deciphered users file.
  std::string UsersText() const {
    std::ifstream in(users_, std::ios::binary);
    const std::string raw((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    const std::string_view key = common::kDefaultUsersFileKey;
    common::Blowfish bf({reinterpret_cast<const uint8_t*>(key.data()), key.size()});
    std::string plain(raw.size(), '\0');
    // The buffer starts at the enciphered size; EcbDecrypt fills it first, then its result cuts
    // the text to the real length.
    plain.resize(common::EcbDecrypt(bf, {reinterpret_cast<const uint8_t*>(raw.data()), raw.size()},
                                    reinterpret_cast<uint8_t*>(plain.data())));
    return plain;
  }

  // Members are destroyed in reverse order: the admin connection closes first, then the server
  // goes, and the directory with its users file goes last.
  test::TempDir users_dir_;
  fs::path users_;
  std::unique_ptr<TableServer> server_;
  std::unique_ptr<client::Connection> admin_;
};

TEST_F(AdminRequests, WithoutTheAdministrationRightEverySubcommandIsRefused) {
  auto clerk = LoginAs("clerk", "clerkpw");
  ASSERT_NE(clerk, nullptr);
  // The list mixes valid requests with "flush" without its separator and an unknown name. For boss
  // those two give "-002" and "-003"; "-ACC" here shows that the right is checked before the text.
  for (const char* text : {"lockc;?;", "lockc;T;", "lockl;T;1;", "locks;T;", "flush;", "flush",
                           "udel;boss;", "uacc;clerk;YYY;", "action;X;", "nosuch;"}) {
    EXPECT_EQ(Admin(*clerk, text), "-ACC") << text;
  }
  EXPECT_EQ(Admin(*admin_, "lockc;?;"), "-004") << "the clerk's lockc;T; changed nothing";
  EXPECT_EQ(LoginAnswer("boss", "bosspw").substr(0, 4), "+YYY") << "the clerk deleted nothing";
}

TEST_F(AdminRequests, FieldsAndSubcommandsAreChecked) {
  EXPECT_EQ(Admin(*admin_, "flush"), "-002");
  EXPECT_EQ(Admin(*admin_, "nosuch;"), "-003");
  EXPECT_EQ(Admin(*admin_, "uadd;newbie;"), "-004") << "no password field";
  EXPECT_EQ(Admin(*admin_, "upsw;clerk;"), "-004") << "no password field";
  EXPECT_EQ(Admin(*admin_, "uacc;clerk;"), "-004") << "no rights field";
  EXPECT_EQ(Admin(*admin_, "udel;"), "-004") << "no user field";
  EXPECT_EQ(Admin(*admin_, "uadd;newbie;" + std::string(88, 'A') + ";"), "-004")
      << "password text over 80 characters";
  // The refused add carries another password and other rights, so an overwrite would show in the
  // clerk's login below.
  EXPECT_EQ(Admin(*admin_, "uadd;clerk;" + admin_->EncipherForServer("other") + ";YYY;"), "-004")
      << "the user exists";
  EXPECT_EQ(LoginAnswer("clerk", "clerkpw").substr(0, 4), "+NYY") << "left as it was";
  EXPECT_EQ(Admin(*admin_, "udel;nobody;"), "-004");
  // Placed after the refused account requests on purpose: had one of them marked the accounts as
  // changed, this flush would answer "++++".
  EXPECT_EQ(Admin(*admin_, "flush;"), "-004") << "nothing changed";
  EXPECT_EQ(Admin(*admin_, "replay;;;0;0;"), "-1") << "no journal configured";
  EXPECT_EQ(Admin(*admin_, "replay;../customers_cdx.dbf;;0;0;"), "-1") << "outside the data";
  EXPECT_EQ(Admin(*admin_, "action;R;0;"), "-004") << "no journal configured";
}

TEST_F(AdminRequests, AccountsAddedChangedAndDeletedAreWhatTheNextLoginSees) {
  // Rights are read without regard to case and T counts as Y: "tnY" becomes "YNY" at login, as
  // "NTN" becomes "NYN" below. The password travels enciphered by the connection that sends it.
  ASSERT_EQ(Admin(*admin_, "uadd;newbie;" + admin_->EncipherForServer("first") + ";tnY;"), "++++");
  EXPECT_EQ(LoginAnswer("newbie", "first").substr(0, 4), "+YNY");
  EXPECT_EQ(LoginAnswer("newbie", "wrong"), "-ACC");

  ASSERT_EQ(Admin(*admin_, "upsw;newbie;" + admin_->EncipherForServer("second") + ";"), "++++");
  EXPECT_EQ(LoginAnswer("newbie", "first"), "-ACC");
  EXPECT_EQ(LoginAnswer("newbie", "second").substr(0, 4), "+YNY");

  ASSERT_EQ(Admin(*admin_, "uacc;newbie;NTN;"), "++++");
  EXPECT_EQ(LoginAnswer("newbie", "second").substr(0, 4), "+NYN");
  ASSERT_EQ(Admin(*admin_, "uacc;newbie;;"), "++++") << "an empty rights field keeps them";
  EXPECT_EQ(LoginAnswer("newbie", "second").substr(0, 4), "+NYN");

  // The users file holds the account with its rights, the password only enciphered.
  ASSERT_EQ(Admin(*admin_, "flush;"), "++++");
  EXPECT_EQ(Admin(*admin_, "flush;"), "-004") << "nothing changed since";
  const std::string text = UsersText();
  EXPECT_NE(text.find("newbie;"), std::string::npos) << text;
  // The file holds eight flags: the three given, "NYN", followed by five N.
  EXPECT_NE(text.find(";NYNNNNNN;"), std::string::npos) << text;
  // UsersText() has already removed the file's own cipher, so this shows that the password is
  // enciphered separately inside it.
  EXPECT_EQ(text.find("second"), std::string::npos) << "no password in the clear";

  // An empty password field clears the password: any password is accepted then.
  ASSERT_EQ(Admin(*admin_, "upsw;newbie;;"), "++++");
  EXPECT_EQ(LoginAnswer("newbie", "anything").substr(0, 4), "+NYN");
  EXPECT_EQ(Admin(*admin_, "flush;"), "++++") << "the cleared password is a change";

  ASSERT_EQ(Admin(*admin_, "udel;newbie;"), "++++");
  // The account had no password by now and accepted this same text above, so the refusal comes
  // from the deletion.
  EXPECT_EQ(LoginAnswer("newbie", "anything"), "-ACC");
  EXPECT_EQ(Admin(*admin_, "udel;newbie;"), "-004");
  EXPECT_EQ(LoginAnswer("clerk", "clerkpw").substr(0, 4), "+NYY") << "the others stay";
}

TEST_F(AdminRequests, ServerLockRefusesClientsThatAreNotLocal) {
  EXPECT_EQ(Admin(*admin_, "lockc;?;"), "-004") << "a fresh server is not locked";
  ASSERT_EQ(Admin(*admin_, "lockc;T;"), "++++");
  EXPECT_EQ(Admin(*admin_, "lockc;?;"), "++++");
  EXPECT_EQ(Admin(*admin_, "lockc;"), "++++") << "a missing field asks too";
  const std::string refused = LoginAnswer("clerk", "clerkpw", nullptr, "127.0.0.3");
  EXPECT_NE(refused.find("-LCK:SRV_LOCKED"), std::string::npos) << refused;
  EXPECT_EQ(LoginAnswer("clerk", "clerkpw").substr(0, 4), "+NYY") << "local clients come in";
  ASSERT_EQ(Admin(*admin_, "lockc;F;"), "++++");
  EXPECT_EQ(Admin(*admin_, "lockc;?;"), "-004");
  // The same address is admitted after the unlock, so it was the lock that refused it before.
  EXPECT_EQ(LoginAnswer("clerk", "clerkpw", nullptr, "127.0.0.3").substr(0, 4), "+NYY");
}

TEST_F(AdminRequests, BackupLockRefusesTheOthersOpensUntilReleased) {
  auto clerk = LoginAs("clerk", "clerkpw");
  // A second connection of the same account as admin_. The lock belongs to a connection, not to a
  // user: helper's "lockl;F;0;" is refused although boss took the lock.
  auto helper = LoginAs("boss", "bosspw");
  ASSERT_NE(clerk, nullptr);
  ASSERT_NE(helper, nullptr);
  const std::string open = "O;customers_cdx;;TF;;;1;";
  EXPECT_EQ(Admin(*admin_, "lockl;?;"), "-004");
  ASSERT_EQ(Admin(*admin_, "lockl;T;1;"), "++++");
  EXPECT_EQ(Admin(*helper, "lockl;?;"), "++++");
  EXPECT_EQ(Admin(*helper, "lockl;T;1;"), "++++") << "held by another: taken, not owned";
  EXPECT_EQ(clerk->Request(open).value_or(""), "-LCK");
  EXPECT_EQ(Admin(*helper, "lockl;F;0;"), "-004") << "neither the owner nor paused";

  // A connection without a second channel gets the pause answer on its main socket; paused,
  // it may open.
  ASSERT_EQ(Admin(*helper, "locks;T;"), "++++");
  // The refused value leaves the pause in place, as the open below shows.
  EXPECT_EQ(Admin(*helper, "locks;Q;"), "-004");
  EXPECT_EQ(helper->Request(open).value_or("-").substr(0, 1), "+");
  ASSERT_EQ(Admin(*helper, "locks;F;"), "++++");

  ASSERT_EQ(Admin(*admin_, "lockl;F;1;"), "++++");
  EXPECT_EQ(Admin(*admin_, "lockl;?;"), "-004");
  EXPECT_EQ(clerk->Request(open).value_or("-").substr(0, 1), "+");
  // With no lock held a release succeeds; the same subcommand from helper got "-004" while admin_
  // held it.
  EXPECT_EQ(Admin(*admin_, "lockl;F;"), "++++") << "nothing held: released";
}

TEST_F(AdminRequests, PauseStateOnAConnectionWithASecondChannelIsNotAnswered) {
  auto helper = LoginAs("boss", "bosspw");
  ASSERT_NE(helper, nullptr);
  client::SecondChannel channel;
  ASSERT_TRUE(channel.Attach("127.0.0.1", server_->Options().port + 1, helper->local_port()))
      << channel.error();
  ASSERT_EQ(Admin(*admin_, "lockl;T;1;"), "++++");
  // Sent without waiting, since no answer follows. If one came, the next Admin call would read
  // "++++" in place of "-004".
  ASSERT_TRUE(helper->Send("A;locks;T;"));
  EXPECT_EQ(Admin(*helper, "lockc;?;"), "-004") << "the next answer is the question's";
  EXPECT_EQ(helper->Request("O;customers_cdx;;TF;;;1;").value_or("-").substr(0, 1), "+")
      << "paused, so not refused";
  ASSERT_TRUE(helper->Send("A;locks;F;"));
  // The refusal returns as soon as the pause ends, even though this connection opened the table
  // while paused.
  EXPECT_EQ(helper->Request("O;customers_cdx;;TF;;;2;").value_or(""), "-LCK");
  ASSERT_EQ(Admin(*admin_, "lockl;F;1;"), "++++");
}

// With BACKUP_INFO on the others are told on their second channel, the flag file exists while
// the lock is held, and the lock is taken once they have paused.
class AdminRequestsBackupInfo : public AdminRequests {
 protected:
  std::string BackupInfo() const override { return "YES"; }
};

TEST_F(AdminRequestsBackupInfo, TheOthersAreToldAndTheLockWaitsForTheirPause) {
  auto helper = LoginAs("boss", "bosspw");
  ASSERT_NE(helper, nullptr);
  EXPECT_EQ(Admin(*admin_, "lockl;T;1;"), "-004") << "a connection without a second channel";
  EXPECT_EQ(Admin(*admin_, "lockc;?;"), "-004") << "the refused attempt unlocked the server";

  client::SecondChannel channel;
  ASSERT_TRUE(channel.Attach("127.0.0.1", server_->Options().port + 1, helper->local_port()))
      << channel.error();
  // Sent without waiting: the answer comes only after helper pauses, and this same thread has to
  // act for helper.
  ASSERT_TRUE(admin_->Send("A;lockl;T;5;7;"));
  std::string notice;
  // At most 20 receives. Pings ("+P;") are answered and passed over, and a receive that brings
  // nothing just uses up a round.
  for (int i = 0; i < 20 && notice.find("9872") == std::string::npos; ++i) {
    notice = channel.Receive(500).value_or("");
    if (notice == "+P;") channel.SendPong();
  }
  ASSERT_NE(notice.find("9872"), std::string::npos) << notice;
  // The flag file is there once the notice has arrived, before helper has paused and the lock is
  // granted.
  EXPECT_TRUE(fs::exists(server_->data() / "backup.tsk")) << "no table was opened before";
  ASSERT_TRUE(helper->Send("A;locks;T;"));
  // This is the delayed answer to the "lockl;T;5;7;" above. It must be read before the next
  // request on admin_, or each later answer would be taken for the wrong question.
  EXPECT_EQ(admin_->Receive(10000).value_or(""), "++++");
  EXPECT_EQ(Admin(*admin_, "lockc;?;"), "++++") << "the backup lock locks the server";

  ASSERT_TRUE(helper->Send("A;locks;F;"));
  // One release undoes all three effects: the backup lock, the server lock and the flag file,
  // checked in that order.
  EXPECT_EQ(Admin(*admin_, "lockl;F;1;"), "++++");
  EXPECT_EQ(Admin(*admin_, "lockl;?;"), "-004");
  EXPECT_EQ(Admin(*admin_, "lockc;?;"), "-004");
  EXPECT_FALSE(fs::exists(server_->data() / "backup.tsk"));
}

}  // namespace
}  // namespace rilo::testing
