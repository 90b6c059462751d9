// The journal's and the audit's part of the administration request "A": the subcommand
// "action" with "X" (roll the journal over: "++++" or "-004") and "A" (audit on when the value
// starts with "T", off otherwise; rilo_AuditSwitch answers). The journal's read-back letters
// "R" and "T" answer "-004" here, and every other subcommand "-003", until the whole
// administration request is served by its own handler.
// Rights: allowed when no password option is on, or when the connection has the administration
// right; otherwise "-ACC" before any field is looked at.
// Threads: the connection's own thread. Layer: server/journal.
#ifndef RILO_SERVER_JOURNAL_JOURNAL_REQUESTS_H_
#define RILO_SERVER_JOURNAL_JOURNAL_REQUESTS_H_

struct USERSTRU;

namespace rilo::server {

// Handler of "A" (text: what follows "A;").
void rilo_JournalAdmin(USERSTRU* user, char* text);

// Installs rilo_JournalAdmin as the handler of "A".
void rilo_InstallJournalRequests();

}  // namespace rilo::server

#endif  // RILO_SERVER_JOURNAL_JOURNAL_REQUESTS_H_
