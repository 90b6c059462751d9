// Writes that stop in the middle of a flush, as when the process is killed there: whatever the
// write the file stops after, the tree read back from it is whole (the page checker passes:
// key order, equal leaf depth, free list apart from the tree) and holds every key whose insert
// was written out before, plus at most the insert in flight. Inserts split pages on every level,
// the root included, and take pages from the free list that earlier deletes filled.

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

constexpr uint16_t kKeySize = 12;

std::string KeyOf(uint32_t v) { return ntx::KeyOf(v, kKeySize); }

struct StoppedRun {
  std::set<std::string> acknowledged;  // keys of the inserts written out whole
  std::string in_flight;               // the insert whose flush the stop cut short
};

// Builds a tree (inserts, then deletes that fill the free list), then inserts more keys, each
// flushed, with writes stopping after `stop_after` writes of that second phase.
StoppedRun Crash(const std::shared_ptr<MemPageStore>& file, long stop_after) {
  std::shared_ptr<StoppingStore> store;
  std::unique_ptr<NtxTree> t = NewStoppingTree(file, kKeySize, &store);
  StoppedRun run;
  std::mt19937 rng(7);
  std::vector<uint32_t> values(3000);
  for (uint32_t i = 0; i < values.size(); ++i) values[i] = i * 3;
  std::shuffle(values.begin(), values.end(), rng);
  for (size_t i = 0; i < 1200; ++i) {
    EXPECT_TRUE(t->Insert(Bytes(KeyOf(values[i])), values[i]).ok());
    run.acknowledged.insert(KeyOf(values[i]));
  }
  EXPECT_TRUE(t->Flush().ok());
  for (size_t i = 0; i < 1200; i += 2) {
    EXPECT_TRUE(t->Delete(Bytes(KeyOf(values[i])), values[i]).ok());
    run.acknowledged.erase(KeyOf(values[i]));
  }
  EXPECT_TRUE(t->Flush().ok());
  store->StopAfter(stop_after);
  for (size_t i = 1200; i < values.size() && !store->Stopped(); ++i) {
    const std::string k = KeyOf(values[i]);
    EXPECT_TRUE(t->Insert(Bytes(k), values[i]).ok());
    EXPECT_TRUE(t->Flush().ok());
    if (store->Stopped()) {
      run.in_flight = k;
    } else {
      run.acknowledged.insert(k);
    }
  }
  return run;
}

TEST(NtxSplitCrash, EveryStopPointLeavesAWholeTreeWithTheWrittenKeys) {
  for (long stop_after = 1; stop_after < 700; ++stop_after) {
    SCOPED_TRACE("writes stop after " + std::to_string(stop_after));
    auto file = std::make_shared<MemPageStore>();
    const StoppedRun run = Crash(file, stop_after);
    ASSERT_FALSE(run.in_flight.empty()) << "the inserts ran out before the stop";
    std::set<std::string> found;
    ReadBackWhole(file, &found);
    ASSERT_FALSE(::testing::Test::HasFatalFailure());
    const bool with_flight = found.erase(run.in_flight) == 1;
    (void)with_flight;
    ASSERT_EQ(found, run.acknowledged) << "nothing lost, nothing but the insert in flight added";
  }
}

}  // namespace
}  // namespace rilo::runtime::ntx
