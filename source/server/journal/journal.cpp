#include "server/journal/journal.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/uio.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <vector>

#include "runtime/base/bytes.h"
#include "server/core/hooks.h"
#include "server/core/logs.h"
#include "server/core/options.h"
#include "server/core/user_stru.h"

namespace rilo::server {

namespace {

// ---- process-wide journal state ----
// s_bActionProtocol publishes nothing but itself (relaxed): a writer that sees it late writes one
// record more or less around a replay, as the journal's contract allows. Everything else is behind
// s_ActionLock.
std::atomic<bool> s_bActionProtocol{false};
thread_local bool t_muted = false;  // ActionMute in this thread
std::mutex s_ActionLock;
std::string s_szActionFile;  // written at start (before any connection) and read under s_ActionLock
int s_hActionFile = -1;
uint64_t g_end = 0;  // the file's size while it is open

// Journal clock of a wall-clock time.
uint64_t ClockOf(const timespec& ts) noexcept {
  return kActionEpochMillis + static_cast<uint64_t>(ts.tv_sec) * 1000ULL +
         static_cast<uint64_t>(ts.tv_nsec / 1000000);
}

bool ValidName(std::string_view s) noexcept {
  return s.size() <= kActionNameMax && s.find_first_of(std::string_view(";\0", 2)) == s.npos;
}

// Whether names holds exactly n names, each ended by ";" and none longer than the maximum.
bool ValidOrderList(std::string_view names, uint16_t n) noexcept {
  size_t count = 0, start = 0;
  for (size_t i = 0; i < names.size(); ++i) {
    if (names[i] == '\0') return false;
    if (names[i] != ';') continue;
    if (i - start > kActionNameMax) return false;
    ++count;
    start = i + 1;
  }
  return start == names.size() && count == n;
}

uint8_t* Put(uint8_t* p, std::string_view s) noexcept {
  if (!s.empty()) std::memcpy(p, s.data(), s.size());
  return p + s.size();
}

uint8_t* PutField(uint8_t* p, std::string_view s) noexcept {
  p = Put(p, s);
  *p = ';';
  return p + 1;
}

// Reads a ";"-ended field at *pos within end; false when there is none.
bool TakeField(const uint8_t* base, size_t end, size_t* pos, std::string_view* out) noexcept {
  const void* semi = std::memchr(base + *pos, ';', end - *pos);
  if (semi == nullptr) return false;
  const size_t at = static_cast<size_t>(static_cast<const uint8_t*>(semi) - base);
  *out = std::string_view(reinterpret_cast<const char*>(base + *pos), at - *pos);
  *pos = at + 1;
  return true;
}

// The thread's reusable header buffer: a record is built before the journal lock is taken, so
// each thread keeps its own (it grows to the largest header the thread has written).
std::vector<uint8_t>& HeaderBuffer() {
  thread_local std::vector<uint8_t> buffer(512);
  return buffer;
}

// What a write under the lock did, logged after the lock is released.
struct WriteOutcome {
  bool opened = false;    // a new handle was opened
  int open_error = 0;     // errno of a failed open or exclusive lock; 0 none
  size_t written = 0;     // bytes that reached the file
  size_t total = 0;       // bytes of the record
  int write_error = 0;    // errno of a failed write or sync
  bool cut_back = false;  // a short write was cut off the file again
};

// Opens the configured file. Requires: s_ActionLock held and s_hActionFile == -1. A second program
// (or server) holding the journal is refused: records of two writers would interleave.
int OpenJournal(bool create) {
  int flags = O_RDWR | O_APPEND | O_CLOEXEC | (create ? O_CREAT : 0);
  int fd = ::open(s_szActionFile.c_str(), flags, 0640);
  if (fd < 0) return -errno;
  if (::flock(fd, LOCK_EX | LOCK_NB) != 0) {
    int e = errno;
    ::close(fd);
    return -(e == EWOULDBLOCK ? EBUSY : e);
  }
  struct stat st {};
  if (::fstat(fd, &st) != 0) {
    int e = errno;
    ::close(fd);
    return -e;
  }
  s_hActionFile = fd;
  g_end = static_cast<uint64_t>(st.st_size);
  return fd;
}

// Writes header and data with one gathering write, continued after partial writes. Requires:
// s_ActionLock held, s_hActionFile open.
void WriteRecord(std::span<const uint8_t> header, std::span<const uint8_t> data,
                 WriteOutcome* out) {
  out->total = header.size() + data.size();
  while (out->written < out->total) {
    iovec parts[2];
    int n = 0;
    const size_t done = out->written;
    if (done < header.size()) {
      parts[n++] = {const_cast<uint8_t*>(header.data() + done), header.size() - done};
      if (!data.empty()) parts[n++] = {const_cast<uint8_t*>(data.data()), data.size()};
    } else {
      const size_t d = done - header.size();
      parts[n++] = {const_cast<uint8_t*>(data.data() + d), data.size() - d};
    }
    const ssize_t w = ::writev(s_hActionFile, parts, n);
    if (w < 0 && errno == EINTR) continue;
    if (w <= 0) {
      out->write_error = w < 0 ? errno : ENOSPC;
      break;
    }
    out->written += static_cast<size_t>(w);
  }
  if (out->written == out->total && rilo_Options().hard_commit && ::fdatasync(s_hActionFile) != 0)
    out->write_error = errno;
  if (out->written == out->total) {
    g_end += out->total;
    return;
  }
  // A torn record would end every reader at this place: take it off again.
  if (out->written > 0) out->cut_back = ::ftruncate(s_hActionFile, static_cast<off_t>(g_end)) == 0;
}

void CloseLocked() noexcept {
  if (s_hActionFile >= 0) ::close(s_hActionFile);
  s_hActionFile = -1;
  g_end = 0;
}

void CloseHook() { rilo_JournalClose(); }
void StartHook(std::string_view path) { rilo_JournalStart(path); }

}  // namespace

uint64_t rilo_ActionTime() noexcept {
  timespec ts{};
  ::clock_gettime(CLOCK_REALTIME, &ts);
  return ClockOf(ts);
}

size_t rilo_ActionHeaderSize(const ACTIONSTRU& rec) noexcept {
  if (!ValidName(rec.szTable) || !ValidName(rec.szDriver) || !ValidName(rec.szCdpage)) return 0;
  if (!ValidOrderList(rec.szOrders, rec.uiOrders)) return 0;
  if (rec.data.size() > kActionDataMax) return 0;
  size_t n = kActionFixedBytes + rec.szTable.size() + rec.szDriver.size() + rec.szCdpage.size() +
             rec.szOrders.size();
  const bool second = rilo_ActionHasSecond(rec.cAction);
  if (second) {
    if (!ValidName(rec.szSecondTag) || !ValidName(rec.szSecondTable) ||
        !ValidName(rec.szSecondDriver) || !ValidName(rec.szSecondCdpage))
      return 0;
    n += 4 + rec.szSecondTag.size() + rec.szSecondTable.size() + rec.szSecondDriver.size() +
         rec.szSecondCdpage.size();
  } else if (!rec.szSecondTag.empty() || !rec.szSecondTable.empty() ||
             !rec.szSecondDriver.empty() || !rec.szSecondCdpage.empty()) {
    return 0;
  }
  return n;
}

size_t rilo_ActionEncodeHeader(const ACTIONSTRU& rec, std::span<uint8_t> out) noexcept {
  const size_t n = rilo_ActionHeaderSize(rec);
  if (n == 0 || out.size() < n) return 0;
  uint8_t* p = out.data() + 4;
  *p++ = kActionSign;
  p = PutField(p, rec.szTable);
  p = PutField(p, rec.szDriver);
  p = PutField(p, rec.szCdpage);
  *p++ = static_cast<uint8_t>(rec.cAction);
  base::StoreLe16(p, rec.uiAreaID);
  base::StoreLe16(p + 2, rec.uiUserStru);
  base::StoreLe64(p + 4, rec.ullTime);
  base::StoreLe32(p + 12, static_cast<uint32_t>(rec.data.size()));
  base::StoreLe16(p + 16, rec.uiOrders);
  p = Put(p + 18, rec.szOrders);
  if (rilo_ActionHasSecond(rec.cAction)) {
    p = PutField(p, rec.szSecondTag);
    p = PutField(p, rec.szSecondTable);
    p = PutField(p, rec.szSecondDriver);
    p = PutField(p, rec.szSecondCdpage);
  }
  base::StoreLe32(out.data(), static_cast<uint32_t>(n - 4 + rec.data.size()));
  return static_cast<size_t>(p - out.data());
}

size_t rilo_ActionDecode(std::span<const uint8_t> bytes, ACTIONSTRU* out) noexcept {
  if (bytes.size() < 5 || bytes[4] != kActionSign) return 0;
  const uint64_t total = 4ULL + base::LoadLe32(bytes.data());
  if (total > bytes.size() || total < kActionFixedBytes) return 0;
  const uint8_t* b = bytes.data();
  const size_t end = static_cast<size_t>(total);
  ACTIONSTRU r;
  size_t pos = 5;
  if (!TakeField(b, end, &pos, &r.szTable) || !TakeField(b, end, &pos, &r.szDriver) ||
      !TakeField(b, end, &pos, &r.szCdpage))
    return 0;
  if (end - pos < 19) return 0;
  r.cAction = static_cast<char>(b[pos]);
  r.uiAreaID = base::LoadLe16(b + pos + 1);
  r.uiUserStru = base::LoadLe16(b + pos + 3);
  r.ullTime = base::LoadLe64(b + pos + 5);
  const uint32_t data_len = base::LoadLe32(b + pos + 13);
  r.uiOrders = base::LoadLe16(b + pos + 17);
  pos += 19;
  const size_t orders_start = pos;
  for (uint16_t i = 0; i < r.uiOrders; ++i) {
    std::string_view name;
    if (!TakeField(b, end, &pos, &name)) return 0;
  }
  r.szOrders =
      std::string_view(reinterpret_cast<const char*>(b + orders_start), pos - orders_start);
  if (rilo_ActionHasSecond(r.cAction)) {
    if (!TakeField(b, end, &pos, &r.szSecondTag) || !TakeField(b, end, &pos, &r.szSecondTable) ||
        !TakeField(b, end, &pos, &r.szSecondDriver) || !TakeField(b, end, &pos, &r.szSecondCdpage))
      return 0;
  }
  if (end - pos != data_len) return 0;
  r.data = bytes.subspan(pos, data_len);
  *out = r;
  return end;
}

void rilo_JournalStart(std::string_view path) {
  std::lock_guard<std::mutex> guard(s_ActionLock);
  CloseLocked();
  s_szActionFile.assign(path);
  s_bActionProtocol.store(!s_szActionFile.empty(), std::memory_order_relaxed);
}

void rilo_JournalClose() {
  std::lock_guard<std::mutex> guard(s_ActionLock);
  CloseLocked();
}

bool rilo_ActionProtocolOn() noexcept {
  return !t_muted && s_bActionProtocol.load(std::memory_order_relaxed);
}

ActionMute::ActionMute() noexcept : saved_(t_muted) { t_muted = true; }
ActionMute::~ActionMute() { t_muted = saved_; }

void rilo_SetActionProtocol(bool on) noexcept {
  s_bActionProtocol.store(on && !s_szActionFile.empty(), std::memory_order_relaxed);
}

std::string rilo_ActionFile() {
  std::lock_guard<std::mutex> guard(s_ActionLock);
  return s_szActionFile;
}

std::mutex& rilo_ActionLock() noexcept { return s_ActionLock; }

int rilo_ActionHandle(bool open_existing) {
  if (s_hActionFile < 0 && open_existing && !s_szActionFile.empty()) (void)OpenJournal(false);
  return s_hActionFile;
}

bool rilo_ActionWrite(const ACTIONSTRU& rec) {
  if (!rilo_ActionProtocolOn()) return false;
  const size_t header_size = rilo_ActionHeaderSize(rec);
  if (header_size == 0) {
    rilo_WriteLog(-1, "ERROR ! rilo_ActionProtocol refused a record of action %c (%lu data bytes)",
                  rec.cAction != 0 ? rec.cAction : '?',
                  static_cast<unsigned long>(rec.data.size()));
    return false;
  }
  std::vector<uint8_t>& header = HeaderBuffer();
  if (header.size() < header_size) header.resize(header_size);
  const size_t n = rilo_ActionEncodeHeader(rec, header);
  WriteOutcome result;
  std::string path;
  {
    std::lock_guard<std::mutex> guard(s_ActionLock);
    if (s_hActionFile < 0) {
      const int fd = OpenJournal(true);
      if (fd < 0) {
        result.open_error = -fd;
      } else {
        result.opened = true;
      }
    }
    if (s_hActionFile >= 0) WriteRecord({header.data(), n}, rec.data, &result);
    if (result.open_error != 0 || result.write_error != 0 || result.opened) path = s_szActionFile;
  }
  // The lines are written after the lock is released: the text logs take a lock of their own.
  if (result.open_error != 0) {
    rilo_WriteLog(-1, "ERROR ! rilo_ActionProtocol fail to open/create %s", path.c_str());
    return false;
  }
  if (result.opened && rilo_DebugLevel() > 10)
    rilo_WriteLog(-1, "DEBUG rilo_ActionProtocol created new log %s", path.c_str());
  if (result.written < result.total) {
    rilo_WriteLog(-1, "ERROR ! rilo_ActionProtocol(%s) fail to write into log %d of %d bytes",
                  path.c_str(), static_cast<int>(result.written), static_cast<int>(result.total));
    if (result.written > 0 && !result.cut_back)
      rilo_WriteLog(-1, "ERROR ! rilo_ActionProtocol(%s) could not cut a short record off: %s",
                    path.c_str(), std::strerror(result.write_error));
    return false;
  }
  if (result.write_error != 0) {
    rilo_WriteLog(-1, "ERROR ! rilo_ActionProtocol(%s) fail to commit: %s", path.c_str(),
                  std::strerror(result.write_error));
    return false;
  }
  return true;
}

bool rilo_ActionAppend(const USERSTRU* user, ACTIONSTRU& rec) {
  rec.uiUserStru = user != nullptr ? static_cast<uint16_t>(user->iUserStru) : 0;
  rec.ullTime = rilo_ActionTime();
  return rilo_ActionWrite(rec);
}

std::string rilo_ActionRolledName(std::string_view dir, int year, int month, int day, int hour,
                                  int minute, int second) {
  char name[64];
  std::snprintf(name, sizeof name, "rilodbx_%04d%02d%02d_%02d%02d%02d.log", year, month, day, hour,
                minute, second);
  std::string out(dir);
  return out.append(name);
}

int rilo_ActionRename(bool take_lock) {
  const time_t now = ::time(nullptr);
  tm local{};
  ::localtime_r(&now, &local);
  if (take_lock) s_ActionLock.lock();
  const std::string old_path = s_szActionFile;
  std::string dir = old_path.substr(0, old_path.find_last_of('/') + 1);
  std::string new_path =
      rilo_ActionRolledName(dir, local.tm_year + 1900, local.tm_mon + 1, local.tm_mday,
                            local.tm_hour, local.tm_min, local.tm_sec);
  const size_t name_len = new_path.size() - dir.size();
  bool ok = !old_path.empty() && dir.size() + name_len <= 262;
  if (ok) {
    CloseLocked();
    struct stat st {};
    ok = ::stat(old_path.c_str(), &st) == 0;
  }
  if (ok) {
    // A dated file that already exists (two rollovers in one second) is never replaced.
    ok = ::renameat2(AT_FDCWD, old_path.c_str(), AT_FDCWD, new_path.c_str(), RENAME_NOREPLACE) == 0;
    if (!ok && errno == EINVAL) {  // a file system without the no-replace rename
      ok = ::link(old_path.c_str(), new_path.c_str()) == 0;
      if (ok) ok = ::unlink(old_path.c_str()) == 0;
    }
  }
  if (take_lock) s_ActionLock.unlock();
  if (ok && rilo_DebugLevel() > 0)
    rilo_WriteLog(-1, "INFO: data-change-log: %s --> %s", old_path.c_str(), new_path.c_str());
  return ok ? 1 : 0;
}

int rilo_ActionRollover(USERSTRU* user, bool take_lock) {
  (void)user;
  if (!rilo_ActionProtocolOn()) return 1;
  return rilo_ActionRename(take_lock);
}

void rilo_InstallJournal() {
  CoreHooks& hooks = rilo_Hooks();
  hooks.journal_start = &StartHook;
  hooks.journal_close = &CloseHook;
}

}  // namespace rilo::server
