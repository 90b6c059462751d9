/*
 * Checks a stop request and stops the server if it holds. The checks run in order: a non-empty
 * proof, a local peer, then a deciphered text equal to the stop word. The proof and its deciphered
 * copy are wiped before the result is acted on.
 */
#include "server/core/net/stop_request.h"

#include <cstring>
#include <string_view>
#include <vector>

#include "common/crypt_slots.h"
#include "common/wire_keys.h"
#include "server/core/logs.h"
#include "server/core/net/listener.h"
#include "server/core/net/net_settings.h"
#include "server/core/user_stru.h"

namespace rilo::server {

void rilo_Shutdown(USERSTRU* user, char* text) {
  // Set before any check, so every return below leaves the connection closing with no answer.
  user->bAnswerSent = 1;
  user->bCloseConnection = 1;
  const size_t n = text != nullptr ? std::strlen(text) : 0;
  if (n == 0) return;
  // Only a client on this machine may stop the server, whatever proof it brings.
  if (user->szAddr == nullptr || !rilo_IsLocalPeer(user->szAddr)) {
    rilo_WriteUserLog(user, -1, "ERROR: stop request refused from %s",
                      user->szAddr != nullptr ? user->szAddr : "?");
    common::WipeBytes(text, n);
    return;
  }
  // Two hex digits make one byte: 16 characters give 8 bytes, held in a buffer of 9, with 10 for
  // the deciphered text. The zero fill supplies the terminator that the comparison below includes.
  std::vector<uint8_t> bytes(n / 2 + 1, 0);
  std::vector<char> plain(bytes.size() + 1, 0);
  uint32_t plain_len = 0;
  if (auto raw = common::FromHex(std::string_view(text, n))) {
    std::memcpy(bytes.data(), raw->data(), raw->size());
    // Slot 1 holds the internal password since the greeting.
    common::rilo_Decrypt(bytes.data(), uint32_t(raw->size()), plain.data(), &plain_len,
                         rilo_NetSettings().internal_password.c_str(), 1);
    common::WipeBytes(raw->data(), raw->size());
  }
  const std::string& word = rilo_NetSettings().stop_word;
  // The stop word together with its terminating zero.
  const bool right = plain_len == word.size() &&
                     std::memcmp(plain.data(), word.c_str(), word.size() + 1) == 0;
  common::WipeBytes(plain.data(), plain.size());
  common::WipeBytes(bytes.data(), bytes.size());
  common::WipeBytes(text, n);
  if (!right) {
    rilo_WriteUserLog(user, 0, "ERROR: wrong secret given to stop server");
    return;
  }
  rilo_StopServer(0);
}

}  // namespace rilo::server
