// Updates of CDX tags: inserts with splits, deletes with merges, free-page
// reuse, unique tags, and two writers sharing one bag.
#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <random>
#include <set>
#include <thread>

#include "runtime/rdd/cdx/cdx_format.h"
#include "runtime/rdd/cdx/cdx_page.h"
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

TEST_P(CdxUpdateTest, StoppedRemovalsKeepTheOtherKeys) {
  rilo::testing::StoppedRemovalsKeepTheOtherKeys<CdxTraits>(GetParam().type, GetParam().len);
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

// A numeric key of a tag "N" and the index-file writes an operation makes.
std::array<uint8_t, 8> NumericKey(uint32_t v) {
  std::array<uint8_t, 8> k;
  index::EncodeDouble(double(v) * 1.37, k.data());
  return k;
}

template <class Op>
long WritesOf(Op op) {
  constexpr long kBudget = 1000000;
  index::DropIndexWritesAfter(kBudget);
  IxStatus st = op();
  const long used = kBudget - index::IndexWritesLeft();
  index::DropIndexWritesAfter(-1);
  EXPECT_TRUE(st.ok()) << st.message();
  return used;
}

// A bag with a numeric tag "N" holding the keys 1..n, where n is the first key whose insert
// split the root leaf (an insert that wrote more than its leaf).
uint32_t FillUntilTheRootSplits(const std::string& path, std::unique_ptr<CdxBag>* bag,
                                CdxTag** t) {
  EXPECT_TRUE(CdxBag::Create(path, {}, bag).ok());
  EXPECT_TRUE((*bag)
                  ->AddTag({.name = "N", .key_expr = "N", .key_type = KeyType::kNumeric,
                            .key_len = 8},
                           t)
                  .ok());
  uint32_t n = 0;
  for (long w = 1; w == 1 && n < 10000;) {
    ++n;
    w = WritesOf([&] { return (*t)->Insert(NumericKey(n).data(), n); });
  }
  EXPECT_LT(n, 10000u);
  return n;
}

// The halves of a split leaf stay apart when a key leaves one of them and comes back: merging
// them at once would split the page again at the next insert, rewriting both halves, their
// parent and the free list at every key that moves between them.
TEST(CdxTagTest, AKeyLeavingAndReturningToASplitLeafRewritesOnlyThatLeaf) {
  rilo::testing::TempDir dir;
  std::unique_ptr<CdxBag> bag;
  CdxTag* t = nullptr;
  const uint32_t n = FillUntilTheRootSplits(dir.File("s.cdx"), &bag, &t);
  ASSERT_NE(t, nullptr);
  for (uint32_t round = 0; round < 3; ++round) {
    SCOPED_TRACE(round);
    EXPECT_EQ(WritesOf([&] { return t->Delete(NumericKey(1).data(), 1); }), 1);
    EXPECT_EQ(WritesOf([&] { return t->Insert(NumericKey(1).data(), 1); }), 1);
  }
  uint32_t count = 0;
  ASSERT_TRUE(t->Check(&count).ok());
  EXPECT_EQ(count, n);
  // Emptied far enough, the tree shrinks back to one leaf, whose every change is again a single
  // write.
  for (uint32_t v = 1; v + 4 <= n; ++v) ASSERT_TRUE(t->Delete(NumericKey(v).data(), v).ok());
  ASSERT_TRUE(t->Check(&count).ok());
  EXPECT_EQ(count, 4u);
  EXPECT_EQ(WritesOf([&] { return t->Insert(NumericKey(1).data(), 1); }), 1);
  EXPECT_EQ(WritesOf([&] { return t->Delete(NumericKey(n).data(), n); }), 1);
}

// An insert past the greatest key of a tag of several pages changes the last leaf and its
// parent's entry for it: two writes, the parent's first. Stopped after any of its writes, as
// when the process is killed there, the file holds a whole tree, without the key or with it.
TEST(CdxTagTest, AStopInsideAnInsertPastTheGreatestKeyLeavesAWholeTree) {
  for (long stop = 0; stop < 4; ++stop) {
    SCOPED_TRACE("writes stop after " + std::to_string(stop));
    rilo::testing::TempDir dir;
    const std::string path = dir.File("g.cdx");
    uint32_t n = 0;
    {
      std::unique_ptr<CdxBag> bag;
      CdxTag* t = nullptr;
      n = FillUntilTheRootSplits(path, &bag, &t);
      ASSERT_NE(t, nullptr);
      index::DropIndexWritesAfter(stop);
      ASSERT_TRUE(t->Insert(NumericKey(n + 1).data(), n + 1).ok());
    }  // the close writes nothing either
    index::DropIndexWritesAfter(-1);
    std::unique_ptr<CdxBag> bag;
    ASSERT_TRUE(CdxBag::Open(path, {}, &bag).ok());
    CdxTag* t = bag->FindTag("N");
    ASSERT_NE(t, nullptr);
    t->SetKeyType(KeyType::kNumeric);
    uint32_t count = 0;
    IxStatus st = t->Check(&count);
    if (!st.ok()) EXPECT_NE(st.message().find("link broken"), std::string::npos) << st.message();
    EXPECT_TRUE(count == n || count == n + 1) << count;
    CdxCursor c;
    EXPECT_TRUE(t->Last(c));
    EXPECT_TRUE(c.rec == n || c.rec == n + 1) << c.rec;
  }
  rilo::testing::TempDir dir;
  std::unique_ptr<CdxBag> bag;
  CdxTag* t = nullptr;
  const uint32_t n = FillUntilTheRootSplits(dir.File("w.cdx"), &bag, &t);
  EXPECT_EQ(WritesOf([&] { return t->Insert(NumericKey(n + 1).data(), n + 1); }), 2);
}

// A parent entry may lie above its page's last key (a stop between the two writes of an insert
// past the greatest key), but never at or above the first key of the page after: a search for
// a key between them would stop on the page after's first key, which is below it.
TEST(CdxTagTest, AParentEntryReachingIntoTheNextPageIsCorrupt) {
  rilo::testing::TempDir dir;
  const std::string path = dir.File("m.cdx");
  uint32_t n = 0, root = 0, last_of_first = 0;
  {
    std::unique_ptr<CdxBag> bag;
    CdxTag* t = nullptr;
    n = FillUntilTheRootSplits(path, &bag, &t);
    ASSERT_NE(t, nullptr);
    root = t->root();
    CdxCursor c;
    ASSERT_TRUE(t->First(c));
    const uint32_t first_page = c.page;
    while (c.page == first_page) {
      last_of_first = c.rec;
      ASSERT_TRUE(t->Next(c));
    }
  }
  struct Case {
    const char* name;
    double entry;  // the root's first entry, in key values (NumericKey's scale)
    bool whole;
  };
  const Case cases[] = {
      {"above the page's last key", last_of_first + 0.5, true},
      {"at the next page's first key", last_of_first + 1.0, false},
      {"past the next page's first key", last_of_first + 1.5, false},
  };
  for (const Case& k : cases) {
    SCOPED_TRACE(k.name);
    const std::string copy = dir.File(std::string("c") + std::to_string(&k - cases) + ".cdx");
    std::filesystem::copy_file(path, copy);
    std::vector<uint8_t> page(512);
    {
      std::fstream f(copy, std::ios::in | std::ios::out | std::ios::binary);
      f.seekg(root);
      f.read(reinterpret_cast<char*>(page.data()), 512);
      CdxNode r;
      ASSERT_TRUE(DecodePage(page.data(), 512, 8, 0, r));
      index::EncodeDouble(k.entry * 1.37, r.keys.data());
      r.recs[0] = k.whole ? n + 7 : last_of_first + 1;
      ASSERT_TRUE(EncodePage(r, page.data(), 512, 8, 0, false));
      f.seekp(root);
      f.write(reinterpret_cast<const char*>(page.data()), 512);
    }
    std::unique_ptr<CdxBag> bag;
    ASSERT_TRUE(CdxBag::Open(copy, {}, &bag).ok());
    CdxTag* t = bag->FindTag("N");
    ASSERT_NE(t, nullptr);
    t->SetKeyType(KeyType::kNumeric);
    uint32_t count = 0;
    IxStatus st = t->Check(&count);
    EXPECT_EQ(st.ok(), k.whole) << st.message();
    if (k.whole) {
      EXPECT_EQ(count, n);
      std::array<uint8_t, 8> between;
      index::EncodeDouble((last_of_first + 0.25) * 1.37, between.data());
      CdxCursor c;
      ASSERT_TRUE(t->SeekFirst(between.data(), between.size(), c));
      EXPECT_EQ(c.rec, last_of_first + 1);
    }
  }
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

TEST(CdxSharedTest, AChangeOfAnotherProgramAmongOwnChangesIsSeen) {
  rilo::testing::ChangeOfAnotherProgramAmongOwnChangesIsSeen<CdxTraits>();
}

TEST(CdxSharedTest, KeyMovesOfTwoHandlesUnderOneLockEachKeepTheFileWhole) {
  rilo::testing::KeyMovesOfTwoHandlesKeepTheFileWhole<CdxTraits>();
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
