// Audit lines: a readable trail of data changes in the connection logs (which table was created
// with which structure, which index key was created, what was dropped, zapped or packed, which
// records were copied into which table, and each field that a record write changes with its old
// and new value), under one server-wide switch.
//
// Exact line texts (blanks included), each written as one connection-log line:
//   "AUDIT START  %s:%d %s CP: %s  DF: %s  conn-ID %d"   address, port, program, codepage id,
//                                                         date format, slot - 1
//   "AUDIT END    %s:%d %s"                               address, port, program
//   "AUDIT CREATE %s STRUCT %s"                           table, "{ { NAME, C, 10, 0 }, ... }"
//   "AUDIT CREATE %s KEY    %s"                           table, key expression
//   "AUDIT DROP   %s"                                     dropped name
//   "AUDIT ZAP    %s" / "AUDIT PACK   %s"                 table
//   "AUDIT TRANS  %s INTO   %s"                           source table, target table or "?"
//   "AUDIT WA %s RECNO %lu FIELD %-10s %c-VALUE '%s' => '%s'"
//                                                         table, record, lower-case field name,
//                                                         type letter, old text, new text
//   "AUDIT WA %s RECNO %lu RECORD  %s"                    table, record, "append"/"delete"/
//                                                         "recall"
// A program name that is empty is written "?exe?". Field values are table data, written as the
// record holds them; the switch and the lines never carry passwords or keys.
//
// Owns: the switch. Borrows: the connection record and every view, for one call.
// Threads: the switch changes under the journal's lock; writers read it as a plain word
// before each line (a line begun just before the switch goes off may still be written). Lines go
// through the connection log's own writer. Never call these while holding a spin lock.
// Layer: server/journal.
#ifndef RILO_SERVER_JOURNAL_AUDIT_H_
#define RILO_SERVER_JOURNAL_AUDIT_H_

#include <cstdint>
#include <string>
#include <string_view>

#include "runtime/item/value.h"

struct USERSTRU;

namespace rilo::runtime::rdd {
class WorkArea;
}

namespace rilo::server {

// ---- the switch ----
bool rilo_AuditOn() noexcept;
// Handler of the administration "action" "A": on deletes the caller's log, writes the START
// line and answers "++++"; off writes the END line, answers with the caller's whole log and
// deletes it. Either answers "-004" when the switch already stands so. Sends its own answer
// (none while server-side code runs on the connection).
void rilo_AuditSwitch(USERSTRU* user, bool on);
// Sets the switch without a trail (tests, and the server's end).
void rilo_SetAudit(bool on) noexcept;

// ---- the lines (callers test rilo_AuditOn first; user null: the caller's own connection) ----
void rilo_AuditCreateLine(const USERSTRU* user, std::string_view table, std::string_view structure);
void rilo_AuditKeyLine(const USERSTRU* user, std::string_view table, std::string_view key);
void rilo_AuditDropLine(const USERSTRU* user, std::string_view name);
void rilo_AuditZapLine(const USERSTRU* user, std::string_view table);
void rilo_AuditPackLine(const USERSTRU* user, std::string_view table);
void rilo_AuditTransLine(const USERSTRU* user, std::string_view source, std::string_view target);
// Writes the FIELD line only when the two texts differ.
void rilo_AuditFieldLine(const USERSTRU* user, std::string_view table, uint32_t recno,
                         std::string_view field_name, char type, std::string_view old_text,
                         std::string_view new_text);
void rilo_AuditRecordLine(const USERSTRU* user, std::string_view table, uint32_t recno,
                          std::string_view what);

// The structure text of a work area's fields: "{ ", "{ %s, %c, %u, %u }" per field separated
// by ", ", then " }" ("{  }" without fields).
std::string rilo_AuditStructText(runtime::rdd::WorkArea& wa);

// The text form the audit gives a value (the runtime's item-to-text conversion).
std::string rilo_AuditValueText(const runtime::Value& v);

}  // namespace rilo::server

#endif  // RILO_SERVER_JOURNAL_AUDIT_H_
