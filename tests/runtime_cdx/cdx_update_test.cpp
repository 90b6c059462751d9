// Updates of CDX tags: inserts with splits, deletes with merges, free-page
// reuse, unique tags, and two writers sharing one bag.
#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <random>
#include <set>
#include <thread>

#include "runtime/rdd/cdx/cdx_format.h"
#include "runtime/rdd/cdx/index_lock.h"
#include "runtime_cdx/cdx_test_support.h"
#include "runtime_cdx/index_update_harness.h"

namespace rilo::runtime::cdx {
namespace {

using CdxTraits = CdxFormat;

struct UpdateCase {
  const char* name;
  KeyType type;
  unsigned len;
  CdxDialect dialect;
};

void PrintTo(const UpdateCase& c, std::ostream* os) { *os << c.name; }

class CdxUpdateTest : public ::testing::TestWithParam<UpdateCase> {
 protected:
  CdxOptions Options() const {
    CdxOptions opt;
    opt.dialect = GetParam().dialect;
    return opt;
  }
};

TEST_P(CdxUpdateTest, RandomInsertsAndDeletesKeepTheTreeValid) {
  rilo::testing::RandomInsertsAndDeletes<CdxTraits>(Options(), GetParam().type, GetParam().len);
}

TEST_P(CdxUpdateTest, FreedPagesAreReused) {
  rilo::testing::FreedPagesAreReused<CdxTraits>(Options(), GetParam().type, GetParam().len);
}

TEST_P(CdxUpdateTest, StoppedWritesKeepTheWrittenKeys) {
  rilo::testing::StoppedWritesKeepTheWrittenKeys<CdxTraits>(GetParam().type, GetParam().len, 160);
}

const UpdateCase kUpdateCases[] = {
    {"char10_dbfcdx", KeyType::kCharacter, 10, CdxDialect::kDbfCdx},
    {"char10_sixcdx", KeyType::kCharacter, 10, CdxDialect::kSixCdx},
    {"char120_dbfcdx", KeyType::kCharacter, 120, CdxDialect::kDbfCdx},
    {"numeric_dbfcdx", KeyType::kNumeric, 8, CdxDialect::kDbfCdx},
};
INSTANTIATE_TEST_SUITE_P(Keys, CdxUpdateTest, ::testing::ValuesIn(kUpdateCases),
                         [](const auto& info) { return std::string(info.param.name); });

TEST(CdxTagTest, UniqueTagKeepsTheFirstRecordOfAValue) {
  rilo::testing::TempDir dir;
  std::unique_ptr<CdxBag> bag;
  ASSERT_TRUE(CdxBag::Create(dir.File("u.cdx"), {}, &bag).ok());
  CdxTagSpec tag_def{.name = "CITY", .key_expr = "CITY", .key_len = 6, .unique = true};
  CdxTag* t;
  ASSERT_TRUE(bag->AddTag(tag_def, &t).ok());
  EXPECT_EQ(t->options(), 0x61);
  bool added;
  ASSERT_TRUE(t->Insert((const uint8_t*)"PARIS ", 5, &added).ok());
  EXPECT_TRUE(added);
  ASSERT_TRUE(t->Insert((const uint8_t*)"PARIS ", 2, &added).ok());
  EXPECT_FALSE(added);
  EXPECT_EQ(t->KeyCount(), 1u);
  // A bulk build keeps the lowest record number of each value.
  ASSERT_TRUE(t->Build({'R', 'O', 'M', 'E', ' ', ' ', 'R', 'O', 'M', 'E', ' ', ' '}, {9, 3}).ok());
  CdxCursor c;
  ASSERT_TRUE(t->First(c));
  EXPECT_EQ(c.rec, 3u);
  EXPECT_FALSE(t->Next(c));
}

TEST(CdxTagTest, DroppedTagPagesGoToTheFreeList) {
  rilo::testing::TempDir dir;
  std::unique_ptr<CdxBag> bag;
  ASSERT_TRUE(CdxBag::Create(dir.File("d.cdx"), {}, &bag).ok());
  CdxTag* t;
  ASSERT_TRUE(bag->AddTag({.name = "A", .key_expr = "A", .key_len = 4}, &t).ok());
  ASSERT_TRUE(bag->AddTag({.name = "B", .key_expr = "B", .key_len = 4}, &t).ok());
  uint64_t size = std::filesystem::file_size(dir.File("d.cdx"));
  ASSERT_TRUE(bag->DropTag("a").ok());
  EXPECT_EQ(bag->tag_count(), 1u);
  EXPECT_EQ(bag->FindTag("A"), nullptr);
  // The new tag's root comes from the free list; only its header is appended.
  ASSERT_TRUE(bag->AddTag({.name = "C", .key_expr = "C", .key_len = 4}, &t).ok());
  EXPECT_EQ(std::filesystem::file_size(dir.File("d.cdx")), size + kHeaderSize);
  bag.reset();
  ASSERT_TRUE(CdxBag::Open(dir.File("d.cdx"), {}, &bag).ok());
  ASSERT_EQ(bag->tag_count(), 2u);
  EXPECT_EQ(bag->tag(0)->name(), "B");
  EXPECT_EQ(bag->tag(1)->name(), "C");
  EXPECT_TRUE(bag->structural()->Check().ok());
}

TEST(CdxTagTest, CorruptPagesAreReportedNotFollowed) {
  RILO_REQUIRE_FIXTURES();
  rilo::testing::TempDir dir;
  std::string path = rilo::testing::CopyFixture(dir, "customers_cdx.cdx");
  // Point the NAME tag's root (header at 0x600) outside the file.
  {
    std::fstream f(path, std::ios::in | std::ios::out | std::ios::binary);
    f.seekp(0x600);
    const char bad[4] = {0, 0, 0x7F, 0};
    f.write(bad, 4);
  }
  std::unique_ptr<CdxBag> bag;
  IxStatus st = CdxBag::Open(path, {.readonly = true}, &bag);
  EXPECT_EQ(st.code(), IxCode::kCorrupt) << st.message();
  // A garbled leaf page: the walk stops with a corruption error.
  std::string fresh = rilo::testing::CopyFixture(dir, "customers_cdx.cdx");
  {
    std::fstream f(fresh, std::ios::in | std::ios::out | std::ios::binary);
    f.seekp(0xa00 + 23);
    f.put(char(0x09));  // info entry width out of range
  }
  ASSERT_TRUE(CdxBag::Open(fresh, {.readonly = true}, &bag).ok());
  CdxTag* t = bag->FindTag("NAME");
  CdxCursor c;
  EXPECT_FALSE(t->First(c));
  EXPECT_EQ(t->error().code(), IxCode::kCorrupt);
  EXPECT_FALSE(t->Check().ok());
}

TEST(CdxSharedTest, TwoWritersKeepEveryOrderComplete) {
  rilo::testing::TwoWritersKeepEveryOrderComplete<CdxTraits>();
}

TEST(CdxSharedTest, TwoWritersUnderAPoolLockScheme) {
  CdxOptions opt;
  opt.lock = index::LockRangeFor(rdd::LockScheme::kComix, {});
  rilo::testing::TwoWritersKeepEveryOrderComplete<CdxTraits>(opt);
}

// A handle whose cache lags behind drops only the pages that writers of this process changed
// (and takes their new bytes from what those writers wrote); a change of another program (here a child process) is not known to this process, so a handle
// that looks after it reads everything again, also when writers of this process wrote before
// and after it.
TEST(CdxSharedTest, AChangeOfAnotherProgramAmongOwnChangesIsSeen) {
  rilo::testing::TempDir dir;
  const std::string path = dir.File("s.cdx");
  std::mt19937 rng(3);
  rilo::testing::IndexModel model;
  {
    std::unique_ptr<CdxBag> bag;
    ASSERT_TRUE(CdxBag::Create(path, {}, &bag).ok());
    CdxTag* t = rilo::testing::NewTag<CdxTraits>(bag.get(), KeyType::kCharacter, 12, "NAME");
    for (uint32_t r = 1; r <= 3000; ++r) {
      std::string k = rilo::testing::RandomCharKey(rng, 12);
      ASSERT_TRUE(t->Insert(rilo::testing::Bytes(k), r).ok());
      model.insert({k, r});
    }
  }
  CdxOptions opt;
  opt.shared = true;
  auto open = [&](std::unique_ptr<CdxBag>* bag) {
    ASSERT_TRUE(CdxBag::Open(path, opt, bag).ok());
    CdxTraits::Ready((*bag)->FindTag("NAME"), KeyType::kCharacter);
  };
  auto insert = [&](CdxBag* bag, const std::string& key, uint32_t rec) {
    ASSERT_TRUE(bag->LockWrite().ok());
    EXPECT_TRUE(bag->FindTag("NAME")->Insert(rilo::testing::Bytes(key), rec).ok());
    ASSERT_TRUE(bag->UnlockWrite().ok());
  };
  auto expect_complete = [&](CdxBag* bag) {
    ASSERT_TRUE(bag->LockRead().ok());
    rilo::testing::ExpectTagMatches<CdxTag, CdxCursor>(bag->FindTag("NAME"), model);
    ASSERT_TRUE(bag->UnlockRead().ok());
  };
  std::unique_ptr<CdxBag> writer, reader;
  open(&writer);
  open(&reader);
  expect_complete(reader.get());  // every page of the tag in the reader's cache
  for (uint32_t r = 3001; r <= 3040; ++r) {
    const std::string k = rilo::testing::RandomCharKey(rng, 12);
    insert(writer.get(), k, r);
    model.insert({k, r});
  }
  expect_complete(reader.get());
  const std::string theirs = "CCCCCCCCCCCC";
  const pid_t child = fork();
  if (child == 0) {
    std::unique_ptr<CdxBag> other;
    bool ok = CdxBag::Open(path, opt, &other).ok() && other->LockWrite().ok();
    if (ok) {
      CdxTag* t = other->FindTag("NAME");
      CdxTraits::Ready(t, KeyType::kCharacter);
      ok = t->Insert(rilo::testing::Bytes(theirs), 5000).ok() && other->UnlockWrite().ok();
    }
    _exit(ok ? 0 : 1);
  }
  ASSERT_GT(child, 0);
  int status = 0;
  ASSERT_EQ(waitpid(child, &status, 0), child);
  ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
  model.insert({theirs, 5000});
  expect_complete(reader.get());  // no page of the writer's kept images stands for it now
  insert(writer.get(), "AAAAAAAAAAAA", 5001);
  model.insert({"AAAAAAAAAAAA", 5001});
  expect_complete(reader.get());
  expect_complete(writer.get());
}

// Two handles of this process take turns moving keys (a delete and an insert under one write
// lock, as a record update does): the insert walks down through pages the other handle changed
// after this handle already wrote under its lock, and separators are often set back to the key
// they had. Each handle's view, and a handle that reads the file afresh, keep every key.
TEST(CdxSharedTest, KeyMovesOfTwoHandlesUnderOneLockEachKeepTheFileWhole) {
  rilo::testing::TempDir dir;
  const std::string path = dir.File("m.cdx");
  std::mt19937 rng(7);
  std::vector<std::string> key(4001);
  rilo::testing::IndexModel model;
  {
    std::unique_ptr<CdxBag> bag;
    ASSERT_TRUE(CdxBag::Create(path, {}, &bag).ok());
    CdxTag* t = rilo::testing::NewTag<CdxTraits>(bag.get(), KeyType::kCharacter, 10, "K");
    for (uint32_t r = 1; r < key.size(); ++r) {
      key[r] = rilo::testing::RandomCharKey(rng, 10);
      ASSERT_TRUE(t->Insert(rilo::testing::Bytes(key[r]), r).ok());
      model.insert({key[r], r});
    }
  }
  CdxOptions opt;
  opt.shared = true;
  std::unique_ptr<CdxBag> bags[2];
  for (auto& b : bags) {
    ASSERT_TRUE(CdxBag::Open(path, opt, &b).ok());
    CdxTraits::Ready(b->FindTag("K"), KeyType::kCharacter);
  }
  auto expect_complete = [&](CdxBag* bag) {
    ASSERT_TRUE(bag->LockRead().ok());
    rilo::testing::ExpectTagMatches<CdxTag, CdxCursor>(bag->FindTag("K"), model);
    EXPECT_TRUE(bag->FindTag("K")->Check().ok());
    ASSERT_TRUE(bag->UnlockRead().ok());
  };
  for (int step = 0; step < 600; ++step) {
    CdxBag* bag = bags[step % 2].get();
    const uint32_t r = 1 + rng() % (key.size() - 1);
    // Half the moves keep the key's neighbourhood (a small change of its last character).
    std::string moved = key[r];
    if (step % 4 < 2)
      moved.back() = char('A' + rng() % 26);
    else
      moved = rilo::testing::RandomCharKey(rng, 10);
    ASSERT_TRUE(bag->LockWrite().ok());
    CdxTag* t = bag->FindTag("K");
    ASSERT_TRUE(t->Delete(rilo::testing::Bytes(key[r]), r).ok());
    ASSERT_TRUE(t->Insert(rilo::testing::Bytes(moved), r).ok());
    ASSERT_TRUE(bag->UnlockWrite().ok());
    model.erase({key[r], r});
    key[r] = moved;
    model.insert({key[r], r});
    if (step % 100 == 99) {
      expect_complete(bags[0].get());
      expect_complete(bags[1].get());
    }
  }
  std::unique_ptr<CdxBag> fresh;
  ASSERT_TRUE(CdxBag::Open(path, {.readonly = true}, &fresh).ok());
  CdxTraits::Ready(fresh->FindTag("K"), KeyType::kCharacter);
  rilo::testing::ExpectTagMatches<CdxTag, CdxCursor>(fresh->FindTag("K"), model);
  EXPECT_TRUE(fresh->FindTag("K")->Check().ok());
}

// Writers of this process queue at the file's gate before the lock bytes. A handle that holds
// the read lock and turns it into the write lock does not queue behind a writer of another
// thread already at the gate (that writer waits for the read lock to end): both writes land,
// in either lock scheme.
TEST(CdxSharedTest, AReaderTurningWriterPassesAWriterWaitingAtTheGate) {
  for (const bool pool : {false, true}) {
    SCOPED_TRACE(pool ? "pool scheme" : "single byte");
    rilo::testing::TempDir dir;
    const std::string path = dir.File("g.cdx");
    {
      std::unique_ptr<CdxBag> bag;
      ASSERT_TRUE(CdxBag::Create(path, {}, &bag).ok());
      rilo::testing::NewTag<CdxTraits>(bag.get(), KeyType::kCharacter, 4, "K");
    }
    CdxOptions opt;
    opt.shared = true;
    if (pool) opt.lock = index::LockRangeFor(rdd::LockScheme::kComix, {});
    std::unique_ptr<CdxBag> reader, writer;
    for (auto* b : {&reader, &writer}) {
      ASSERT_TRUE(CdxBag::Open(path, opt, b).ok());
      CdxTraits::Ready((*b)->FindTag("K"), KeyType::kCharacter);
    }
    auto insert = [](CdxBag* bag, const char* key, uint32_t rec) {
      return bag->LockWrite().ok() && bag->FindTag("K")->Insert(rilo::testing::Bytes(key), rec).ok() &&
             bag->UnlockWrite().ok();
    };
    ASSERT_TRUE(reader->LockRead().ok());
    std::atomic<bool> written{false};
    std::thread other([&] { written = insert(writer.get(), "BBBB", 2); });
    std::this_thread::sleep_for(std::chrono::milliseconds(100));  // let it reach the lock
    std::atomic<bool> turned{false};
    std::thread self([&] { turned = insert(reader.get(), "AAAA", 1) && reader->UnlockRead().ok(); });
    // A deadlock never ends: give both a generous while, then report it instead of hanging.
    const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    while (!(turned && written) && std::chrono::steady_clock::now() < until)
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    if (!(turned && written)) {
      ADD_FAILURE() << "the two writers wait for each other";
      std::_Exit(1);
    }
    self.join();
    other.join();
    ASSERT_TRUE(reader->LockRead().ok());
    CdxCursor c;
    CdxTag* t = reader->FindTag("K");
    ASSERT_TRUE(t->First(c));
    EXPECT_EQ(c.rec, 1u);
    ASSERT_TRUE(t->Next(c));
    EXPECT_EQ(c.rec, 2u);
    ASSERT_TRUE(reader->UnlockRead().ok());
  }
}

// Pool schemes: a reader holds one byte of the pool shared, a writer the whole
// range; another handle sees exactly that.
TEST(CdxSharedTest, PoolLocksCoverTheRangeAsOtherProgramsExpect) {
  rilo::testing::TempDir dir;
  std::unique_ptr<CdxBag> bag;
  ASSERT_TRUE(CdxBag::Create(dir.File("p.cdx"), {}, &bag).ok());
  bag.reset();
  CdxOptions opt;
  opt.shared = true;
  opt.lock = index::LockRangeFor(rdd::LockScheme::kHb32, {});
  ASSERT_EQ(opt.lock.base, 0xFFFEFFFFull);
  ASSERT_EQ(opt.lock.pool, 0x10000ull);
  ASSERT_TRUE(CdxBag::Open(dir.File("p.cdx"), opt, &bag).ok());
  index::IndexFile other;
  ASSERT_TRUE(other.Open(dir.File("p.cdx"), false).ok());
  const uint64_t base = opt.lock.base, pool = opt.lock.pool;
  ASSERT_TRUE(bag->LockRead().ok());
  EXPECT_EQ(other.TryLock(base, pool + 1, true).code(), IxCode::kLocked);
  ASSERT_TRUE(other.TryLock(base, 1, true).ok());  // the writer's first byte stays free
  ASSERT_TRUE(other.Unlock(base, 1).ok());
  ASSERT_TRUE(bag->UnlockRead().ok());
  ASSERT_TRUE(bag->LockWrite().ok());
  EXPECT_EQ(other.TryLock(base, 1, false).code(), IxCode::kLocked);
  EXPECT_EQ(other.TryLock(base + pool, 1, false).code(), IxCode::kLocked);
  ASSERT_TRUE(bag->UnlockWrite().ok());
  EXPECT_TRUE(other.TryLock(base, pool + 1, true).ok());
}

}  // namespace
}  // namespace rilo::runtime::cdx
