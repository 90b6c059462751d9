// Settings of the network core that the listener, the connection threads and the login read:
// the wire secrets, the frame limits and the listener's own switches.
// Owns: one process-wide copy, set once before RILO_SERVER accepts and read without a lock.
// Layer: server/core.
//
// Secrets: the internal password, the users-file key and the stop word default to the built-in
// values (common/wire_keys.h, settings.h); none is ever written to a log.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>

struct USERSTRU;

namespace rilo::server {

struct NetSettings {
  std::string internal_password;  // shared with the client programs (15 characters built in)
  std::string users_file_key;     // enciphers the users file (16 characters built in)
  std::string stop_word;          // proof of the stop request (8 characters built in)
  // Largest frame body before a successful login, and after it.
  uint32_t max_frame_before_login = 8192;  // room for a login with a long search path
  uint32_t max_frame = 256u << 20;
  // Longest pause inside one frame (between its pieces) before the connection is dropped.
  int frame_gap_ms = 2000;
  // Waits of the zombie ping (send and reply) in milliseconds.
  int ping_timeout_ms = 3000;
  // Time budget of the expressions and functions one request evaluates, in milliseconds
  // (EVAL_BUDGET; 0: none). Past it the evaluation stops with a runtime error.
  uint32_t eval_budget_ms = 60000;
  // Microseconds a connection thread polls its socket for the next request after an answer
  // before it sleeps in the receive (RECV_SPIN_US; 0: never). It polls only while its client
  // answers within that time, and only as many threads at once as a share of the processors.
  uint32_t recv_spin_us = 50;
};

const NetSettings& rilo_NetSettings();
// Replaces the settings (start-up only, before the listener runs). Empty secrets keep the
// built-in defaults. Without a call the frame limits, the evaluation budget and the receive spin
// come from the ini file's MAIN section (MAX_FRAME, FRAME_GAP_MS, EVAL_BUDGET, RECV_SPIN_US) on
// first use and the secrets are the built-in ones.
void rilo_SetNetSettings(NetSettings settings);
// Takes the wire secrets of the settings object (start-up only, before the listener runs);
// the frame limits stay as read from the ini file.
void rilo_SetNetSecrets(std::string_view internal_password, std::string_view users_file_key,
                        std::string_view stop_word = {});
void rilo_LoadNetSettings();
// The crash report's lines about a connection: "User: <address> <host> <program>  connection
// <slot - 1>" and, while it has a receive buffer, "Command: <command name> <<request>>" with the
// masked copy of its last request; each ended by a line feed, at most cap - 1 bytes and a zero.
// Runs in the fatal-signal handler: no allocation, no lock.
size_t rilo_CrashUserLines(const USERSTRU* user, char* out, size_t cap);
// The connection key of a greeting salt under the configured internal password (the rule is
// common::SessionKey's); nothing for an empty salt or one whose first byte is 0.
std::optional<std::string> rilo_SessionKey(std::span<const uint8_t> salt);

// Installs the network core's entries of the start-up hook table (connection records, users
// file). Runs at program load and again from RILO_SERVER; idempotent.
void rilo_InstallNetHooks();

}  // namespace rilo::server
