// Two writers in shared mode on one NTX file, each with its own descriptor and page cache:
// appends, key changes and deletes interleave under the index lock, and after every batch the
// page checker and a full walk must find every live key exactly once, in order.

#include <gtest/gtest.h>
#include <stdlib.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <filesystem>
#include <mutex>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "runtime/rdd/ntx/ntx_tree.h"
#include "support/temp_dir.h"

namespace rilo::runtime::ntx {
namespace {

// Matches what KeyOf writes: the letter K, eight digits and one space.
constexpr uint16_t kKeySize = 10;

// Zero padding makes byte order agree with numeric order: 42 gives "K00000042 " and sorts before
// 1000, "K00001000 ". Values here stay below 50000, so eight digits always suffice.
std::string KeyOf(uint32_t v) {
  char buf[16];
  std::snprintf(buf, sizeof buf, "K%08u ", v);
  return std::string(buf, kKeySize);
}

// The pointer lives only as long as the string; a temporary from KeyOf lasts until the end of the
// full expression, which covers the tree call it is passed to.
const uint8_t* Bytes(const std::string& s) { return reinterpret_cast<const uint8_t*>(s.data()); }

// The "table": one key value per record; live = the record has a key in the index.
struct Table {
  // Guards both vectors once the writers run; the initial build uses them from one thread without
  // it.
  std::mutex mu;
  std::vector<uint32_t> value;  // index recno - 1
  // Grows together with value. A deleted record keeps its slot with false here, so record numbers
  // never shift.
  std::vector<bool> live;
};

using rilo::test::TempDir;

// Compares the index with the table and leaves the first mismatch in failure, which stays
// untouched on success. While writers run, the caller holds the tree's read lock and table.mu, so
// neither side changes during the walk.
void Verify(NtxTree& t, Table& table, std::string* failure) {
  uint64_t keys = 0;
  NtxStatus s = t.Check(&keys);
  if (!s.ok()) {
    *failure = s.message();
    return;
  }
  std::vector<bool> seen(table.value.size());
  size_t live = std::count(table.live.begin(), table.live.end(), true);
  if (keys != live) {
    *failure =
        "checker counted " + std::to_string(keys) + " keys, table has " + std::to_string(live);
    return;
  }
  if (!(s = t.GoTop()).ok()) {
    *failure = s.message();
    return;
  }
  for (; t.Valid(); s = t.Next()) {
    uint32_t r = t.Recno();
    // The range tests come first because the later ones index the vectors with r - 1.
    if (r == 0 || r > table.value.size() || !table.live[r - 1] || seen[r - 1] ||
        std::string(reinterpret_cast<const char*>(t.Key()), kKeySize) !=
            KeyOf(table.value[r - 1])) {
      *failure = "wrong entry for record " + std::to_string(r);
      return;
    }
    seen[r - 1] = true;
  }
  // The walk also ends when a step fails, so the last status tells an error from the normal end.
  if (!s.ok()) *failure = s.message();
}

TEST(NtxShared, TwoWritersKeepEveryOrderCompleteAndSorted) {
  TempDir dir;
  ASSERT_FALSE(dir.path().empty());
  const std::string file = dir.path() + "/shared.ntx";
  Table table;
  std::mt19937 rng(77);
  constexpr uint32_t kRecords = 100000;
  for (uint32_t i = 0; i < kRecords; ++i) {
    table.value.push_back(rng() % 50000);  // many equal keys
    table.live.push_back(true);
  }
  {
    NtxStatus s;
    auto store = PosixPageStore::Create(file, &s);
    ASSERT_TRUE(store) << s.message();
    NtxHeader def;
    def.key_size = kKeySize;
    def.key_expr = "KEY";
    std::unique_ptr<NtxTree> t;
    ASSERT_TRUE(NtxTree::Create(std::move(store), def, {nullptr, true}, &t).ok());
    std::vector<uint32_t> order(kRecords);
    for (uint32_t i = 0; i < kRecords; ++i) order[i] = i;
    // Equal keys stay in ascending record order, since the list starts out ascending.
    std::stable_sort(order.begin(), order.end(),
                     [&](uint32_t a, uint32_t b) { return table.value[a] < table.value[b]; });
    ASSERT_TRUE(t->BeginBuild().ok());
    for (uint32_t i : order) ASSERT_TRUE(t->BuildAdd(Bytes(KeyOf(table.value[i])), i + 1).ok());
    ASSERT_TRUE(t->EndBuild().ok());
    std::string failure;
    Verify(*t, table, &failure);
    ASSERT_EQ(failure, "");
  }

  // The writers take turns for their write batches, so that each one's cached pages go stale
  // between its batches; each verifies while the other may already be writing.
  std::mutex turn_mu;
  std::condition_variable turn_cv;
  // Counts finished batches; its parity names the writer to go next, so at 3 writer 1 may write.
  int turn = 0;
  auto writer = [&](int me, unsigned seed, std::string* failure) {
    NtxStatus s;
    auto store = PosixPageStore::Open(file, false, &s);
    if (!store) {
      *failure = s.message();
      return;
    }
    std::unique_ptr<NtxTree> t;
    if (!(s = NtxTree::Open(std::move(store), {nullptr, true}, &t)).ok()) {
      *failure = s.message();
      return;
    }
    t->SetShared(true);
    std::mt19937 r(seed);
    for (int batch = 0; batch < 8; ++batch) {
      {
        std::unique_lock<std::mutex> g(turn_mu);
        // The time limit keeps this thread from hanging if the other one returned early and never
        // advanced the turn.
        if (!turn_cv.wait_for(g, std::chrono::seconds(60), [&] { return turn % 2 == me; })) {
          *failure = "timed out waiting for the other writer";
          return;
        }
      }
      // The index lock is taken before table.mu here and in the verify step; one common order
      // prevents a deadlock. Table changes happen under both, so index and table agree when the
      // write lock is released.
      if (!(s = t->LockWrite()).ok()) break;
      {
        std::lock_guard<std::mutex> g(table.mu);
        for (int op = 0; op < 150 && s.ok(); ++op) {
          uint32_t kind = r() % 3;
          uint32_t recno = uint32_t(r() % table.value.size()) + 1;
          if (kind == 0) {  // append
            table.value.push_back(r() % 50000);
            table.live.push_back(true);
            recno = uint32_t(table.value.size());
            s = t->Insert(Bytes(KeyOf(table.value.back())), recno);
          } else if (!table.live[recno - 1]) {
            // A skipped record still uses up one of the 150 rounds.
            continue;
          } else if (kind == 1) {  // key change
            bool deleted = false;
            // The old key must be removed while the table still holds its value, as the key is
            // derived from it.
            s = t->Delete(Bytes(KeyOf(table.value[recno - 1])), recno, &deleted);
            if (s.ok() && !deleted)
              *failure = "key of record " + std::to_string(recno) + " missing";
            table.value[recno - 1] = r() % 50000;
            if (s.ok()) s = t->Insert(Bytes(KeyOf(table.value[recno - 1])), recno);
          } else {  // delete
            bool deleted = false;
            s = t->Delete(Bytes(KeyOf(table.value[recno - 1])), recno, &deleted);
            if (s.ok() && !deleted)
              *failure = "key of record " + std::to_string(recno) + " missing";
            table.live[recno - 1] = false;
          }
        }
      }
      // Unlocks even after a failed operation, and the earlier error wins over the unlock's own.
      NtxStatus u = t->UnlockWrite();
      if (s.ok()) s = u;
      {
        std::lock_guard<std::mutex> g(turn_mu);
        // Advances after a failed batch too, so the other writer need not wait out its time limit.
        ++turn;
      }
      turn_cv.notify_all();
      if (!s.ok()) break;
      if (!(s = t->LockRead()).ok()) break;
      {
        std::lock_guard<std::mutex> g(table.mu);
        if (failure->empty()) Verify(*t, table, failure);
      }
      if (!(s = t->UnlockRead()).ok()) break;
    }
    if (!s.ok() && failure->empty()) *failure = s.message();
  };
  // Each thread writes only its own string, read after both joins, so these need no lock.
  std::string f1, f2;
  std::thread a(writer, 0, 1u, &f1);
  std::thread b(writer, 1, 2u, &f2);
  a.join();
  b.join();
  EXPECT_EQ(f1, "");
  EXPECT_EQ(f2, "");
}

}  // namespace
}  // namespace rilo::runtime::ntx
