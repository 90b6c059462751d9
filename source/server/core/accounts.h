// User accounts and the users file: loading at start-up, password checks at login, changes by
// the administration requests, and saving.
// Owns: the accounts list (s_Accounts) and its lock.  Threads: every access takes the accounts
// lock; no other lock is taken while it is held, and the file is written outside it.
// Layer: server/core.
//
// Users file: one block of Blowfish ECB with padding under the users-file key over lines
//   name ";" password-hex ";" eight flags Y/N (bits 0 to 7) ";" CR LF
// where password-hex is the upper-case hex of the password enciphered (ECB, padding) under the
// same key, empty for an account without password. Written whole to a temporary file that is
// renamed over the old one, mode 0600.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

struct USERSTRU;

namespace rilo::server {

// One account.
struct ACCSTRU {
  uint16_t uiUserLen = 0;
  uint16_t uiPassLen = 0;  // 0 = no password
  std::string szUser;
  std::string szPass;     // upper-case hex of the enciphered password
  uint16_t uiAccess = 0;  // bit 0 admin, bit 1 management, bit 2 data writes; 3-7 kept
};

// Limits shared by the login and the account changes.
inline constexpr size_t kMaxUserName = 16;
inline constexpr size_t kMaxPassword = 23;     // plain bytes
inline constexpr size_t kMaxPasswordHex = 49;  // longest password text a login may carry

// Whether a user name may be stored or logged in with: 1 to 16 bytes, no control character,
// no ";".
bool rilo_ValidUserName(std::string_view name);

void rilo_LoadUsers(std::string_view file_name);
// 1 when the connection's user name and the plain password match an account (the connection
// then gets the account's rights), else 0.
int rilo_CheckPassword(USERSTRU* user, std::string_view password);
int rilo_SaveUsers();
void rilo_ReleaseUsers();

// Changes for the administration requests. False when the name or password is refused (see
// the limits above) or, for Add, the name exists; for Change and Delete when it does not.
bool rilo_AddAccount(std::string_view name, std::string_view password, uint16_t rights);
bool rilo_ChangeAccount(std::string_view name, std::optional<std::string_view> password,
                        std::optional<uint16_t> rights);
bool rilo_DeleteAccount(std::string_view name);
// Account names and rights (never passwords), for lists.
std::vector<std::pair<std::string, uint16_t>> rilo_AccountNames();
// Whether an accounts list exists (a loaded or non-empty one).
bool rilo_AccountsExist();

// Rights text "YNY..." (up to eight characters) to bits, and bits to the eight-flag text.
uint16_t rilo_RightsFromFlags(std::string_view flags);
std::string rilo_FlagsFromRights(uint16_t rights);

}  // namespace rilo::server
