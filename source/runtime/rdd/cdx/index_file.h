// Index file handle: positioned reads and writes, the file size, and byte-range
// locks for the index lock protocol of the bags.
// Owns: its file descriptor (closed in the destructor).  Borrows: nothing.
// Threads: one owner at a time. Locks are open-file-description locks, so two
// handles on one file exclude each other even inside one process, exactly as two
// processes do.  Layer: rdd drivers; includes only std and POSIX.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "runtime/rdd/cdx/index_key.h"

namespace rilo::runtime::index {

class IndexFile {
 public:
  IndexFile() = default;
  ~IndexFile() noexcept;
  IndexFile(const IndexFile&) = delete;
  IndexFile& operator=(const IndexFile&) = delete;

  // Opens an existing file; `readonly` opens it for reading only.
  IxStatus Open(std::string_view path, bool readonly);
  // Creates (or truncates) a file for reading and writing.
  IxStatus Create(std::string_view path);
  void Close() noexcept;
  bool is_open() const { return fd_ >= 0; }
  const std::string& path() const { return path_; }

  // Reads exactly `len` bytes at `off`; a short read is corruption.
  IxStatus ReadAt(uint64_t off, uint8_t* buf, size_t len) const;
  IxStatus WriteAt(uint64_t off, const uint8_t* buf, size_t len);
  // Current size in bytes (0 on error).
  uint64_t Size() const;
  // Which file this is (device and inode, taken when it is opened) and its size now.
  struct Stamp {
    uint64_t dev = 0, ino = 0, size = 0;
  };
  Stamp Stamped() const;
  // Device and inode number, as taken when the file was opened.
  uint64_t dev() const { return dev_; }
  uint64_t ino() const { return ino_; }
  // While log is set, the offset and length of every write are added to it (the writes of one
  // write lock, for the process's change log); nullptr ends that.
  void RecordWrites(std::vector<std::pair<uint64_t, size_t>>* log) { write_log_ = log; }
  IxStatus Truncate(uint64_t size);
  IxStatus Sync();

  // Locks `len` bytes at `off`, shared or exclusive, waiting until granted.
  IxStatus Lock(uint64_t off, uint64_t len, bool exclusive);
  // Tries once; kLocked when another handle holds a conflicting lock.
  IxStatus TryLock(uint64_t off, uint64_t len, bool exclusive);
  IxStatus Unlock(uint64_t off, uint64_t len);

  // A status naming this file and an offset.
  IxStatus Corrupt(uint64_t off, std::string_view what) const;

 private:
  IxStatus TakeIdentity();

  int fd_ = -1;
  uint64_t dev_ = 0, ino_ = 0;
  std::string path_;
  std::vector<std::pair<uint64_t, size_t>>* write_log_ = nullptr;
};

// Test hook for crash tests: after n more index-file writes of the process, every later write
// is dropped unseen (and reported done), as a process killed there never makes them; a negative
// n writes everything again. IndexWritesDropped: the n writes are used up; IndexWritesLeft:
// how many of them are left (negative: no limit).
void DropIndexWritesAfter(long n);
bool IndexWritesDropped();
long IndexWritesLeft();

}  // namespace rilo::runtime::index
