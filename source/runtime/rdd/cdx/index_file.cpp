/*
 * Wraps one POSIX descriptor for an index file and turns failing system calls into IxStatus values
 * that carry the path. Open or Create must succeed first: they set the descriptor and take the
 * device and inode, which Stamped later joins with the current size to key the process's change
 * log. Reads and writes carry their own offsets, so no call depends on a file position left by
 * another. Writes also pass a process-wide counter that can drop them, and a log of offsets and
 * lengths when the caller has set one.
 */
#include "runtime/rdd/cdx/index_file.h"

#include <errno.h>
#include <fcntl.h>
#include <string.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>

#include "runtime/io/os_open.h"

namespace rilo::runtime::index {

namespace {

// Reads errno, so it has to be called right after the failed call, before anything else can change
// it.
IxStatus OsError(std::string_view op, const std::string& path) {
  return IxStatus(IxCode::kIo, std::string(op) + " " + path + ": " + strerror(errno));
}

}  // namespace

IndexFile::~IndexFile() noexcept { Close(); }

// Resetting fd_ makes a second call harmless, which Open, Create and the destructor rely on. The
// path, the identity and the write log pointer stay as they were.
void IndexFile::Close() noexcept {
  if (fd_ >= 0) ::close(fd_);
  fd_ = -1;
}

IxStatus IndexFile::Open(std::string_view path, bool readonly) {
  Close();
  path_ = std::string(path);
  fd_ = io::OpenWithoutAccessTimes(path_.c_str(), (readonly ? O_RDONLY : O_RDWR) | O_CLOEXEC);
  if (fd_ < 0) return OsError("open", path_);
  return TakeIdentity();
}

IxStatus IndexFile::Create(std::string_view path) {
  Close();
  path_ = std::string(path);
  fd_ = io::OpenWithoutAccessTimes(path_.c_str(), O_RDWR | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
  if (fd_ < 0) return OsError("create", path_);
  return TakeIdentity();
}

// The identity is taken from the open descriptor, not from the path, so it names the file really
// opened even if the path is renamed or replaced meanwhile.
IxStatus IndexFile::TakeIdentity() {
  struct stat st;
  if (::fstat(fd_, &st) != 0) return OsError("stat", path_);
  dev_ = uint64_t(st.st_dev);
  ino_ = uint64_t(st.st_ino);
  return {};
}

IxStatus IndexFile::ReadAt(uint64_t off, uint8_t* buf, size_t len) const {
  size_t done = 0;
  while (done < len) {
    // pread may return fewer bytes than asked, so the loop goes on from done until len is reached.
    ssize_t r = ::pread(fd_, buf + done, len - done, off_t(off + done));
    if (r < 0) {
      if (errno == EINTR) continue;
      return OsError("read", path_);
    }
    // Zero means end of file. The offset reported is the start of the request, and buf may already
    // hold the bytes before the end.
    if (r == 0) return Corrupt(off, "read past end of file");
    done += size_t(r);
  }
  return {};
}

namespace {
// Writes of index files still made before the test hook drops the rest; negative: all.
std::atomic<long> g_writes_left{-1};
}  // namespace

void DropIndexWritesAfter(long n) { g_writes_left.store(n, std::memory_order_relaxed); }

bool IndexWritesDropped() { return g_writes_left.load(std::memory_order_relaxed) == 0; }

long IndexWritesLeft() { return g_writes_left.load(std::memory_order_relaxed); }

IxStatus IndexFile::WriteAt(uint64_t off, const uint8_t* buf, size_t len) {
  // Counts calls of WriteAt, not of pwrite: with 2 left, two calls write (2 to 1 to 0) and the
  // third returns success without touching the file or the log.
  if (const long left = g_writes_left.load(std::memory_order_relaxed); left >= 0) [[unlikely]] {
    if (left == 0) return {};
    g_writes_left.store(left - 1, std::memory_order_relaxed);
  }
  // Logged before the write, so a range whose write fails halfway is still listed as touched.
  if (write_log_) write_log_->emplace_back(off, len);
  size_t done = 0;
  while (done < len) {
    ssize_t r = ::pwrite(fd_, buf + done, len - done, off_t(off + done));
    if (r < 0) {
      if (errno == EINTR) continue;
      return OsError("write", path_);
    }
    done += size_t(r);
  }
  return {};
}

// The size is asked of the file's end, not of its status: reading a status asks for exact
// times, and a file system with fine-grained times then records the time of the next write
// again (one journal entry per write of an index under steady updates).
uint64_t IndexFile::Size() const {
  // Moving the file position here disturbs nothing, as pread and pwrite ignore it.
  const off_t end = ::lseek(fd_, 0, SEEK_END);
  return end < 0 ? 0 : uint64_t(end);
}

IndexFile::Stamp IndexFile::Stamped() const {
  Stamp s;
  s.dev = dev_;
  s.ino = ino_;
  s.size = Size();
  return s;
}

IxStatus IndexFile::Truncate(uint64_t size) {
  if (::ftruncate(fd_, off_t(size)) != 0) return OsError("truncate", path_);
  return {};
}

IxStatus IndexFile::Sync() {
  if (::fdatasync(fd_) != 0) return OsError("sync", path_);
  return {};
}

static int RangeLock(int fd, uint64_t off, uint64_t len, short type, bool wait) {
  struct flock fl;
  // Open-file-description locks require l_pid to be zero, which this clearing ensures.
  memset(&fl, 0, sizeof fl);
  fl.l_type = type;
  fl.l_whence = SEEK_SET;
  fl.l_start = off_t(off);
  fl.l_len = off_t(len);
  int r;
  // A waiting lock can be interrupted by a signal; it is then asked for again, not reported as
  // failed.
  do {
    r = ::fcntl(fd, wait ? F_OFD_SETLKW : F_OFD_SETLK, &fl);
  } while (r != 0 && errno == EINTR);
  return r;
}

IxStatus IndexFile::Lock(uint64_t off, uint64_t len, bool exclusive) {
  if (RangeLock(fd_, off, len, exclusive ? F_WRLCK : F_RDLCK, true) != 0)
    return OsError("lock", path_);
  return {};
}

IxStatus IndexFile::TryLock(uint64_t off, uint64_t len, bool exclusive) {
  if (RangeLock(fd_, off, len, exclusive ? F_WRLCK : F_RDLCK, false) != 0) {
    // POSIX allows either errno for a conflicting lock, so both become kLocked and other errors
    // stay I/O errors.
    if (errno == EAGAIN || errno == EACCES) return IxStatus(IxCode::kLocked, "locked " + path_);
    return OsError("lock", path_);
  }
  return {};
}

IxStatus IndexFile::Unlock(uint64_t off, uint64_t len) {
  if (RangeLock(fd_, off, len, F_UNLCK, true) != 0) return OsError("unlock", path_);
  return {};
}

IxStatus IndexFile::Corrupt(uint64_t off, std::string_view what) const {
  return IxStatus(IxCode::kCorrupt, "corrupt index " + path_ + " at offset " + std::to_string(off) +
                                        ": " + std::string(what));
}

}  // namespace rilo::runtime::index
