// The index lock of one bag handle: nested read and write locks on the bag's
// lock byte, with a refresh when the lock is first granted (caches are checked
// against the file) and a flush before a write lock is given up.
// Owns: the nesting counts.  Borrows: the file at each call.  Threads: one
// owner.  Layer: rdd drivers.
#pragma once

#include <cstdint>

#include "runtime/rdd/cdx/index_file.h"

namespace rilo::runtime::index {

class IndexLock {
 public:
  explicit IndexLock(uint64_t offset) : offset_(offset) {}

  // Shared lock; refresh() runs once it is granted at the outer level.
  template <class Refresh>
  IxStatus Read(IndexFile& f, Refresh refresh) {
    if (reads_ + writes_ == 0) {
      IxStatus st = f.Lock(offset_, 1, false);
      if (!st.ok()) return st;
      if (!(st = refresh()).ok()) {
        (void)f.Unlock(offset_, 1);
        return st;
      }
    }
    ++reads_;
    return {};
  }

  IxStatus EndRead(IndexFile& f) {
    if (reads_ == 0) return {};
    if (--reads_ == 0 && writes_ == 0) return f.Unlock(offset_, 1);
    return {};
  }

  // Exclusive lock; refresh() runs once it is granted at the outer level.
  template <class Refresh>
  IxStatus Write(IndexFile& f, Refresh refresh) {
    if (writes_ == 0) {
      IxStatus st = f.Lock(offset_, 1, true);
      if (!st.ok()) return st;
      if (!(st = refresh()).ok()) {
        (void)(reads_ > 0 ? f.Lock(offset_, 1, false) : f.Unlock(offset_, 1));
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
    IxStatus un = reads_ > 0 ? f.Lock(offset_, 1, false) : f.Unlock(offset_, 1);
    return st.ok() ? un : st;
  }

 private:
  uint64_t offset_;
  int reads_ = 0;
  int writes_ = 0;
};

}  // namespace rilo::runtime::index
