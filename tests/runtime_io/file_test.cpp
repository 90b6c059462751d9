/*
 * Runs one set of file tests against both the operating system's files and the in-memory ones, to
 * keep the two interchangeable for callers. The fixture picks the file system by the name's
 * prefix, creates a new file and removes it afterwards; the tests then open several handles on
 * that name and check sharing, data, byte-range locks and batched reads between them. Sharing and
 * locks belong to a handle, so two handles in one process act like two separate users. Access
 * times and the lookup of in-memory names concern one kind each and have plain tests of their own.
 */
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "runtime/io/file.h"

namespace rilo::runtime::io {
namespace {

// Every behaviour runs on the OS files and on "mem:" files alike.
class FileSystems : public ::testing::TestWithParam<bool> {
 protected:
  // The process id and the counter keep names apart between parallel runs and between tests. The
  // creating handle is local and closes on return; kept open, its exclusive mode would refuse
  // every open in the tests.
  void SetUp() override {
    static int n = 0;
    if (GetParam()) {
      name_ = "mem:io_test_" + std::to_string(getpid()) + "_" + std::to_string(++n);
    } else {
      name_ = ::testing::TempDir() + "io_test_" + std::to_string(getpid()) + "_" + std::to_string(++n);
    }
    fs_ = &FileSystemFor(name_);
    auto f = fs_->Open(name_, OpenOptions{Access::kReadWrite, Share::kExclusive, true, true});
    ASSERT_TRUE(f.ok()) << f.os_code();
  }
  void TearDown() override { (void)fs_->Remove(name_); }

  // Opens the existing file without asking for it to be created. A failed open is recorded and
  // returns nullptr, but does not stop the test.
  std::unique_ptr<File> OpenOrDie(Access a, Share s) {
    auto f = fs_->Open(name_, OpenOptions{a, s});
    EXPECT_TRUE(f.ok()) << f.os_code();
    return f.ok() ? std::move(*f) : nullptr;
  }

