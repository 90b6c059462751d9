// The accounts list and its users file, without a server.
#include "server/core/accounts.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cstring>
#include <filesystem>

#include "server/core/options.h"
#include "server/core/net/request_mask.h"
#include "server/core/user_stru.h"
#include "server_fixture.h"
#include "support/temp_dir.h"

namespace rilo::server {
namespace {

namespace fs = std::filesystem;

// Each test gets its own temporary directory, with file_ as the path of a users file that does not
// exist yet. The loaded accounts live outside the fixture, so TearDown releases them and keeps one
// test's accounts from reaching the next.
class AccountsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    dir_ = tmp_.path();
    file_ = (dir_ / "users").string();
    RILO_SETDIRBASE(dir_.string() + "/");  // the refusal lines go to this directory's log
  }
  void TearDown() override {
    rilo_ReleaseUsers();
    std::free(user_.szUsername);
    user_.szUsername = nullptr;
  }
  // Tries one login and returns the verdict: 1 admits, 0 refuses. The access word is zeroed first,
  // so a later look at user_.uiAccess shows what this login granted and not what an earlier one
  // left behind.
  int Check(const char* name, std::string_view password) {
    std::free(user_.szUsername);
    user_.szUsername = strdup(name);
    user_.uiAccess = 0;
    return rilo_CheckPassword(&user_, password);
  }
  test::TempDir tmp_;
  fs::path dir_;
  std::string file_;
  USERSTRU user_;
};

