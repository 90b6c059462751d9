// Read batches of a shared work area (the skip read-ahead): records come from one look at the
// file while the batch lasts and from the file again after it; walks in both directions, in
// natural and index order, give the same records as without a batch.
#include <thread>

#include <gtest/gtest.h>

#include "runtime/lang/thread_state.h"
#include "runtime/lib/standard_functions.h"
#include "runtime/rdd/dbf/record_blocks.h"
#include "runtime/rdd/ntx/ntx_order.h"
#include "runtime_dbf/dbf_test_support.h"

namespace rilo::runtime::rdd::dbf {
namespace {

using namespace testing;

// SEQ N(8) holds the record number, KEY C(8) runs backwards (so index order is reversed).
std::string MakeSeq(const TempDir& dir, uint32_t records) {
  EnsureDrivers();
  CreateInfo ci;
  ci.file = dir.File("seq.dbf");
  ci.fields = {{"SEQ", 'N', 8, 0, 0}, {"KEY", 'C', 8, 0, 0}, {"PAD", 'C', 40, 0, 0}};
  EXPECT_TRUE(CreateTable("DBFNTX", ci).ok());
  auto a = OpenOrDie("DBFNTX", ci.file, false);
  for (uint32_t i = 1; i <= records; ++i) {
    EXPECT_TRUE(a->Append(true).ok());
    EXPECT_TRUE(a->PutValue(0, Value::Integer(i)).ok());
    char key[16];
    std::snprintf(key, sizeof key, "%08u", records - i);
    EXPECT_TRUE(a->PutValue(1, Value::String(key)).ok());
  }
  EXPECT_TRUE(a->Close().ok());
  return ci.file;
}

int64_t Seq(WorkArea& a) {
  Value v;
  EXPECT_TRUE(a.GetValue(0, &v).ok());
  return static_cast<int64_t>(v.AsNumber());
}

// The SEQ values of a walk from the top (dir 1) or the bottom (dir -1).
std::vector<int64_t> Walk(WorkArea& a, int dir) {
  std::vector<int64_t> out;
  EXPECT_TRUE((dir > 0 ? a.GoTop() : a.GoBottom()).ok());
  while (!a.Eof() && !a.Bof()) {
    out.push_back(Seq(a));
    EXPECT_TRUE(a.Skip(dir).ok());
  }
  return out;
}

TEST(ReadBatch, SharedNaturalOrderSeesTheFileAsAtTheStartUntilTheBatchEnds) {
  TempDir dir;
  const std::string file = MakeSeq(dir, 300);
  auto a = OpenOrDie("DBFNTX", file, true);
  std::unique_ptr<WorkArea> b;
  std::thread([&] { b = OpenOrDie("DBFNTX", file, true); }).join();
  ASSERT_TRUE(a->BeginReadBatch().ok());
  ASSERT_TRUE(a->GoTo(1).ok());
  std::thread([&] {
    ASSERT_TRUE(*b->LockRecord(150, false));
    ASSERT_TRUE(b->GoTo(150).ok());
    ASSERT_TRUE(b->PutValue(0, Value::Integer(-150)).ok());
    ASSERT_TRUE(b->UnlockAll().ok());
    ASSERT_TRUE(b->Append(true).ok());
    ASSERT_TRUE(b->PutValue(0, Value::Integer(301)).ok());
    ASSERT_TRUE(b->UnlockAll().ok());
  }).join();
  ASSERT_TRUE(a->GoTo(150).ok());
  EXPECT_EQ(Seq(*a), 150) << "inside the batch: the record as the batch first read it";
  ASSERT_TRUE(a->GoTo(301).ok());
  EXPECT_FALSE(a->Eof()) << "a record appended since is read from the file";
  EXPECT_EQ(Seq(*a), 301);
  a->EndReadBatch();
  ASSERT_TRUE(a->GoTo(150).ok());
  EXPECT_EQ(Seq(*a), -150) << "after the batch: the file again";
}

// Tables larger than the block cache, walked both ways: exclusive (always cached), shared
// inside a batch (cached), shared outside one (record by record), and in index order.
TEST(ReadBatch, WalksGiveTheSameRecordsWithAndWithoutABatch) {
  TempDir dir;
  const uint32_t n = 3000;  // 3000 x 58 bytes: more than one cache block
  const std::string file = MakeSeq(dir, n);
  std::vector<int64_t> forward(n), backward(n);
  for (uint32_t i = 0; i < n; ++i) {
    forward[i] = i + 1;
    backward[i] = n - i;
  }
  for (bool shared : {false, true}) {
    for (bool batch : {false, true}) {
      SCOPED_TRACE(std::string(shared ? "shared" : "exclusive") + (batch ? " batch" : ""));
      auto a = OpenOrDie("DBFNTX", file, shared);
      if (batch) ASSERT_TRUE(a->BeginReadBatch().ok());
      EXPECT_EQ(Walk(*a, 1), forward);
      EXPECT_EQ(Walk(*a, -1), backward);
      if (batch) {
        ASSERT_TRUE(a->BeginReadBatch().ok());  // nests
        a->EndReadBatch();
        EXPECT_EQ(Walk(*a, -1), backward);
        a->EndReadBatch();
      }
      ASSERT_TRUE(a->Close().ok());
    }
  }
  // Index order (KEY runs backwards) with two bags open, the second one current.
  ntx::RegisterNtxFormat();
  lib::RegisterStandardFunctions(FunctionTable::Global());
  auto a = OpenOrDie("DBFNTX", file, false);
  OrderCreateInfo oc;
  oc.bag_file = dir.File("seq_seq");
  oc.key_expr = "SEQ";
  ASSERT_TRUE(a->OrderCreate(oc).ok());
  oc.bag_file = dir.File("seq_key");
  oc.key_expr = "KEY";
  ASSERT_TRUE(a->OrderCreate(oc).ok());
  ASSERT_TRUE(a->Close().ok());
  auto s = OpenOrDie("DBFNTX", file, true);
  ASSERT_TRUE(s->OrderListAdd(dir.File("seq_seq")).ok());
  ASSERT_TRUE(s->OrderListAdd(dir.File("seq_key")).ok());
  ASSERT_TRUE(s->SetOrder(2).ok());
  for (bool batch : {false, true}) {
    SCOPED_TRACE(batch ? "index order, batch" : "index order");
    if (batch) ASSERT_TRUE(s->BeginReadBatch().ok());
    EXPECT_EQ(Walk(*s, 1), backward);
    EXPECT_EQ(Walk(*s, -1), forward);
    ASSERT_TRUE(s->Seek(Value::String("00000009"), false, false).ok());
    EXPECT_TRUE(s->Found());
    EXPECT_EQ(Seq(*s), static_cast<int64_t>(n - 9));
    if (batch) s->EndReadBatch();
  }
}

// A long batch in index order on a small table reads the table in blocks; a short one, or one
// on a table too large to keep, reads record by record.
TEST(ReadBatch, BlocksAreChosenOnlyWhereTheyCostLessThanRecordReads) {
  struct Case {
    const char* what;
    uint32_t records;
    uint16_t len;
    uint32_t reads;
    bool blocks;
  } cases[] = {
      {"500 reads of a 680 KB table", 20000, 34, 500, true},
      {"10 reads of the same table", 20000, 34, 10, false},
      {"one read", 20000, 34, 1, false},
      {"a table beyond the budget", 1000000, 34, 500, false},
      {"a one-record table", 1, 34, 500, true},
      {"no records", 0, 34, 500, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    const uint32_t per = BlockRecordsFor(c.records, c.len, c.reads);
    EXPECT_EQ(per != 0, c.blocks) << per;
    if (per) EXPECT_LE(uint64_t(per) * c.len, 65536u);
  }
}

// Index order in long batches (read in blocks): the records of the walk, a record another
// handle changes before a batch (seen: each batch reads its blocks again), a record appended
// during a batch (read from the file), and the file again after the batch.
TEST(ReadBatch, IndexOrderBatchesReadInBlocksSeeEachBatchAfresh) {
  TempDir dir;
  const uint32_t n = 3000;  // 3000 x 58 bytes: several blocks
  const std::string file = MakeSeq(dir, n);
  ntx::RegisterNtxFormat();
  lib::RegisterStandardFunctions(FunctionTable::Global());
  {
    auto x = OpenOrDie("DBFNTX", file, false);
    OrderCreateInfo oc;
    oc.bag_file = dir.File("seq_key");
    oc.key_expr = "KEY";
    ASSERT_TRUE(x->OrderCreate(oc).ok());
    ASSERT_TRUE(x->Close().ok());
  }
  ASSERT_GT(BlockRecordsFor(n, 58, 2 * n), 0u) << "the batches below must read in blocks";
  auto a = OpenOrDie("DBFNTX", file, true);
  ASSERT_TRUE(a->OrderListAdd(dir.File("seq_key")).ok());
  ASSERT_TRUE(a->SetOrder(1).ok());
  std::unique_ptr<WorkArea> b;
  std::thread([&] { b = OpenOrDie("DBFNTX", file, true); }).join();
  auto change = [&](uint32_t recno, int64_t value) {
    std::thread([&] {
      ASSERT_TRUE(*b->LockRecord(recno, false));
      ASSERT_TRUE(b->GoTo(recno).ok());
      ASSERT_TRUE(b->PutValue(0, Value::Integer(value)).ok());
      ASSERT_TRUE(b->UnlockAll().ok());
    }).join();
  };
  std::vector<int64_t> backward(n), forward(n);
  for (uint32_t i = 0; i < n; ++i) {
    backward[i] = n - i;
    forward[i] = i + 1;
  }
  ASSERT_TRUE(a->BeginReadBatch(2 * n).ok());
  EXPECT_EQ(Walk(*a, 1), backward);
  EXPECT_EQ(Walk(*a, -1), forward);
  change(1500, -1500);
  ASSERT_TRUE(a->GoTo(1500).ok());
  EXPECT_EQ(Seq(*a), 1500) << "inside the batch: the block as the batch read it";
  a->EndReadBatch();

  ASSERT_TRUE(a->BeginReadBatch(2 * n).ok());
  ASSERT_TRUE(a->GoTo(1500).ok());
  EXPECT_EQ(Seq(*a), -1500) << "the next batch reads its blocks again";
  std::thread([&] {
    ASSERT_TRUE(b->Append(true).ok());
    ASSERT_TRUE(b->PutValue(0, Value::Integer(3001)).ok());
    ASSERT_TRUE(b->UnlockAll().ok());
  }).join();
  ASSERT_TRUE(a->GoTo(n + 1).ok());
  EXPECT_FALSE(a->Eof()) << "a record appended during the batch is read from the file";
  EXPECT_EQ(Seq(*a), 3001);
  change(1500, 1500);
  a->EndReadBatch();
  ASSERT_TRUE(a->GoTo(1500).ok());
  EXPECT_EQ(Seq(*a), 1500) << "after the batch: the file again";
}

}  // namespace
}  // namespace rilo::runtime::rdd::dbf
