// Deletes and key changes whose writes stop in the middle of a flush, as when the process is
// killed there: whatever the write the file stops after, the tree read back is whole (the page
// checker passes), in order, and holds every key of the changes written out before; of the
// change in flight the removed key is there or not, and a changed key is there in its old form,
// its new form or neither, never both. The history shrinks a three-level tree until its root
// gives way, joining and balancing pages on every level and removing keys of interior pages.

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <memory>
#include <random>
#include <set>
#include <string>
#include <vector>

#include "runtime/rdd/ntx/ntx_tree.h"
#include "runtime_ntx/ntx_crash_support.h"

namespace rilo::runtime::ntx {
namespace {

constexpr uint16_t kKeySize = 40;  // few items a page: three levels with a few hundred keys

std::string KeyOf(uint32_t v) { return ntx::KeyOf(v, kKeySize); }

struct Change {
  std::string gone;   // the key removed
  std::string added;  // the key that replaces it (empty: a plain delete)
};

struct StoppedRun {
  std::set<std::string> acknowledged;  // keys after the changes written out whole
  Change in_flight;                    // the change whose flush the stop cut short
  long writes = 0;                     // writes of the changes (no stop: all of them)
  uint32_t root_before = 0, root_after = 0;  // the root's page before and after the changes
};

// Fills a tree, then makes one change after another (three deletes, then a key change that
// removes a key and adds a new one), each flushed, the writes stopping after `stop_after` of
// them (negative: never).
StoppedRun Crash(const std::shared_ptr<MemPageStore>& file, long stop_after) {
  std::shared_ptr<StoppingStore> store;
  std::unique_ptr<NtxTree> t = NewStoppingTree(file, kKeySize, &store);
  StoppedRun run;
  std::mt19937 rng(5);
  std::vector<uint32_t> values(600);
  for (uint32_t i = 0; i < values.size(); ++i) values[i] = i * 4;
  std::shuffle(values.begin(), values.end(), rng);
  for (uint32_t v : values) {
    EXPECT_TRUE(t->Insert(Bytes(KeyOf(v)), v).ok());
    run.acknowledged.insert(KeyOf(v));
  }
  EXPECT_TRUE(t->Flush().ok());
  std::vector<uint32_t> present = values;
  run.root_before = t->header().root;
  store->StopAfter(stop_after);
  for (size_t op = 0; present.size() > 20; ++op) {
    const size_t at = rng() % present.size();
    const uint32_t v = present[at];
    Change c{KeyOf(v), {}};
    bool deleted = false;
    EXPECT_TRUE(t->Delete(Bytes(c.gone), v, &deleted).ok());
    EXPECT_TRUE(deleted) << c.gone;
    present.erase(present.begin() + long(at));
    if (op % 4 == 3) {
      const uint32_t nv = (rng() % 2400) | 1u;  // odd: never an old key
      c.added = KeyOf(nv);
      if (run.acknowledged.count(c.added) == 0) {
        EXPECT_TRUE(t->Insert(Bytes(c.added), nv).ok());
        present.push_back(nv);
      } else {
        c.added.clear();
      }
    }
    EXPECT_TRUE(t->Flush().ok());
    if (store->Stopped()) {
      run.in_flight = c;
      break;
    }
    run.acknowledged.erase(c.gone);
    if (!c.added.empty()) run.acknowledged.insert(c.added);
  }
  run.writes = store->written();
  run.root_after = t->header().root;
  return run;
}

void ExpectWholeTree(const std::shared_ptr<MemPageStore>& file, const StoppedRun& run) {
  std::set<std::string> found;
  ReadBackWhole(file, &found);
  ASSERT_FALSE(::testing::Test::HasFatalFailure());
  const bool old_form = found.erase(run.in_flight.gone) == 1;
  const bool new_form = !run.in_flight.added.empty() && found.erase(run.in_flight.added) == 1;
  EXPECT_FALSE(old_form && new_form) << "the changed key in its old and its new form";
  std::set<std::string> expected = run.acknowledged;
  expected.erase(run.in_flight.gone);
  ASSERT_EQ(found, expected) << "nothing lost, nothing added but the change in flight";
  std::unique_ptr<NtxTree> t;
  ASSERT_TRUE(NtxTree::Open(file, {nullptr, true}, &t).ok());
  for (const std::string& k : expected) {
    bool hit = false;
    ASSERT_TRUE(t->Seek(Bytes(k), kKeySize, false, &hit).ok());
    ASSERT_TRUE(hit) << k;
  }
}

TEST(NtxDeleteCrash, EveryStopPointLeavesAWholeTreeWithTheWrittenKeys) {
  const StoppedRun whole = Crash(std::make_shared<MemPageStore>(), -1);
  ASSERT_NE(whole.root_before, whole.root_after) << "the history lets the root give way";
  const long writes = whole.writes;
  for (long stop_after = 0; stop_after < writes; ++stop_after) {
    SCOPED_TRACE("writes stop after " + std::to_string(stop_after));
    auto file = std::make_shared<MemPageStore>();
    const StoppedRun run = Crash(file, stop_after);
    ASSERT_FALSE(run.in_flight.gone.empty()) << "the changes ran out before the stop";
    ExpectWholeTree(file, run);
  }
}

}  // namespace
}  // namespace rilo::runtime::ntx
