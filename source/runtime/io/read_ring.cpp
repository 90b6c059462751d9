/*
 * Reads many pieces of one file with few system calls by filling a per-thread io_uring and waiting
 * until the kernel has finished. RingRead finds or builds the thread's ring and Run cuts the
 * pieces into batches; RunPart queues a batch, then alternates between entering the kernel and
 * Reap, which matches completions to pieces by index. Pieces the ring leaves short, interrupted or
 * untaken go through FinishWithPread. A batch is drained before the next begins, so the kernel
 * holds no caller buffer once a call returns. One process-wide flag stops further attempts once a
 * ring proves impossible.
 */
#include "runtime/io/read_ring.h"

#include <linux/io_uring.h>
#include <sched.h>
#include <sys/mman.h>
#include <sys/resource.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstring>

namespace rilo::runtime::io {
namespace {

// Set once a ring could not be made: the kernel will not make one for another thread either.
std::atomic<bool> g_no_rings{false};

// The kernel changes these words in shared memory. Acquire makes the entries it wrote before
// moving an index visible here; the release store below does the same in the other direction.
unsigned LoadAcquire(unsigned* p) { return std::atomic_ref<unsigned>(*p).load(std::memory_order_acquire); }
void StoreRelease(unsigned* p, unsigned v) {
  std::atomic_ref<unsigned>(*p).store(v, std::memory_order_release);
}

// Reads what is left of a piece from its got onwards, as File::ReadAt does.
IoStatus FinishWithPread(int fd, ReadPiece& p) {
  while (p.got < p.buf.size()) {
    ssize_t n = ::pread(fd, p.buf.data() + p.got, p.buf.size() - p.got, static_cast<off_t>(p.off + p.got));
    if (n < 0) {
      if (errno == EINTR) continue;
      // Drops bytes already read, so a failed piece never looks partly filled.
      p.got = 0;
      return IoStatus::FromErrno(errno);
    }
    if (n == 0) break;
    p.got += static_cast<size_t>(n);
  }
  return IoStatus::Ok();
}

class Ring {
 public:
  Ring() { Setup(); }
  ~Ring() { Close(); }
  Ring(const Ring&) = delete;
  Ring& operator=(const Ring&) = delete;

  bool usable() const noexcept { return fd_ >= 0 && !broken_; }

  // A failure does not stop later batches; the first one is kept. 150 pieces run as 64, 64 and 22.
  IoStatus Run(int fd, std::span<ReadPiece> pieces) {
    IoStatus first;
    for (size_t at = 0; at < pieces.size(); at += kRingBatch) {
      IoStatus st = RunPart(fd, pieces.subspan(at, std::min(kRingBatch, pieces.size() - at)));
      if (!st.ok() && first.ok()) first = st;
    }
    return first;
  }

