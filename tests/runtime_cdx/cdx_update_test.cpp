// Updates of CDX tags: inserts with splits, deletes with merges, free-page
// reuse, unique tags, and two writers sharing one bag.
#include <gtest/gtest.h>

#include <random>
#include <set>
#include <thread>

#include "runtime/rdd/cdx/cdx_bag.h"
#include "runtime_cdx/cdx_test_support.h"

namespace rilo::runtime::cdx {
namespace {

using Entry = std::pair<std::string, uint32_t>;
using Model = std::set<Entry>;

std::string CharKey(std::mt19937& rng, unsigned len) {
  // Few distinct letters and random lengths: long shared prefixes, many
  // duplicates and trailing blanks, the cases the leaf packing must get right.
  std::string k(len, ' ');
  unsigned n = rng() % (len + 1);
  for (unsigned i = 0; i < n; ++i) k[i] = char('A' + rng() % 3);
  return k;
}

std::string NumKey(std::mt19937& rng) {
  uint8_t b[8];
  index::EncodeDouble(double(int(rng() % 20001) - 10000) / 7.0, b);
  return std::string(reinterpret_cast<char*>(b), 8);
}

// Walks the tag and compares it with the model; runs the page checker.
void ExpectMatches(CdxTag* t, const Model& m) {
  uint32_t checked = 0;
  IxStatus st = t->Check(&checked);
  ASSERT_TRUE(st.ok()) << st.message();
  ASSERT_EQ(checked, m.size());
  CdxCursor c;
  auto it = m.begin();
  size_t n = 0;
  for (bool ok = t->First(c); ok; ok = t->Next(c), ++it, ++n) {
    ASSERT_NE(it, m.end());
    ASSERT_EQ(std::string(reinterpret_cast<char*>(c.key.data()), t->key_len()), it->first) << n;
    ASSERT_EQ(c.rec, it->second) << n;
  }
  ASSERT_TRUE(t->error().ok()) << t->error().message();
  EXPECT_EQ(it, m.end());
}

struct UpdateCase {
  const char* name;
  KeyType type;
  unsigned len;
  CdxDialect dialect;
};

void PrintTo(const UpdateCase& c, std::ostream* os) { *os << c.name; }

class CdxUpdateTest : public ::testing::TestWithParam<UpdateCase> {};

TEST_P(CdxUpdateTest, RandomInsertsAndDeletesKeepTheTreeValid) {
  const UpdateCase& p = GetParam();
  rilo::testing::TempDir dir;
  CdxOptions opt;
  opt.dialect = p.dialect;
  std::unique_ptr<CdxBag> bag;
  ASSERT_TRUE(CdxBag::Create(dir.File("t.cdx"), opt, &bag).ok());
  CdxTagSpec spec{.name = "K", .key_expr = "K", .key_type = p.type, .key_len = p.len};
  CdxTag* t;
  ASSERT_TRUE(bag->AddTag(spec, &t).ok());
  std::mt19937 rng(42);
  Model m;
  auto key = [&] { return p.type == KeyType::kNumeric ? NumKey(rng) : CharKey(rng, p.len); };
  // Record numbers up to 200000 force wider info entries in some leaves.
  for (uint32_t i = 0; i < 6000; ++i) {
    std::string k = key();
    uint32_t rec = i % 3 == 0 ? 70000 + i * 20 : i + 1;
    bool added;
    ASSERT_TRUE(t->Insert(reinterpret_cast<const uint8_t*>(k.data()), rec, &added).ok());
    EXPECT_EQ(added, m.insert({k, rec}).second);
  }
  ExpectMatches(t, m);
  // Delete two thirds in random order: pages empty out and merge.
  std::vector<Entry> all(m.begin(), m.end());
  std::shuffle(all.begin(), all.end(), rng);
  for (size_t i = 0; i < all.size() * 2 / 3; ++i) {
    bool found;
    ASSERT_TRUE(
        t->Delete(reinterpret_cast<const uint8_t*>(all[i].first.data()), all[i].second, &found)
            .ok());
    ASSERT_TRUE(found);
    m.erase(all[i]);
    if (i % 1000 == 0) ExpectMatches(t, m);
  }
  ExpectMatches(t, m);
  bool found = true;
  ASSERT_TRUE(
      t->Delete(reinterpret_cast<const uint8_t*>(all[0].first.data()), all[0].second, &found).ok());
  EXPECT_FALSE(found);
  // Reopen: everything was written through.
  bag.reset();
  ASSERT_TRUE(CdxBag::Open(dir.File("t.cdx"), opt, &bag).ok());
  t = bag->FindTag("K");
  ASSERT_NE(t, nullptr);
  t->SetKeyType(p.type);
  ExpectMatches(t, m);
}

TEST_P(CdxUpdateTest, FreedPagesAreReused) {
  const UpdateCase& p = GetParam();
  rilo::testing::TempDir dir;
  CdxOptions opt;
  opt.dialect = p.dialect;
  std::unique_ptr<CdxBag> bag;
  ASSERT_TRUE(CdxBag::Create(dir.File("t.cdx"), opt, &bag).ok());
  CdxTagSpec spec{.name = "K", .key_expr = "K", .key_type = p.type, .key_len = p.len};
  CdxTag* t;
  ASSERT_TRUE(bag->AddTag(spec, &t).ok());
  std::mt19937 rng(7);
  std::vector<Entry> keys;
  for (uint32_t i = 1; i <= 3000; ++i)
    keys.push_back({p.type == KeyType::kNumeric ? NumKey(rng) : CharKey(rng, p.len), i});
  auto fill = [&] {
    for (auto& [k, r] : keys) ASSERT_TRUE(t->Insert((const uint8_t*)k.data(), r).ok());
  };
  fill();
  uint64_t size = std::filesystem::file_size(dir.File("t.cdx"));
  for (auto& [k, r] : keys) ASSERT_TRUE(t->Delete((const uint8_t*)k.data(), r).ok());
  EXPECT_EQ(t->KeyCount(), 0u);
  ExpectMatches(t, {});
  fill();
  EXPECT_LE(std::filesystem::file_size(dir.File("t.cdx")), size + 4 * 512);
  ExpectMatches(t, Model(keys.begin(), keys.end()));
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
  CdxTagSpec spec{.name = "CITY", .key_expr = "CITY", .key_len = 6, .unique = true};
  CdxTag* t;
  ASSERT_TRUE(bag->AddTag(spec, &t).ok());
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
  std::string path = dir.CopyFixture("customers_cdx.cdx");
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
  std::string fresh = dir.CopyFixture("customers_cdx.cdx");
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

// Two writers, each with its own handle on one bag in shared mode, interleave
// appends, key changes and deletes; after every batch each order is checked
// complete and sorted against the common model.
TEST(CdxSharedTest, TwoWritersKeepEveryOrderComplete) {
  rilo::testing::TempDir dir;
  const uint32_t kRecords = 100000;
  std::mt19937 rng(1);
  std::vector<std::string> name(kRecords + 1), amount(kRecords + 1);
  Model names, amounts;
  {
    std::unique_ptr<CdxBag> bag;
    ASSERT_TRUE(CdxBag::Create(dir.File("s.cdx"), {}, &bag).ok());
    CdxTag *tn, *ta;
    ASSERT_TRUE(bag->AddTag({.name = "NAME", .key_expr = "NAME", .key_len = 12}, &tn).ok());
    ASSERT_TRUE(bag->AddTag({.name = "AMOUNT",
                             .key_expr = "AMOUNT",
                             .key_type = KeyType::kNumeric,
                             .key_len = 8},
                            &ta)
                    .ok());
    std::vector<uint8_t> nk, ak;
    std::vector<uint32_t> recs;
    for (uint32_t r = 1; r <= kRecords; ++r) {
      name[r] = CharKey(rng, 12);
      amount[r] = NumKey(rng);
      nk.insert(nk.end(), name[r].begin(), name[r].end());
      ak.insert(ak.end(), amount[r].begin(), amount[r].end());
      recs.push_back(r);
      names.insert({name[r], r});
      amounts.insert({amount[r], r});
    }
    ASSERT_TRUE(tn->Build(nk, recs).ok());
    ASSERT_TRUE(ta->Build(ak, recs).ok());
  }
  std::mutex model_mu;  // guards the models and record arrays; taken inside the index lock
  uint32_t next_rec = kRecords + 1;
  std::atomic<bool> failed{false};
  auto writer = [&](int seed) {
    std::unique_ptr<CdxBag> bag;
    IxStatus st = CdxBag::Open(dir.File("s.cdx"), {.shared = true}, &bag);
    if (!st.ok()) return (void)(failed = true, ADD_FAILURE() << st.message());
    std::mt19937 r(seed);
    for (int batch = 0; batch < 6 && !failed; ++batch) {
      if (!bag->LockWrite().ok()) return (void)(failed = true);
      CdxTag* tn = bag->FindTag("NAME");
      CdxTag* ta = bag->FindTag("AMOUNT");
      ta->SetKeyType(KeyType::kNumeric);
      {
        std::lock_guard<std::mutex> g(model_mu);
        for (int op = 0; op < 60; ++op) {
          int kind = op % 3;
          uint32_t rec = kind == 0 ? next_rec++ : 1 + r() % (next_rec - 1);
          if (kind != 0 && name[rec].empty()) continue;  // deleted before
          if (kind != 0) {
            EXPECT_TRUE(tn->Delete((const uint8_t*)name[rec].data(), rec).ok());
            EXPECT_TRUE(ta->Delete((const uint8_t*)amount[rec].data(), rec).ok());
            names.erase({name[rec], rec});
            amounts.erase({amount[rec], rec});
            name[rec].clear();
          }
          if (kind == 2) continue;  // a delete
          if (rec >= name.size()) {
            name.resize(rec + 1);
            amount.resize(rec + 1);
          }
          name[rec] = CharKey(r, 12);
          amount[rec] = NumKey(r);
          EXPECT_TRUE(tn->Insert((const uint8_t*)name[rec].data(), rec).ok());
          EXPECT_TRUE(ta->Insert((const uint8_t*)amount[rec].data(), rec).ok());
          names.insert({name[rec], rec});
          amounts.insert({amount[rec], rec});
        }
        ExpectMatches(tn, names);
        ExpectMatches(ta, amounts);
        if (::testing::Test::HasFailure()) failed = true;
      }
      if (!bag->UnlockWrite().ok()) failed = true;
    }
  };
  std::thread a(writer, 11), b(writer, 12);
  a.join();
  b.join();
  ASSERT_FALSE(failed);
  // A reader opened afterwards sees the final state.
  std::unique_ptr<CdxBag> bag;
  ASSERT_TRUE(CdxBag::Open(dir.File("s.cdx"), {.shared = true, .readonly = true}, &bag).ok());
  ASSERT_TRUE(bag->LockRead().ok());
  ExpectMatches(bag->FindTag("NAME"), names);
  EXPECT_GT(bag->change_counter(), 0u);
  ASSERT_TRUE(bag->UnlockRead().ok());
}

}  // namespace
}  // namespace rilo::runtime::cdx
