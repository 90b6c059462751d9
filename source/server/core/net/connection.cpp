#include "server/core/net/connection.h"

#include <poll.h>
#include <sys/socket.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <new>
#include <string>
#include <thread>
#include <utility>

#include "common/crypt_slots.h"
#include "common/receive_spin.h"
#include "common/traffic_codec.h"
#include "common/wire_keys.h"
#include "runtime/base/bytes.h"
#include "runtime/base/hex.h"
#include "runtime/base/ticks.h"
#include "runtime/lang/thread_state.h"
#include "server/core/error_handler.h"
#include "server/core/hooks.h"
#include "server/core/logs.h"
#include "server/core/net/answer.h"
#include "server/core/net/dispatcher.h"
#include "server/core/net/listener.h"
#include "server/core/net/net_settings.h"
#include "server/core/net/request_mask.h"
#include "server/core/net/second_channel.h"
#include "server/core/options.h"
#include "server/core/stop_flag.h"
#include "server/core/user_stru.h"

namespace rilo::server {
namespace {

constexpr uint32_t kStd = common::kStdBufferLen;
constexpr std::string_view kGreetingHead = "RiloDBx Server 3.00;";

// The records and their counts (guarded by s_UsersLock). The array is made once, when the
// listener starts, and lives until the process ends: detached threads may still look at it.
struct UsersCounts {
  USERSTRU* users = nullptr;
  int capacity = 0;
  int in_use = 0;
  int peak = 0;
  int hint = 0;  // every slot below it is in use
};

UsersCounts s_Users;
base::SpinLock s_UsersLock;
thread_local USERSTRU* t_current = nullptr;

// The start-up hooks are in place before MAIN runs (the users file is loaded before the
// listener starts).
[[maybe_unused]] const bool s_Registered = [] {
  rilo_InstallNetHooks();
  return true;
}();

void FreeText(char*& p) {
  std::free(p);
  p = nullptr;
}

void CloseFd(int& fd) {
  if (fd >= 0) close(fd);
  fd = -1;
}

bool LoggedIn(const USERSTRU* u) { return u->szExename[0] != '\0'; }

// The request loop's end-of-frame messages when the length or the body does not arrive.
void LogShortRead(USERSTRU* u, size_t got, bool header, uint32_t want) {
  const char* addr = u->szAddr ? u->szAddr : "";
  if (u->hSocket < 0) {
    if (rilo_LogAbove(0))
      rilo_WriteLog(-1, "DEBUG thread2() %s:%d terminated by mgmt(0)", addr, u->iPort);
    return;
  }
  if (got > 0) {
    if (LoggedIn(u)) {
      if (header)
        rilo_WriteLog(-1, "ERROR thread2() rilo_SockRec(%lu) <> RILO_MSGSIZE_LEN [%s:%s (%d)]",
                      static_cast<unsigned long>(got), addr, u->szExename, errno);
      else
        rilo_WriteLog(-1, "ERROR thread2() rilo_SockRec(%lu) != ulRecvLen(%lu) [%s:%s (%d)]",
                      static_cast<unsigned long>(got), static_cast<unsigned long>(want), addr,
                      u->szExename, errno);
    } else if (rilo_LogAbove(0)) {
      if (header)
        rilo_WriteLog(
            -1,
            "DEBUG thread2() no RiloDBx client at %s:%d ! rilo_SockRec(%lu) != RILO_MSGSIZE_LEN",
            addr, u->iPort, static_cast<unsigned long>(got));
      else
        rilo_WriteLog(
            -1, "DEBUG thread2() no RiloDBx client at %s:%d ! rilo_SockRec(%lu) != ulRecvLen(%lu)",
            addr, u->iPort, static_cast<unsigned long>(got), static_cast<unsigned long>(want));
    }
    return;
  }
  const int err = errno;
  if (err != 0 && err != ENOENT && LoggedIn(u)) {
    rilo_WriteLog(-1, "ERROR thread2() Socket error: %s [%s:%s (%d)]", std::strerror(err), addr,
                  u->szExename, err);
  } else if (rilo_LogAbove(0) && u->bCloseConnection) {
    rilo_WriteLog(-1, "DEBUG thread2() %s:%d (%s) terminated by management", addr, u->iPort,
                  u->szExename);
  } else if (rilo_LogAbove(10) && rilo_KeepAliveMs() > 0) {
    rilo_WriteLog(-1, "DEBUG thread2() %s:%d (%s) probably lost network connection", addr, u->iPort,
                  u->szExename);
  }
}

// Read-ahead of the connection thread: one receive usually brings a frame's header and body
// together, so a small request costs one system call. Only the thread's own main socket uses it.
struct ReadAhead {
  uint8_t buf[16384];
  size_t begin = 0, end = 0;
};
thread_local ReadAhead t_ahead;

bool WaitReadable(int fd, int timeout_ms);

// The connection thread's busy wait for its next request (RECV_SPIN_US).
thread_local common::ReceiveSpin t_spin;

// Receives exactly n bytes of the main socket through the read-ahead, with the waits of
// rilo_SockRecv; a zero byte is written behind them. With spin, the first wait polls the
// socket for a moment before it sleeps.
size_t StagedRecv(int fd, uint8_t* dst, size_t n, int first_ms, int gap_ms,
                  common::ReceiveSpin* spin = nullptr) {
  ReadAhead& a = t_ahead;
  size_t got = std::min(n, a.end - a.begin);
  std::memcpy(dst, a.buf + a.begin, got);
  a.begin += got;
  bool first = got == 0;
  if (!first) spin = nullptr;  // bytes were waiting: no wait to spin in
  bool spin_now = spin != nullptr;
  while (got < n) {
    const bool direct = n - got >= sizeof a.buf;
    uint8_t* into = direct ? dst + got : a.buf;
    const size_t room = direct ? n - got : sizeof a.buf;
    const int wait = first ? first_ms : gap_ms;
    ssize_t r = -1;
    if (spin_now) r = spin->Recv(fd, into, room, wait);
    // Data that is already there is taken without waiting; a bounded wait polls only then.
    if (!spin_now || (r < 0 && errno == EAGAIN))
      r = recv(fd, into, room, wait >= 0 ? MSG_DONTWAIT : 0);
    spin_now = false;
    if (r < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
      if (!WaitReadable(fd, wait)) {
        errno = ETIMEDOUT;
        break;
      }
      continue;
    }
    if (r < 0 && errno == EINTR) continue;
    if (r <= 0) {
      if (r == 0) errno = 0;
      break;
    }
    first = false;
    if (spin != nullptr) spin->Arrived();
    if (direct) {
      got += size_t(r);
    } else {
      const size_t take = std::min(size_t(r), n - got);
      std::memcpy(dst + got, a.buf, take);
      got += take;
      a.begin = take;
      a.end = size_t(r);
    }
  }
  dst[got] = 0;
  return got;
}

bool WaitReadable(int fd, int timeout_ms) {
  pollfd p{fd, POLLIN, 0};
  for (;;) {
    const int r = poll(&p, 1, timeout_ms);
    if (r < 0 && errno == EINTR) continue;
    return r > 0;
  }
}

void Greet(USERSTRU* u) {
  common::rilo_RandomBytes(u->cryptSalt, sizeof u->cryptSalt);
  char greeting[64];
  const size_t n = rilo_BuildGreeting(u->cryptSalt, rilo_Options().crypt_required, greeting);
  rilo_SendAnswer(u, greeting, uint32_t(n));
  // Idle time counts from the greeting until the first request finishes.
  u->llLastAct = base::MilliSec();
  rilo_CountTraffic(0, 0, u->ulBytesSent, false);
  u->ulBytesSent = 0;
}

// One request: read, decode, gate, dispatch, bookkeeping. False ends the connection. The next
// request's first byte is waited for at most first_ms (-1: without limit).
bool HandleOne(USERSTRU* u, int first_ms) {
  errno = 0;
  const NetSettings& ns = rilo_NetSettings();
  uint8_t header[5];
  const size_t got = StagedRecv(u->hSocket, header, 4, first_ms, ns.frame_gap_ms, &t_spin);
  if (got == 0 && first_ms >= 0 && errno == ETIMEDOUT && !rilo_StopFlag(0)) {
    if (rilo_LogAbove(0))
      rilo_WriteLog(-1, "INFO: no login from %s:%d within %d s, connection closed",
                    u->szAddr ? u->szAddr : "", u->iPort, rilo_Options().login_timeout_s);
    return false;
  }
  if (got < 4) {
    LogShortRead(u, got, true, 4);
    return false;
  }
  common::FrameHeader fh;
  const uint32_t limit = LoggedIn(u) ? ns.max_frame : ns.max_frame_before_login;
  switch (common::ParseFrameHeader(header, u->zstream != nullptr, limit, &fh)) {
    case common::FrameVerdict::kEmpty:
      if (u->hSocket < 0 && rilo_LogAbove(0))
        rilo_WriteLog(-1, "DEBUG thread2() terminated by mgmt(1)");
      return false;
    case common::FrameVerdict::kTooBig:
      rilo_WriteLog(-1, "ERROR thread2() %s:%d too big packet size %lu", u->szAddr ? u->szAddr : "",
                    u->iPort, static_cast<unsigned long>(fh.length));
      return false;
    case common::FrameVerdict::kOk:
      break;
  }
  uint32_t len = fh.length;
  if (len >= u->ulBufferLen) rilo_ResizeRecvBuffer(u, len);
  const size_t body = StagedRecv(u->hSocket, u->pBuffer, len, ns.frame_gap_ms, ns.frame_gap_ms);
  if (body < len) {
    LogShortRead(u, body, false, len);
    return false;
  }
  if (fh.compressed || u->bTrafficKey) {
    len = common::rilo_CodecDecode(u->zstream, &u->pBuffer, len, &u->ulBufferLen, fh.compressed,
                                   limit);
  }
  if (len <= 1) {
    if (!LoggedIn(u)) {
      if (rilo_LogAbove(0))
        rilo_WriteLog(-1, "DEBUG thread2() no RiloDBx client at %s:%d ! wrong command",
                      u->szAddr ? u->szAddr : "", u->iPort);
      return false;
    }
    rilo_WriteLog(-1, "ERROR thread2() command format: %lu too short [%s:%s (%d)]",
                  static_cast<unsigned long>(len), u->szAddr ? u->szAddr : "", u->szExename, errno);
    rilo_SendAnswer(u, kAnsUnknown);
    u->ulBytesSent = 0;
    return true;
  }
  u->ulRecvLen = len;
  u->pBuffer[len] = 0;
  if (rilo_LogAbove(14)) {
    rilo_WriteUserLog(u, -1, "<< %s: (len %lu)", rilo_CmdName(u->pBuffer[0]),
                      static_cast<unsigned long>(len));
    if (rilo_LogAbove(19)) {
      char shown[1024];
      const size_t n =
          rilo_MaskRequest(reinterpret_cast<const char*>(u->pBuffer), len, shown, sizeof shown);
      rilo_WriteUserLog(u, 0, shown);
      (void)n;
    }
  }
  const uint8_t first = u->pBuffer[0];
  if (rilo_Options().crypt_required && !u->bTrafficKey && first != 'X' && first != 'Z' &&
      first != 'K') {
    if (rilo_LogAbove(0))
      rilo_WriteLog(-1, "DEBUG thread2() RiloDBx client at %s:%d ! not using encryption",
                    u->szAddr ? u->szAddr : "", u->iPort);
    return false;
  }
  u->bAnswerSent = 0;
  u->ulBytesSent = 0;
  int handled = 0;
  try {
    handled = rilo_ParseCommand(u);
  } catch (const std::bad_alloc&) {
    rilo_WriteLog(-1, "ERROR thread2() out of memory, connection %s:%d closed",
                  u->szAddr ? u->szAddr : "", u->iPort);
    return false;
  }
  if (!handled) {
    char shown[256];
    rilo_MaskRequest(reinterpret_cast<const char*>(u->pBuffer), len, shown, sizeof shown);
    rilo_WriteLog(-1, "ERROR rilo_ParseCommand() %s", shown);
    if (u->ulBytesSent == 0 && !u->bAnswerSent) rilo_SendAnswer(u, kAnsUnknown);
  }
  u->bAnswerSent = 0;
  if (u->bCloseConnection) return false;
  u->llLastAct = base::MilliSec();
  // Management lists and crash reports show it: secrets are masked.
  rilo_MaskRequest(reinterpret_cast<const char*>(u->pBuffer), len, u->szLastCmd,
                   sizeof u->szLastCmd);
  u->iHbError = 0;
  if (u->ulBufferLen > kStd) rilo_ResizeRecvBuffer(u, 0);
  const bool udf = u->bUdfRunning != 0;
  u->bUdfRunning = 0;
  // The runtime collects without being asked, so the 256th-call nudge has nothing to do.
  (void)rilo_CountTraffic(1, uint64_t(len) + 4, u->ulBytesSent, udf);
  u->ulBytesSent = 0;
  return true;
}

void Thread2(USERSTRU* u) {
  u->hPipe[0] = u->hPipe[1] = -1;
  u->ulThreadID = rilo_ThreadId();
  ERRORSYS();
  rilo_InitThreadSets();
  rilo_DeleteUserLogOf(u->iUserStru);
  Greet(u);
  t_ahead.begin = t_ahead.end = 0;
  t_spin.Start(rilo_NetSettings().recv_spin_us);
  // The receive of the next header is the wait: a shutdown of the socket by another thread
  // (stop, zombie watch, management) ends it.
  // A connection has LOGIN_TIMEOUT seconds from its greeting to log in; it cannot hold its
  // slot without one.
  const int login_limit_s = rilo_Options().login_timeout_s;
  const uint64_t login_deadline = base::MilliSec() + uint64_t(login_limit_s) * 1000;
  while (!rilo_StopFlag(0) && u->hSocket >= 0) {
    int first_ms = -1;
    if (login_limit_s > 0 && !u->bLoggedIn) {
      const uint64_t now = base::MilliSec();
      first_ms = now >= login_deadline ? 0 : int(login_deadline - now);
    }
    if (!HandleOne(u, first_ms)) {
      if (rilo_StopFlag(0) && rilo_LogAbove(9))
        rilo_WriteUserLog(u, 0, "Thread2 exit by management shutdown");
      break;
    }
  }
  rilo_SetUStru(nullptr);
  rilo_CloseUser(u);
}

}  // namespace

// ---- the array ----

void rilo_AllocUsers(int max) {
  base::SpinLockGuard guard(s_UsersLock);
  if (s_Users.users != nullptr) return;
  if (max < 1) max = 1;
  // One entry more than the maximum, as the other shared arrays have; only max are used.
  s_Users.users = new USERSTRU[size_t(max) + 1];
  s_Users.capacity = max;
}

USERSTRU* rilo_UserAt(int i) {
  return (i >= 0 && i < s_Users.capacity) ? s_Users.users + i : nullptr;
}
int rilo_UsersCapacity() { return s_Users.capacity; }
int rilo_UsersInUse() { return s_Users.in_use; }
int rilo_UsersPeak() { return s_Users.peak; }
base::SpinLock& rilo_UsersLock() { return s_UsersLock; }

USERSTRU* rilo_GetUStru() { return t_current; }
void rilo_SetUStru(USERSTRU* user) {
  t_current = user;
  runtime::Thread().connection = user;
}
uint32_t rilo_ThreadId() {
  static thread_local const uint32_t id = uint32_t(syscall(SYS_gettid));
  return id;
}

USERSTRU* rilo_InitUser(int socket) {
  USERSTRU* u = nullptr;
  {
    base::SpinLockGuard guard(s_UsersLock);
    for (int i = s_Users.hint; i < rilo_UsersCapacity(); ++i) {
      USERSTRU* cand = rilo_UserAt(i);
      if (cand->iUserStru != 0) continue;
      // The record's members need no destruction; only critSect survives the reuse.
      std::recursive_mutex* cs = std::exchange(cand->critSect, nullptr);
      new (cand) USERSTRU();
      cand->critSect = cs;
      cand->iUserStru = i + 1;
      s_Users.hint = i + 1;
      if (++s_Users.in_use > s_Users.peak) s_Users.peak = s_Users.in_use;
      cand->hSocketErr = -1;
      cand->hSocket = socket;
      u = cand;
      break;
    }
  }
  if (u == nullptr) {
    rilo_WriteLog(-1, "ERROR configured max users ( %d ) outreached ...", rilo_UsersMax());
    return nullptr;
  }
  if (u->critSect == nullptr) u->critSect = new std::recursive_mutex;
  u->hPipe[0] = u->hPipe[1] = -1;
  u->uiAccess = (socket < 0 || !rilo_PassOption(1)) ? int16_t(-1) : int16_t(0);
  u->iZipRecord = -1;
  u->bDbEvalAllowed = 1;
  u->uiDriver = rilo_Options().driver == 1 ? 1 : 0;
  u->ulDbEvalTimeout = 120000;
  return u;
}

void rilo_CloseUser(USERSTRU* u) {
  std::lock_guard<std::recursive_mutex> cs(*u->critSect);
  const int index_of_slot = u->iUserStru - 1;
  FreeText(u->szHbError);
  FreeText(u->szVersion);
  FreeText(u->szDateFormat);
  if (auto* close_all = rilo_AreaServiceHooks().close_all_areas) close_all(u);
  common::BufferRelease(&u->pZipBuffer, &u->ulZipBufLen);
  if (auto* release = rilo_AreaServiceHooks().release_user) release(u, 20000);
  if (u->hSocketErr >= 0) shutdown(u->hSocketErr, SHUT_RDWR);
  if (u->hSocket >= 0) shutdown(u->hSocket, SHUT_RDWR);
  common::rilo_CodecFree(u->zstream);
  u->zstream = nullptr;
  CloseFd(u->hPipe[0]);
  CloseFd(u->hPipe[1]);
  if (rilo_LogAbove(0)) {
    int in_use, peak;
    {
      base::SpinLockGuard guard(s_UsersLock);
      in_use = s_Users.in_use - 1;
      peak = s_Users.peak;
    }
    int tables_open = 0, tables_top = 0;
    if (auto* counts = rilo_Hooks().table_counts) counts(&tables_open, &tables_top);
    rilo_WriteLog(-1, "INFO: disconnect %s:%d %s users=(%d : %d : %d), tables=(%d : %d)",
                  u->szAddr ? u->szAddr : "(null)", u->iPort,
                  u->szExename[0] ? u->szExename : "(null)", u->iUserStru - 1, in_use, peak,
                  tables_open, tables_top);
  }
  FreeText(u->szAddr);
  FreeText(u->szNetname);
  FreeText(u->szUsername);
  int err_fd, main_fd;
  {
    base::SpinLockGuard guard(s_UsersLock);
    common::BufferRelease(&u->pBuffer, &u->ulBufferLen);
    common::BufferRelease(&u->pSendBuffer, &u->ulSndBufLen);
    s_Users.in_use--;
    const int index = u->iUserStru - 1;
    if (index < s_Users.hint) s_Users.hint = index;
    // The sockets leave the record here and are closed by this thread below, once no scan can
    // reach them through the slot.
    err_fd = u->hSocketErr;
    main_fd = u->hSocket;
    u->hSocketErr = u->hSocket = -1;
    u->bKeepCS = 1;
    u->iUserStru = 0;
  }
  // From here on the slot may be taken again: only the local copies are used.
  rilo_ReleaseSecondChannel(index_of_slot, err_fd);
  if (main_fd >= 0) close(main_fd);
}

USERSTRU* rilo_FindUserByThread(uint32_t thread_id) {
  if (thread_id == 0) return nullptr;
  base::SpinLockGuard guard(s_UsersLock);
  int seen = 0;
  for (int i = 0; i < s_Users.peak && i < rilo_UsersCapacity() && seen < s_Users.in_use; ++i) {
    USERSTRU* u = rilo_UserAt(i);
    if (u->iUserStru == 0) continue;
    ++seen;
    if (u->ulThreadID == thread_id) return u;
  }
  return nullptr;
}

// ---- thread and helpers ----

bool rilo_StartConnectionThread(USERSTRU* user) {
  try {
    std::thread t(Thread2, user);
    user->hThread = t.native_handle();
    t.detach();
    return true;
  } catch (const std::system_error&) {
    return false;
  }
}

size_t rilo_SockRecv(int fd, uint8_t* buf, size_t n, int first_ms, int gap_ms) {
  size_t got = 0;
  bool first = true;
  while (got < n) {
    const int wait = first ? first_ms : gap_ms;
    if (wait >= 0 && !WaitReadable(fd, wait)) break;
    const ssize_t r = recv(fd, buf + got, n - got, 0);
    if (r > 0) {
      got += size_t(r);
      first = false;
      continue;
    }
    if (r < 0 && errno == EINTR) continue;
    if (r == 0) errno = 0;
    break;
  }
  buf[got] = 0;
  return got;
}

void rilo_ResizeRecvBuffer(USERSTRU* u, uint32_t n) {
  if (n > 0 && rilo_LogAbove(10))
    rilo_WriteUserLog(u, -1, "DEBUG recv-buffer size %lu realloc",
                      static_cast<unsigned long>(n) + 1);
  if (n == 0 && rilo_LogAbove(10))
    rilo_WriteUserLog(u, -1, "DEBUG recv-buffer size %lu free-ed",
                      static_cast<unsigned long>(u->ulBufferLen));
  base::SpinLockGuard guard(s_UsersLock);
  common::BufferResize(&u->pBuffer, &u->ulBufferLen, n > 0 ? n + 1 : kStd);
}

size_t rilo_BuildGreeting(const uint8_t* salt, bool crypt_required, char* out) {
  std::memcpy(out, kGreetingHead.data(), kGreetingHead.size());
  size_t n = kGreetingHead.size();
  out[n++] = crypt_required ? 'Y' : 'N';
  uint8_t cipher[16];
  uint32_t clen = 0;
  common::rilo_Encrypt(salt, uint32_t(common::kSaltLength), cipher, &clen,
                       rilo_NetSettings().internal_password.c_str(), 1);
  base::BinToHex(cipher, long(clen), out + n);
  n += 2 * clen;
  out[n] = 0;
  return n;
}

}  // namespace rilo::server
