// Every fixture NTX file: the key order and the keys match the established runtime's JSON, the
// seek cases give its answers, the pages pass the checker, and building the same keys with our
// bulk builder reproduces the file's pages.

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <fstream>
#include <numeric>
#include <string>
#include <vector>

#include "runtime/rdd/ntx/ntx_key.h"
#include "runtime/rdd/ntx/ntx_tree.h"
#include "support/fixture_json.h"

namespace rilo::runtime::ntx {
namespace {

// Three parameterised tests run once per fixture name, each starting from the JSON description of
// that name and failing if it is absent, so nothing passes unchecked. The JSON lists the orders,
// and each order names the index file that OpenFixture turns into a tree. The walk test keeps the
// record numbers and keys of a forward pass and judges them against the JSON and then against a
// backward pass. The seek test turns JSON values into key bytes and inspects where the cursor
// lands. The build test feeds one tree's cursor into a second tree in memory and compares raw
// pages.
const std::string kDir = RILO_FIXTURE_DIR;

struct Fixture {
  const char* json;
};

// The collation is built from the JSON: the table's codepage, and a flag set just for character
// keys. A store that does not open gives a recorded failure and null, so callers assert the result
// before they use it.
std::unique_ptr<NtxTree> OpenFixture(const std::string& bag, const test::Json& order,
                                     const std::string& codepage) {
  NtxStatus s;
  auto store = PosixPageStore::Open(kDir + "/" + bag + ".ntx", true, &s);
  EXPECT_TRUE(s.ok()) << s.message();
  if (!store) return nullptr;
  NtxTree::Collation coll{cdp::FindCodepage(codepage), order["keytype"].str == "C"};
  std::unique_ptr<NtxTree> tree;
  s = NtxTree::Open(std::move(store), coll, &tree);
  EXPECT_TRUE(s.ok()) << s.message();
  return tree;
}

// The JSON form of a key: text for C and D keys, a number for N keys.
bool KeyMatches(const NtxTree& t, const test::Json& want) {
  // Numbers are decoded and compared within 1e-9, because the key's digits and the JSON number
  // need not yield the same double. Text is compared over the full key size, so padding bytes
  // count too.
  const uint8_t* k = t.Key();
  if (want.kind == test::Json::Kind::kNumber) {
    return std::fabs(DecodeNumericKey(k, t.header().key_size) - want.num) < 1e-9;
  }
  return std::string(reinterpret_cast<const char*>(k), t.header().key_size) == want.Bytes();
}

// The parameter is the base name of a JSON file; one such file can describe several orders, each
// in its own index file.
class NtxFixture : public ::testing::TestWithParam<const char*> {};

TEST_P(NtxFixture, WalkOrderKeysAndCount) {
  test::Json j = test::LoadJsonFile(kDir + "/" + GetParam() + ".json");
  if (j.IsNull()) GTEST_FAIL() << "fixtures not found in " << kDir;
  const std::string cp = j["table_codepage"].str;
  for (const test::Json& order : j["orders"].arr) {
    SCOPED_TRACE(order["bag"].str);
    auto tree = OpenFixture(order["bag"].str, order, cp);
    ASSERT_TRUE(tree);
    EXPECT_EQ(tree->header().key_size, order["keysize"].Int());
    EXPECT_EQ(tree->header().key_dec, order["keydec"].Int());
    EXPECT_EQ(tree->header().unique, order["unique"].b);
    EXPECT_EQ(tree->header().descending, order["descend"].b);
    EXPECT_EQ(tree->header().for_expr, order["for"].str);
    // The key count is reached in three ways that must agree with the JSON: by the page checker,
    // by CountKeys, and further down by the number of steps of the walk.
    uint64_t checked = 0;
    NtxStatus s = tree->Check(&checked);
    ASSERT_TRUE(s.ok()) << s.message();
    EXPECT_EQ(checked, uint64_t(order["keycount"].Int()));
    uint64_t count = 0;
    ASSERT_TRUE(tree->CountKeys(&count).ok());
    EXPECT_EQ(count, uint64_t(order["keycount"].Int()));

    std::vector<uint32_t> recnos;
    std::vector<std::vector<uint8_t>> keys;
    ASSERT_TRUE(tree->GoTop().ok());
    while (tree->Valid()) {
      recnos.push_back(tree->Recno());
      // Position is asked only near both ends. With 1000 keys that is steps 1 to 50 and 951 to
      // 1000. It counts from one, and the current record is already in recnos, so the two numbers
      // match directly.
      if (recnos.size() <= 50 || recnos.size() + 50 > count) {
        uint64_t pos = 0;
        ASSERT_TRUE(tree->Position(&pos).ok());
        EXPECT_EQ(pos, recnos.size());
      }
      // The bytes are copied because they are compared only after the cursor has moved on.
      keys.emplace_back(tree->Key(), tree->Key() + tree->header().key_size);
      ASSERT_TRUE(tree->Next().ok());
    }
    ASSERT_EQ(recnos.size(), count);
    // Does the work of KeyMatches on a collected key, since the cursor is past the end by now.
    auto key_json_matches = [&](size_t i, const test::Json& want) {
      std::vector<uint8_t>& k = keys[i];
      if (want.kind == test::Json::Kind::kNumber) {
        return std::fabs(DecodeNumericKey(k.data(), tree->header().key_size) - want.num) < 1e-9;
      }
      return std::string(k.begin(), k.end()) == want.Bytes();
    };
    // An order carries either its full lists or only samples from both ends; the other branch
    // handles the samples.
    if (!order["recnos"].IsNull()) {
      ASSERT_EQ(order["recnos"].size(), recnos.size());
      for (size_t i = 0; i < recnos.size(); ++i) {
        EXPECT_EQ(recnos[i], order["recnos"][i].Int()) << "position " << i;
        EXPECT_TRUE(key_json_matches(i, order["keys"][i])) << "position " << i;
      }
    } else {
      const test::Json& first = order["recnos_first"];
      const test::Json& last = order["recnos_last"];
      for (size_t i = 0; i < first.size(); ++i) {
        EXPECT_EQ(recnos[i], first[i].Int()) << "position " << i;
        EXPECT_TRUE(key_json_matches(i, order["keys_first"][i]));
      }
      for (size_t i = 0; i < last.size(); ++i) {
        // Aligns the tail sample with the end of the walk: with 1000 keys and a sample of 50, i =
        // 0 gives 950 and i = 49 gives 999.
        size_t at = recnos.size() - last.size() + i;
        EXPECT_EQ(recnos[at], last[i].Int()) << "position " << at;
        EXPECT_TRUE(key_json_matches(at, order["keys_last"][i]));
      }
    }
    // Walking backwards gives the reverse.
    ASSERT_TRUE(tree->GoBottom().ok());
    // The test comes before the decrement, so the body sees size - 1 down to 0 without the
    // unsigned index wrapping. An empty tree skips the body and must simply not be valid after
    // GoBottom.
    for (size_t i = recnos.size(); i-- > 0;) {
      ASSERT_TRUE(tree->Valid());
      EXPECT_EQ(tree->Recno(), recnos[i]);
      ASSERT_TRUE(tree->Prev().ok());
    }
    EXPECT_FALSE(tree->Valid());
  }
}

TEST_P(NtxFixture, SeekCases) {
  test::Json j = test::LoadJsonFile(kDir + "/" + GetParam() + ".json");
  if (j.IsNull()) GTEST_FAIL() << "fixtures not found in " << kDir;
  // A table at EOF reports the record number after its last one, so 10 records give 11.
  const int64_t eof_recno = j["lastrec"].Int() + 1;
  for (const test::Json& sk : j["seeks"].arr) {
    const test::Json* order = nullptr;
    // A seek names its order by tag, while the file to open is found through the bag of that
    // order.
    for (const test::Json& o : j["orders"].arr) {
      if (o["tag"].str == sk["order"].str) order = &o;
    }
    ASSERT_NE(order, nullptr);
    auto tree = OpenFixture((*order)["bag"].str, *order, j["table_codepage"].str);
    ASSERT_TRUE(tree);
    std::vector<uint8_t> v;
    // A number is encoded to a full key with the order's size and decimals. Text keeps its own
    // length, so a value shorter than the key searches by its leading bytes.
    if (sk["value"].kind == test::Json::Kind::kNumber) {
      v.resize(tree->header().key_size);
      EncodeNumericKey(sk["value"].num, tree->header().key_size, tree->header().key_dec, v.data());
    } else {
      std::string s = sk["value"].Bytes();
      v.assign(s.begin(), s.end());
    }
    bool found = false;
    ASSERT_TRUE(tree->Seek(v.data(), v.size(), sk["findlast"].b, &found).ok());
    SCOPED_TRACE(std::string(GetParam()) + " seek " + sk["order"].str);
    EXPECT_EQ(found, sk["found"].b);
    // Not found without soft seek: the table goes to EOF.
    bool at_eof = !tree->Valid() || (!found && !sk["softseek"].b);
    EXPECT_EQ(at_eof, sk["eof"].b);
    // The cursor has a record number only while it stands on a key; at EOF the table's number
    // takes its place.
    EXPECT_EQ(at_eof ? eof_recno : int64_t(tree->Recno()), sk["recno"].Int());
    if (!at_eof) {
      EXPECT_TRUE(KeyMatches(*tree, sk["key"]));
    }
  }
}

// Rebuilding each fixture's keys, in its order, with our bulk builder gives the same pages.
TEST_P(NtxFixture, BulkBuildReproducesPages) {
  test::Json j = test::LoadJsonFile(kDir + "/" + GetParam() + ".json");
  if (j.IsNull()) GTEST_FAIL() << "fixtures not found in " << kDir;
  for (const test::Json& order : j["orders"].arr) {
    SCOPED_TRACE(order["bag"].str);
    auto tree = OpenFixture(order["bag"].str, order, j["table_codepage"].str);
    ASSERT_TRUE(tree);
    auto mem = std::make_unique<MemPageStore>();
    // Create takes over the store, so this plain pointer is what still reaches the bytes. It stays
    // usable only while the built tree lives.
    MemPageStore* mem_raw = mem.get();
    NtxHeader def = tree->header();
    def.version = 0;
    std::unique_ptr<NtxTree> built;
    ASSERT_TRUE(
        NtxTree::Create(std::move(mem), def,
                        {cdp::FindCodepage(j["table_codepage"].str), order["keytype"].str == "C"},
                        &built)
            .ok());
    ASSERT_TRUE(built->BeginBuild().ok());
    ASSERT_TRUE(tree->GoTop().ok());
    while (tree->Valid()) {
      ASSERT_TRUE(built->BuildAdd(tree->Key(), tree->Recno()).ok());
      ASSERT_TRUE(tree->Next().ok());
    }
    ASSERT_TRUE(built->EndBuild().ok());
    std::ifstream f(kDir + "/" + order["bag"].str + ".ntx", std::ios::binary);
    std::vector<uint8_t> want((std::istreambuf_iterator<char>(f)),
                              std::istreambuf_iterator<char>());
    const std::vector<uint8_t>& got = mem_raw->bytes();
    // The loops below use offsets of the built file in the fixture's bytes as well, so unequal
    // sizes must end the test here.
    ASSERT_EQ(got.size(), want.size());
    // Page 0 differs only in the version counter (the fixture's header was written once).
    EXPECT_TRUE(std::equal(got.begin() + kHdrShortWrite, got.begin() + kPageSize,
                           want.begin() + kHdrShortWrite));
    // Every other page: key count, the whole offsets array, each key item and the right child.
    // Bytes of unused item slots are whatever the writer's page buffer held before, and are
    // not compared.
    const uint16_t max_item = def.max_item, isz = def.item_size();
    size_t bad_pages = 0;
    // Stops after three differing pages, as one early shift would otherwise report every later
    // page.
    for (size_t off = kPageSize; off < got.size() && bad_pages < 3; off += kPageSize) {
      const uint8_t* g = got.data() + off;
      const uint8_t* w = want.data() + off;
      // The compared prefix is the two-byte count and max_item + 1 two-byte offsets: for a
      // max_item of 10 that is 2 + 22 = 24 bytes. Once it matches, the item loop can use the built
      // page's count for both pages.
      bool same = PageCount(g) == PageCount(w) && std::equal(g, g + 2 + 2 * (max_item + 1), w);
      for (size_t i = 0; same && i < PageCount(g); ++i)
        same = std::equal(Item(g, i), Item(g, i) + isz, Item(w, i));
      // The index one past the last key addresses the slot that holds only the right child.
      same = same && ItemChild(g, PageCount(g)) == ItemChild(w, PageCount(w));
      if (!same) {
        ++bad_pages;
        ADD_FAILURE() << "page at " << off << " differs";
      }
    }
    EXPECT_EQ(base::LoadLe32(got.data() + 4), base::LoadLe32(want.data() + 4));  // root
  }
}

INSTANTIATE_TEST_SUITE_P(All, NtxFixture,
                         ::testing::Values("customers_ntx", "big_ntx", "cp_de850_ntx",
                                           "empty_ntx"));

}  // namespace
}  // namespace rilo::runtime::ntx
