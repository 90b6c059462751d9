// The backup lock: one connection at a time holds it while a backup tool copies the table files.
// While it is held, the other connections may not lock records, append, open or create tables or
// indexes, or take a table lock, unless they declared that they take part in the backup (the
// pause state "T" of rilo_BackupPause). With the BACKUP_INFO setting on, a lock attempt also
// locks the server for new clients that are not local, tells the other connections on their
// second channel that a backup starts (records with code 9872, "start"), waits until each has
// paused, and the release tells them to wait (9871) and finally to go on (9870, "stop"); the flag
// file "backup.tsk" in the data directory exists from the start notice to the stop notice.
// Connections whose program name begins with "console" are the server's own tools: they are
// never notified, never waited for and need no second channel.
//
// Owner: s_iBackupOwner, the slot number (iUserStru, 1-based) of the holder, -1 when none; it is
// one atomic word that the refusal check reads without a lock.
// Threads: every scan over the connections runs under the users lock; the pauses between scans
// are taken without it. The users lock and the tables critical section are never held together
// here (the table scan of rilo_AnyoneActive takes only the tables section), so no lock order
// can be broken. Waits are bounded by the caller's wait and end early when the server stops.
// Layer: server tables.
#pragma once

#include <cstdint>
#include <string_view>

#include "server/core/user_stru.h"

namespace rilo::server {

// Notice codes on the second channel.
inline constexpr int kBackupNoticeStart = 9872;
inline constexpr int kBackupNoticeWait = 9871;
inline constexpr int kBackupNoticeStop = 9870;

// The name of the flag file in the data directory.
inline constexpr std::string_view kBackupFlagFile = "backup.tsk";

// The refusal rule of the table requests: true when another connection holds the backup lock and
// this one has not paused for it (bBackupBusy). Record locks, appends, opens, creates, index
// opens and creates and table locks are refused then; the open, create and index requests answer
// "-LCK" (kAnsBackupLocked). A null connection is never refused.
bool rilo_BackupRefused(const USERSTRU* user) noexcept;

// The slot number of the holder, or -1.
int rilo_BackupOwner() noexcept;

// Takes (take true) or releases the backup lock for the connection; wait_s bounds the wait for
// the others in seconds; n is the notice number of the start notice. Without a connection it
// only answers whether a backup lock is held. Result: 1 when a backup lock is held when it
// returns, else 0. Taking: 1 also when a lock was already held (by anyone; nothing changes); 0
// while another attempt runs, when a connection lacks a second channel (BACKUP_INFO on), or when
// the wait ended with a connection not paused (everything is released again). Releasing: 0 when
// released or none was held; 1 (refused, nothing changes) unless the caller is the owner, a
// "console" tool or paused.
int rilo_BackupLock(USERSTRU* user, bool take, int wait_s, int n);

// Ends the backup lock: the wait notice, a wait of at most wait_ms for the paused connections to
// resume, then the owner is cleared, the server lock is cleared and the stop notice goes out.
void rilo_BackupUnlock(const USERSTRU* user, int wait_ms);

// Sends one notice (a code above) to every connection in use except the slot skip that is not a
// "console" tool and has a second channel (only with BACKUP_INFO on); the start notice creates
// the flag file before, the stop notice deletes it after.
void rilo_BackupNotice(int code, int skip, int n);

// 1 while the lock holder must still wait: with BACKUP_INFO on, some other connection (not a
// "console" tool) has not paused; with it off, some shared table holds a file lock or a record
// lock. 0 without connections.
int rilo_AnyoneActive(int slot);

// The pause states of the administration request "locks": 'X' ends a pending lock attempt's
// wait (bBackupReady), 'T' pauses (bBackupBusy set), 'F' resumes (cleared). False for any other
// state (nothing changes).
bool rilo_BackupPause(USERSTRU* user, char state);
// The whole "locks" answer path: the state from the request field, then "++++" (or "-004" for
// an unknown state) through the second sender with the quiet flag and the code 1000, so a
// connection with a second channel gets no answer.
void rilo_BackupPauseAnswer(USERSTRU* user, std::string_view state);

// The release at the end of a connection: a held backup lock of that connection ends with a
// wait of at most wait_ms. Installed into the core's release_user hook (chaining what was
// there) by rilo_InstallBackupHooks, which also installs the backup_owner hook.
void rilo_BackupReleaseUser(USERSTRU* user, int wait_ms);
void rilo_InstallBackupHooks();

// Tests: a fresh state (no owner, no attempt running).
void rilo_BackupReset() noexcept;

}  // namespace rilo::server
