// The CDX bags made by the established runtime: every tag walked in order and
// compared with its JSON, the JSON's seek cases, and the same tags rebuilt by
// our engine (order and bytes).
#include <gtest/gtest.h>

#include <algorithm>
#include <map>

#include "runtime/cdp/codepage.h"
#include "runtime/lang/function_table.h"
#include "runtime/lang/thread_state.h"
#include "runtime/lib/standard_functions.h"
#include "runtime/rdd/cdx/cdx_bag.h"
#include "runtime/rdd/cdx/cdx_format.h"
#include "runtime/rdd/dbf/dbf_area.h"
#include "runtime/rdd/driver_registry.h"
#include "runtime/rdd/cdx/tag_order.h"
#include "runtime_cdx/cdx_test_support.h"

namespace rilo::runtime::cdx {
namespace {

using rilo::testing::EncodeFixtureKey;
using rilo::testing::FixturePath;
using rilo::testing::Json;
using rilo::testing::KeyTypeOf;
using rilo::testing::Recnos;

// Checks CDX reading and writing against recorded bags, once for each fixture name. SetUp loads
// the JSON beside the bag, takes collation and dialect from it, opens the bag read-only and gives
// each tag its key type, so the tests start from the same prepared state. Three tests read the
// recorded bag through its tags and cursors; two make a new bag in a temporary directory, one from
// the recorded keys and one through a work area, and compare it with the fixture file. Those two
// create the tags by ascending header offset in the recorded bag, so that the pages can land in
// the same places.
struct CdxFixture {
  const char* name;
};

// GoogleTest finds this overload by argument-dependent lookup and prints the name in messages
// instead of the struct's raw bytes.
void PrintTo(const CdxFixture& f, std::ostream* os) { *os << f.name; }

// Each name is the stem of a .json and a .cdx file; the last test also needs the .dbf of the same
// stem.
const CdxFixture kFixtures[] = {
    {"customers_cdx"}, {"customers_six"}, {"big"},       {"cp_de850"},
    {"cp_bin850"},     {"cp_ru866"},      {"empty_cdx"}, {"ext_types"},
};

class CdxFixtureTest : public ::testing::TestWithParam<CdxFixture> {
 protected:
  void SetUp() override {
    RILO_REQUIRE_FIXTURES();
    const CdxFixture& f = GetParam();
    json_ = rilo::test::LoadJsonFile(FixturePath(std::string(f.name) + ".json"));
    // A fatal failure in SetUp keeps the test body from running, so the tests use json_ and bag_
    // without checking them again.
    ASSERT_FALSE(json_.IsNull());
    // Character keys collate under the table's codepage (EN: binary).
    opt_.collation = index::CollationFor(json_["table_codepage"].str);
    // The bag is opened where the fixtures lie, not as a copy, so it must not be written.
    opt_.readonly = true;
    opt_.dialect = json_["rdd"].str == "SIXCDX" ? CdxDialect::kSixCdx : CdxDialect::kDbfCdx;
    IxStatus st = CdxBag::Open(FixturePath(std::string(f.name) + ".cdx"), opt_, &bag_);
    ASSERT_TRUE(st.ok()) << st.message();
    for (const Json& o : json_["orders"].arr) {
      CdxTag* t = bag_->FindTag(o["tag"].str);
      ASSERT_NE(t, nullptr) << o["tag"].str;
      // The key type comes from the JSON and is set here, before a test walks, seeks or checks the
      // tag.
      t->SetKeyType(KeyTypeOf(o["keytype"].str));
    }
  }

