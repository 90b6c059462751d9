#include "server/tables/locks/backup_lock.h"

#include <fcntl.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <thread>

#include "server/core/net/answer.h"
#include "server/core/net/dispatcher.h"
#include "server/core/net/listener.h"
#include "server/core/logs.h"
#include "server/core/options.h"
#include "server/core/stop_flag.h"
#include "server/tables/paths/server_path.h"
#include "server/tables/table_registry.h"
#include "server/tables/tables_plugin.h"

namespace rilo::server {

namespace {

std::atomic<int32_t> s_iBackupOwner{-1};
// Changed only under the users lock.
bool s_bBackupLocking = false;

void (*s_PreviousRelease)(USERSTRU*, int) = nullptr;

using Clock = std::chrono::steady_clock;

void Pause(int ms) { std::this_thread::sleep_for(std::chrono::milliseconds(ms)); }

int ElapsedMs(Clock::time_point start) {
  return static_cast<int>(
      std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - start).count());
}

bool IsConsoleTool(const USERSTRU* u) noexcept {
  return std::strncmp(u->szExename, "console", 7) == 0;
}

// Calls fn(u) for every record in use, under the users lock (held by the caller), until fn
// returns false; stops after as many used slots as connections are in use.
template <class Fn>
void ForEachInUse(Fn&& fn) {
  int left = rilo_UsersInUse();
  for (int i = 0; i < rilo_UsersCapacity() && left > 0; ++i) {
    USERSTRU* u = rilo_UserAt(i);
    if (!u || u->iUserStru == 0) continue;
    --left;
    if (!fn(u)) return;
  }
}

// A connection the backup talks to: in use, not the given slot, not a "console" tool.
bool TakesPart(const USERSTRU* u, int slot) noexcept {
  return u->iUserStru != slot && !IsConsoleTool(u);
}

// The first connection that takes part and has no second channel (its slot), or 0.
int WithoutSecondChannel(int slot) {
  base::SpinLockGuard guard(rilo_UsersLock());
  int found = 0;
  ForEachInUse([&](USERSTRU* u) {
    if (TakesPart(u, slot) && u->hSocketErr < 0) found = u->iUserStru;
    return found == 0;
  });
  return found;
}

void FlagFile(bool create) {
  char path[kPathBuf];
  if (rilo_MakeServerPath(kBackupFlagFile, path) <= 0) return;
  if (create) {
    const int fd = ::open(path, O_RDWR | O_CREAT | O_TRUNC | O_CLOEXEC, 0666);
    if (fd >= 0) ::close(fd);
  } else {
    (void)::unlink(path);
  }
}

const char* NoticeWord(int code) {
  switch (code) {
    case kBackupNoticeStart:
      return "start";
    case kBackupNoticeWait:
      return "wait";
    default:
      return "stop";
  }
}

// A wait from a request, in ms: negative counts as 0, and no wait runs longer than an hour.
int BoundedWaitMs(int64_t ms) {
  constexpr int64_t kMaxWaitMs = 3600 * 1000;
  if (ms < 0) return 0;
  return static_cast<int>(ms > kMaxWaitMs ? kMaxWaitMs : ms);
}

void EndAttempt() {
  base::SpinLockGuard guard(rilo_UsersLock());
  s_bBackupLocking = false;
}

int BackupOwnerIndex() {
  const int owner = s_iBackupOwner.load();
  return owner > 0 ? owner - 1 : -1;
}

}  // namespace

bool rilo_BackupRefused(const USERSTRU* user) noexcept {
  if (!user) return false;
  const int owner = s_iBackupOwner.load(std::memory_order_acquire);
  return owner > 0 && owner != user->iUserStru && !user->bBackupBusy;
}

int rilo_BackupOwner() noexcept { return s_iBackupOwner.load(); }

void rilo_BackupReset() noexcept {
  s_iBackupOwner = -1;
  base::SpinLockGuard guard(rilo_UsersLock());
  s_bBackupLocking = false;
}

void rilo_BackupNotice(int code, int skip, int n) {
  if (code == kBackupNoticeStart) FlagFile(true);
  if (rilo_Options().backup_info) {
    char text[16];
    int value = 4;
    if (code == kBackupNoticeStart && n > 0) value = 10 * (n > 99 ? 99 : n) + 4;
    std::snprintf(text, sizeof text, "-%d", value);
    base::SpinLockGuard guard(rilo_UsersLock());
    ForEachInUse([&](USERSTRU* u) {
      if (u->iUserStru != skip && !IsConsoleTool(u) && u->hSocketErr >= 0) {
        // From this thread the notice goes out on the target's second channel only.
        rilo_SendAnswer2(u, text, 0, code);
        if (rilo_DebugLevel() > 0)
          rilo_WriteUserLog(u, -1, "INFO  send backup %s notice", NoticeWord(code));
      }
      return true;
    });
  }
  if (code == kBackupNoticeStop) FlagFile(false);
}

int rilo_AnyoneActive(int slot) {
  bool any_user = false;
  bool active = false;
  {
    base::SpinLockGuard guard(rilo_UsersLock());
    any_user = rilo_UsersInUse() > 0;
    if (any_user && rilo_Options().backup_info) {
      ForEachInUse([&](USERSTRU* u) {
        if (TakesPart(u, slot) && !u->bBackupBusy) active = true;
        return !active;
      });
      return active ? 1 : 0;
    }
  }
  if (!any_user) return 0;
  // BACKUP_INFO off: the shared tables must hold no file or record lock. The users lock is
  // released before the tables section is taken, so the two are never held together.
  TablesSection section(rilo_TablesLock());
  const RegistryCounts counts = rilo_RegistryCounts();
  for (uint32_t i = 0; i < counts.uiTablesTop; ++i) {
    TABLESTRU* t = rilo_TableAt(i);
    if (!t || !t->szTable || !t->bShared) continue;
    if ((t->pGlobe && t->pGlobe->bLocked) || !rilo_ListIsEmpty(&t->LocksList)) return 1;
  }
  return 0;
}

