// Spin locks for short critical regions that never wait on I/O, the runtime or another lock.
//
// Taking the lock is an atomic exchange of 1 with acquire order; while it is taken the thread
// yields the processor and tries again. Releasing is a plain store of 0 with release order, which
// publishes everything written inside the region to the next holder. Not recursive: a thread that
// takes a lock it holds spins forever. Never log, allocate or do I/O while holding one.
#ifndef RILO_RUNTIME_BASE_SPIN_LOCK_H_
#define RILO_RUNTIME_BASE_SPIN_LOCK_H_

#include <atomic>
#include <cstdint>
#include <thread>

namespace rilo::base {

// A lock word embedded in a shared record (a list header, a physical-table record).
using SpinWord = std::atomic<int32_t>;

inline void SpinAcquire(SpinWord& word) noexcept {
  while (word.exchange(1, std::memory_order_acquire) != 0) {
    // Wait on a plain load so the cache line is not bounced by repeated exchanges.
    do {
      std::this_thread::yield();
    } while (word.load(std::memory_order_relaxed) != 0);
  }
}

[[nodiscard]] inline bool SpinTryAcquire(SpinWord& word) noexcept {
  return word.exchange(1, std::memory_order_acquire) == 0;
}

inline void SpinRelease(SpinWord& word) noexcept { word.store(0, std::memory_order_release); }

class SpinLock {
 public:
  constexpr SpinLock() noexcept = default;
  SpinLock(const SpinLock&) = delete;
  SpinLock& operator=(const SpinLock&) = delete;

  void lock() noexcept { SpinAcquire(word_); }
  [[nodiscard]] bool try_lock() noexcept { return SpinTryAcquire(word_); }
  void unlock() noexcept { SpinRelease(word_); }

 private:
  SpinWord word_{0};
};

// Holds a SpinLock (or a bare SpinWord) for one scope.
class SpinLockGuard {
 public:
  explicit SpinLockGuard(SpinLock& lock) noexcept : lock_(&lock) { lock_->lock(); }
  explicit SpinLockGuard(SpinWord& word) noexcept : word_(&word) { SpinAcquire(*word_); }
  ~SpinLockGuard() {
    if (lock_ != nullptr) lock_->unlock();
    if (word_ != nullptr) SpinRelease(*word_);
  }
  SpinLockGuard(const SpinLockGuard&) = delete;
  SpinLockGuard& operator=(const SpinLockGuard&) = delete;

 private:
  SpinLock* lock_ = nullptr;
  SpinWord* word_ = nullptr;
};

}  // namespace rilo::base

#endif  // RILO_RUNTIME_BASE_SPIN_LOCK_H_
