// OS files: share modes by an advisory whole-file flock (shared for shared
// opens, exclusive for deny-write and exclusive opens, never waiting), which is
// what the established runtime does on Linux, so both refuse each other;
// byte-range locks by open-file-description locks (F_OFD_SETLK), which conflict
// between separate opens inside one process and with other processes' POSIX
// record locks.  Process-wide (classic F_SETLK) locks are never used: they
// would not separate two work areas of one process.
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <string>

#include "runtime/io/file.h"
#include "runtime/io/os_open.h"
#include "runtime/io/read_ring.h"

namespace rilo::runtime::io {
namespace {

// Owns the descriptor. Closing it also drops the flock taken at open and the byte-range locks,
// because both belong to the open file description. Reads and writes carry their own offsets, so
// the descriptor's file position holds no state.
class OsFile final : public File {
 public:
  OsFile(int fd, std::string name, bool read_only, bool exclusive) : fd_(fd) {
    name_ = std::move(name);
    read_only_ = read_only;
    exclusive_ = exclusive;
  }
  ~OsFile() noexcept override {
    if (fd_ >= 0) ::close(fd_);
  }

  // Loops because pread may return less than asked. A count below buf.size() therefore means the
  // end of the file was reached; an error discards the count of bytes already read.
  IoResult<size_t> ReadAt(uint64_t off, std::span<uint8_t> buf) override {
    size_t done = 0;
    while (done < buf.size()) {
      ssize_t n = ::pread(fd_, buf.data() + done, buf.size() - done, static_cast<off_t>(off + done));
      if (n < 0) {
        if (errno == EINTR) continue;
        return IoStatus::FromErrno(errno);
      }
      if (n == 0) break;
      done += static_cast<size_t>(n);
    }
    return done;
  }

  // A single piece gains nothing from a ring, so it goes straight to the base class. The same path
  // serves a thread without a ring, where st is still unset.
  IoStatus ReadMany(std::span<ReadPiece> pieces) override {
    IoStatus st;
    if (pieces.size() > 1 && RingRead(fd_, pieces, &st)) return st;
    return File::ReadMany(pieces);
  }

  // Loops until all bytes are written. On an error the bytes of earlier rounds stay in the file,
  // so a failed write may be partial.
  IoStatus WriteAt(uint64_t off, std::span<const uint8_t> data) override {
    if (read_only_) return IoStatus::Os(kOsAccessDenied);
    size_t done = 0;
    while (done < data.size()) {
      ssize_t n = ::pwrite(fd_, data.data() + done, data.size() - done, static_cast<off_t>(off + done));
      if (n < 0) {
        if (errno == EINTR) continue;
        return IoStatus::FromErrno(errno);
      }
      done += static_cast<size_t>(n);
    }
    return IoStatus::Ok();
  }

  IoResult<uint64_t> Size() override {
    // Shared tables ask for their size on every record-count read; seeking to the end costs a
    // fraction of fstat (which glibc routes through a path lookup). The offset is unused: all
    // reads and writes are positional.
    const off_t end = ::lseek(fd_, 0, SEEK_END);
    if (end < 0) return IoStatus::FromErrno(errno);
    return static_cast<uint64_t>(end);
  }

  // Also lengthens: a size beyond the current end adds bytes that read as zero.
  IoStatus Truncate(uint64_t size) override {
    if (read_only_) return IoStatus::Os(kOsAccessDenied);
    if (::ftruncate(fd_, static_cast<off_t>(size)) != 0) return IoStatus::FromErrno(errno);
    return IoStatus::Ok();
  }

  IoStatus Sync() override {
    // fdatasync flushes the data and the metadata needed to read it back, such as a new size, but
    // not the timestamps.
    if (::fdatasync(fd_) != 0) return IoStatus::FromErrno(errno);
    return IoStatus::Ok();
  }

  IoStatus Lock(uint64_t off, uint64_t len, LockKind kind, bool wait) override {
    struct flock fl = {};
    // fcntl refuses a write lock on a descriptor opened read-only, so there an exclusive request
    // becomes a shared one: it keeps writers out but not other readers.
    fl.l_type = (kind == LockKind::kExclusive && !read_only_) ? F_WRLCK : F_RDLCK;
    fl.l_whence = SEEK_SET;
    fl.l_start = static_cast<off_t>(off);
    // To fcntl a length of 0 means up to the end of the file, however far it grows.
    fl.l_len = static_cast<off_t>(len);
    for (;;) {
      if (::fcntl(fd_, wait ? F_OFD_SETLKW : F_OFD_SETLK, &fl) == 0) return IoStatus::Ok();
      if (errno == EINTR) continue;
      // Either errno may report a range held by someone else; both become the one code callers can
      // test for a busy lock.
      if (errno == EAGAIN || errno == EACCES) return IoStatus::Os(kOsLockViolation);
      return IoStatus::FromErrno(errno);
    }
  }

