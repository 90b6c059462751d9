// Damaged index files: random bytes changed in copies of fixture NTX files must give clean
// errors or a usable tree, never a crash, a hang or a read outside a page.

#include <gtest/gtest.h>

#include <fstream>
#include <iterator>
#include <random>
#include <string>
#include <vector>

#include "runtime/rdd/ntx/ntx_tree.h"

namespace rilo::runtime::ntx {
namespace {

std::vector<uint8_t> ReadFixture(const std::string& name) {
  std::ifstream f(std::string(RILO_FIXTURE_DIR) + "/" + name, std::ios::binary);
  return {std::istreambuf_iterator<char>(f), std::istreambuf_iterator<char>()};
}

TEST(NtxDamage, RandomByteChangesNeverCrash) {
  for (const char* name : {"customers_ntx_name.ntx", "customers_ntx_amount.ntx", "big_id.ntx"}) {
    const std::vector<uint8_t> good = ReadFixture(name);
    if (good.empty()) GTEST_FAIL() << "fixtures not found in " << RILO_FIXTURE_DIR;
    std::mt19937 rng(2024);
    int opened = 0;
    for (int round = 0; round < 150; ++round) {
      std::vector<uint8_t> bad = good;
      const int changes = 1 + int(rng() % 8);
      for (int c = 0; c < changes; ++c) {
        // Mostly page headers and offsets, where damage matters most.
        size_t page = rng() % (bad.size() / kPageSize);
        size_t off = page * kPageSize + (rng() % 3 == 0 ? rng() % kPageSize : rng() % 64);
        bad[off] = uint8_t(rng());
      }
      auto store = std::make_unique<MemPageStore>();
      ASSERT_TRUE(store->Write(0, bad.data(), bad.size()).ok());
      std::unique_ptr<NtxTree> t;
      if (!NtxTree::Open(std::move(store), {nullptr, true}, &t).ok()) {
        continue;
      }
      ++opened;
      uint64_t n = 0;
      (void)t->Check(&n);
      (void)t->CountKeys(&n);
      NtxStatus s = t->GoTop();
      for (int steps = 0; s.ok() && t->Valid() && steps < 30000; ++steps) s = t->Next();
      s = t->GoBottom();
      for (int steps = 0; s.ok() && t->Valid() && steps < 30000; ++steps) s = t->Prev();
      bool found;
      const uint8_t probe[4] = {'M', 'A', '0', '1'};
      (void)t->Seek(probe, sizeof probe, false, &found);
      (void)t->Seek(probe, sizeof probe, true, &found);
      std::vector<uint8_t> key(t->header().key_size, 'Q');
      (void)t->Insert(key.data(), 99999);
      (void)t->Delete(key.data(), 99999);
      if (t->GoTop().ok() && t->Valid()) {
        std::vector<uint8_t> k(t->Key(), t->Key() + t->header().key_size);
        (void)t->Delete(k.data(), t->Recno());
      }
    }
    // Most changes hit pages below the header: the damaged tree opens and must fail cleanly.
    EXPECT_GT(opened, 50) << name;
  }
}

}  // namespace
}  // namespace rilo::runtime::ntx
