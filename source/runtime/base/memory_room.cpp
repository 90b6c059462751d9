#include "runtime/base/memory_room.h"

#include <fcntl.h>
#include <unistd.h>

#include <atomic>
#include <cstdlib>

namespace rilo::base {

namespace {

constexpr uint64_t kReread = uint64_t{1} << 20;

std::atomic<uint64_t> g_ceiling{0};  // 0: the default

uint64_t PageSize() noexcept {
  const long p = sysconf(_SC_PAGESIZE);
  return p > 0 ? static_cast<uint64_t>(p) : 4096;
}

uint64_t DefaultCeiling() noexcept {
  const long pages = sysconf(_SC_PHYS_PAGES);
  if (pages <= 0) return 0;
  return static_cast<uint64_t>(pages) * PageSize() / 4 * 3;
}

// The resident set in bytes (second field of /proc/self/statm); 0 when it cannot be read.
uint64_t Resident() noexcept {
  const int fd = open("/proc/self/statm", O_RDONLY | O_CLOEXEC);
  if (fd < 0) return 0;
  char buf[128];
  const ssize_t n = read(fd, buf, sizeof buf - 1);
  close(fd);
  if (n <= 0) return 0;
  buf[n] = '\0';
  char* p = buf;
  (void)std::strtoull(p, &p, 10);
  return std::strtoull(p, nullptr, 10) * PageSize();
}

}  // namespace

bool MemoryRoomFor(size_t bytes) noexcept {
  if (bytes < kMemoryCheckedFrom) return true;
  static const uint64_t fallback = DefaultCeiling();
  const uint64_t set = g_ceiling.load(std::memory_order_relaxed);
  const uint64_t ceiling = set != 0 ? set : fallback;
  if (ceiling == 0) return true;
  if (bytes >= ceiling) return false;
  // The resident size is read again once a mebibyte has been asked for since the last reading;
  // in between what was asked for counts as resident.
  thread_local uint64_t resident = 0;
  thread_local uint64_t asked = kReread;
  if (asked >= kReread) {
    resident = Resident();
    asked = 0;
  }
  if (resident + asked > ceiling - bytes) return false;
  asked += bytes;
  return true;
}

void SetMemoryCeiling(uint64_t bytes) noexcept {
  g_ceiling.store(bytes, std::memory_order_relaxed);
}

}  // namespace rilo::base
