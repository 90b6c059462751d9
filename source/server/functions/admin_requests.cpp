#include "server/functions/admin_requests.h"

#include <array>
#include <charconv>
#include <optional>
#include <span>
#include <string>

#include "common/blowfish.h"
#include "common/wire_keys.h"
#include "server/core/accounts.h"
#include "server/core/net/answer.h"
#include "server/core/net/dispatcher.h"
#include "server/core/helpers.h"
#include "server/core/net/listener.h"
#include "server/core/net/net_settings.h"
#include "server/core/options.h"
#include "server/core/user_stru.h"
#include "server/functions/journal_replay.h"
#include "server/journal/audit.h"
#include "server/journal/journal.h"
#include "server/journal/journal_request.h"
#include "server/tables/locks/backup_lock.h"

namespace rilo::server {
namespace {

// Longest password text (hex) an account change accepts.
constexpr size_t kMaxAdminPasswordHex = 80;

// The plain password of a password field: empty when the field is empty or does not decipher
// under the connection key (the account then has no password).
std::string ClientPassword(const USERSTRU* user, std::string_view hex) {
  if (hex.empty()) return {};
  auto key = rilo_SessionKey(user->cryptSalt);
  if (!key) return {};
  common::Blowfish bf(
      std::span<const uint8_t>(reinterpret_cast<const uint8_t*>(key->data()), key->size()));
  common::WipeBytes(key->data(), key->size());
  auto plain = common::DecryptFromHex(bf, hex);
  return plain ? std::move(*plain) : std::string();
}

// A decimal field; fallback when it is missing, empty or not a number.
int Number(std::string_view field, int fallback) {
  long long v = 0;
  const auto [end, ec] = std::from_chars(field.data(), field.data() + field.size(), v);
  if (ec != std::errc() || end == field.data()) return fallback;
  if (v > 0x7FFFFFFF) return 0x7FFFFFFF;
  if (v < 0) return 0;
  return int(v);
}

// A journal position: an unsigned decimal (64 bits, larger values saturate); a negative number
// stands for the position after the records sent last; missing or not a number: 0.
uint64_t Position(std::string_view field) {
  if (!field.empty() && field[0] == '-') return kActionPosNext;
  uint64_t v = 0;
  const auto [end, ec] = std::from_chars(field.data(), field.data() + field.size(), v);
  if (ec == std::errc::result_out_of_range) return kActionPosNext - 1;
  return ec == std::errc() ? v : 0;
}

bool Is(std::string_view sub, std::string_view name) { return sub.substr(0, name.size()) == name; }

// An unsigned decimal at text[*pos] as a 64-bit value (larger values saturate), *pos moved past
// its digits; 0 without digits.
uint64_t Decimal64(std::string_view text, size_t* pos) {
  uint64_t v = 0;
  const char* begin = text.data() + *pos;
  const auto [end, ec] = std::from_chars(begin, text.data() + text.size(), v);
  if (ec == std::errc::result_out_of_range) v = ~uint64_t{0};
  if (ec != std::errc::invalid_argument) {
    *pos += static_cast<size_t>(end - begin);
    if (ec == std::errc::result_out_of_range)
      while (*pos < text.size() && text[*pos] >= '0' && text[*pos] <= '9') ++*pos;
  }
  return v;
}

// "replay": file; skip text; first time; last time; [excluded connection;]. The last time is
// read from behind field 4; a digit after its ";" starts the excluded connection's slot.
ReplayOptions ReplayOptionsOf(std::string_view request, int n, std::span<std::string_view> f) {
  ReplayOptions o;
  if (n >= 2) o.file.assign(f[1]);
  if (n >= 3) o.skip.assign(f[2]);
  if (n < 4) return o;
  size_t pos = 0;
  o.first = Decimal64(f[3], &pos);
  pos = static_cast<size_t>(f[3].data() + f[3].size() - request.data()) + 1;
  o.last = Decimal64(request, &pos);
  if (pos < request.size() && request[pos] == ';' && pos + 1 < request.size() &&
      request[pos + 1] >= '0' && request[pos + 1] <= '9') {
    ++pos;
    const uint64_t slot = Decimal64(request, &pos);
    o.excluded = slot > 0x7FFFFFFF ? 0x7FFFFFFF : static_cast<int64_t>(slot);
  }
  return o;
}

}  // namespace

uint16_t rilo_AdminRights(std::string_view field) noexcept {
  uint16_t bits = 0;
  for (size_t k = 0; k < field.size() && k < 8; ++k) {
    const char c = field[k];
    if (c == 'T' || c == 't' || c == 'Y' || c == 'y') bits |= uint16_t(1u << k);
  }
  return bits;
}

void rilo_Admin(USERSTRU* user, char* text) {
  // Server-side code that calls the handler gets no answer frame on the client's socket.
  auto answer = [&](std::string_view a) {
    if (!user->bUdfRunning) rilo_SendAnswer(user, a);
  };
  auto done = [&](bool ok) { answer(ok ? kAnsDone : kAnsNotNow); };
  if (rilo_PassOption(1) && !rilo_HasRight(user, 1)) return answer(kAnsAccess);
  const std::string_view request = text != nullptr ? std::string_view(text) : std::string_view();
  std::array<std::string_view, 4> f{};
  const int n = SplitFields(request, f);
  if (n < 1) return answer(kAnsBadParams);
  const std::string_view sub = f[0];
  const char letter = n >= 2 && !f[1].empty() ? f[1][0] : '\0';

  if (Is(sub, "uadd") || Is(sub, "upsw")) {
    if (n < 3 || f[2].size() > kMaxAdminPasswordHex) return answer(kAnsNotNow);
    std::string password = ClientPassword(user, f[2]);
    bool ok;
    if (Is(sub, "uadd")) {
      const uint16_t rights = n >= 4 ? rilo_AdminRights(f[3]) : 0;
      ok = rilo_AddAccount(f[1], password, rights);
    } else {
      ok = rilo_ChangeAccount(f[1], std::string_view(password), std::nullopt);
    }
    common::WipeBytes(password.data(), password.size());
    return done(ok);
  }
  if (Is(sub, "uacc")) {
    if (n < 3) return answer(kAnsNotNow);
    std::optional<uint16_t> rights;
    if (!f[2].empty()) rights = rilo_AdminRights(f[2]);
    return done(rilo_ChangeAccount(f[1], std::nullopt, rights));
  }
  if (Is(sub, "udel")) {
    if (n < 2) return answer(kAnsNotNow);
    return done(rilo_DeleteAccount(f[1]));
  }
  if (Is(sub, "flush")) return done(rilo_SaveUsers() == 1);
  if (Is(sub, "lockc")) {
    if (letter == 'T' || letter == 'F') {
      rilo_ServerLocked(letter == 'T' ? 1 : -1);
      return answer(kAnsDone);
    }
    return done(rilo_ServerLocked(0) != 0);
  }
  if (Is(sub, "lockl")) {
    if (letter == '?') return done(rilo_BackupLock(nullptr, false, 0, 0) == 1);
    const int wait_s = n >= 3 ? Number(f[2], 1) : 1;
    if (letter == 'T') {
      const int notice = n >= 4 ? Number(f[3], 0) : 0;
      return done(rilo_BackupLock(user, true, wait_s, notice) == 1);
    }
    return done(rilo_BackupLock(user, false, wait_s, 0) == 0);
  }
  if (Is(sub, "locks")) {
    const std::string_view state = n >= 2 ? f[1] : std::string_view();
    if (user->bUdfRunning) {
      if (state.size() == 1) rilo_BackupPause(user, state[0]);
      return;
    }
    return rilo_BackupPauseAnswer(user, state);
  }
  if (Is(sub, "replay")) return answer(rilo_ActionReplay(user, ReplayOptionsOf(request, n, f)));
  if (Is(sub, "action")) {
    switch (letter) {
      case 'X':
        return done(rilo_ActionRollover(user, true) == 1);
      case 'R':
      case 'T':
        return rilo_ActionRequest(user, n >= 3 ? Position(f[2]) : 0, letter == 'T');
      case 'A':
        return rilo_AuditSwitch(user, n >= 3 && !f[2].empty() && f[2][0] == 'T');
      default:
        return answer(kAnsNotNow);
    }
  }
  answer(kAnsFailed);
}

void rilo_InstallAdminRequests() { rilo_SetCmdHandler('A', &rilo_Admin); }

}  // namespace rilo::server
