// Record and file locks: the operations that record writes, transactions, server-side evaluation
// and the lock functions use, and the requests "l" (lock), "k" (unlock) and "r" (is locked).
//
// The server keeps its own lock lists because a lent table serves every connection through one
// work area, so the driver alone cannot tell whose lock a lock is. Three schemes, fixed per table:
//
//   table                                record lock                       file lock
//   own-area (own-area mode, not mem:)   driver lock on the own work      driver, with retries;
//                                        area, retried up to the time-    GLOBESTRU flagged
//                                        out; TABLESTRU list
//   lent, SHARE_TABLES on (not mem:)     TABLESTRU and AREASTRU lists,    driver on the shared
//                                        and one driver lock on the       area, with retries;
//                                        shared area                      GLOBESTRU flagged
//   lent, SHARE_TABLES off; every mem:   the two lists only               GLOBESTRU flag only
//
// Driver locks are OS byte-range locks, so record and file locks of other programs on the same
// files exclude ours (and ours theirs) wherever the driver is asked. A table opened exclusively
// grants record locks without recording them. While any area holds the file lock of a file,
// every record lock on that file is refused, the holder's included (its writes need none).
//
// Waits (own-area record locks, every driver file lock, lent locks asked for with a time-out):
// one attempt, then the thread sleeps on the lock's queue (lock_waits.h) and tries again when
// another connection releases the lock, or after kForeignLockPollMs for locks of other
// programs, until the time-out is used up; a time-out of 0 makes one attempt. The time-out is
// bounded (kMaxLockWaitMs) and the wait ends early when the server stops or the connection is
// being closed.
// Threads: the thread of the connection that holds the work area. A TABLESTRU list is changed and
// searched only inside its spin lock; an AREASTRU list belongs to its connection's thread. The
// GLOBESTRU flag is written inside the tables section on the flag-only path and by the holder
// elsewhere, and read without a lock (atomically).
// Layer: server tables.
#pragma once

#include <cstdint>

#include "runtime/rdd/work_area.h"
#include "server/core/user_stru.h"
#include "server/tables/table_registry.h"

namespace rilo::server {

// The longest lock wait in ms that any request or function gets.
inline constexpr int kMaxLockWaitMs = 600000;

// The connection's server-side lock wait (iLockTimeOut) in ms, bounded as above.
int rilo_LockWaitMs(const USERSTRU* user) noexcept;

// Record lock of the area's table. register_only enters the number into the lists without
// asking the driver (a record that the driver's append already locked). timeout_ms is used by
// own-area tables only. 1 locked (or nothing to lock: table not shared), 0 refused: another
// connection's backup lock, a file lock on the file, or another holder of the record.
int rilo_LockRecord(USERSTRU* user, AREASTRU* area, uint32_t recno, bool register_only,
                    int timeout_ms);
// Releases one record lock of the area; wa is the work area held for it (may be NULL when the
// driver has nothing to release).
void rilo_UnlockRecord(AREASTRU* area, uint32_t recno, runtime::rdd::WorkArea* wa);
// Releases the area's record locks and, unless records_only, its file lock. Nothing without a
// work area or for a table that is not shared. Never releases other connections' locks.
void rilo_UnlockAll(AREASTRU* area, bool records_only, runtime::rdd::WorkArea* wa);
// File lock of the area's table (the caller has checked that no record lock is registered).
// 1 locked, 0 refused.
int rilo_LockTable(AREASTRU* area, int timeout_ms);
// The file lock of server-side evaluation: 1 when the table is not shared and SHARE_TABLES or
// NO_SAVE_WA is on, or the area already holds it; 0 while the table's lock list is not empty;
// else rilo_LockTable.
int rilo_TryLockTable(AREASTRU* area, int timeout_ms);
// Whether the area holds a lock on the record: its own lock list (own-area tables: the
// TABLESTRU list, searched inside its lock). Locks of other connections are not seen.
bool rilo_AreaHoldsLock(AREASTRU* area, uint32_t recno) noexcept;

// "l": "r;" recno [";" time-out ms], or "f;" [recno] [";" time-out ms]. Answers "+" and the
// encoded record (a record lock, or a file lock with a record number), "++++" (a file lock
// without one), "-004" refused, "-001" the record cannot be reached, "-002" another
// connection's backup lock (file lock).
void rilo_Lock(USERSTRU* user, char* text);
// "k": "r" [";"] recno, or "f" (every lock of the area). Answers "++++" quietly (code 0), or
// "+" and the encoded record for tables with auto-maintained fields; "-002" (code 1000) for
// record number 0, another letter or no current area.
void rilo_Unlock(USERSTRU* user, char* text);
// "r": recno. "+T;" when this area holds the lock, else "+F;"; "-002" for record number 0.
void rilo_IsLocked(USERSTRU* user, char* text);

}  // namespace rilo::server