// The first flag is bit 0 and the third is bit 2, so "YNY" gives the access word 1 + 4 = 5. Flags
// missing at the end count as N, which is why it reads back as "YNYNNNNN".
TEST_F(AccountsTest, SavedFileReadsBackWithRightsAndMode) {
  rilo_LoadUsers(file_);
  ASSERT_TRUE(rilo_AddAccount("ann", "pass-ann", rilo_RightsFromFlags("YNY")));
  ASSERT_TRUE(rilo_AddAccount("ben", "", rilo_RightsFromFlags("NNNNNNNY")));
  ASSERT_EQ(rilo_SaveUsers(), 1);
  struct stat st {};
  ASSERT_EQ(stat(file_.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  EXPECT_FALSE(fs::exists(file_ + ".tmp"));
  // Releasing and loading again makes the checks below depend on the file, not on the list still
  // in memory.
  rilo_ReleaseUsers();
  rilo_LoadUsers(file_);
  auto names = rilo_AccountNames();
  ASSERT_EQ(names.size(), 2u);
  EXPECT_EQ(rilo_FlagsFromRights(names[0].second), "YNYNNNNN");
  EXPECT_EQ(rilo_FlagsFromRights(names[1].second), "NNNNNNNY");
  EXPECT_EQ(Check("ann", "pass-ann"), 1);
  EXPECT_EQ(user_.uiAccess, 5);
  EXPECT_EQ(Check("ann", "pass-an"), 0);
  EXPECT_EQ(Check("ann", ""), 0);
  // An account stored with an empty password accepts any password, unlike "ann", who is refused
  // with an empty one.
  EXPECT_EQ(Check("ben", "whatever"), 1);
  EXPECT_EQ(Check("nobody", ""), 0);
}

// The ";" is refused because it separates the fields of a users line. The long name has 17
// characters, and a password of exactly kMaxPassword characters is still accepted.
TEST_F(AccountsTest, RefusedNamesAndPasswords) {
  rilo_LoadUsers(file_);
  EXPECT_FALSE(rilo_AddAccount("", "x", 1));
  EXPECT_FALSE(rilo_AddAccount("a;b", "x", 1));
  EXPECT_FALSE(rilo_AddAccount("tab\there", "x", 1));
  EXPECT_FALSE(rilo_AddAccount("seventeen-chars-x", "x", 1));
  EXPECT_FALSE(rilo_AddAccount("ok", std::string(kMaxPassword + 1, 'p'), 1));
  EXPECT_TRUE(rilo_AddAccount("ok", std::string(kMaxPassword, 'p'), 1));
  EXPECT_FALSE(rilo_AddAccount("ok", "again", 1));
  EXPECT_TRUE(rilo_ChangeAccount("ok", std::string_view("new"), std::nullopt));
  EXPECT_EQ(Check("ok", "new"), 1);
  EXPECT_FALSE(rilo_ChangeAccount("missing", std::nullopt, uint16_t{1}));
}

TEST_F(AccountsTest, BrokenStoredPasswordNeverMeansNone) {
  // A stored password that does not decipher (too short, or no cipher text) refuses every
  // login of that account instead of admitting any password.
  const std::string text = "eve;ABCD;YYY;\r\nmax;ZZZZZZZZZZZZZZZZ;YYY;\r\nlost;;YY\r\nok;;NNY;\r\n";
  // The file is enciphered by hand with the default key, since it needs lines that the account
  // functions would not write.
  common::Blowfish bf({reinterpret_cast<const uint8_t*>(common::kDefaultUsersFileKey.data()),
                       common::kDefaultUsersFileKey.size()});
  // Blowfish works on whole blocks of 8 bytes, so the output needs the padded length, not the
  // text's.
  std::string block(common::PaddedLength(text.size()), '\0');
  common::EcbEncrypt(bf, {reinterpret_cast<const uint8_t*>(text.data()), text.size()},
                     reinterpret_cast<uint8_t*>(block.data()));
  // The temporary stream closes at the end of this statement, so the file is complete before it is
  // loaded.
  std::ofstream(file_, std::ios::binary) << block;
  rilo_LoadUsers(file_);
  EXPECT_EQ(Check("eve", ""), 0);
  EXPECT_EQ(Check("eve", "anything"), 0);
  EXPECT_EQ(Check("max", ""), 0);
  // A line missing its last ";" yields no entry and takes nothing from the next line.
  EXPECT_EQ(Check("lost", ""), 0);
  EXPECT_EQ(Check("ok", ""), 1);
  EXPECT_EQ(user_.uiAccess, 4);
}

// A users file that cannot be read must not open the server: accounts still count as existing, and
// nobody gets in.
TEST_F(AccountsTest, UndecipherableFileIsAnEmptyList) {
  std::ofstream(file_, std::ios::binary) << "not a cipher block";
  rilo_LoadUsers(file_);
  EXPECT_TRUE(rilo_AccountsExist());
  EXPECT_EQ(Check("anyone", ""), 0);
}

// Saving an empty list succeeds by removing the file, after which no accounts exist at all.
TEST_F(AccountsTest, DeletingTheLastAccountDeletesTheFile) {
  rilo_LoadUsers(file_);
  ASSERT_TRUE(rilo_AddAccount("solo", "pw", 7));
  ASSERT_EQ(rilo_SaveUsers(), 1);
  ASSERT_TRUE(fs::exists(file_));
  ASSERT_TRUE(rilo_DeleteAccount("solo"));
  ASSERT_EQ(rilo_SaveUsers(), 1);
  EXPECT_FALSE(fs::exists(file_));
  EXPECT_FALSE(rilo_AccountsExist());
  EXPECT_EQ(Check("solo", "pw"), 0);
}

TEST(RequestMask, SecretsNeverShow) {
  struct Case {
    std::string request;
    const char* shown;
  } cases[] = {
      {"J;3.0;host;prog;ann;A1B2C3D4E5F60708;DE850;FFT0;", "J;3.0;host;prog;ann;***;DE850;FFT0;"},
      {"Z;1;00112233445566778899AABBCCDDEEFF;", "Z;1;***;"},
      {"X;0123456789ABCDEF0123456789ABCDEF", "X;***"},
      {"A;useradd;bob;SECRETHEX;YNN;", "A;useradd;***;***;***;"},
      {std::string("J\0001.0\000h\000p\000u\000CAFE\000", 17), "J;1.0;h;p;u;***;"},
      {"P;5", "P;5"},
  };
  // The length is passed along because one request uses zero bytes as separators; the masked text
  // shows them as ";".
  for (const auto& k : cases) {
    char out[256];
    rilo_MaskRequest(k.request.data(), k.request.size(), out, sizeof out);
    EXPECT_STREQ(out, k.shown);
  }
  // Six bytes hold five characters and the terminator, and the result counts the characters
  // written, not the 15 of the request.
  char small[6];
  EXPECT_EQ(rilo_MaskRequest("J;1;2;3;4;5678;", 15, small, sizeof small), 5u);
}

}  // namespace
}  // namespace rilo::server
