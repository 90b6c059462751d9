// Two shared trees of this process on one NTX file, each with its own descriptor and page
// cache: after the other one writes, a tree drops only the pages the process's change log shows
// written and takes them from the log instead of the file; a writer the log does not know
// (another program) still makes it reload everything.

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "runtime_ntx/ntx_crash_support.h"
#include "support/temp_dir.h"

namespace rilo::runtime::ntx {
namespace {

constexpr uint16_t kKeySize = 10;
constexpr uint32_t kRecords = 5000;

std::string KeyOf(uint32_t v) { return ntx::KeyOf(v, kKeySize); }

// A store on the file that counts the tree pages it reads; a foreign one has no identity, as
// the descriptor of another program would not be in the change log.
class CountingStore final : public PageStore {
 public:
  CountingStore(std::unique_ptr<PosixPageStore> file, bool foreign)
      : file_(std::move(file)), foreign_(foreign) {}
  NtxStatus Read(uint64_t off, uint8_t* buf, size_t len) override {
    if (off >= kPageSize) ++page_reads_;
    return file_->Read(off, buf, len);
  }
  NtxStatus Write(uint64_t off, const uint8_t* buf, size_t len) override {
    NtxStatus s = file_->Write(off, buf, len);
    if (s.ok()) NoteWrite(off, buf, len);
    return s;
  }
  uint64_t Size() override { return file_->Size(); }
  NtxStatus Truncate(uint64_t size) override { return file_->Truncate(size); }
  NtxStatus Lock(uint64_t off, uint64_t len, bool exclusive, bool wait) override {
    return file_->Lock(off, len, exclusive, wait);
  }
  NtxStatus Unlock(uint64_t off, uint64_t len) override { return file_->Unlock(off, len); }
  std::string_view name() const override { return file_->name(); }
  bool Identity(uint64_t* dev, uint64_t* ino) const override {
    return !foreign_ && file_->Identity(dev, ino);
  }
  long page_reads() const { return page_reads_; }

 private:
  std::unique_ptr<PosixPageStore> file_;
  bool foreign_;
  long page_reads_ = 0;
};

class NtxChangeLog : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_FALSE(dir_.path().empty());
    file_ = dir_.path() + "/log.ntx";
    NtxStatus s;
    auto store = PosixPageStore::Create(file_, &s);
    ASSERT_TRUE(store) << s.message();
    NtxHeader def;
    def.key_size = kKeySize;
    def.key_expr = "KEY";
    std::unique_ptr<NtxTree> t;
    ASSERT_TRUE(NtxTree::Create(std::move(store), def, {nullptr, true}, &t).ok());
    ASSERT_TRUE(t->BeginBuild().ok());
    for (uint32_t r = 1; r <= kRecords; ++r) ASSERT_TRUE(t->BuildAdd(Bytes(KeyOf(r * 10)), r).ok());
    ASSERT_TRUE(t->EndBuild().ok());
  }

  std::unique_ptr<NtxTree> OpenShared(bool foreign, CountingStore** store) {
    NtxStatus s;
    auto file = PosixPageStore::Open(file_, false, &s);
    EXPECT_TRUE(file) << s.message();
    if (!file) return nullptr;
    auto counting = std::make_shared<CountingStore>(std::move(file), foreign);
    *store = counting.get();
    std::unique_ptr<NtxTree> t;
    EXPECT_TRUE(NtxTree::Open(counting, {nullptr, true}, &t).ok());
    if (t) t->SetShared(true);
    return t;
  }

  // Seeks v under a read lock: the record found there, 0 when v is not in the tree.
  static uint32_t Find(NtxTree& t, uint32_t v) {
    EXPECT_TRUE(t.LockRead().ok());
    bool found = false;
    const std::string k = KeyOf(v);
    EXPECT_TRUE(t.Seek(Bytes(k), k.size(), false, &found).ok());
    const uint32_t r = found ? t.Recno() : 0;
    EXPECT_TRUE(t.UnlockRead().ok());
    return r;
  }

  // Moves record r from key `from` to key `to` under the write lock.
  static void ChangeKey(NtxTree& t, uint32_t r, uint32_t from, uint32_t to) {
    ASSERT_TRUE(t.LockWrite().ok());
    bool done = false;
    ASSERT_TRUE(t.Delete(Bytes(KeyOf(from)), r, &done).ok());
    ASSERT_TRUE(done);
    ASSERT_TRUE(t.Insert(Bytes(KeyOf(to)), r).ok());
    ASSERT_TRUE(t.UnlockWrite().ok());
  }

