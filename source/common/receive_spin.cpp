#include "common/receive_spin.h"

#include <sched.h>
#include <sys/socket.h>
#include <time.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <thread>

namespace rilo::common {
namespace {

std::atomic<int> s_Spinning{0};
std::atomic<int> s_Hot{0};

uint64_t NowNs() {
  timespec ts;
  clock_gettime(CLOCK_MONOTONIC, &ts);
  return uint64_t(ts.tv_sec) * 1000000000u + uint64_t(ts.tv_nsec);
}

// One of the process's spin slots, given back on every way out of the wait.
class SpinSlot {
 public:
  SpinSlot() {
    int now = s_Spinning.load(std::memory_order_relaxed);
    const int cap = ReceiveSpinCap();
    while (now < cap &&
           !s_Spinning.compare_exchange_weak(now, now + 1, std::memory_order_relaxed)) {
    }
    taken_ = now < cap;
  }
  ~SpinSlot() {
    if (taken_) s_Spinning.fetch_sub(1, std::memory_order_relaxed);
  }
  SpinSlot(const SpinSlot&) = delete;
  SpinSlot& operator=(const SpinSlot&) = delete;
  bool taken() const { return taken_; }

 private:
  bool taken_ = false;
};

}  // namespace

int ReceiveSpinCap() {
  static const int cap = std::max(1, int(std::thread::hardware_concurrency() / 4));
  return cap;
}

int ReceiveSpinThreadsNow() { return s_Spinning.load(std::memory_order_relaxed); }
int ReceiveSpinHotNow() { return s_Hot.load(std::memory_order_relaxed); }

ReceiveSpin::~ReceiveSpin() { SetHot(false); }

void ReceiveSpin::Start(uint32_t spin_us) {
  SetHot(false);
  spin_ns_ = uint64_t(spin_us) * 1000;
  waiting_ = false;
  SetHot(spin_ns_ > 0);
}

// Only a connection that can spin counts as hot.
void ReceiveSpin::SetHot(bool hot) {
  hot = hot && spin_ns_ > 0;
  if (hot == hot_) return;
  hot_ = hot;
  s_Hot.fetch_add(hot ? 1 : -1, std::memory_order_relaxed);
}

ssize_t ReceiveSpin::Recv(int fd, void* p, size_t n, int limit_ms) {
  if (spin_ns_ == 0) {  // off: nothing to learn either
    errno = EAGAIN;
    return -1;
  }
  const uint64_t start = NowNs();
  wait_start_ns_ = start;
  waiting_ = true;
  if (!hot_ || limit_ms == 0 || s_Hot.load(std::memory_order_relaxed) > 2 * ReceiveSpinCap()) {
    errno = EAGAIN;
    return -1;
  }
  SpinSlot slot;
  if (!slot.taken()) {
    errno = EAGAIN;
    return -1;
  }
  uint64_t span = spin_ns_;
  if (limit_ms > 0) span = std::min(span, uint64_t(limit_ms) * 1000000u);
  const uint64_t end = start + span;
  for (;;) {
    const ssize_t r = recv(fd, p, n, MSG_DONTWAIT);
    if (r >= 0 || (errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR)) {
      waiting_ = false;
      return r;
    }
    if (NowNs() >= end) break;
    // Between two looks the processor goes to any other thread that can run (the peer this
    // wait is for, say): on a busy machine the spin costs little more than the sleep would.
    sched_yield();
  }
  // Nothing within the spin time: the following waits sleep at once until one is short again.
  SetHot(false);
  errno = EAGAIN;
  return -1;
}

void ReceiveSpin::Arrived() {
  if (!waiting_) return;
  waiting_ = false;
  SetHot(NowNs() - wait_start_ns_ <= spin_ns_);
}

}  // namespace rilo::common
