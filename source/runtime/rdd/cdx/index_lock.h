// The index lock of one bag handle: nested read and write locks on the bag's
// lock bytes, with a refresh when the lock is first granted (caches are checked
// against the file) and a flush before a write lock is given up.
// Owns: the nesting counts and what is locked.  Borrows: the file at each
// call.  Threads: one owner.  Layer: rdd drivers.
//
// Lock bytes (base I, pool P) by the table's lock scheme:
//   P = 0: read = shared byte I, write = exclusive byte I.
//   P > 0: read = shared byte at I + 1 + r (r random in 0..P-1), except every
//          16th read, which takes byte I exclusively so a waiting writer gets in;
//          write = the whole range I..I+P exclusively, tried at once, else byte
//          I (waiting) and then I+1..I+P (waiting).
// Writers of this process pass the file's write gate (index_write_gate.h) before the lock
// bytes, unless the handle holds a read lock: it turns that into the write lock at once, as a
// writer at the gate may be waiting for it to end.
#pragma once

#include <cstdint>
#include <memory>
#include <mutex>

#include "runtime/rdd/cdx/index_file.h"

namespace rilo::runtime::index {

struct LockRange {
  uint64_t base = 0x7FFFFFFEull;
  uint64_t pool = 0;
};

class IndexLock {
 public:
  // A read-only handle cannot take exclusive locks, so it always reads
  // through a pool byte.
  explicit IndexLock(LockRange range, bool readonly = false) : range_(range), readonly_(readonly) {}

  // Shared lock; refresh() runs once it is granted at the outer level.
  template <class Refresh>
  IxStatus Read(IndexFile& f, Refresh refresh) {
    if (reads_ + writes_ == 0) {
      IxStatus st = AcquireRead(f);
      if (!st.ok()) return st;
      if (!(st = refresh()).ok()) {
        (void)Release(f);
        return st;
      }
    }
    ++reads_;
    return {};
  }

  IxStatus EndRead(IndexFile& f) {
    if (reads_ == 0) return {};
    if (--reads_ == 0 && writes_ == 0) return Release(f);
    return {};
  }

  // Exclusive lock; refresh() runs once it is granted at the outer level.
  template <class Refresh>
  IxStatus Write(IndexFile& f, Refresh refresh) {
    if (writes_ == 0) {
      IxStatus st = AcquireWrite(f);
      if (!st.ok()) return st;
      if (!(st = refresh()).ok()) {
        (void)Release(f);
        if (reads_ > 0) (void)AcquireRead(f);
        return st;
      }
    }
    ++writes_;
    return {};
  }

  // Ends a write lock; at the outer level flush() runs before the lock is
  // released (or turned back into a read lock).
  template <class Flush>
  IxStatus EndWrite(IndexFile& f, Flush flush) {
    if (writes_ == 0 || --writes_ > 0) return {};
    IxStatus st = flush();
    IxStatus un = Release(f);
    if (un.ok() && reads_ > 0) un = AcquireRead(f);
    return st.ok() ? un : st;
  }

 private:
  IxStatus AcquireRead(IndexFile& f);
  IxStatus AcquireWrite(IndexFile& f);
  IxStatus Release(IndexFile& f);
  IxStatus ReleaseBytes(IndexFile& f);
  IxStatus LockWriteBytes(IndexFile& f);
  void LeaveGate();

  LockRange range_;
  bool readonly_ = false;
  int reads_ = 0;
  int writes_ = 0;
  uint32_t read_attempts_ = 0;
  uint64_t held_off_ = 0;  // what is locked now (len 0: nothing)
  uint64_t held_len_ = 0;
  uint64_t seed_ = 0x9E3779B97F4A7C15ull;
  std::shared_ptr<std::mutex> gate_;  // the file's write gate, taken at the first write lock
  bool in_gate_ = false;
};

}  // namespace rilo::runtime::index
