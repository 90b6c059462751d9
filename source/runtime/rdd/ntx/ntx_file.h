// The file under an NTX tree: positioned page reads and writes, size, and byte-range locks.
// Owns: PosixPageStore owns its descriptor; MemPageStore its bytes.  Threads: one owner at a
// time.  PosixPageStore takes open-file-description locks, so two stores on one file exclude
// each other inside one process just as two processes do.  Layer: rdd drivers.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "runtime/io/file.h"
#include "runtime/rdd/ntx/ntx_format.h"

namespace rilo::runtime::ntx {

class PageStore {
 public:
  PageStore() = default;
  PageStore(const PageStore&) = delete;
  PageStore& operator=(const PageStore&) = delete;
  virtual ~PageStore() noexcept = default;

  // Reads exactly len bytes at off; a short read is corruption.
  virtual NtxStatus Read(uint64_t off, uint8_t* buf, size_t len) = 0;
  virtual NtxStatus Write(uint64_t off, const uint8_t* buf, size_t len) = 0;
  virtual uint64_t Size() = 0;
  virtual NtxStatus Truncate(uint64_t size) = 0;
  // Locks [off, off+len) shared or exclusive.  With wait, blocks until granted; without, a
  // conflicting lock answers kLocked at once.
  virtual NtxStatus Lock(uint64_t off, uint64_t len, bool exclusive, bool wait) = 0;
  virtual NtxStatus Unlock(uint64_t off, uint64_t len) = 0;
  virtual std::string_view name() const = 0;
  // Device and inode of an OS file; false for stores without one (memory, test stores).
  virtual bool Identity(uint64_t* dev, uint64_t* ino) const {
    (void)dev;
    (void)ino;
    return false;
  }

  // The writes of one write lock, for the process's index change log: while recording, the
  // offset and length of every write, and the bytes of the whole pages written.
  struct Written {
    uint64_t off = 0;
    size_t len = 0;
    std::vector<uint8_t> page;  // empty unless a whole page at a page boundary
  };
  void StartRecording() {
    recording_ = true;
    written_.clear();
  }
  std::vector<Written> StopRecording() {
    recording_ = false;
    return std::move(written_);
  }

 protected:
  // Stores that record call this for every write done.
  void NoteWrite(uint64_t off, const uint8_t* buf, size_t len);

 private:
  bool recording_ = false;
  std::vector<Written> written_;
};

class PosixPageStore final : public PageStore {
 public:
  ~PosixPageStore() noexcept override;
  // Opens an existing file (read_only: for reading only).
  static std::unique_ptr<PosixPageStore> Open(std::string_view path, bool read_only,
                                              NtxStatus* status);
  // Creates or truncates a file.
  static std::unique_ptr<PosixPageStore> Create(std::string_view path, NtxStatus* status);

  NtxStatus Read(uint64_t off, uint8_t* buf, size_t len) override;
  NtxStatus Write(uint64_t off, const uint8_t* buf, size_t len) override;
  uint64_t Size() override;
  NtxStatus Truncate(uint64_t size) override;
  NtxStatus Lock(uint64_t off, uint64_t len, bool exclusive, bool wait) override;
  NtxStatus Unlock(uint64_t off, uint64_t len) override;
  std::string_view name() const override { return path_; }
  bool Identity(uint64_t* dev, uint64_t* ino) const override;

 private:
  PosixPageStore(int fd, std::string path, bool read_only)
      : fd_(fd), path_(std::move(path)), read_only_(read_only) {}
  int fd_;
  std::string path_;
  bool read_only_;
};

// An in-memory file (tests and temporary orders).  Locks are no-ops.
class MemPageStore final : public PageStore {
 public:
  explicit MemPageStore(std::string name = "mem:ntx") : name_(std::move(name)) {}
  NtxStatus Read(uint64_t off, uint8_t* buf, size_t len) override;
  NtxStatus Write(uint64_t off, const uint8_t* buf, size_t len) override;
  uint64_t Size() override { return bytes_.size(); }
  NtxStatus Truncate(uint64_t size) override;
  NtxStatus Lock(uint64_t, uint64_t, bool, bool) override { return {}; }
  NtxStatus Unlock(uint64_t, uint64_t) override { return {}; }
  std::string_view name() const override { return name_; }
  const std::vector<uint8_t>& bytes() const { return bytes_; }

 private:
  std::string name_;
  std::vector<uint8_t> bytes_;
};

// A page store over an io::File (OS or "mem:" files, with their share modes and locks).
class IoPageStore final : public PageStore {
 public:
  explicit IoPageStore(std::unique_ptr<io::File> file) : file_(std::move(file)) {}
  NtxStatus Read(uint64_t off, uint8_t* buf, size_t len) override;
  NtxStatus Write(uint64_t off, const uint8_t* buf, size_t len) override;
  uint64_t Size() override;
  NtxStatus Truncate(uint64_t size) override;
  NtxStatus Lock(uint64_t off, uint64_t len, bool exclusive, bool wait) override;
  NtxStatus Unlock(uint64_t off, uint64_t len) override;
  std::string_view name() const override { return file_->name(); }
  bool Identity(uint64_t* dev, uint64_t* ino) const override { return file_->Identity(dev, ino); }
  io::File& file() { return *file_; }

 private:
  std::unique_ptr<io::File> file_;
};

}  // namespace rilo::runtime::ntx
