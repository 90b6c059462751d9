#include "server/tables/locks/lock_waits.h"

#include <atomic>
#include <condition_variable>
#include <map>
#include <mutex>
#include <utility>

namespace rilo::server {

struct LockWaiter::Queue {
  std::condition_variable cv;
  int waiters = 0;  // LockWaiters alive on this queue
  int wakes = 0;    // releases not yet taken by a waiter (at most waiters)
};

namespace {

using Key = std::pair<uintptr_t, uint32_t>;

struct Queues {
  std::mutex mu;
  std::map<Key, LockWaiter::Queue> by_lock;  // only locks that have waiters
  std::atomic<int> waiters{0};               // all LockWaiters alive
};

Queues& TheQueues() {
  static Queues* q = new Queues();  // never freed: waiters may sleep while the process ends
  return *q;
}

// One release for the queue: wakes one waiter that has none pending.
void Wake(LockWaiter::Queue& q) {
  if (q.wakes < q.waiters) {
    ++q.wakes;
    q.cv.notify_one();
  }
}

}  // namespace

LockWaiter::LockWaiter(const void* file, uint32_t recno)
    : file_(reinterpret_cast<uintptr_t>(file)), recno_(recno) {
  Queues& all = TheQueues();
  std::lock_guard<std::mutex> g(all.mu);
  queue_ = &all.by_lock[{file_, recno_}];
  ++queue_->waiters;
  all.waiters.fetch_add(1, std::memory_order_seq_cst);
}

LockWaiter::~LockWaiter() {
  Queues& all = TheQueues();
  std::lock_guard<std::mutex> g(all.mu);
  all.waiters.fetch_sub(1, std::memory_order_seq_cst);
  if (--queue_->waiters > 0) {
    // A wake this waiter did not take goes to another waiter.
    if (queue_->wakes > queue_->waiters) queue_->wakes = queue_->waiters;
    if (queue_->wakes > 0) queue_->cv.notify_one();
    return;
  }
  all.by_lock.erase({file_, recno_});
}

bool LockWaiter::Wait(Clock::time_point until) {
  Queues& all = TheQueues();
  std::unique_lock<std::mutex> lock(all.mu);
  if (!queue_->cv.wait_until(lock, until, [&] { return queue_->wakes > 0; })) return false;
  --queue_->wakes;
  return true;
}

void rilo_LockReleased(const void* file_ptr, uint32_t recno) {
  const uintptr_t file = reinterpret_cast<uintptr_t>(file_ptr);
  Queues& all = TheQueues();
  if (all.waiters.load(std::memory_order_seq_cst) == 0) return;
  std::lock_guard<std::mutex> g(all.mu);
  if (recno == 0) {
    for (auto it = all.by_lock.lower_bound({file, 0});
         it != all.by_lock.end() && it->first.first == file; ++it)
      Wake(it->second);
    return;
  }
  if (auto it = all.by_lock.find({file, recno}); it != all.by_lock.end()) Wake(it->second);
  if (auto it = all.by_lock.find({file, 0}); it != all.by_lock.end()) Wake(it->second);
}

}  // namespace rilo::server
