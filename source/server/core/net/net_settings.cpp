/*
 * Holds the one settings object of the network core and connects the core's hooks to their
 * functions. The first rilo_NetSettings call reads the ini file once; rilo_SetNetSecrets then lays
 * the secrets over a copy of the result and stores it through rilo_SetNetSettings. The object is
 * replaced without a lock, so the setters belong before the connection threads start.
 */
#include "server/core/net/net_settings.h"

#include <algorithm>
#include <charconv>
#include <cstdio>
#include <mutex>

#include "common/ini_reader.h"
#include "common/wire_keys.h"
#include "runtime/base/memory_room.h"
#include "runtime/lang/call_stack.h"
#include "server/core/accounts.h"
#include "server/core/hooks.h"
#include "server/core/net/answer.h"
#include "server/core/net/dispatcher.h"
#include "server/core/net/listener.h"
#include "server/core/net/stop_client.h"
#include "server/core/settings.h"
#include "server/core/startup.h"
#include "server/core/user_stru.h"

namespace rilo::server {
namespace {

std::once_flag s_Loaded;
NetSettings s_Settings{std::string(common::kDefaultInternalPassword),
                       std::string(common::kDefaultUsersFileKey), std::string(kDefaultStopWord)};

// Reads the frame limits, the evaluation budget and the receive spin from the MAIN section of
// the ini file. The wire secrets are the settings object's (HApp), which the start-up hands over
// with rilo_SetNetSecrets.
void LoadFromIni() {
  auto sections = common::RDINI(rilo_IniPath());
  if (!sections) return;
  for (const auto& section : *sections) {
    if (section.name != "MAIN") continue;
    for (const auto& [key, value] : section.keys) {
      if (key == "FRAME_GAP_MS") {
        int ms = 0;
        // Only leading digits are read, so "250ms" gives 250. Text without a number, a number too
        // big for the type or one below 100 keeps the value already set.
        if (std::from_chars(value.data(), value.data() + value.size(), ms).ec == std::errc() &&
            ms >= 100)
          s_Settings.frame_gap_ms = ms;
      } else if (key == "RECV_SPIN_US") {
        uint32_t us = 0;
        // Unlike the frame limits, 0 is accepted here.
        if (std::from_chars(value.data(), value.data() + value.size(), us).ec == std::errc())
          s_Settings.recv_spin_us = us;
      } else if (key == "EVAL_BUDGET") {
        uint32_t ms = 0;
        if (std::from_chars(value.data(), value.data() + value.size(), ms).ec == std::errc())
          s_Settings.eval_budget_ms = ms;
      } else if (key == "MEMORY_LIMIT") {
        // Megabytes the process may hold before big strings and arrays are refused; 0 keeps
        // the default (three quarters of the physical memory).
        uint64_t mb = 0;
        // The bound keeps the shift to bytes within 64 bits: 2^40 megabytes become 2^60 bytes. A
        // value of 512 gives 536870912.
        if (std::from_chars(value.data(), value.data() + value.size(), mb).ec == std::errc() &&
            mb <= (uint64_t{1} << 40))
          base::SetMemoryCeiling(mb << 20);
      } else if (key == "MAX_FRAME") {
        uint32_t n = 0;
        if (std::from_chars(value.data(), value.data() + value.size(), n).ec == std::errc() &&
            n >= 65536)
          s_Settings.max_frame = n;
      }
    }
  }
}

}  // namespace

// Returns the text length without the final zero, at most cap - 1. It writes into the caller's
// buffer and takes no lock.
size_t rilo_CrashUserLines(const USERSTRU* u, char* out, size_t cap) {
  if (cap == 0) return 0;
  size_t len = 0;
  // snprintf returns the length it wanted, not what it wrote. With cap 100 and 130 characters
  // wanted, len becomes 99, so out + len stays inside the buffer; an error leaves len alone.
  auto add = [&](int n) { len = n < 0 ? len : std::min(len + size_t(n), cap - 1); };
  add(std::snprintf(out, cap, "User: %s %s %s  connection %d\n", u->szAddr ? u->szAddr : "",
                    u->szNetname ? u->szNetname : "", u->szExename, u->iUserStru - 1));
  // The request as the management list shows it (secrets masked), never the raw buffer.
  if (u->pBuffer != nullptr && len + 1 < cap) {
    add(std::snprintf(out + len, cap - len, "Command: %s <%s>\n",
                      rilo_CmdName(static_cast<uint8_t>(u->szLastCmd[0])), u->szLastCmd));
  }
  return len;
}

// The reference is to the shared object, so a later rilo_SetNetSettings changes what its holder
// sees.
const NetSettings& rilo_NetSettings() {
  std::call_once(s_Loaded, LoadFromIni);
  return s_Settings;
}

void rilo_SetNetSettings(NetSettings settings) {
  // Uses up the once flag with an empty call, so that a later rilo_NetSettings does not read the
  // ini file over the values stored here.
  std::call_once(s_Loaded, [] {});
  if (settings.internal_password.empty())
    settings.internal_password = std::string(common::kDefaultInternalPassword);
  if (settings.users_file_key.empty())
    settings.users_file_key = std::string(common::kDefaultUsersFileKey);
  if (settings.stop_word.empty()) settings.stop_word = std::string(kDefaultStopWord);
  s_Settings = std::move(settings);
}

void rilo_LoadNetSettings() { (void)rilo_NetSettings(); }

std::optional<std::string> rilo_SessionKey(std::span<const uint8_t> salt) {
  return common::SessionKey(salt, rilo_NetSettings().internal_password);
}

void rilo_SetNetSecrets(std::string_view internal_password, std::string_view users_file_key,
                        std::string_view stop_word) {
  // Starting from a copy keeps the limits read from the ini file; only the three secrets change,
  // and an empty one falls back to its default.
  NetSettings settings = rilo_NetSettings();
  settings.internal_password = std::string(internal_password);
  settings.users_file_key = std::string(users_file_key);
  settings.stop_word = std::string(stop_word);
  rilo_SetNetSettings(std::move(settings));
}

void rilo_InstallNetHooks() {
  CoreHooks& h = rilo_Hooks();
  h.current_user = rilo_GetUStru;
  h.user_slot = [](const USERSTRU* u) { return int(u->iUserStru); };
  // Takes the users lock itself, so this hook must not be called by a thread that already holds
  // it.
  h.users_now = [] {
    base::SpinLockGuard guard(rilo_UsersLock());
    return rilo_UsersInUse();
  };
  h.crash_user_lines = rilo_CrashUserLines;
  h.load_users_file = rilo_LoadUsers;
  h.save_accounts = rilo_ReleaseUsers;
  h.close_all_users = rilo_CloseAllUsers;
  h.call_stack_lines = &runtime::WriteCallStack;
  h.send_second_channel = rilo_PushOnSecondChannel;
  rilo_InstallStopClient();
}

}  // namespace rilo::server
