// Files as the table, memo and index drivers see them: positioned reads and
// writes, size and truncation, byte-range locks, and DOS-style share modes.
//
// Two file systems implement the interface: the OS one (OsFileSystem) and the
// process-wide in-memory one (MemFileSystem, names beginning "mem:").  Open
// chooses by name (FileSystemFor), so every driver uses "mem:" files through
// the same code.
//
// Share modes: an exclusive or deny-write open is refused with OS code 32 while
// any other open of the same file exists, and a shared open is refused while an
// exclusive one exists; this holds between separate opens inside one process as
// well as between processes.  Byte-range locks belong to the open (the File
// object): two File objects on one file conflict with each other even inside one
// process, and the OS locks also conflict with other processes' POSIX locks.
// A File opened read-only takes shared locks where an exclusive one is asked
// (POSIX cannot write-lock a read-only descriptor; the xBase runtime does the same).
//
// Owns: a File owns its descriptor or its reference to a memory node.
// Threads: one File is used by one thread at a time; different File objects on
// the same file may be used by different threads.  FileSystem objects are
// thread-safe.  Layer: io: includes only the standard library and io/.
#pragma once

#include <cstdint>
#include <memory>
#include <span>
#include <string>
#include <string_view>

#include "runtime/io/io_status.h"

namespace rilo::runtime::io {

enum class Access : uint8_t { kRead, kReadWrite };
enum class Share : uint8_t { kShared, kDenyWrite, kExclusive };
enum class LockKind : uint8_t { kShared, kExclusive };

// One read of a batch (File::ReadMany): buf.size() bytes at off; got receives the count read
// (short at end of file).
struct ReadPiece {
  uint64_t off = 0;
  std::span<uint8_t> buf;
  size_t got = 0;
};

struct OpenOptions {
  Access access = Access::kReadWrite;
  Share share = Share::kShared;
  bool create = false;    // create when missing
  bool truncate = false;  // truncate to 0 after the share mode is granted
  bool must_not_exist = false;
};

class File {
 public:
  File() = default;
  File(const File&) = delete;
  File& operator=(const File&) = delete;
  virtual ~File() noexcept = default;

  // Reads up to buf.size() bytes at off; the result is the count read (short at end of file).
  virtual IoResult<size_t> ReadAt(uint64_t off, std::span<uint8_t> buf) = 0;
  // Writes all of data at off, extending the file as needed.
  virtual IoStatus WriteAt(uint64_t off, std::span<const uint8_t> data) = 0;
  // Reads every piece, as ReadAt would one after another; OS files hand them to the kernel in
  // one call where it can. The first failure is the result; every piece has its got set.
  virtual IoStatus ReadMany(std::span<ReadPiece> pieces) {
    IoStatus first;
    for (ReadPiece& p : pieces) {
      auto r = ReadAt(p.off, p.buf);
      p.got = r.ok() ? *r : 0;
      if (!r.ok() && first.ok()) first = r.status();
    }
    return first;
  }
  virtual IoResult<uint64_t> Size() = 0;
  virtual IoStatus Truncate(uint64_t size) = 0;
  virtual IoStatus Sync() = 0;

  // Locks [off, off+len).  Without wait a conflict answers OS code 33 at once.
  virtual IoStatus Lock(uint64_t off, uint64_t len, LockKind kind, bool wait) = 0;
  virtual IoStatus Unlock(uint64_t off, uint64_t len) = 0;
  // Which file this is on the machine (device and inode), for what the process keeps per
  // physical file; false for files that have no such identity (memory files).
  virtual bool Identity(uint64_t* dev, uint64_t* ino) const {
    (void)dev;
    (void)ino;
    return false;
  }

  bool read_only() const noexcept { return read_only_; }
  bool exclusive() const noexcept { return exclusive_; }
  std::string_view name() const noexcept { return name_; }

 protected:
  std::string name_;
  bool read_only_ = false;
  bool exclusive_ = false;
};

class FileSystem {
 public:
  virtual ~FileSystem() noexcept = default;
  virtual IoResult<std::unique_ptr<File>> Open(std::string_view path, const OpenOptions& options) = 0;
  virtual bool Exists(std::string_view path) = 0;
  virtual IoStatus Remove(std::string_view path) = 0;
  virtual IoStatus Rename(std::string_view from, std::string_view to) = 0;
};

// True when the name begins with "mem:" (in any case).
bool IsMemName(std::string_view path) noexcept;

// The OS file system (one per process).
FileSystem& OsFiles();
// The process-wide in-memory file system that serves "mem:" names.
FileSystem& MemFiles();
// The file system that serves path: MemFiles() for "mem:" names, else OsFiles().
FileSystem& FileSystemFor(std::string_view path);

// Convenience: reads the whole file into out (used by tests and small headers).
IoStatus ReadAll(File& file, std::string& out);

}  // namespace rilo::runtime::io