  // Unlocking a range that is not held succeeds, and unlocking the middle of a held range leaves
  // both ends locked.
  IoStatus Unlock(uint64_t off, uint64_t len) override {
    struct flock fl = {};
    fl.l_type = F_UNLCK;
    fl.l_whence = SEEK_SET;
    fl.l_start = static_cast<off_t>(off);
    fl.l_len = static_cast<off_t>(len);
    if (::fcntl(fd_, F_OFD_SETLK, &fl) != 0) return IoStatus::FromErrno(errno);
    return IoStatus::Ok();
  }

  // Device and inode together identify the file whatever path opened it. The outputs are written
  // only on success.
  bool Identity(uint64_t* dev, uint64_t* ino) const override {
    struct stat st;
    if (::fstat(fd_, &st) != 0) return false;
    *dev = static_cast<uint64_t>(st.st_dev);
    *ino = static_cast<uint64_t>(st.st_ino);
    return true;
  }

 private:
  int fd_;
};

class OsFileSystem final : public FileSystem {
 public:
  // The order is open, lock, truncate. The lock comes second because flock needs a descriptor, and
  // it must be held before the contents are touched.
  IoResult<std::unique_ptr<File>> Open(std::string_view path, const OpenOptions& o) override {
    std::string name(path);
    int flags = O_CLOEXEC | (o.access == Access::kRead ? O_RDONLY : O_RDWR);
    if (o.create) flags |= O_CREAT;
    if (o.must_not_exist) flags |= O_CREAT | O_EXCL;
    int fd = OpenWithoutAccessTimes(name.c_str(), flags, 0666);
    if (fd < 0) return IoStatus::FromErrno(errno);
    // Deny-write opens take the exclusive flock too, but the File is marked exclusive only for
    // Share::kExclusive.
    const bool exclusive = o.share != Share::kShared;
    if (::flock(fd, (exclusive ? LOCK_EX : LOCK_SH) | LOCK_NB) != 0) {
      ::close(fd);
      return IoStatus::Os(o.create ? kOsAccessDenied : kOsSharingViolation);
    }
    // O_TRUNC in the open flags would empty the file before the lock was won, wiping data another
    // opener is using.
    if (o.truncate && ::ftruncate(fd, 0) != 0) {
      // Saved first because close may overwrite errno.
      int err = errno;
      ::close(fd);
      return IoStatus::FromErrno(err);
    }
    return std::unique_ptr<File>(
        new OsFile(fd, std::move(name), o.access == Access::kRead, o.share == Share::kExclusive));
  }

  // Follows symbolic links and counts only regular files, so a directory of that name gives false.
  bool Exists(std::string_view path) override {
    std::string name(path);
    struct stat st;
    return ::stat(name.c_str(), &st) == 0 && S_ISREG(st.st_mode);
  }

  IoStatus Remove(std::string_view path) override {
    std::string name(path);
    if (::unlink(name.c_str()) != 0) return IoStatus::FromErrno(errno);
    return IoStatus::Ok();
  }

  // An existing target is replaced in one step; a move to another file system fails.
  IoStatus Rename(std::string_view from, std::string_view to) override {
    std::string a(from), b(to);
    if (::rename(a.c_str(), b.c_str()) != 0) return IoStatus::FromErrno(errno);
    return IoStatus::Ok();
  }
};

}  // namespace

FileSystem& OsFiles() {
  static OsFileSystem fs;
  return fs;
}

// True for a "mem:" prefix in either letter case, so "MEM:x" matches; "mem" is too short.
bool IsMemName(std::string_view path) noexcept {
  if (path.size() < 4) return false;
  auto lower = [](char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c + 32) : c; };
  return lower(path[0]) == 'm' && lower(path[1]) == 'e' && lower(path[2]) == 'm' && path[3] == ':';
}

FileSystem& FileSystemFor(std::string_view path) { return IsMemName(path) ? MemFiles() : OsFiles(); }

IoStatus ReadAll(File& file, std::string& out) {
  auto size = file.Size();
  if (!size.ok()) return size.status();
  out.resize(*size);
  auto got = file.ReadAt(0, std::span<uint8_t>(reinterpret_cast<uint8_t*>(out.data()), out.size()));
  if (!got.ok()) return got.status();
  // Shrinks to what was read, in case the file became shorter after Size. Bytes appended since
  // then are not picked up.
  out.resize(*got);
  return IoStatus::Ok();
}

}  // namespace rilo::runtime::io
