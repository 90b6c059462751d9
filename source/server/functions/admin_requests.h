// The administration request "A": account changes and the users file, the server lock, the
// backup lock and the pause states towards a backup, and the journal's and audit's "action".
// The subcommand is recognised by its first characters ("uadd", "upsw", "uacc", "udel",
// "flush", "lockc", "lockl", "locks", "replay", "action"); any other answers "-003", and a text
// without even the subcommand ended by ";" answers "-002".
// Rights: allowed when no password option is on, or when the connection has the administration
// right (bit 0); otherwise "-ACC" before any field is looked at.
// Secrets: account passwords arrive as upper-case hex enciphered under the connection key; they
// are deciphered only to be stored under the users-file key, wiped after use, and never logged
// or answered.
// "replay" (file; skip text; first time; last time; [excluded connection;]) answers the result
// text of the journal replay (journal_replay.h); "action" "R"/"T" read the journal back.
// Threads: the connection's own thread; the account list, backup and journal parts take their
// own locks. Layer: server/functions (uses server/tables for the backup lock).
#ifndef RILO_SERVER_FUNCTIONS_ADMIN_REQUESTS_H_
#define RILO_SERVER_FUNCTIONS_ADMIN_REQUESTS_H_

#include <cstdint>
#include <string_view>

struct USERSTRU;

namespace rilo::server {

// Handler of "A" (text: what follows "A;", cut in place).
void rilo_Admin(USERSTRU* user, char* text);

// The rights field of "uadd" and "uacc": up to eight characters; position k sets bit k when it
// is "T" or "Y" in either case.
uint16_t rilo_AdminRights(std::string_view field) noexcept;

// Installs rilo_Admin as the handler of "A".
void rilo_InstallAdminRequests();

}  // namespace rilo::server

#endif  // RILO_SERVER_FUNCTIONS_ADMIN_REQUESTS_H_
