// Journal records and audit lines for a connection's work areas: what the table handlers call
// after a change succeeded. These turn an AREASTRU into the journal's table part and order list
// (server/journal/journal.h) and into the names of the audit lines (server/journal/audit.h).
//
// Which tables are left out: a work area whose table is temporary or a "mem:" table writes no
// journal record (nor does a copy whose second area is one, nor one whose second area id the
// connection does not have). Audit callers decide themselves which tables they leave out; the
// lines take the physical table's name (GLOBESTRU::szTable).
// Borrows: the connection record, its areas and the runtime work area, for one call.
// Threads: the connection's own thread. Never call while holding a spin lock.
// Layer: server tables.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "runtime/item/value.h"
#include "server/journal/audit.h"
#include "server/journal/journal.h"
#include "server/tables/table_registry.h"

struct USERSTRU;

namespace rilo::runtime::rdd {
class WorkArea;
}

namespace rilo::server {

// Whether changes on this area go to the journal (its table is neither temporary nor "mem:").
bool rilo_AreaJournalled(const AREASTRU* area) noexcept;

// Appends one journal record for a change on area (null: the form without a table, with the
// connection's last driver). data/len: the request bytes the record carries (none when len is
// 0). second_area: the connection's area id of a copy's target (actions "S" and "T"), else 0.
// Does nothing while journalling is off. Returns false when no record was written.
bool rilo_ActionProtocol(USERSTRU* user, AREASTRU* area, char action, const char* data,
                         uint32_t len, uint32_t second_area = 0);

// The data of a record write with its record number settled: text is an update or append
// request text (field_values.h) whose first field is the record number, or with memo a memo
// request text ("p;", "a;") whose second field is. Returns text with that field replaced by
// recno when it holds another number, else text unchanged. The journal keeps the appended
// record's number in "A" records and the record actually written in "R" and "M" records, so
// that a replay finds the record again without guessing and never appends one twice.
std::string rilo_JournalRecNo(std::string_view text, uint32_t recno, bool memo);

// The full image of a copy's target as a "U" record for target (its table neither temporary
// nor "mem:"): the decimal record count and ";", every record raw (record length bytes, delete
// flag first) in record-number order, then the whole memo file when the table has one. No data
// when the table is empty or the image would exceed 1 GiB. wa is target's runtime work area;
// it is flushed first and left positioned on its last record. Returns false when nothing was
// written.
bool rilo_ActionImage(USERSTRU* user, AREASTRU* target, runtime::rdd::WorkArea* wa);

// The audit line of a table-level change on area: "C" the structure of wa, "I" the key line with
// text, "D" and "O" the drop line with text (the dropped name), "Z" and "P" the zap and pack
// lines, "T" the copy line into the connection's area target_area ("?" when it has none); any
// other letter writes nothing. Requires: wa for "C".
void rilo_AuditAction(USERSTRU* user, AREASTRU* area, runtime::rdd::WorkArea* wa, char action,
                      std::string_view text, uint32_t target_area = 0);

// The FIELD line for field (0-based) of the current record of wa about to get new_value:
// written only when the text forms of the current and the new value differ.
void rilo_AuditField(USERSTRU* user, AREASTRU* area, runtime::rdd::WorkArea* wa, uint32_t recno,
                     uint16_t field, const runtime::Value& new_value);

// The RECORD line ("append", "delete" or "recall") for record recno of area.
void rilo_AuditRecord(USERSTRU* user, AREASTRU* area, uint32_t recno, std::string_view what);

// After a whole-table request (zap "Z", pack "P") answered "++++" on the connection's current
// area: its journal record (no data) and audit line, each when switched on.
void rilo_TableChanged(USERSTRU* user, char action);

}  // namespace rilo::server