 private:
  void Setup() {
    if (g_no_rings.load(std::memory_order_relaxed)) return;
    io_uring_params p;
    std::memset(&p, 0, sizeof p);
    const int fd = static_cast<int>(::syscall(__NR_io_uring_setup, unsigned(kRingBatch), &p));
    if (fd < 0) {
      // No ring support, or a sandbox that forbids it: no thread will get one. Short of
      // memory or descriptors: this thread reads without a ring.
      if (errno == ENOSYS || errno == EPERM || errno == EACCES || errno == EINVAL)
        g_no_rings.store(true, std::memory_order_relaxed);
      return;
    }
    // A ring takes a descriptor; in a process that has used most of its descriptors they are
    // left to the tables (descriptors are handed out lowest first, so the number tells).
    struct rlimit lim;
    // With a limit of 1024 the bound is 1024 / 4 * 3 = 768, so a ring numbered 769 or higher is
    // given back.
    if (::getrlimit(RLIMIT_NOFILE, &lim) == 0 && lim.rlim_cur != RLIM_INFINITY &&
        static_cast<rlim_t>(fd) > lim.rlim_cur / 4 * 3) {
      ::close(fd);
      return;
    }
    // Must be set before the Map calls, which map this descriptor.
    fd_ = fd;
    sq_len_ = p.sq_off.array + p.sq_entries * sizeof(unsigned);
    cq_len_ = p.cq_off.cqes + p.cq_entries * sizeof(io_uring_cqe);
    single_ = (p.features & IORING_FEAT_SINGLE_MMAP) != 0;
    // Here one mapping holds both rings, so it must be as long as the larger; cq_ then aliases sq_
    // and Close unmaps it once.
    if (single_) sq_len_ = cq_len_ = std::max(sq_len_, cq_len_);
    sqes_len_ = p.sq_entries * sizeof(io_uring_sqe);
    sq_ = Map(sq_len_, IORING_OFF_SQ_RING);
    cq_ = single_ ? sq_ : Map(cq_len_, IORING_OFF_CQ_RING);
    void* sqes = Map(sqes_len_, IORING_OFF_SQES);
    if (!sq_ || !cq_ || !sqes || p.sq_entries < kRingBatch || p.cq_entries < kRingBatch) {
      // Stored before Close so that a mapping that did succeed is released with the rest.
      sqes_ = static_cast<io_uring_sqe*>(sqes);
      Close();
      return;
    }
    sqes_ = static_cast<io_uring_sqe*>(sqes);
    auto* sq = static_cast<char*>(sq_);
    auto* cq = static_cast<char*>(cq_);
    sq_head_ = reinterpret_cast<unsigned*>(sq + p.sq_off.head);
    sq_tail_ = reinterpret_cast<unsigned*>(sq + p.sq_off.tail);
    sq_mask_ = *reinterpret_cast<unsigned*>(sq + p.sq_off.ring_mask);
    sq_array_ = reinterpret_cast<unsigned*>(sq + p.sq_off.array);
    cq_head_ = reinterpret_cast<unsigned*>(cq + p.cq_off.head);
    cq_tail_ = reinterpret_cast<unsigned*>(cq + p.cq_off.tail);
    cq_mask_ = *reinterpret_cast<unsigned*>(cq + p.cq_off.ring_mask);
    cqes_ = reinterpret_cast<io_uring_cqe*>(cq + p.cq_off.cqes);
  }

  void* Map(size_t len, off_t what) {
    void* m = ::mmap(nullptr, len, PROT_READ | PROT_WRITE, MAP_SHARED | MAP_POPULATE, fd_, what);
    return m == MAP_FAILED ? nullptr : m;
  }

  // Copes with a half-built ring: only what exists is released, and the resets make the
  // destructor's later call do nothing.
  void Close() noexcept {
    if (sqes_) ::munmap(sqes_, sqes_len_);
    if (cq_ && !single_) ::munmap(cq_, cq_len_);
    if (sq_) ::munmap(sq_, sq_len_);
    if (fd_ >= 0) ::close(fd_);
    sqes_ = nullptr;
    sq_ = cq_ = nullptr;
    fd_ = -1;
  }

  // Takes what the kernel has finished; each completion names its piece.
  void Reap(int fd, std::span<ReadPiece> part, bool* finished, unsigned* reaped, IoStatus* first) {
    // Only this thread moves the completion head, so a plain read is enough; the tail belongs to
    // the kernel.
    unsigned head = *cq_head_;
    const unsigned tail = LoadAcquire(cq_tail_);
    for (; head != tail; ++head) {
      const io_uring_cqe& c = cqes_[head & cq_mask_];
      const size_t i = static_cast<size_t>(c.user_data);
      if (i >= part.size() || finished[i]) continue;
      ReadPiece& p = part[i];
      IoStatus st;
      if (c.res >= 0) {
        p.got = static_cast<size_t>(c.res);
        // Zero bytes means end of file and needs no further read.
        if (p.got < p.buf.size() && p.got > 0) st = FinishWithPread(fd, p);
      } else if (c.res == -EINTR || c.res == -EAGAIN) {
        p.got = 0;
        st = FinishWithPread(fd, p);
      } else {
        p.got = 0;
        // A completion carries its error as a negative errno.
        st = IoStatus::FromErrno(-c.res);
      }
      if (!st.ok() && first->ok()) *first = st;
      finished[i] = true;
      ++*reaped;
    }
    // Gives the slots back only after their entries were read; sooner, the kernel could overwrite
    // them.
    StoreRelease(cq_head_, head);
  }