  Json json_;
  // Kept after opening because the rebuild test copies it to get the same collation and dialect.
  CdxOptions opt_;
  // Owns the bag; the tests only borrow the CdxTag pointers they take from it.
  std::unique_ptr<CdxBag> bag_;
};

// Record numbers of a tag in order (top to bottom, honouring descending).
std::vector<uint32_t> Walk(CdxTag* t, std::vector<std::string>* keys = nullptr) {
  std::vector<uint32_t> out;
  CdxCursor c;
  // Top and Skip end the loop with false, which alone does not tell the end of the tag from a
  // failed read; the error check after the loop does.
  for (bool ok = t->Top(c); ok; ok = t->Skip(c, true)) {
    out.push_back(c.rec);
    // The key is copied with its explicit length, so zero bytes inside a binary key do not cut it
    // short.
    if (keys) keys->emplace_back(reinterpret_cast<char*>(c.key.data()), t->key_len());
  }
  EXPECT_TRUE(t->error().ok()) << t->error().message();
  return out;
}

TEST_P(CdxFixtureTest, TagsMatchTheirDescription) {
  // Asserted first because the loop pairs tag i with JSON order i.
  ASSERT_EQ(bag_->tag_count(), json_["orders"].size());
  for (size_t i = 0; i < bag_->tag_count(); ++i) {
    const Json& o = json_["orders"][i];
    CdxTag* t = bag_->tag(i);
    SCOPED_TRACE(o["tag"].str);
    EXPECT_EQ(t->name(), o["tag"].str);
    EXPECT_EQ(t->key_expr(), o["key"].str);
    EXPECT_EQ(t->for_expr(), o["for"].str);
    EXPECT_EQ(t->key_len(), unsigned(o["keysize"].num));
    EXPECT_EQ(t->unique(), o["unique"].b);
    EXPECT_EQ(t->descending(), o["descend"].b);
    EXPECT_EQ(t->custom(), o["custom"].b);
    // The count that Check reports and the one from KeyCount are both held against the recorded
    // key count.
    uint32_t checked = 0;
    IxStatus st = t->Check(&checked);
    EXPECT_TRUE(st.ok()) << st.message();
    EXPECT_EQ(checked, uint32_t(o["keycount"].num));
    EXPECT_EQ(t->KeyCount(), uint32_t(o["keycount"].num));
  }
}

TEST_P(CdxFixtureTest, WalksInTheRecordedOrder) {
  for (const Json& o : json_["orders"].arr) {
    SCOPED_TRACE(o["tag"].str);
    CdxTag* t = bag_->FindTag(o["tag"].str);
    std::vector<std::string> keys;
    std::vector<uint32_t> got = Walk(t, &keys);
    char type = o["keytype"].str[0];
    // The size must hold before the slices below: with fewer entries than recnos_first lists,
    // got.begin() + first.size() would pass the end.
    ASSERT_EQ(got.size(), size_t(o["traversed"].num));
    if (o.Has("recnos")) {
      EXPECT_EQ(got, Recnos(o["recnos"]));
      for (size_t i = 0; i < keys.size(); ++i)
        EXPECT_TRUE(rilo::testing::KeyMatches(reinterpret_cast<const uint8_t*>(keys[i].data()),
                                              t->key_len(), type, o["keys"][i]))
            << "entry " << i;
    } else {
      // Orders without a full list have only their two ends recorded, so the middle is covered by
      // the length and the backward walk alone.
      std::vector<uint32_t> first = Recnos(o["recnos_first"]), last = Recnos(o["recnos_last"]);
      EXPECT_EQ(std::vector<uint32_t>(got.begin(), got.begin() + first.size()), first);
      EXPECT_EQ(std::vector<uint32_t>(got.end() - last.size(), got.end()), last);
    }
    // Walking backwards gives the reverse order.
    std::vector<uint32_t> back;
    CdxCursor c;
    for (bool ok = t->Bottom(c); ok; ok = t->Skip(c, false)) back.push_back(c.rec);
    std::reverse(back.begin(), back.end());
    EXPECT_EQ(back, got);
  }
}

TEST_P(CdxFixtureTest, SeeksAsRecorded) {
  // A seek that ends past the last record is recorded as lastrec + 1: with 200 records that is
  // 201. The cursor is then not valid, so its rec is not used.
  uint32_t eof_rec = uint32_t(json_["lastrec"].num) + 1;
  for (const Json& s : json_["seeks"].arr) {
    const Json* order = nullptr;
    for (const Json& o : json_["orders"].arr)
      if (o["tag"].str == s["order"].str) order = &o;
    ASSERT_NE(order, nullptr);
    CdxTag* t = bag_->FindTag(s["order"].str);
    std::string v = EncodeFixtureKey(s["value"], (*order)["keytype"].str[0], t->key_len());
    SCOPED_TRACE(s["order"].str + " seek " + (s["value"].str.empty() ? s["value"].str : v) +
                 (s["softseek"].b ? " soft" : "") + (s["findlast"].b ? " last" : ""));
    CdxCursor c;
    bool found;
    t->SeekOrder(reinterpret_cast<const uint8_t*>(v.data()), v.size(), s["softseek"].b,
                 s["findlast"].b, c, &found);
    EXPECT_TRUE(t->error().ok());
    // Found and end of file are compared separately, since a soft seek can stop on a record
    // without having found the key.
    EXPECT_EQ(found, s["found"].b);
    EXPECT_EQ(!c.valid, s["eof"].b);
    EXPECT_EQ(c.valid ? c.rec : eof_rec, uint32_t(s["recno"].num));
  }
}

// Rebuilding every tag from the recorded keys, in the recorded creation order,
// gives the same orders and the same file, byte for byte.
TEST_P(CdxFixtureTest, RebuiltTagsGiveTheSameOrderAndBytes) {
  const Json& orders = json_["orders"];
  // Only the first order is looked at to decide whether the fixture recorded all its keys; a bag
  // without orders is skipped too.
  if (!orders.size() || !orders[0].Has("recnos")) GTEST_SKIP() << "keys not all recorded";
  rilo::testing::TempDir dir;
  CdxOptions opt = opt_;
  opt.readonly = false;
  std::unique_ptr<CdxBag> bag;
  IxStatus st = CdxBag::Create(dir.File("rebuilt.cdx"), opt, &bag);
  ASSERT_TRUE(st.ok()) << st.message();
  std::vector<const Json*> by_header;
  for (const Json& o : orders.arr) by_header.push_back(&o);
  // Pointers are sorted, so the JSON keeps its own order. The offsets come from the recorded bag,
  // not from the one being built.
  std::sort(by_header.begin(), by_header.end(), [&](const Json* a, const Json* b) {
    return bag_->FindTag((*a)["tag"].str)->header_offset() <
           bag_->FindTag((*b)["tag"].str)->header_offset();
  });
  for (const Json* op : by_header) {
    const Json& o = *op;
    CdxTag* src = bag_->FindTag(o["tag"].str);
    CdxTagSpec tag_def;
    tag_def.name = o["tag"].str;
    tag_def.key_expr = o["key"].str;
    tag_def.for_expr = o["for"].str;
    tag_def.key_type = KeyTypeOf(o["keytype"].str);
    tag_def.key_len = src->key_len();
    tag_def.unique = o["unique"].b;
    tag_def.descending = o["descend"].b;
    CdxTag* t;
    ASSERT_TRUE((st = bag->AddTag(tag_def, &t)).ok()) << st.message();
    // Keys in physical record order, as a table scan produces them.
    std::map<uint32_t, std::string> by_rec;
    // The map turns key order into record order: recnos 3, 1, 2 with keys A, B, C become 1:B, 2:C,
    // 3:A.
    for (size_t i = 0; i < o["recnos"].size(); ++i)
      by_rec[uint32_t(o["recnos"][i].num)] =
          rilo::testing::StoredFixtureKey(o["keys"][i], o["keytype"].str[0], tag_def.key_len);
    // The skip returns from the whole test, so a fixture with a timestamp tag does not reach the
    // byte comparison.
    if (tag_def.key_type == KeyType::kTimestamp) GTEST_SKIP() << "timestamp keys not recorded";
    std::vector<uint8_t> keys;
    std::vector<uint32_t> recs;
    for (auto& [rec, key] : by_rec) {
      // Keys are packed back to back in step with recs: with a key length of 10, the key of
      // recs[2] starts at byte 20.
      keys.insert(keys.end(), key.begin(), key.end());
      recs.push_back(rec);
    }
    ASSERT_TRUE((st = t->Build(keys, recs)).ok()) << st.message();
    EXPECT_EQ(Walk(t), Recnos(o["recnos"])) << tag_def.name;
  }
  // The bag is destroyed before its file is read, so the comparison sees the file as the bag
  // leaves it.
  bag.reset();
  std::string want, got;
  want = rilo::test::TempDir::Read(FixturePath(std::string(GetParam().name) + ".cdx"));
  ASSERT_FALSE(want.empty());
  got = rilo::test::TempDir::Read(dir.File("rebuilt.cdx"));
  ASSERT_FALSE(got.empty());
  ASSERT_EQ(got.size(), want.size());
  size_t diff = 0;
  while (diff < got.size() && got[diff] == want[diff]) ++diff;
  EXPECT_EQ(diff, got.size()) << "first difference at offset " << diff;
}

// Every tag created through the fixture's driver on the fixture table alone, in the order the
// tags were made (their header pages), with the codepages the fixture was made under: the same
// bag, byte for byte.
TEST_P(CdxFixtureTest, TagsCreatedOnTheTableEqualTheFixtureBag) {
  // The static initializer runs once per process, although the test body runs for each fixture.
  static bool registered = [] {
    rdd::dbf::RegisterDbfDrivers();
    RegisterCdxFormat();
    lib::RegisterStandardFunctions(FunctionTable::Global());
    return true;
  }();
  (void)registered;
  const std::string name = GetParam().name;
  rilo::testing::TempDir dir;
  rilo::testing::CopyFixture(dir, name + ".dbf");
  if (json_["memo"]["has_memo_file"].b) rilo::testing::CopyFixture(dir, name + json_["memo"]["ext"].str);
  const cdp::Codepage* vm = cdp::FindCodepage(json_["sets"]["VM_CODEPAGE"].str);
  ASSERT_NE(vm, nullptr);
  const cdp::Codepage& before = CurrentCodepage();
  // The selected codepage outlives the test, so the former one is remembered and selected again
  // after the table is closed. It is set apart from the table's own codepage, which goes into the
  // open call.
  SelectCodepage(*vm);
  rdd::OpenInfo oi;
  oi.file = dir.File(name + ".dbf");
  oi.shared = false;
  oi.codepage = json_["table_codepage"].str;
  auto a = rdd::OpenTable(json_["rdd"].str, oi);
  ASSERT_TRUE(a.ok());
  std::vector<const Json*> by_header;
  for (const Json& o : json_["orders"].arr) by_header.push_back(&o);
  std::sort(by_header.begin(), by_header.end(), [&](const Json* x, const Json* y) {
    return bag_->FindTag((*x)["tag"].str)->header_offset() < bag_->FindTag((*y)["tag"].str)->header_offset();
  });
  for (const Json* o : by_header) {
    rdd::OrderCreateInfo ci;
    // No .cdx was copied into the directory, so the first tag starts a new bag and the later ones
    // join it under the same file name.
    ci.bag_file = dir.File(name + ".cdx");
    ci.tag = (*o)["tag"].str;
    ci.key_expr = (*o)["key"].str;
    ci.for_expr = (*o)["for"].str;
    ci.unique = (*o)["unique"].b;
    ci.descending = (*o)["descend"].b;
    rdd::DbStatus st = (*a)->OrderCreate(ci);
    ASSERT_TRUE(st.ok()) << ci.tag << ": " << st.gen_code() << "/" << st.sub_code();
  }
  ASSERT_TRUE((*a)->Close().ok());
  SelectCodepage(before);
  const std::string want = rilo::test::TempDir::Read(FixturePath(name + ".cdx"));
  const std::string got = rilo::test::TempDir::Read(dir.File(name + ".cdx"));
  ASSERT_FALSE(want.empty());
  // Not fatal, so the first differing offset is still reported when the sizes differ; the loop
  // below is therefore bounded by both sizes.
  EXPECT_EQ(got.size(), want.size());
  size_t diff = 0;
  while (diff < got.size() && diff < want.size() && got[diff] == want[diff]) ++diff;
  // An offset of 1300 is shown as page 2 +276, since 2 * 512 = 1024.
  EXPECT_EQ(diff, want.size()) << "first difference at offset " << diff << " (page of 512: " << diff / 512
                               << " +" << diff % 512 << ")";
}

INSTANTIATE_TEST_SUITE_P(Fixtures, CdxFixtureTest, ::testing::ValuesIn(kFixtures),
                         [](const auto& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace rilo::runtime::cdx
