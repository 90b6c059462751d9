#include "server/journal/journal_request.h"

#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstring>
#include <mutex>

#include "common/traffic_codec.h"
#include "runtime/base/bytes.h"
#include "server/core/logs.h"
#include "server/core/net/answer.h"
#include "server/core/net/packed_data.h"
#include "server/core/options.h"
#include "server/core/user_stru.h"
#include "server/journal/journal.h"

namespace rilo::server {

namespace {

// A pack buffer grown beyond this is freed after the answer.
constexpr uint32_t kKeepPackBuffer = 196605;
// Bytes that open every record: the length of the rest and the record sign.
constexpr size_t kRecordLead = 5;

std::atomic<uint64_t> s_ullActionPos{0};

bool ReadAt(int fd, uint8_t* out, size_t n, uint64_t at) {
  while (n > 0) {
    const ssize_t r = ::pread(fd, out, n, static_cast<off_t>(at));
    if (r < 0 && errno == EINTR) continue;
    if (r <= 0) return false;
    out += r;
    n -= static_cast<size_t>(r);
    at += static_cast<uint64_t>(r);
  }
  return true;
}

// The end of the span of whole records from pos within size, at most kActionSendMax bytes but
// the first record always; pos when no whole record starts there.
uint64_t CollectSpan(int fd, uint64_t pos, uint64_t size) {
  uint64_t end = pos;
  while (size - end >= kRecordLead) {
    uint8_t lead[kRecordLead];
    if (!ReadAt(fd, lead, sizeof lead, end) || lead[4] != kActionSign) break;
    const uint64_t record_end = end + 4 + base::LoadLe32(lead);
    if (record_end > size) break;
    if (end != pos && record_end - pos > kActionSendMax) break;
    end = record_end;
  }
  return end;
}

// Rolls the journal over. Requires: the journal's lock held. The next journal starts empty, so
// the position after the records sent last starts again at its beginning.
bool Roll() {
  if (rilo_ActionRename(false) != 1) return false;
  s_ullActionPos.store(0, std::memory_order_relaxed);
  return true;
}

}  // namespace

ActionChunk rilo_ActionRead(uint64_t pos, bool rollover) {
  ActionChunk out;
  std::lock_guard<std::mutex> guard(rilo_ActionLock());
  const int fd = rilo_ActionHandle(true);
  if (fd < 0) return out;
  if (pos == kActionPosNext) pos = s_ullActionPos.load(std::memory_order_relaxed);
  struct stat st {};
  if (::fstat(fd, &st) != 0) return out;
  const uint64_t size = static_cast<uint64_t>(st.st_size);
  const bool roll = rollover && rilo_ActionProtocolOn();
  if (pos >= size) {
    if (roll) out.rolled = Roll();
    return out;
  }
  const uint64_t end = CollectSpan(fd, pos, size);
  if (end == pos) return out;
  out.bytes.resize(static_cast<size_t>(end - pos));
  if (!ReadAt(fd, reinterpret_cast<uint8_t*>(out.bytes.data()), out.bytes.size(), pos)) {
    out.bytes.clear();
    return out;
  }
  s_ullActionPos.store(end, std::memory_order_relaxed);
  if (end == size && roll) out.rolled = Roll();
  out.next = end;
  out.ok = true;
  return out;
}

void rilo_ActionRequest(USERSTRU* user, uint64_t pos, bool rollover) {
  const ActionChunk chunk = rilo_ActionRead(pos, rollover);
  if (user->bUdfRunning) return;
  if (!chunk.ok) return rilo_SendAnswer(user, kAnsNotNow);
  const uint32_t lead = static_cast<uint32_t>(kAnsTrue.size());
  const uint32_t n = rilo_PackData(user, reinterpret_cast<const uint8_t*>(chunk.bytes.data()),
                                   static_cast<uint32_t>(chunk.bytes.size()), lead);
  std::memcpy(user->pZipBuffer, kAnsTrue.data(), lead);
  rilo_SendAnswer(user, reinterpret_cast<const char*>(user->pZipBuffer), lead + n);
  if (user->ulZipBufLen > kKeepPackBuffer) {
    if (rilo_DebugLevel() > 10)
      rilo_WriteUserLog(user, -1, "DEBUG rilo_ActionRequest() crypt-buffer size %lu free-ed",
                        static_cast<unsigned long>(user->ulZipBufLen));
    common::BufferRelease(&user->pZipBuffer, &user->ulZipBufLen);
  }
}

}  // namespace rilo::server
