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

namespace rilo::runtime::ntx {
namespace {

// Passes writes to a memory file until `stop_after` of them went through; later writes are
// dropped, as the writes a killed process never made.
class StoppingStore final : public PageStore {
 public:
  StoppingStore(std::shared_ptr<MemPageStore> file, long stop_after)
      : file_(std::move(file)), left_(stop_after) {}
  NtxStatus Read(uint64_t off, uint8_t* buf, size_t len) override { return file_->Read(off, buf, len); }
  NtxStatus Write(uint64_t off, const uint8_t* buf, size_t len) override {
    if (left_ == 0) return {};
    if (left_ > 0) --left_;
    return file_->Write(off, buf, len);
  }
  uint64_t Size() override { return file_->Size(); }
  NtxStatus Truncate(uint64_t size) override { return file_->Truncate(size); }
  NtxStatus Lock(uint64_t, uint64_t, bool, bool) override { return {}; }
  NtxStatus Unlock(uint64_t, uint64_t) override { return {}; }
  std::string_view name() const override { return "mem:stopping"; }
  void StopAfter(long n) { left_ = n; }
  bool Stopped() const { return left_ == 0; }

 private:
  std::shared_ptr<MemPageStore> file_;
  long left_;  // writes still passed on; negative: no limit
};

constexpr uint16_t kKeySize = 12;

std::string KeyOf(uint32_t v) {
  char buf[32];
  std::snprintf(buf, sizeof buf, "K%09u", v);
  std::string k(buf);
  k.resize(kKeySize, ' ');
  return k;
}

const uint8_t* Bytes(const std::string& s) { return reinterpret_cast<const uint8_t*>(s.data()); }

// Every key of the tree, in tree order.
std::vector<std::string> Walk(NtxTree& t) {
  std::vector<std::string> out;
  EXPECT_TRUE(t.GoTop().ok());
  while (t.Valid()) {
    out.emplace_back(reinterpret_cast<const char*>(t.Key()), kKeySize);
    if (!t.Next().ok()) break;
  }
  return out;
}

struct StoppedRun {
  std::set<std::string> acknowledged;  // keys of the inserts written out whole
  std::string in_flight;               // the insert whose flush the stop cut short
};

// Builds a tree (inserts, then deletes that fill the free list), then inserts more keys, each
// flushed, with writes stopping after `stop_after` writes of that second phase.
StoppedRun Crash(const std::shared_ptr<MemPageStore>& file, long stop_after) {
  auto store = std::make_shared<StoppingStore>(file, -1);
  NtxHeader def;
  def.key_size = kKeySize;
  def.key_expr = "KEY";
  std::unique_ptr<NtxTree> t;
  EXPECT_TRUE(NtxTree::Create(store, def, {nullptr, true}, &t).ok());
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
    std::unique_ptr<NtxTree> t;
    ASSERT_TRUE(NtxTree::Open(file, {nullptr, true}, &t).ok());
    uint64_t keys = 0;
    const NtxStatus checked = t->Check(&keys);
    ASSERT_TRUE(checked.ok()) << checked.message();
    const std::vector<std::string> walked = Walk(*t);
    ASSERT_EQ(walked.size(), keys);
    ASSERT_TRUE(std::is_sorted(walked.begin(), walked.end()));
    std::set<std::string> found(walked.begin(), walked.end());
    ASSERT_EQ(found.size(), walked.size()) << "no key twice";
    const bool with_flight = found.erase(run.in_flight) == 1;
    (void)with_flight;
    ASSERT_EQ(found, run.acknowledged) << "nothing lost, nothing but the insert in flight added";
  }
}

}  // namespace
}  // namespace rilo::runtime::ntx
