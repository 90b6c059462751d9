// Record writes: update "u", update-and-flush "x" (optionally followed by an unlock), append
// "a", append-and-flush "t" and flush "f", and rilo_UpdateRecord, the one decoder that reads
// and applies an update or append (field_values.h has the request form).
//
// Answers of "u" and "x" (through the second-channel sender, with their codes):
//   "-ACC" 1025 no data-write right       "++++" 1000 quiet: done
//   "-002" 1002 no ";" after the recno    "-003" 1003 bad field number or value
//   "-003" 1101/1102 the record writer refused     "-004:38-1022-0-5" 1022 record not locked
// Answers of "a" and "t": "+" new recno ";" (or "+" and the encoded new record when the
// record-number part begins with "0"), "-101" append failed, "-002", "-003",
// "-004:40-1024-0-4" while another connection holds the file lock or the backup lock, "-ACC".
// Answers of "f": "++++" 1000 quiet ("-101" when the commit failed); on a table with
// auto-maintained fields "+" and the encoded record as the driver filled it in.
//
// Lock rule: a record of a shared table is written only while the connection holds its record
// lock or the table's file lock; writes of records it has not locked are refused, never waited
// for. The same rule guards memo writes (memo_requests.h).
// Threads: the connection's own thread, on the work area it holds. Layer: server tables.
#pragma once

#include <cstdint>
#include <string_view>

#include "runtime/rdd/work_area.h"
#include "server/core/net/dispatcher.h"
#include "server/core/user_stru.h"
#include "server/tables/table_registry.h"

namespace rilo::server {

// ---- results of rilo_UpdateRecord ----
inline constexpr int kWriteDone = 0;
inline constexpr int kWriteAppendFailed = 1;
inline constexpr int kWriteNoSeparator = 2;
inline constexpr int kWriteInvalid = 3;
inline constexpr int kWriteErrorRecorded = 101;  // the error handler stored an error
inline constexpr int kWriteFailed = 102;         // a driver step failed without a stored error
inline constexpr int kWriteLockRefused = 201;

// Fixed answers of the lock refusals.
inline constexpr std::string_view kAnsNotLocked = "-004:38-1022-0-5";
inline constexpr std::string_view kAnsAppendLocked = "-004:40-1024-0-4";

// Decodes and applies an update (append false) or an append (append true) of text (after the
// area prefix) on wa, or on the thread's current work area when wa is null; the connection's
// pAStru is the area written. new_recno receives the appended record's number (may be null).
int rilo_UpdateRecord(USERSTRU* user, std::string_view text, bool append, uint32_t* new_recno,
                      runtime::rdd::WorkArea* wa = nullptr);

// The handlers.
void rilo_Update(USERSTRU* user, char* text);
void rilo_UpdateFlush(USERSTRU* user, char* text);
void rilo_Append(USERSTRU* user, char* text);
void rilo_AppendFlush(USERSTRU* user, char* text);
void rilo_Flush(USERSTRU* user, char* text);

// ---- steps shared with the memo writes ----

// The lock rule: true when the table is not shared, the area holds the file lock, or recno is
// in the connection's lock list of the area.
bool rilo_WriteLockHeld(AREASTRU* area, uint32_t recno) noexcept;

// The append rule: true when an append to the area is refused because another area holds the
// table's file lock or another connection the backup lock.
bool rilo_AppendRefused(USERSTRU* user, AREASTRU* area) noexcept;

}  // namespace rilo::server