  // Every key of the tree in order, as "key/recno".
  static std::vector<std::string> All(NtxTree& t) {
    std::vector<std::string> out;
    EXPECT_TRUE(t.LockRead().ok());
    EXPECT_TRUE(t.GoTop().ok());
    while (t.Valid()) {
      out.push_back(std::string(reinterpret_cast<const char*>(t.Key()), kKeySize) + "/" +
                    std::to_string(t.Recno()));
      if (!t.Next().ok()) break;
    }
    EXPECT_TRUE(t.UnlockRead().ok());
    return out;
  }

  rilo::test::TempDir dir_;
  std::string file_;
};

TEST_F(NtxChangeLog, ReaderTakesTheWrittenPagesFromTheLogAndKeepsTheOthers) {
  CountingStore *ws = nullptr, *rs = nullptr;
  auto writer = OpenShared(false, &ws);
  auto reader = OpenShared(false, &rs);
  ASSERT_TRUE(writer && reader);
  // The reader learns the whole tree once.
  const std::vector<std::string> before = All(*reader);
  ASSERT_EQ(before.size(), kRecords);
  for (int round = 0; round < 20; ++round) {
    const uint32_t r = 100 + uint32_t(round) * 37;
    ChangeKey(*writer, r, r * 10, r * 10 + 5);  // stays in its leaf
    ChangeKey(*writer, r, r * 10 + 5, r * 10 + 3);
  }
  const long reads = rs->page_reads();
  for (int round = 0; round < 20; ++round) {
    const uint32_t r = 100 + uint32_t(round) * 37;
    EXPECT_EQ(Find(*reader, r * 10 + 3), r);
    EXPECT_EQ(Find(*reader, r * 10), 0u);
  }
  EXPECT_EQ(Find(*reader, 40000), 4000u);  // a leaf nobody wrote
  EXPECT_EQ(rs->page_reads(), reads) << "the reader read pages the log holds";
  EXPECT_EQ(All(*reader), All(*writer));
}

TEST_F(NtxChangeLog, SplitsAndJoinsOfAnotherAreaLeaveTheReaderWhole) {
  CountingStore *ws = nullptr, *rs = nullptr;
  auto writer = OpenShared(false, &ws);
  auto reader = OpenShared(false, &rs);
  ASSERT_TRUE(writer && reader);
  (void)All(*reader);
  // Many keys into one place split pages up to the root; removing them joins them again.
  for (int batch = 0; batch < 6; ++batch) {
    ASSERT_TRUE(writer->LockWrite().ok());
    for (uint32_t i = 0; i < 300; ++i)
      ASSERT_TRUE(writer->Insert(Bytes(KeyOf(25001)), kRecords + 1 + uint32_t(batch) * 300 + i).ok());
    ASSERT_TRUE(writer->UnlockWrite().ok());
    EXPECT_EQ(All(*reader), All(*writer)) << "after insert batch " << batch;
  }
  for (int batch = 0; batch < 6; ++batch) {
    ASSERT_TRUE(writer->LockWrite().ok());
    for (uint32_t i = 0; i < 300; ++i) {
      bool done = false;
      ASSERT_TRUE(
          writer->Delete(Bytes(KeyOf(25001)), kRecords + 1 + uint32_t(batch) * 300 + i, &done).ok());
      ASSERT_TRUE(done);
    }
    ASSERT_TRUE(writer->UnlockWrite().ok());
    EXPECT_EQ(All(*reader), All(*writer)) << "after delete batch " << batch;
  }
  uint64_t keys = 0;
  ASSERT_TRUE(reader->LockRead().ok());
  EXPECT_TRUE(reader->Check(&keys).ok());
  ASSERT_TRUE(reader->UnlockRead().ok());
  EXPECT_EQ(keys, kRecords);
}

TEST_F(NtxChangeLog, AWriterOutsideTheLogMakesTheReaderReloadEverything) {
  CountingStore *ls = nullptr, *fs = nullptr, *rs = nullptr;
  auto local = OpenShared(false, &ls);
  auto foreign = OpenShared(true, &fs);
  auto reader = OpenShared(false, &rs);
  ASSERT_TRUE(local && foreign && reader);
  (void)All(*reader);
  // The log knows the first change; the other program's changes after it are not in it.
  ChangeKey(*local, 700, 7000, 7004);
  ChangeKey(*foreign, 700, 7004, 7006);
  ChangeKey(*foreign, 2500, 25000, 25002);
  EXPECT_EQ(Find(*reader, 7006), 700u);
  EXPECT_EQ(Find(*reader, 7004), 0u);
  EXPECT_EQ(Find(*reader, 25002), 2500u);
  // And the other way round: a change of this process after the other program's.
  ChangeKey(*local, 2500, 25002, 25001);
  EXPECT_EQ(Find(*reader, 25001), 2500u);
  EXPECT_EQ(All(*reader), All(*foreign));
}

}  // namespace
}  // namespace rilo::runtime::ntx