  // Takes at most kRingBatch pieces, the size of finished and the least ring length Setup accepts.
  IoStatus RunPart(int fd, std::span<ReadPiece> part) {
    const unsigned n = static_cast<unsigned>(part.size());
    bool finished[kRingBatch] = {};
    const unsigned head0 = LoadAcquire(sq_head_);
    unsigned tail = *sq_tail_;
    for (unsigned i = 0; i < n; ++i) {
      // The tail runs on without being reset and the mask picks the slot: with 64 slots, tail 70
      // lands in slot 6.
      const unsigned idx = tail & sq_mask_;
      io_uring_sqe* e = &sqes_[idx];
      std::memset(e, 0, sizeof *e);
      e->opcode = IORING_OP_READ;
      e->fd = fd;
      e->addr = reinterpret_cast<uint64_t>(part[i].buf.data());
      e->len = static_cast<uint32_t>(part[i].buf.size());
      e->off = part[i].off;
      e->user_data = i;
      sq_array_[idx] = idx;
      part[i].got = 0;
      ++tail;
    }
    // Publishes the filled entries; the kernel must not see the new tail before their contents.
    StoreRelease(sq_tail_, tail);

    IoStatus first;
    unsigned reaped = 0;
    unsigned submitted = 0;
    bool failed = false;
    // Does not leave while a read the kernel took is outstanding, since it may still write into
    // the caller's buffer.
    while (reaped < submitted || (!failed && submitted < n)) {
      const unsigned to_submit = failed ? 0 : n - submitted;
      const long r = ::syscall(__NR_io_uring_enter, fd_, to_submit, 1u, IORING_ENTER_GETEVENTS,
                               nullptr, 0);
      const int err = r < 0 ? errno : 0;
      // Counted from the head the kernel advances, so it is right even when the call returned an
      // error.
      submitted = LoadAcquire(sq_head_) - head0;
      if (r < 0 && err != EINTR && err != EAGAIN && err != EBUSY) {
        if (!failed && submitted < n) {
          // The kernel keeps refusing: the reads it did not take are taken back and read one
          // by one; the ring is not used again by this thread.
          StoreRelease(sq_tail_, head0 + submitted);
          // Their got is still 0 from the queueing loop, so they are read whole.
          for (unsigned i = submitted; i < n; ++i) {
            IoStatus st = FinishWithPread(fd, part[i]);
            if (!st.ok() && first.ok()) first = st;
          }
        }
        failed = true;
        // Outlives this batch: usable() turns false, and the thread's next RingRead declines.
        broken_ = true;
        if (reaped < submitted) ::sched_yield();  // what it took still completes
      }
      Reap(fd, part, finished, &reaped, &first);
    }
    return first;
  }

  int fd_ = -1;
  bool broken_ = false;
  bool single_ = false;
  size_t sq_len_ = 0, cq_len_ = 0, sqes_len_ = 0;
  void* sq_ = nullptr;
  void* cq_ = nullptr;
  io_uring_sqe* sqes_ = nullptr;
  unsigned* sq_head_ = nullptr;
  unsigned* sq_tail_ = nullptr;
  unsigned* sq_array_ = nullptr;
  unsigned sq_mask_ = 0;
  unsigned* cq_head_ = nullptr;
  unsigned* cq_tail_ = nullptr;
  unsigned cq_mask_ = 0;
  io_uring_cqe* cqes_ = nullptr;
};

}  // namespace

bool RingRead(int fd, std::span<ReadPiece> pieces, IoStatus* status) {
  if (g_no_rings.load(std::memory_order_relaxed)) return false;
  // Built after the flag check, so a thread arriving once rings are ruled out does not try to make
  // one.
  thread_local Ring ring;
  if (!ring.usable()) return false;
  *status = ring.Run(fd, pieces);
  return true;
}

}  // namespace rilo::runtime::io
