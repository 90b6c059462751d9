// POSIX and in-memory page stores.

#include "runtime/rdd/ntx/ntx_file.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "runtime/io/os_open.h"

namespace rilo::runtime::ntx {
namespace {

// Reads errno, so it must be called while errno still holds the failed call's code.
NtxStatus IoError(std::string_view what, std::string_view path, uint64_t off) {
  std::string m(what);
  m += " ";
  m += path;
  m += " at ";
  m += std::to_string(off);
  m += ": ";
  m += std::strerror(errno);
  return {NtxCode::kIo, std::move(m)};
}

}  // namespace

// Notes a finished write while recording is on. The bytes are kept only for one whole, aligned
// page; with pages of 1024 bytes, a page written at 2048 is copied, but one at 2050 leaves just
// its offset and length.
void PageStore::NoteWrite(uint64_t off, const uint8_t* buf, size_t len) {
  if (!recording_) return;
  Written w;
  w.off = off;
  w.len = len;
  if (len == kPageSize && off % kPageSize == 0) w.page.assign(buf, buf + len);
  written_.push_back(std::move(w));
}

// The store owns the descriptor it was constructed with.
PosixPageStore::~PosixPageStore() noexcept {
  if (fd_ >= 0) ::close(fd_);
}

// Returns null and sets *status on failure; on success *status is cleared, so an old error in it
// does not survive.
std::unique_ptr<PosixPageStore> PosixPageStore::Open(std::string_view path, bool read_only,
                                                     NtxStatus* status) {
  std::string p(path);
  int fd = io::OpenWithoutAccessTimes(p.c_str(), (read_only ? O_RDONLY : O_RDWR) | O_CLOEXEC);
  if (fd < 0) {
    *status = IoError("cannot open", p, 0);
    return nullptr;
  }
  *status = {};
  return std::unique_ptr<PosixPageStore>(new PosixPageStore(fd, std::move(p), read_only));
}

std::unique_ptr<PosixPageStore> PosixPageStore::Create(std::string_view path, NtxStatus* status) {
  std::string p(path);
  int fd = io::OpenWithoutAccessTimes(p.c_str(), O_RDWR | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
  if (fd < 0) {
    *status = IoError("cannot create", p, 0);
    return nullptr;
  }
  *status = {};
  return std::unique_ptr<PosixPageStore>(new PosixPageStore(fd, std::move(p), false));
}

// pread may deliver less than asked, so the loop goes on behind what has arrived: after 600 of
// 1024 bytes it asks for 424 at off + 600. A signal just repeats the call. End of file before len
// bytes is reported as corruption, not as an I/O error.
NtxStatus PosixPageStore::Read(uint64_t off, uint8_t* buf, size_t len) {
  size_t done = 0;
  while (done < len) {
    ssize_t r = ::pread(fd_, buf + done, len - done, off_t(off + done));
    if (r < 0 && errno == EINTR) continue;
    if (r < 0) return IoError("read error in", path_, off);
    if (r == 0) return {NtxCode::kCorrupt, "short read in " + path_ + " at " + std::to_string(off)};
    done += size_t(r);
  }
  return {};
}

NtxStatus PosixPageStore::Write(uint64_t off, const uint8_t* buf, size_t len) {
  size_t done = 0;
  while (done < len) {
    ssize_t r = ::pwrite(fd_, buf + done, len - done, off_t(off + done));
    if (r < 0 && errno == EINTR) continue;
    if (r < 0) return IoError("write error in", path_, off);
    done += size_t(r);
  }
  // Reached only when all bytes are written, so a failed or partial write is not noted.
  NoteWrite(off, buf, len);
  return {};
}

// Device and inode together identify the file whatever path opened it. On failure the outputs are
// left untouched.
bool PosixPageStore::Identity(uint64_t* dev, uint64_t* ino) const {
  struct stat st;
  if (::fstat(fd_, &st) != 0) return false;
  *dev = uint64_t(st.st_dev);
  *ino = uint64_t(st.st_ino);
  return true;
}

// A failed fstat yields 0, the same as an empty file.
uint64_t PosixPageStore::Size() {
  struct stat st;
  return ::fstat(fd_, &st) == 0 ? uint64_t(st.st_size) : 0;
}

NtxStatus PosixPageStore::Truncate(uint64_t size) {
  if (::ftruncate(fd_, off_t(size)) != 0) return IoError("cannot truncate", path_, size);
  return {};
}

NtxStatus PosixPageStore::Lock(uint64_t off, uint64_t len, bool exclusive, bool wait) {
  // Open file description locks need l_pid to be 0, which the empty braces ensure. Such locks
  // belong to this open of the file, so two stores on one file conflict even within a process. A
  // len of 0 would reach to the end of the file, however far it grows.
  struct flock fl {};
  // A read-only descriptor cannot hold a write lock; it takes a shared one instead.
  fl.l_type = short((exclusive && !read_only_) ? F_WRLCK : F_RDLCK);
  fl.l_whence = SEEK_SET;
  fl.l_start = off_t(off);
  fl.l_len = off_t(len);
  while (::fcntl(fd_, wait ? F_OFD_SETLKW : F_OFD_SETLK, &fl) != 0) {
    // Contention is told apart from real errors only when not waiting; an interrupted call is
    // simply repeated.
    if (!wait && (errno == EAGAIN || errno == EACCES)) {
      return {NtxCode::kLocked, "locked by another user: " + path_};
    }
    if (errno != EINTR) return IoError("cannot lock", path_, off);
  }
  return {};
}

NtxStatus PosixPageStore::Unlock(uint64_t off, uint64_t len) {
  struct flock fl {};
  fl.l_type = F_UNLCK;
  fl.l_whence = SEEK_SET;
  fl.l_start = off_t(off);
  fl.l_len = off_t(len);
  if (::fcntl(fd_, F_OFD_SETLK, &fl) != 0) return IoError("cannot unlock", path_, off);
  return {};
}

NtxStatus MemPageStore::Read(uint64_t off, uint8_t* buf, size_t len) {
  // Subtracting instead of adding off + len avoids overflow. With 3000 bytes held, reading 1024 at
  // 2048 fails, as only 952 remain.
  if (off > bytes_.size() || bytes_.size() - off < len) {
    return {NtxCode::kCorrupt, "short read in " + name_ + " at " + std::to_string(off)};
  }
  std::memcpy(buf, bytes_.data() + off, len);
  return {};
}

NtxStatus MemPageStore::Write(uint64_t off, const uint8_t* buf, size_t len) {
  // Writing past the end grows the store, and a gap before off is filled with zeros.
  if (bytes_.size() < off + len) bytes_.resize(off + len);
  std::memcpy(bytes_.data() + off, buf, len);
  return {};
}

NtxStatus MemPageStore::Truncate(uint64_t size) {
  bytes_.resize(size);
  return {};
}

namespace {
// Maps an io status to an NtxStatus. A lock violation becomes kLocked from any operation, reads
// and writes included, so callers can tell a busy file from a broken one.
NtxStatus FromIo(io::IoStatus st, const char* what, std::string_view name, uint64_t off) {
  if (st.ok()) return {};
  if (st.os_code() == io::kOsLockViolation)
    return {NtxCode::kLocked, "locked: " + std::string(name)};
  return {NtxCode::kIo, std::string(what) + " " + std::string(name) + " at " + std::to_string(off) +
                            ": OS error " + std::to_string(st.os_code())};
}
}  // namespace

NtxStatus IoPageStore::Read(uint64_t off, uint8_t* buf, size_t len) {
  auto r = file_->ReadAt(off, {buf, len});
  if (!r.ok()) return FromIo(r.status(), "read error in", name(), off);
  // A single call without a loop: fewer bytes than asked count as corruption, as in the POSIX
  // store.
  if (*r != len)
    return {NtxCode::kCorrupt,
            "short read in " + std::string(name()) + " at " + std::to_string(off)};
  return {};
}

NtxStatus IoPageStore::Write(uint64_t off, const uint8_t* buf, size_t len) {
  NtxStatus s = FromIo(file_->WriteAt(off, {buf, len}), "write error in", name(), off);
  if (s.ok()) NoteWrite(off, buf, len);
  return s;
}

// An error gives 0, so NtxBag::Open then takes the file as not compound.
uint64_t IoPageStore::Size() {
  auto r = file_->Size();
  return r.ok() ? *r : 0;
}

NtxStatus IoPageStore::Truncate(uint64_t size) {
  return FromIo(file_->Truncate(size), "cannot truncate", name(), size);
}

NtxStatus IoPageStore::Lock(uint64_t off, uint64_t len, bool exclusive, bool wait) {
  return FromIo(
      file_->Lock(off, len, exclusive ? io::LockKind::kExclusive : io::LockKind::kShared, wait),
      "cannot lock", name(), off);
}

NtxStatus IoPageStore::Unlock(uint64_t off, uint64_t len) {
  return FromIo(file_->Unlock(off, len), "cannot unlock", name(), off);
}

}  // namespace rilo::runtime::ntx
