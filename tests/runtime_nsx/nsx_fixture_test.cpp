// The NSX bag made by the established runtime: tags walked in order and
// compared with the JSON, its seek cases, and the bag rebuilt by our engine, from the recorded
// keys and from the table through the driver.
#include <gtest/gtest.h>

#include <algorithm>
#include <map>

#include "runtime/lang/function_table.h"
#include "runtime/lib/standard_functions.h"
#include "runtime/rdd/dbf/dbf_area.h"
#include "runtime/rdd/driver_registry.h"
#include "runtime/rdd/nsx/nsx_bag.h"
#include "runtime/rdd/nsx/nsx_format.h"
#include "runtime_cdx/cdx_test_support.h"

namespace rilo::runtime::nsx {
namespace {

using rilo::testing::FixturePath;
using rilo::testing::Json;
using rilo::testing::Recnos;

// Checks the NSX code against a recorded bag and a JSON file that describes it. The fixture opens
// both before each test, and entry i of the JSON's orders belongs to tag i of the bag. Two tests
// only read: they walk the tags and repeat the recorded seeks. The other two write a new bag in a
// temporary directory, one from recorded keys through NsxBag and one from the table through the
// DBFNSX driver, and compare the file with the recorded one byte by byte.
class NsxFixtureTest : public ::testing::Test {
 protected:
  void SetUp() override {
    RILO_REQUIRE_FIXTURES();
    json_ = rilo::test::LoadJsonFile(FixturePath("customers_nsx.json"));
    ASSERT_FALSE(json_.IsNull());
    // Opened read-only, because the same file is the reference for the byte comparisons.
    IxStatus st = NsxBag::Open(FixturePath("customers_nsx.nsx"), {.readonly = true}, &bag_);
    ASSERT_TRUE(st.ok()) << st.message();
  }
  Json json_;
  std::unique_ptr<NsxBag> bag_;
};

// Collects the record numbers from one end of the tag to the other. A backward walk is reversed
// before it is returned, so both directions can be compared with the same recorded list.
std::vector<uint32_t> Walk(NsxTag* t, bool forward = true) {
  std::vector<uint32_t> out;
  NsxCursor c;
  for (bool ok = forward ? t->Top(c) : t->Bottom(c); ok; ok = t->Skip(c, forward))
    out.push_back(c.rec);
  // Top, Bottom and Skip return false both at the end and on an error, so a walk cut short by an
  // error would otherwise look complete.
  EXPECT_TRUE(t->error().ok()) << t->error().message();
  if (!forward) std::reverse(out.begin(), out.end());
  return out;
}

TEST_F(NsxFixtureTest, TagsWalkInTheRecordedOrder) {
  ASSERT_EQ(bag_->tag_count(), json_["orders"].size());
  for (size_t i = 0; i < bag_->tag_count(); ++i) {
    const Json& o = json_["orders"][i];
    NsxTag* t = bag_->tag(i);
    SCOPED_TRACE(o["tag"].str);
    EXPECT_EQ(t->name(), o["tag"].str);
    EXPECT_EQ(t->key_expr(), o["key"].str);
    EXPECT_EQ(t->for_expr(), o["for"].str);
    EXPECT_EQ(char(t->key_type()), o["keytype"].str[0]);
    EXPECT_EQ(t->key_len(), unsigned(o["keysize"].num));
    EXPECT_EQ(t->unique(), o["unique"].b);
    EXPECT_EQ(t->descending(), o["descend"].b);
    uint32_t checked = 0;
    IxStatus st = t->Check(&checked);
    EXPECT_TRUE(st.ok()) << st.message();
    EXPECT_EQ(checked, uint32_t(o["keycount"].num));
    EXPECT_EQ(Walk(t), Recnos(o["recnos"]));
    EXPECT_EQ(Walk(t, false), Recnos(o["recnos"]));
    NsxCursor c;
    size_t n = 0;
    // A second walk compares the keys themselves; n counts the steps and so picks the recorded key
    // at the same position.
    for (bool ok = t->Top(c); ok; ok = t->Skip(c, true), ++n)
      EXPECT_TRUE(
          rilo::testing::KeyMatches(c.key.data(), t->key_len(), char(t->key_type()), o["keys"][n]))
          << n;
  }
}

TEST_F(NsxFixtureTest, SeeksAsRecorded) {
  // A seek that ends at the end of file is recorded with the record number after the last one:
  // with 20 records that would be 21. The cursor is then not valid and its rec isn't used.
  uint32_t eof_rec = uint32_t(json_["lastrec"].num) + 1;
  for (const Json& s : json_["seeks"].arr) {
    NsxTag* t = bag_->FindTag(s["order"].str);
    ASSERT_NE(t, nullptr);
    // The recorded value is first brought into the tag's key form, which depends on its key type
    // and length.
    std::string v = rilo::testing::EncodeFixtureKey(s["value"], char(t->key_type()), t->key_len());
    SCOPED_TRACE(s["order"].str + " " + v);
    NsxCursor c;
    bool found;
    t->SeekOrder(reinterpret_cast<const uint8_t*>(v.data()), v.size(), s["softseek"].b,
                 s["findlast"].b, c, &found);
    EXPECT_EQ(found, s["found"].b);
    EXPECT_EQ(!c.valid, s["eof"].b);
    EXPECT_EQ(c.valid ? c.rec : eof_rec, uint32_t(s["recno"].num));
  }
}

TEST_F(NsxFixtureTest, RebuiltTagsGiveTheSameOrderAndBytes) {
  rilo::testing::TempDir dir;
  std::unique_ptr<NsxBag> bag;
  IxStatus st = NsxBag::Create(dir.File("rebuilt.nsx"), {}, &bag);
  ASSERT_TRUE(st.ok()) << st.message();
  for (size_t i = 0; i < bag_->tag_count(); ++i) {
    const Json& o = json_["orders"][i];
    NsxTag* src = bag_->tag(i);
    NsxTagSpec tag_def{.name = src->name(),
                    .key_expr = src->key_expr(),
                    .for_expr = src->for_expr(),
                    .key_type = src->key_type(),
                    .key_len = src->key_len(),
                    .unique = src->unique(),
                    .descending = src->descending()};
    NsxTag* t;
    ASSERT_TRUE((st = bag->AddTag(tag_def, &t)).ok()) << st.message();
    // The JSON lists records in key order, but Build is given them by ascending record number; the
    // map does that sorting. Records 7, 2, 5 go in as 2, 5, 7, so the key order has to come from
    // Build.
    std::map<uint32_t, std::string> by_rec;
    for (size_t j = 0; j < o["recnos"].size(); ++j)
      by_rec[uint32_t(o["recnos"][j].num)] =
          rilo::testing::StoredFixtureKey(o["keys"][j], char(tag_def.key_type), tag_def.key_len);
    std::vector<uint8_t> keys;
    std::vector<uint32_t> recs;
    for (auto& [rec, key] : by_rec) {
      // Keys are laid end to end in one buffer, and recs holds the matching record numbers at the
      // same positions.
      keys.insert(keys.end(), key.begin(), key.end());
      recs.push_back(rec);
    }
    ASSERT_TRUE((st = t->Build(keys, recs)).ok()) << st.message();
    ASSERT_TRUE((st = bag->Flush()).ok());
    EXPECT_EQ(Walk(t), Recnos(o["recnos"])) << tag_def.name;
  }
  // The bag is destroyed before its file is read back.
  bag.reset();
  std::string want, got;
  want = rilo::test::TempDir::Read(FixturePath("customers_nsx.nsx"));
  ASSERT_FALSE(want.empty());
  got = rilo::test::TempDir::Read(dir.File("rebuilt.nsx"));
  ASSERT_FALSE(got.empty());
  // The sizes must be equal before the loop below, which is bounded by got alone but also indexes
  // want.
  ASSERT_EQ(got.size(), want.size());
  size_t diff = 0;
  while (diff < got.size() && got[diff] == want[diff]) ++diff;
  EXPECT_EQ(diff, got.size()) << "first difference at offset " << diff;
}

// The bag's tags created through DBFNSX on the fixture table alone, in the bag's order: the
// same file, byte for byte.
TEST_F(NsxFixtureTest, TagsCreatedOnTheTableEqualTheFixtureBag) {
  // The drivers and functions go into process-wide tables, so they are registered once.
  static bool registered = [] {
    rdd::dbf::RegisterDbfDrivers();
    RegisterNsxFormat();
    lib::RegisterStandardFunctions(FunctionTable::Global());
    return true;
  }();
  (void)registered;
  rilo::testing::TempDir dir;
  rilo::testing::CopyFixture(dir, "customers_nsx.dbf");
  rilo::testing::CopyFixture(dir, "customers_nsx.smt");
  rdd::OpenInfo oi;
  oi.file = dir.File("customers_nsx.dbf");
  oi.shared = false;
  auto a = rdd::OpenTable("DBFNSX", oi);
  ASSERT_TRUE(a.ok());
  for (size_t i = 0; i < bag_->tag_count(); ++i) {
    const Json& o = json_["orders"][i];
    // Tags are created in the JSON's order, so that order must be the bag's own for the files to
    // come out equal.
    ASSERT_EQ(o["tag"].str, bag_->tag(i)->name());
    rdd::OrderCreateInfo ci;
    ci.bag_file = dir.File("customers_nsx.nsx");
    ci.tag = o["tag"].str;
    ci.key_expr = o["key"].str;
    ci.for_expr = o["for"].str;
    ci.unique = o["unique"].b;
    ci.descending = o["descend"].b;
    rdd::DbStatus st = (*a)->OrderCreate(ci);
    ASSERT_TRUE(st.ok()) << ci.tag << ": " << st.gen_code() << "/" << st.sub_code();
  }
  // The table is closed before the bag is read, so that the comparison sees the finished file.
  ASSERT_TRUE((*a)->Close().ok());
  const std::string want = rilo::test::TempDir::Read(FixturePath("customers_nsx.nsx"));
  const std::string got = rilo::test::TempDir::Read(dir.File("customers_nsx.nsx"));
  ASSERT_FALSE(want.empty());
  // Unlike the test above, this one goes on when the sizes differ, so the first differing offset
  // is reported too. The loop is therefore bounded by both sizes. Extra bytes after an otherwise
  // equal file are caught by this line alone.
  EXPECT_EQ(got.size(), want.size());
  size_t diff = 0;
  while (diff < got.size() && diff < want.size() && got[diff] == want[diff]) ++diff;
  EXPECT_EQ(diff, want.size()) << "first difference at offset " << diff;
}

}  // namespace
}  // namespace rilo::runtime::nsx
