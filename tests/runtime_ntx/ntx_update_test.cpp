// Insert and delete against a model: splits, joins, balancing, the free list, unique and
// descending trees, and the page checker after every batch.

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <ostream>
#include <random>
#include <string>
#include <vector>

#include "runtime/rdd/ntx/ntx_key.h"
#include "runtime/rdd/ntx/ntx_tree.h"

namespace rilo::runtime::ntx {
namespace {

// Drives an NtxTree over an in-memory page store and holds it against a sorted vector of Entry
// that takes the same operations. The fixture builds the tree, mirrors inserts into the vector
// with the tree's own Compare, then walks the tree from the top beside the vector, so order,
// record numbers and count must all agree. Collation is therefore taken from the tree, not tested
// on its own. The plain tests further down use fixed data for seeking, record order among equal
// keys, number encoding and damaged files.
struct Entry {
  std::string key;
  uint32_t recno;
};

struct UpdateCase {
  const char* name;
  uint16_t key_size;
  bool unique;
  bool descending;
  const char* codepage;
  int key_range;  // distinct key values (small: many equal keys)
};

void PrintTo(const UpdateCase& c, std::ostream* os) { *os << c.name; }

class NtxUpdate : public ::testing::TestWithParam<UpdateCase> {
 protected:
  // The tree takes ownership of the store, so *raw is usable only while the tree lives; the tests
  // read the written bytes and the file size through it.
  std::unique_ptr<NtxTree> MakeTree(MemPageStore** raw) {
    const UpdateCase& c = GetParam();
    auto mem = std::make_unique<MemPageStore>();
    *raw = mem.get();
    NtxHeader def;
    def.key_size = c.key_size;
    def.key_expr = "KEY";
    def.unique = c.unique;
    def.descending = c.descending;
    std::unique_ptr<NtxTree> t;
    EXPECT_TRUE(
        NtxTree::Create(std::move(mem), def, {cdp::FindCodepage(c.codepage), true}, &t).ok());
    return t;
  }
  // The whole number goes into the key, so different values give different keys: 5 becomes
  // "a0000005", then blanks up to the key size. The first character varies in case and includes a
  // byte beyond ASCII, so the codepage has a say in the order. A key size below 8 would cut digits
  // off; the smallest among the cases is 10.
  std::string KeyOf(int v) const {
    char buf[32];
    std::snprintf(buf, sizeof buf, "%c%07d", "AaB\x8E"[v % 4], v);
    std::string k(buf);
    k.resize(GetParam().key_size, ' ');
    return k;
  }
  // The model keeps tree order: equal keys in insertion order.
  void ModelInsert(const NtxTree& t, std::vector<Entry>* m, const std::string& k, uint32_t r) {
    // Finds the first entry that sorts after k, which puts a new key behind its equals.
    auto at = std::upper_bound(m->begin(), m->end(), k, [&](const std::string& v, const Entry& e) {
      return t.Compare(reinterpret_cast<const uint8_t*>(v.data()), v.size(),
                       reinterpret_cast<const uint8_t*>(e.key.data())) < 0;
    });
    // An equal key, if there is one, sits directly before the insertion point, so one comparison
    // decides; at begin() there is no entry before it to look at.
    if (GetParam().unique && at != m->begin()) {
      const std::string& prev = (at - 1)->key;
      if (t.Compare(reinterpret_cast<const uint8_t*>(k.data()), k.size(),
                    reinterpret_cast<const uint8_t*>(prev.data())) == 0) {
        return;
      }
    }
    m->insert(at, Entry{k, r});
  }
  void ExpectSame(NtxTree& t, const std::vector<Entry>& m) {
    uint64_t keys = 0;
    NtxStatus s = t.Check(&keys);
    ASSERT_TRUE(s.ok()) << s.message();
    ASSERT_EQ(keys, m.size());
    ASSERT_TRUE(t.GoTop().ok());
    for (const Entry& e : m) {
      ASSERT_TRUE(t.Valid());
      ASSERT_EQ(std::string(reinterpret_cast<const char*>(t.Key()), e.key.size()), e.key);
      // Among equal keys the record number is what shows whether their order is right.
      ASSERT_EQ(t.Recno(), e.recno);
      ASSERT_TRUE(t.Next().ok());
    }
    // A tree with surplus entries would still be valid here. With an empty model this is the whole
    // result of the walk.
    EXPECT_FALSE(t.Valid());
  }
};

TEST_P(NtxUpdate, RandomInsertsAndDeletesKeepTheTreeSorted) {
  MemPageStore* raw;
  auto t = MakeTree(&raw);
  ASSERT_TRUE(t);
  std::mt19937 rng(1234);
  std::vector<Entry> model;
  uint32_t next_recno = 1;
  for (int batch = 0; batch < 12; ++batch) {
    // Two growing batches are followed by a shrinking one: batches 0 and 1 try 600 inserts, then
    // batch 2 makes about 75 inserts and 225 deletes.
    bool grow = batch % 3 != 2;
    for (int op = 0; op < 300; ++op) {
      // An empty model forces an insert, because the delete branch takes a remainder by
      // model.size().
      if (grow || model.empty() || rng() % 4 == 0) {
        std::string k = KeyOf(int(rng() % GetParam().key_range));
        // Used up even when a unique tree refuses the key, so no two entries of this phase share a
        // record number and a delete by key and number is unambiguous.
        uint32_t r = next_recno++;
        bool inserted = false;
        ASSERT_TRUE(t->Insert(reinterpret_cast<const uint8_t*>(k.data()), r, &inserted).ok());
        size_t before = model.size();
        ModelInsert(*t, &model, k, r);
        EXPECT_EQ(inserted, model.size() != before);
      } else {
        size_t at = rng() % model.size();
        bool deleted = false;
        ASSERT_TRUE(t->Delete(reinterpret_cast<const uint8_t*>(model[at].key.data()),
                              model[at].recno, &deleted)
                        .ok());
        EXPECT_TRUE(deleted);
        model.erase(model.begin() + at);
      }
    }
    ASSERT_TRUE(t->Flush().ok());
    ExpectSame(*t, model);
  }
  // Deleting everything leaves an empty root; the pages go to the free list and are reused.
  while (!model.empty()) {
    ASSERT_TRUE(
        t->Delete(reinterpret_cast<const uint8_t*>(model.back().key.data()), model.back().recno)
            .ok());
    model.pop_back();
  }
  ASSERT_TRUE(t->Flush().ok());
  ExpectSame(*t, model);
  EXPECT_NE(t->header().free_head, 0u);
  uint64_t size = raw->Size();
  // Each insert is written out, as the server does before it answers: a page a split replaces
  // joins the free list with the write that unlinks it.
  for (int i = 0; i < 200; ++i) {
    std::string k = KeyOf(i);
    ASSERT_TRUE(t->Insert(reinterpret_cast<const uint8_t*>(k.data()), uint32_t(i + 1)).ok());
    ModelInsert(*t, &model, k, uint32_t(i + 1));
    ASSERT_TRUE(t->Flush().ok());
  }
  ExpectSame(*t, model);
  // Equal size shows that the 200 inserts lived off the free list: a page added at the end of the
  // file would have raised it.
  EXPECT_EQ(raw->Size(), size);
  // A deleted entry that is absent reports so.
  bool deleted = true;
  std::string k = KeyOf(5);
  // Key 5 is present under record 6, so only the record number fails to match. The flag starts as
  // true so that a Delete that leaves it untouched fails the test.
  ASSERT_TRUE(t->Delete(reinterpret_cast<const uint8_t*>(k.data()), 99999, &deleted).ok());
  EXPECT_FALSE(deleted);
}

TEST_P(NtxUpdate, ReopenedFileHoldsTheSameKeys) {
  MemPageStore* raw;
  auto t = MakeTree(&raw);
  std::vector<Entry> model;
  for (int i = 0; i < 500; ++i) {
    // 7919 shares no factor with the ranges used, so the values run through a whole range before
    // repeating: with 400, the first 400 keys differ and a unique tree refuses the last 100.
    std::string k = KeyOf((i * 7919) % GetParam().key_range);
    ASSERT_TRUE(t->Insert(reinterpret_cast<const uint8_t*>(k.data()), uint32_t(i + 1)).ok());
    ModelInsert(*t, &model, k, uint32_t(i + 1));
  }
  ASSERT_TRUE(t->Flush().ok());
  auto copy = std::make_unique<MemPageStore>();
  // The second tree gets nothing but the bytes the flush wrote, so a page still held only in the
  // first tree's memory would show up as a difference.
  ASSERT_TRUE(copy->Write(0, raw->bytes().data(), raw->bytes().size()).ok());
  std::unique_ptr<NtxTree> again;
  ASSERT_TRUE(
      NtxTree::Open(std::move(copy), {cdp::FindCodepage(GetParam().codepage), true}, &again).ok());
  ExpectSame(*again, model);
}

// The key range decides how often keys repeat: 1000000 gives few repeats, 20 gives long runs of
// equal keys, and a unique tree with 400 can never hold more than 400 entries.
INSTANTIATE_TEST_SUITE_P(
    Shapes, NtxUpdate,
    ::testing::Values(UpdateCase{"Key10", 10, false, false, "EN", 1000000},
                      UpdateCase{"Key256TwoPerPage", 256, false, false, "EN", 1000000},
                      UpdateCase{"ManyEqualKeys", 12, false, false, "EN", 20},
                      UpdateCase{"Unique", 10, true, false, "EN", 400},
                      UpdateCase{"Descending", 10, false, true, "EN", 300},
                      UpdateCase{"DescendingDe850", 100, false, true, "DE850", 1000},
                      UpdateCase{"UniqueDe850", 40, true, false, "DE850", 300}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(NtxSeek, PartialLastAndSoft) {
  auto mem = std::make_unique<MemPageStore>();
  NtxHeader def;
  def.key_size = 6;
  def.key_expr = "NAME";
  std::unique_ptr<NtxTree> t;
  ASSERT_TRUE(NtxTree::Create(std::move(mem), def, {&cdp::DefaultCodepage(), true}, &t).ok());
  const char* names[] = {"ANNA  ", "BOB   ", "BOB   ", "BOBBY ", "CARL  "};
  for (uint32_t i = 0; i < 5; ++i) {
    ASSERT_TRUE(t->Insert(reinterpret_cast<const uint8_t*>(names[i]), i + 1).ok());
  }
  struct SeekCase {
    std::string value;
    bool last;
    bool found;
    uint32_t recno;  // 0: past the end
  };
  const SeekCase cases[] = {
      {"BOB", false, true, 2},      {"BOB", true, true, 4},  {"BOB   ", true, true, 3},
      {"BOZ", false, false, 5},     {"BOZ", true, false, 5}, {"ZZ", false, false, 0},
      {"", false, true, 1},         {"", true, true, 5},     {"A", false, true, 1},
      {"ANNA  X", false, false, 2},
  };
  // A shorter value matches as a prefix: "BOB" with last lands on BOBBY (4), while the padded "BOB
  // " stops at record 3. A miss lands on the next greater key, with or without last, so "BOZ"
  // gives CARL (5). The empty value matches all keys, and one longer than the key matches none.
  for (const SeekCase& c : cases) {
    bool found = false;
    ASSERT_TRUE(
        t->Seek(reinterpret_cast<const uint8_t*>(c.value.data()), c.value.size(), c.last, &found)
            .ok());
    EXPECT_EQ(found, c.found) << c.value << (c.last ? " last" : "");
    EXPECT_EQ(t->Valid() ? t->Recno() : 0u, c.recno) << c.value << (c.last ? " last" : "");
  }
}

// With the SORTRECNO flag equal keys stay in record-number order whatever the insert order.
TEST(NtxInsert, SortRecnoOrdersEqualKeysByRecord) {
  NtxHeader def;
  def.key_size = 4;
  def.key_expr = "K";
  def.signature = kSigDefault | kSigSortRecno;
  std::unique_ptr<NtxTree> t;
  ASSERT_TRUE(NtxTree::Create(std::make_unique<MemPageStore>(), def, {nullptr, true}, &t).ok());
  std::mt19937 rng(5);
  std::vector<uint32_t> recnos(400);
  for (uint32_t i = 0; i < recnos.size(); ++i) recnos[i] = i + 1;
  // Shuffled so that insertion order alone cannot produce the expected sequence.
  std::shuffle(recnos.begin(), recnos.end(), rng);
  for (uint32_t r : recnos) {
    const char* k = r % 2 ? "AAAA" : "BBBB";
    ASSERT_TRUE(t->Insert(reinterpret_cast<const uint8_t*>(k), r).ok());
  }
  ASSERT_TRUE(t->GoTop().ok());
  uint32_t prev = 0;
  bool in_b = false;
  while (t->Valid()) {
    bool b = t->Key()[0] == 'B';
    // Record numbers start over with the second key value: AAAA ends at 399 and BBBB begins at 2.
    if (b != in_b) prev = 0;
    in_b = b;
    EXPECT_GT(t->Recno(), prev);
    prev = t->Recno();
    ASSERT_TRUE(t->Next().ok());
  }
  uint64_t n;
  EXPECT_TRUE(t->Check(&n).ok());
  // The walk alone would also pass on a tree that had lost entries; the count rules that out.
  EXPECT_EQ(n, recnos.size());
}

TEST(NtxKey, NumericEncoding) {
  struct NumCase {
    double v;
    uint16_t size, dec;
    const char* want;
  };
  const NumCase cases[] = {
      {42, 5, 0, "00042"},    {-5, 5, 0, ",,,,'"},        {-10, 5, 0, ",,,+,"},
      {-1.5, 6, 2, ",,+.',"}, {0, 12, 2, "000000000.00"}, {123456, 3, 0, "***"},
  };
  for (const NumCase& c : cases) {
    uint8_t out[32];
    // Negative numbers keep the zero-padded layout but swap each digit for a lower character,
    // falling as the digit rises: '0' becomes ',', '1' becomes '+', '5' becomes an apostrophe. So
    // -10, padded to 00010, gives ",,,+,". A number too wide for the field becomes asterisks.
    EncodeNumericKey(c.v, c.size, c.dec, out);
    EXPECT_EQ(std::string(reinterpret_cast<char*>(out), c.size), c.want) << c.v;
    // Asterisks no longer hold the number, so there is nothing to decode.
    if (c.want[0] != '*') {
      EXPECT_DOUBLE_EQ(DecodeNumericKey(out, c.size), c.v);
    }
  }
  // Byte order is numeric order.
  std::vector<double> vals = {-1000, -99.5, -1, -0.25, 0, 0.25, 1, 99.5, 1000};
  // Neighbours are enough, since strict order carries over the whole list. For -1 and -0.25 the
  // first difference is '+' against ',', which puts -1 lower.
  for (size_t i = 0; i + 1 < vals.size(); ++i) {
    uint8_t a[10], b[10];
    EncodeNumericKey(vals[i], 10, 2, a);
    EncodeNumericKey(vals[i + 1], 10, 2, b);
    EXPECT_LT(std::memcmp(a, b, 10), 0) << vals[i];
  }
}

TEST(NtxOpen, RejectsDamagedFiles) {
  NtxHeader def;
  def.key_size = 10;
  def.key_expr = "NAME";
  auto mem = std::make_unique<MemPageStore>();
  MemPageStore* raw = mem.get();
  std::unique_ptr<NtxTree> t;
  ASSERT_TRUE(NtxTree::Create(std::move(mem), def, {nullptr, true}, &t).ok());
  for (int i = 0; i < 300; ++i) {
    std::string k = std::to_string(i * 37 % 1000);
    k.resize(10, ' ');
    ASSERT_TRUE(t->Insert(reinterpret_cast<const uint8_t*>(k.data()), uint32_t(i + 1)).ok());
  }
  ASSERT_TRUE(t->Flush().ok());
  const std::vector<uint8_t> good = raw->bytes();
  struct Damage {
    const char* what;
    size_t off;
    uint8_t byte;
  };
  const Damage damages[] = {
      {"signature", 0, 0x41},    {"key size", 15, 0x7F},         {"keys per page", 18, 0xFF},
      {"root address", 5, 0xFF}, {"page key count", 1024, 0xFF}, {"item offset", 1024 + 3, 0x7F},
  };
  for (const Damage& d : damages) {
    // A fresh copy for each case, so one changed byte at a time is under test.
    std::vector<uint8_t> bad = good;
    bad[d.off] = d.byte;
    auto store = std::make_unique<MemPageStore>();
    ASSERT_TRUE(store->Write(0, bad.data(), bad.size()).ok());
    std::unique_ptr<NtxTree> opened;
    NtxStatus s = NtxTree::Open(std::move(store), {nullptr, true}, &opened);
    // Opening may accept a file whose damage lies deeper; the page checker then has to report it
    // with the same code.
    if (s.ok()) {
      uint64_t n;
      s = opened->Check(&n);
    }
    EXPECT_EQ(s.code(), NtxCode::kCorrupt) << d.what << ": " << s.message();
  }
}

}  // namespace
}  // namespace rilo::runtime::ntx
