#include "runtime/rdd/cdx/index_lock.h"

#include <chrono>

#include "runtime/rdd/cdx/index_write_gate.h"

namespace rilo::runtime::index {

IxStatus IndexLock::AcquireRead(IndexFile& f) {
  uint64_t off = range_.base;
  bool exclusive = false;
  if (range_.pool > 0) {
    if (++read_attempts_ % 16 == 0 && !readonly_) {
      exclusive = true;
    } else {
      // Any uniform choice inside the pool interoperates; a small xorshift
      // seeded from the clock is enough.
      if (seed_ == 0x9E3779B97F4A7C15ull)
        seed_ ^= uint64_t(std::chrono::steady_clock::now().time_since_epoch().count());
      seed_ ^= seed_ << 13;
      seed_ ^= seed_ >> 7;
      seed_ ^= seed_ << 17;
      off = range_.base + 1 + seed_ % range_.pool;
    }
  }
  IxStatus st = f.Lock(off, 1, exclusive);
  if (!st.ok()) return st;
  held_off_ = off;
  held_len_ = 1;
  return {};
}

IxStatus IndexLock::AcquireWrite(IndexFile& f) {
  if (reads_ == 0) {
    if (!gate_) gate_ = IndexWriteGate(f.dev(), f.ino());
    gate_->lock();
    in_gate_ = true;
  }
  IxStatus st = LockWriteBytes(f);
  if (!st.ok()) LeaveGate();
  return st;
}

void IndexLock::LeaveGate() {
  if (!in_gate_) return;
  in_gate_ = false;
  gate_->unlock();
}

IxStatus IndexLock::LockWriteBytes(IndexFile& f) {
  if (range_.pool == 0) {
    IxStatus st = f.Lock(range_.base, 1, true);
    if (!st.ok()) return st;
    held_off_ = range_.base;
    held_len_ = 1;
    return {};
  }
  // A read lock held by this handle is given up first (the pool bytes would
  // otherwise conflict with nothing but ourselves, yet the range must be whole).
  IxStatus st = ReleaseBytes(f);
  if (!st.ok()) return st;
  st = f.TryLock(range_.base, range_.pool + 1, true);
  if (st.code() == IxCode::kLocked) {
    if (!(st = f.Lock(range_.base, 1, true)).ok()) return st;
    st = f.Lock(range_.base + 1, range_.pool, true);
    if (!st.ok()) {
      (void)f.Unlock(range_.base, 1);
      return st;
    }
  } else if (!st.ok()) {
    return st;
  }
  held_off_ = range_.base;
  held_len_ = range_.pool + 1;
  return {};
}

IxStatus IndexLock::ReleaseBytes(IndexFile& f) {
  if (held_len_ == 0) return {};
  IxStatus st = f.Unlock(held_off_, held_len_);
  held_len_ = 0;
  return st;
}

IxStatus IndexLock::Release(IndexFile& f) {
  IxStatus st = ReleaseBytes(f);
  LeaveGate();
  return st;
}

}  // namespace rilo::runtime::index