void rilo_BackupUnlock(const USERSTRU* user, int wait_ms) {
  const int slot = user ? user->iUserStru : 0;
  wait_ms = BoundedWaitMs(wait_ms);
  rilo_BackupNotice(kBackupNoticeWait, slot, 0);
  Pause(50);
  const auto start = Clock::now();
  while (ElapsedMs(start) < wait_ms && !rilo_StopRequested()) {
    bool busy = false;
    if (rilo_Options().backup_info) {
      base::SpinLockGuard guard(rilo_UsersLock());
      ForEachInUse([&](USERSTRU* u) {
        if (TakesPart(u, slot) && u->bBackupBusy) busy = true;
        return !busy;
      });
    }
    if (!busy) break;
    Pause(ElapsedMs(start) > 1000 ? 250 : 50);
  }
  s_iBackupOwner = -1;
  rilo_ServerLocked(-1);
  rilo_BackupNotice(kBackupNoticeStop, slot, 0);
}

int rilo_BackupLock(USERSTRU* user, bool take, int wait_s, int n) {
  if (!user) return s_iBackupOwner.load() > 0 ? 1 : 0;
  // The flag file goes into the data directory, which the table service takes when it is first
  // used: a lock taken by a connection that has opened nothing yet attaches it here.
  rilo_TablesAttach();
  const int wait_ms = BoundedWaitMs(static_cast<int64_t>(wait_s) * 1000);
  const int slot = user->iUserStru;
  if (!take) {
    if (s_iBackupOwner.load() <= 0) return 0;
    if (s_iBackupOwner.load() != slot && !IsConsoleTool(user) && !user->bBackupBusy) return 1;
    rilo_BackupUnlock(user, wait_ms);
    return 0;
  }
  if (s_iBackupOwner.load() > 0) return 1;
  {
    base::SpinLockGuard guard(rilo_UsersLock());
    if (s_bBackupLocking) return 0;
    s_bBackupLocking = true;
  }
  const bool info = rilo_Options().backup_info;
  if (info) {
    rilo_ServerLocked(1);
    // A connection that has just logged in may be about to open its second channel: one more
    // look after a short pause. The pause is taken without the users lock, which the
    // second-channel attach needs.
    int missing = WithoutSecondChannel(slot);
    if (missing) {
      Pause(250);
      missing = WithoutSecondChannel(slot);
    }
    if (missing) {
      rilo_ServerLocked(-1);
      EndAttempt();
      if (rilo_DebugLevel() > 0)
        rilo_WriteLog(-1, "DEBUG connection %d sure not able for backup", missing - 1);
      return 0;
    }
    rilo_BackupNotice(kBackupNoticeStart, slot, n);
  } else {
    s_iBackupOwner = slot;
  }
  const auto start = Clock::now();
  while (ElapsedMs(start) < wait_ms && !rilo_StopRequested() && rilo_AnyoneActive(slot)) {
    bool ready = false;
    if (info) {
      base::SpinLockGuard guard(rilo_UsersLock());
      ForEachInUse([&](USERSTRU* u) {
        if (u->bBackupReady) {
          u->bBackupReady = 0;
          ready = true;
        }
        return true;
      });
    }
    if (ready) break;
    Pause(100);
  }
  int result;
  if (rilo_AnyoneActive(slot)) {
    rilo_BackupUnlock(user, wait_ms);
    base::SpinLockGuard guard(rilo_UsersLock());
    ForEachInUse([](USERSTRU* u) {
      u->bBackupReady = 0;
      return true;
    });
    result = 0;
  } else {
    s_iBackupOwner = slot;
    result = 1;
  }
  EndAttempt();
  return result;
}

bool rilo_BackupPause(USERSTRU* user, char state) {
  if (!user) return false;
  base::SpinLockGuard guard(rilo_UsersLock());
  switch (state) {
    case 'X':
      user->bBackupReady = 1;
      return true;
    case 'T':
      user->bBackupBusy = 1;
      return true;
    case 'F':
      user->bBackupBusy = 0;
      return true;
    default:
      return false;
  }
}

void rilo_BackupPauseAnswer(USERSTRU* user, std::string_view state) {
  const bool ok = state.size() == 1 && rilo_BackupPause(user, state[0]);
  rilo_SendAnswer2(user, ok ? kAnsDone : kAnsNotNow, 1, kCodeDelayed);
}

void rilo_BackupReleaseUser(USERSTRU* user, int wait_ms) {
  if (user && user->iUserStru > 0 && s_iBackupOwner.load() == user->iUserStru)
    rilo_BackupUnlock(user, wait_ms);
  if (s_PreviousRelease) s_PreviousRelease(user, wait_ms);
}

void rilo_InstallBackupHooks() {
  AreaServiceHooks& h = rilo_AreaServiceHooks();
  if (h.release_user != &rilo_BackupReleaseUser) {
    s_PreviousRelease = h.release_user;
    h.release_user = &rilo_BackupReleaseUser;
  }
  h.backup_owner = &BackupOwnerIndex;
}

}  // namespace rilo::server