  std::string name_;
  FileSystem* fs_ = nullptr;
};

// Both orders of shared and exclusive are covered, since either the first or the second opener may
// be the one that insists on being alone. kDenyWrite is refused because the first handle already
// has write access.
TEST_P(FileSystems, ShareModesRefuseWithSharingViolation) {
  struct Case {
    Share first;
    Share second;
    bool allowed;
  };
  const Case cases[] = {
      {Share::kShared, Share::kShared, true},
      {Share::kShared, Share::kExclusive, false},
      {Share::kExclusive, Share::kShared, false},
      {Share::kExclusive, Share::kExclusive, false},
      {Share::kShared, Share::kDenyWrite, false},
  };
  for (const Case& c : cases) {
    // Both handles close at the end of each round, so a case never meets the opens of the one
    // before.
    auto a = OpenOrDie(Access::kReadWrite, c.first);
    auto b = fs_->Open(name_, OpenOptions{Access::kReadWrite, c.second});
    EXPECT_EQ(b.ok(), c.allowed);
    if (!c.allowed) EXPECT_EQ(b.os_code(), kOsSharingViolation);
  }
  // After every handle is closed an exclusive open succeeds again.
  EXPECT_NE(OpenOrDie(Access::kReadWrite, Share::kExclusive), nullptr);
}

TEST_P(FileSystems, MissingFileIsNotFound) {
  auto f = fs_->Open(name_ + "_missing", OpenOptions{});
  ASSERT_FALSE(f.ok());
  EXPECT_EQ(f.os_code(), kOsFileNotFound);
}

TEST_P(FileSystems, DataWrittenByOneHandleIsReadByAnother) {
  auto a = OpenOrDie(Access::kReadWrite, Share::kShared);
  auto b = OpenOrDie(Access::kRead, Share::kShared);
  const uint8_t data[] = {1, 2, 3, 4, 5};
  // Writing at offset 10 of an empty file extends it over the gap: 10 + 5 = 15 bytes.
  ASSERT_TRUE(a->WriteAt(10, data).ok());
  EXPECT_EQ(*b->Size(), 15u);
  uint8_t got[8] = {};
  // Eight bytes are asked for and five are left, which is a successful short read, not an error.
  auto n = b->ReadAt(10, got);
  ASSERT_TRUE(n.ok());
  EXPECT_EQ(*n, 5u);
  EXPECT_EQ(got[4], 5);
  EXPECT_FALSE(b->WriteAt(0, data).ok());  // read-only handle
  ASSERT_TRUE(a->Truncate(3).ok());
  EXPECT_EQ(*b->Size(), 3u);
}

// Classic POSIX record locks belong to the process and would not conflict between two handles of
// it, so the locking underneath has to tell handles apart.
TEST_P(FileSystems, ByteRangeLocksConflictBetweenHandlesOfOneProcess) {
  auto a = OpenOrDie(Access::kReadWrite, Share::kShared);
  auto b = OpenOrDie(Access::kReadWrite, Share::kShared);
  // Far beyond the end of the empty file: a lock needs no data under it, which is what the table
  // locks rely on.
  const uint64_t base = 1000000000ULL;
  ASSERT_TRUE(a->Lock(base + 5, 1, LockKind::kExclusive, false).ok());
  auto refused = b->Lock(base + 5, 1, LockKind::kExclusive, false);
  EXPECT_EQ(refused.os_code(), kOsLockViolation);
  // The range runs from base + 1 to base + 10 and so covers the locked byte; even a shared request
  // fails against an exclusive lock.
  EXPECT_EQ(b->Lock(base + 1, 10, LockKind::kShared, false).os_code(), kOsLockViolation);  // overlaps
  EXPECT_TRUE(b->Lock(base + 6, 1, LockKind::kExclusive, false).ok());  // a neighbour byte is free
  EXPECT_TRUE(a->Lock(base + 5, 1, LockKind::kExclusive, false).ok());  // re-locking one's own byte
  ASSERT_TRUE(a->Unlock(base + 5, 1).ok());
  EXPECT_TRUE(b->Lock(base + 5, 1, LockKind::kExclusive, false).ok());
  // Shared locks coexist.
  EXPECT_TRUE(a->Lock(7, 1, LockKind::kShared, false).ok());
  EXPECT_TRUE(b->Lock(7, 1, LockKind::kShared, false).ok());
  // Closing a handle releases its locks.
  b.reset();
  // b took this byte above and never unlocked it, so only the closing of b can have freed it.
  EXPECT_TRUE(a->Lock(base + 6, 1, LockKind::kExclusive, false).ok());
}

// An exclusive request on a read-only handle is granted as a shared lock: two such handles hold
// the same byte at once, yet a writer asking for it exclusively is refused.
TEST_P(FileSystems, ReadOnlyHandlesTakeSharedLocks) {
  auto a = OpenOrDie(Access::kRead, Share::kShared);
  auto b = OpenOrDie(Access::kRead, Share::kShared);
  EXPECT_TRUE(a->Lock(100, 1, LockKind::kExclusive, false).ok());
  EXPECT_TRUE(b->Lock(100, 1, LockKind::kExclusive, false).ok());
  auto w = OpenOrDie(Access::kReadWrite, Share::kShared);
  EXPECT_EQ(w->Lock(100, 1, LockKind::kExclusive, false).os_code(), kOsLockViolation);
}

TEST_P(FileSystems, WaitingLockIsGrantedWhenReleased) {
  auto a = OpenOrDie(Access::kReadWrite, Share::kShared);
  auto b = OpenOrDie(Access::kReadWrite, Share::kShared);
  ASSERT_TRUE(a->Lock(0, 1, LockKind::kExclusive, false).ok());
  std::atomic<bool> granted{false};
  std::thread t([&] {
    // With true as the last argument the call blocks until the range is free, instead of returning
    // a lock violation.
    EXPECT_TRUE(b->Lock(0, 1, LockKind::kExclusive, true).ok());
    granted = true;
  });
  // Needs no delay to be reliable: a still holds the byte, so the flag cannot be set whether or
  // not the thread has reached its Lock call. It can only miss a wrong grant that comes later.
  EXPECT_FALSE(granted.load());
  ASSERT_TRUE(a->Unlock(0, 1).ok());
  t.join();
  EXPECT_TRUE(granted.load());
}

// Batched reads give what one read after another gives: pieces anywhere in the file, more of
// them than the kernel takes in one call, one that runs past the end (short) and one beyond it
// (nothing), and a batch on one thread after batches on others.
TEST_P(FileSystems, ReadManyReadsEveryPieceAsReadAtWould) {
  auto w = OpenOrDie(Access::kReadWrite, Share::kShared);
  std::vector<uint8_t> data(5000);
  // i * 7 alone repeats every 256 bytes; the slowly growing i / 251 breaks that up, so a piece
  // read from 256 bytes away does not match.
  for (size_t i = 0; i < data.size(); ++i) data[i] = static_cast<uint8_t>(i * 7 + i / 251);
  ASSERT_TRUE(w->WriteAt(0, data).ok());
  auto r = OpenOrDie(Access::kRead, Share::kShared);
  for (size_t count : {size_t(2), size_t(10), size_t(150)}) {
    SCOPED_TRACE(count);
    std::vector<std::vector<uint8_t>> bufs(count, std::vector<uint8_t>(33));
    std::vector<ReadPiece> pieces(count);
    for (size_t i = 0; i < count; ++i) {
      // Offsets stay below 4900, so a piece of 33 bytes ends within the 5000 and is read in full.
      pieces[i].off = (i * 2654435761u) % 4900;  // scattered, some overlapping
      pieces[i].buf = bufs[i];
      // 99 is none of the expected lengths (33, 10 or 0), so a piece whose got was never set is
      // noticed.
      pieces[i].got = 99;
    }
    // The two edge pieces replace scattered ones, at opposite ends of the batch, so a short or
    // empty piece must not disturb those around it.
    pieces[count - 1].off = 4990;  // 10 bytes left
    pieces[0].off = 6000;          // beyond the end
    ASSERT_TRUE(r->ReadMany(pieces).ok());
    for (size_t i = 0; i < count; ++i) {
      // For offset 4990 this gives min(33, 10) = 10, and for 6000 it gives 0.
      const size_t want = pieces[i].off >= data.size() ? 0
                          : std::min<size_t>(33, data.size() - pieces[i].off);
      ASSERT_EQ(pieces[i].got, want) << "piece " << i;
      EXPECT_TRUE(std::equal(bufs[i].begin(), bufs[i].begin() + want, data.begin() + pieces[i].off))
          << "piece " << i;
    }
  }
  std::vector<uint8_t> a(4), b(4);
  // Uses the same handle r from a new thread, which must get its pieces filled just as the first
  // one did. The join comes at once, so a and b can be compared afterwards.
  std::thread([&] {
    ReadPiece p[2] = {{0, a}, {4996, b}};
    EXPECT_TRUE(r->ReadMany(p).ok());
    EXPECT_EQ(p[1].got, 4u);
  }).join();
  EXPECT_TRUE(std::equal(b.begin(), b.end(), data.end() - 4));
}

INSTANTIATE_TEST_SUITE_P(OsAndMem, FileSystems, ::testing::Bool(),
                         [](const auto& info) { return info.param ? "Mem" : "Os"; });

// Reads of an OS file leave its access time as it was (the kernel would otherwise weigh an
// update at every read): an access time older than the last change, which the usual mount
// rule would renew at the first read, stays.
TEST(OsFiles, ReadsLeaveTheAccessTime) {
  const std::string name = ::testing::TempDir() + "io_atime_" + std::to_string(getpid());
  {
    auto f = OsFiles().Open(name, OpenOptions{Access::kReadWrite, Share::kShared, true, true});
    ASSERT_TRUE(f.ok());
    const uint8_t data[] = {1, 2, 3, 4};
    ASSERT_TRUE((*f)->WriteAt(0, data).ok());
  }
  struct stat before;
  ASSERT_EQ(::stat(name.c_str(), &before), 0);
  // Moves the access time to an hour before the last change and leaves the modification time alone
  // through UTIME_OMIT. That is the state in which Linux's relatime rule would update it on a
  // read.
  struct timespec times[2] = {before.st_mtim, {0, UTIME_OMIT}};
  times[0].tv_sec -= 3600;
  ASSERT_EQ(::utimensat(AT_FDCWD, name.c_str(), times, 0), 0);
  {
    auto f = OsFiles().Open(name, OpenOptions{Access::kRead, Share::kShared});
    ASSERT_TRUE(f.ok());
    uint8_t got[4];
    ASSERT_TRUE((*f)->ReadAt(0, got).ok());
    // Both ways of reading are tried, the single and the batched one, since either could touch the
    // access time.
    ReadPiece p[2] = {{0, std::span<uint8_t>(got, 2)}, {2, std::span<uint8_t>(got + 2, 2)}};
    ASSERT_TRUE((*f)->ReadMany(p).ok());
  }
  struct stat after;
  ASSERT_EQ(::stat(name.c_str(), &after), 0);
  // Whole seconds are enough, as a renewed time would differ by about an hour.
  EXPECT_EQ(after.st_atim.tv_sec, times[0].tv_sec);
  (void)OsFiles().Remove(name);
}

TEST(MemFiles, NamesAreSharedAcrossThreadsAndPrefixIsCaseless) {
  // The writing handle is closed and its thread has ended before the name is opened again, so the
  // content must belong to the name and not to a handle or thread.
  std::thread t([] {
    auto f = MemFiles().Open("mem:shared_name", OpenOptions{Access::kReadWrite, Share::kShared, true});
    ASSERT_TRUE(f.ok());
    const uint8_t x[] = {42};
    ASSERT_TRUE((*f)->WriteAt(0, x).ok());
  });
  t.join();
  EXPECT_TRUE(IsMemName("MEM:shared_name"));
  // The colon is part of the prefix, so a disk file whose name merely starts with "mem" is not
  // taken for an in-memory one.
  EXPECT_FALSE(IsMemName("memo.dbf"));
  // Opened in another case than it was created in: the prefix selects the same file system and
  // leads to the same file, without asking for a new one.
  auto f = FileSystemFor("MEM:shared_name").Open("MEM:shared_name", OpenOptions{});
  ASSERT_TRUE(f.ok());
  uint8_t got = 0;
  ASSERT_TRUE((*f)->ReadAt(0, std::span<uint8_t>(&got, 1)).ok());
  EXPECT_EQ(got, 42);
  f->reset();
  EXPECT_TRUE(MemFiles().Remove("mem:shared_name").ok());
  EXPECT_FALSE(MemFiles().Exists("mem:shared_name"));
}

}  // namespace
}  // namespace rilo::runtime::io
