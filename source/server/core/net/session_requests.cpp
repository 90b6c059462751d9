/*
 * These handlers read one request text, change the connection's record and, except for the logout,
 * send an answer. rilo_Intro stores who the client is, checks the password when the options ask
 * for one, and only then marks the connection as logged in and applies its settings.
 * rilo_ToggleZip replaces the traffic codec. Both get their secrets as hex text that FromClientHex
 * deciphers with a key derived from the connection's salt.
 */
#include "server/core/net/session_requests.h"

#include <charconv>
#include <cstdlib>
#include <cstring>
#include <optional>
#include <span>
#include <string_view>

#include "common/blowfish.h"
#include "common/traffic_codec.h"
#include "common/wire_keys.h"
#include "server/core/accounts.h"
#include "server/core/net/answer.h"
#include "server/core/net/login_delay.h"
#include "server/core/helpers.h"
#include "server/core/logs.h"
#include "server/core/net/net_settings.h"
#include "server/core/options.h"
#include "server/core/net/session_settings.h"
#include "server/core/user_stru.h"

namespace rilo::server {
namespace {

std::span<const uint8_t> Bytes(std::string_view s) {
  return {reinterpret_cast<const uint8_t*>(s.data()), s.size()};
}

// The field is a malloc'ed C string. It is freed first, so value must not point into it; when
// memory runs out the field is left null before the exception.
void ReplaceText(char*& field, std::string_view value) {
  std::free(field);
  field = static_cast<char*>(std::malloc(value.size() + 1));
  if (field == nullptr) throw std::bad_alloc();
  std::memcpy(field, value.data(), value.size());
  field[value.size()] = 0;
}

// Deciphers an upper-case hex secret under the connection key; nothing when it does not.
std::optional<std::string> FromClientHex(const USERSTRU* user, std::string_view hex) {
  // Without a usable salt there is no key, and the secret counts as not decipherable.
  auto key = rilo_SessionKey(user->cryptSalt);
  if (!key) return std::nullopt;
  common::Blowfish bf(Bytes(*key));
  common::WipeBytes(key->data(), key->size());
  return common::DecryptFromHex(bf, hex);
}

// A refused login: the address's failures earn it a growing delay before the answer, so that
// passwords cannot be tried at the speed of the network.
void Refuse(USERSTRU* user) {
  user->bCloseConnection = 1;
  rilo_LoginDelay(rilo_NoteLoginFailure(user->szAddr ? user->szAddr : ""));
  rilo_SendAnswer(user, kAnsAccess);
}

char Flag(const USERSTRU* user, int right) { return (user->uiAccess & right) ? 'Y' : 'N'; }

}  // namespace

// Rights 1 and 2 without 4 start the answer with "+YYN;". The mode digit joins two switches: 1 for
// neither, 2 for share, 3 for no_save_wa and 4 for both.
std::string rilo_LoginAnswer(const USERSTRU* user) {
  const AppOptions& o = rilo_Options();
  const char mode = o.no_save_wa ? (o.share ? '4' : '3') : (o.share ? '2' : '1');
  std::string a = "+";
  a += Flag(user, 1);
  a += Flag(user, 2);
  a += Flag(user, 4);
  a += ";";
  a += rilo_RuntimeVersion();
  a += ";";
  a += o.driver == 1 ? "DBFNTX" : "DBFCDX";
  a += ";" + std::to_string(o.memo_type) + ";" + std::to_string(o.memo_block_size) + ";" +
       std::to_string(o.big_lock) + ";" + std::to_string(user->iPort) + ";" +
       std::to_string(o.aut_order) + ";";
  a += mode;
  a += ";";
  a += o.lower ? '1' : '0';
  a += ";";
  return a;
}

// The fields are version, host, program, name, password, code page and settings, of which the
// first three are required. The split cuts text in place, so text itself then reads as the
// version.
void rilo_Intro(USERSTRU* user, char* text) {
  char *host = nullptr, *program = nullptr, *name = nullptr, *pass = nullptr, *cp = nullptr,
       *sets = nullptr;
  const int count = rilo_SplitRequest(text, {&host, &program, &name, &pass, &cp, &sets, nullptr});
  if (count < 3) {
    rilo_SendAnswer(user, kAnsBadParams);
    return;
  }
  ReplaceText(user->szVersion, text);
  unsigned major = 0, minor = 0;
  // "3.1" gives 3 and 1, "3" gives 3 and 0; a text without a leading number leaves the stored
  // version alone.
  if (std::sscanf(text, "%u.%u", &major, &minor) >= 1) {
    user->uiVerMajor = major;
    user->uiVerMinor = minor;
  }
  ReplaceText(user->szNetname, host);
  std::string_view exe(program);
  // Leaves room for the zero byte in exename[24]. The name reaches the record only after the
  // password check.
  if (exe.size() > 23) exe = exe.substr(0, 23);
  char exename[24] = {};
  std::memcpy(exename, exe.data(), exe.size());
  if (name && *name) ReplaceText(user->szUsername, name);

  if (!rilo_PassOption(1)) {
    // All bits set, so Flag answers Y for every right.
    user->uiAccess = -1;
  } else {
    const std::string_view user_name =
        (name && *name) ? std::string_view(name) : std::string_view();
    if (rilo_Options().pass_for_login && user_name.empty()) return Refuse(user);
    // A missing password field is refused at once, while an empty one goes on to the check as an
    // empty password.
    if (!rilo_ValidUserName(user_name) || pass == nullptr) return Refuse(user);
    std::string password;
    const std::string_view hex(pass);
    if (!hex.empty() && hex.size() <= kMaxPasswordHex) {
      // Two hex digits make a byte, so an odd last character is dropped: 33 characters are
      // deciphered as 32.
      auto plain = FromClientHex(user, hex.size() % 2 ? hex.substr(0, hex.size() - 1) : hex);
      if (plain) password = std::move(*plain);
    }
    // A password that does not decipher stays empty, which matches only an account that has
    // no password at all.
    const int ok = rilo_CheckPassword(user, password);
    // Wiped before the result is looked at, so that the refusal path does not leave it in memory
    // either.
    common::WipeBytes(password.data(), password.size());
    if (!ok) return Refuse(user);
    rilo_NoteLoginSuccess(user->szAddr ? user->szAddr : "");
  }
  std::memcpy(user->szExename, exename, sizeof exename);
  user->bLoggedIn = 1;
  // The tail starts one byte behind the zero that ends the settings field; rilo_ApplyLoginSettings
  // splits it itself.
  rilo_ApplyLoginSettings(user, count >= 6 ? cp : nullptr, count >= 7 ? sets : nullptr,
                          count >= 7 ? sets + std::strlen(sets) + 1 : nullptr);
  const std::string answer = rilo_LoginAnswer(user);
  rilo_SetUStru(user);
  if (rilo_LogAbove(0)) {
    rilo_WriteLog(-1, "INFO: connected  %s:%d %s CP: %s  DF: %s  conn-ID %d",
                  user->szAddr ? user->szAddr : "", user->iPort,
                  user->szExename[0] ? user->szExename : "?exe?", rilo_ThreadCodepageId(),
                  user->szDateFormat ? user->szDateFormat : "", user->iUserStru - 1);
  }
  rilo_SendAnswer(user, answer);
}

void rilo_Ping(USERSTRU* user, char*) { rilo_SendAnswer(user, kAnsPing); }

// Sends nothing: bAnswerSent is set as if an answer had gone out.
void rilo_Logout(USERSTRU* user, char*) {
  user->bCloseConnection = 1;
  user->bAnswerSent = 1;
}

// Levels run from -1 to 15, and -1 removes the codec without looking at the key field. Bad input
// is answered before anything in the record changes.
void rilo_ToggleZip(USERSTRU* user, char* text) {
  char* key_field = nullptr;
  int level = 0;
  const char* end = text + std::strlen(text);
  auto [p, ec] = std::from_chars(text, end, level);
  const int count = rilo_SplitRequest(text, {&key_field, nullptr});
  if (ec != std::errc() || count < 1 || level < -1 || level > 15) {
    rilo_SendAnswer(user, kAnsBadParams);
    return;
  }
  std::optional<std::string> key;
  if (level != -1 && key_field && *key_field) {
    key = FromClientHex(user, key_field);
    if (!key || key->empty()) {
      // A key that does not decipher changes nothing: the connection keeps its codec (or stays
      // without one, and then cannot pass the encryption gate).
      rilo_SendAnswer(user, kAnsBadParams);
      return;
    }
    // The deciphered key is mixed with this connection's salt, byte by byte up to the shorter of
    // the two: 0x41 with a salt byte of 0x13 becomes 0x52. Bytes beyond the salt stay as they are.
    for (size_t i = 0; i < key->size() && i < common::kSaltLength; ++i)
      (*key)[i] = char(uint8_t((*key)[i]) ^ user->cryptSalt[i]);
  }
  // Sent before the swap, so the confirmation still travels in the form the client reads now; the
  // new codec starts with the next frame.
  rilo_SendAnswer(user, kAnsDone);
  common::rilo_CodecFree(user->zstream);
  user->zstream = nullptr;
  // The old key goes with the old codec: a new level without a key leaves the connection
  // unencrypted.
  user->bTrafficKey = 0;
  // rilo_PackData reads this too and stops compressing single values once the level is above 0.
  user->iZipRecord = level;
  if (level != -1) {
    user->zstream = common::rilo_CodecNew(level);
    if (key) {
      common::rilo_CodecSetKey(user->zstream, reinterpret_cast<const uint8_t*>(key->data()),
                               uint32_t(key->size()));
      user->bTrafficKey = 1;
    }
  }
  if (key) common::WipeBytes(key->data(), key->size());
}

}  // namespace rilo::server
