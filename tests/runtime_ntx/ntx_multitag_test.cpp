// Several tags in one NTX file (the compound form): a second tag turns the file compound, the
// bag opens again with every tag, keys stay complete through writes (also from a second area
// on the same files), a tag created again keeps its place, and a dropped tag gives its pages
// back.

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "runtime/base/bytes.h"
#include "runtime/lang/function_table.h"
#include "runtime/lib/standard_functions.h"
#include "runtime/rdd/dbf/dbf_area.h"
#include "runtime/rdd/driver_registry.h"
#include "runtime/rdd/ntx/ntx_order.h"
#include "support/temp_dir.h"

namespace rilo::runtime::ntx {
namespace {

// Each test starts from a six-record table in a temporary directory and puts its tags into one bag
// file beside it. Results are checked from two sides: through the orders of a work area, and
// through the raw first page or size of the bag file. Reopening the table, or opening it twice,
// shows that the tags live in the file and not just in the area that made them. The expected
// record lists follow from the rows added in SetUp, so those rows and the two constants must
// change together.
class NtxMultiTag : public ::testing::Test {
 protected:
  void SetUp() override {
    // SetUp runs for each test, but a static local is initialised once per process, so the drivers
    // and functions are registered a single time.
    static bool done = [] {
      rdd::dbf::RegisterDbfDrivers();
      RegisterNtxFormat();
      lib::RegisterStandardFunctions(FunctionTable::Global());
      return true;
    }();
    (void)done;
    rdd::CreateInfo ci;
    ci.file = dir_.File("t.dbf");
    ci.fields = {{"NAME", 'C', 8, 0, 0}, {"N", 'N', 5, 0, 0}};
    ASSERT_TRUE(rdd::CreateTable("DBFNTX", ci).ok());
    area_ = Open(false);
    ASSERT_NE(area_, nullptr);
    const char* names[] = {"mike", "alice", "zoe", "carl", "bob", "dora"};
    for (int i = 0; i < 6; ++i) {
      ASSERT_TRUE(area_->Append(true).ok());
      ASSERT_TRUE(area_->PutValue(0, Value::String(names[i])).ok());
      // N falls as the record number rises, from 60 in record 1 to 25 in record 6, so ascending N
      // order is exactly the reverse of record order.
      ASSERT_TRUE(area_->PutValue(1, Value::Integer(60 - i * 7)).ok());
    }
  }

  std::unique_ptr<rdd::WorkArea> Open(bool shared) {
    rdd::OpenInfo oi;
    oi.file = dir_.File("t.dbf");
    oi.shared = shared;
    auto a = rdd::OpenTable("DBFNTX", oi);
    EXPECT_TRUE(a.ok());
    return a.ok() ? std::move(*a) : nullptr;
  }

  // The bag file is the same for every tag, which is what makes a second call turn it compound. An
  // existing tag name replaces that tag.
  void Create(rdd::WorkArea& a, const char* tag, const char* key, bool descending = false) {
    rdd::OrderCreateInfo oc;
    oc.bag_file = dir_.File("bag.ntx");
    oc.tag = tag;
    oc.key_expr = key;
    oc.descending = descending;
    rdd::DbStatus st = a.OrderCreate(oc);
    ASSERT_TRUE(st.ok()) << st.gen_code() << "/" << st.sub_code();
  }

  // Record numbers of order n in key order.
  static std::vector<uint32_t> Walk(rdd::WorkArea& a, size_t n) {
    // Makes order n the current one as a side effect and leaves the area where the walk ended. The
    // limit of 100 ends the loop even if Skip never reaches EOF, so longer orders come back cut
    // off.
    std::vector<uint32_t> out;
    EXPECT_TRUE(a.SetOrder(n).ok());
    EXPECT_TRUE(a.GoTop().ok());
    while (!a.Eof() && out.size() < 100) {
      out.push_back(a.RecNo());
      EXPECT_TRUE(a.Skip(1).ok());
    }
    return out;
  }

  std::vector<std::string> Tags(rdd::WorkArea& a) {
    std::vector<std::string> out;
    // Orders are numbered from 1 up to and including OrderCount.
    for (size_t i = 1; i <= a.OrderCount(); ++i) out.push_back(a.OrderAt(i)->Desc().tag);
    return out;
  }

  // Reads through its own stream while the area may still be open, so it sees what has reached the
  // file and not what the area holds in memory.
  std::vector<uint8_t> Page0() {
    std::ifstream in(dir_.File("bag.ntx"), std::ios::binary);
    std::vector<uint8_t> p(kPageSize);
    in.read(reinterpret_cast<char*>(p.data()), kPageSize);
    return p;
  }

  rilo::test::TempDir dir_;
  std::unique_ptr<rdd::WorkArea> area_;
};

const std::vector<uint32_t> kByName = {2, 5, 4, 6, 1, 3};   // alice bob carl dora mike zoe
const std::vector<uint32_t> kByN = {6, 5, 4, 3, 2, 1};      // 25 32 39 46 53 60

TEST_F(NtxMultiTag, ThreeTagsInOneFileOpenAgainAsThreeOrders) {
  Create(*area_, "BYNAME", "NAME");
  EXPECT_EQ(base::LoadLe16(Page0().data()) & kSigCompound, 0) << "one tag keeps the normal layout";
  Create(*area_, "BYN", "N");
  Create(*area_, "BYNDESC", "N", true);
  const std::vector<uint8_t> p0 = Page0();
  EXPECT_EQ(base::LoadLe16(p0.data()), kSigCompound);
  // The tag count is the two-byte value at offset 2. Directory entries follow from offset 16, 16
  // bytes each, so tag i, counted from 0, has its name at 16 * (i + 1), ended by a zero byte.
  EXPECT_EQ(base::LoadLe16(p0.data() + 2), 3);
  EXPECT_EQ(std::string(reinterpret_cast<const char*>(p0.data() + 16)), "BYNAME");
  EXPECT_EQ(std::string(reinterpret_cast<const char*>(p0.data() + 32)), "BYN");
  EXPECT_EQ(std::string(reinterpret_cast<const char*>(p0.data() + 48)), "BYNDESC");
  ASSERT_TRUE(area_->Close().ok());

  auto a = Open(false);
  ASSERT_TRUE(a->OrderListAdd(dir_.File("bag.ntx")).ok());
  EXPECT_EQ(Tags(*a), (std::vector<std::string>{"BYNAME", "BYN", "BYNDESC"}));
  EXPECT_EQ(Walk(*a, 1), kByName);
  EXPECT_EQ(Walk(*a, 2), kByN);
  EXPECT_EQ(Walk(*a, 3), std::vector<uint32_t>(kByN.rbegin(), kByN.rend()));
  for (size_t n = 1; n <= 3; ++n) EXPECT_TRUE(a->OrderAt(n)->CheckPages().ok()) << n;
}

TEST_F(NtxMultiTag, WritesKeepEveryTagCompleteAlsoFromASecondArea) {
  Create(*area_, "BYNAME", "NAME");
  Create(*area_, "BYN", "N");
  ASSERT_TRUE(area_->Close().ok());
  auto a = Open(true);
  auto b = Open(true);
  ASSERT_TRUE(a->OrderListAdd(dir_.File("bag.ntx")).ok());
  ASSERT_TRUE(b->OrderListAdd(dir_.File("bag.ntx")).ok());
  // Enough appends to split pages of both trees, which then take pages from one file end.
  for (int i = 0; i < 300; ++i) {
    // The areas take turns, so each insert meets trees the other area has just changed.
    rdd::WorkArea& w = i % 2 ? *a : *b;
    ASSERT_TRUE(w.Append(true).ok());
    ASSERT_TRUE(w.PutValue(0, Value::String("k" + std::to_string(1000 + i))).ok());
    // The names k1000 to k1299 rise while N falls from 1000 to 701, so one tree grows by ascending
    // keys and the other by descending ones.
    ASSERT_TRUE(w.PutValue(1, Value::Integer(1000 - i)).ok());
    // The record is written out before the locks go, so the other area does not continue from an
    // unfinished state.
    ASSERT_TRUE(w.GoCold().ok());
    ASSERT_TRUE(w.UnlockAll().ok());
  }
  for (rdd::WorkArea* w : {a.get(), b.get()}) {
    for (size_t n = 1; n <= 2; ++n) {
      const std::vector<uint32_t> walk = Walk(*w, n);
      EXPECT_EQ(walk.size(), 100u) << "walk capped at 100";
      auto c = w->OrderAt(n)->KeyCount();
      ASSERT_TRUE(c.ok());
      // The 6 records of SetUp and the 300 appended ones.
      EXPECT_EQ(*c, 306u) << n;
    }
  }
  ASSERT_TRUE(a->BeginReadBatch().ok());
  for (size_t n = 1; n <= 2; ++n) {
    ASSERT_TRUE(a->UseOrder(n, false, [](rdd::Order& o) { return o.CheckPages(); }).ok()) << n;
  }
  a->EndReadBatch();
}

TEST_F(NtxMultiTag, ATagCreatedAgainKeepsItsPlaceAndADroppedOneGoes) {
  Create(*area_, "BYNAME", "NAME");
  Create(*area_, "BYN", "N");
  Create(*area_, "BYNDESC", "N", true);
  Create(*area_, "BYNAME", "N", true);  // again, another key and direction
  EXPECT_EQ(Tags(*area_), (std::vector<std::string>{"BYNAME", "BYN", "BYNDESC"}));
  EXPECT_EQ(area_->CurrentOrder(), 1u);
  EXPECT_EQ(Walk(*area_, 1), std::vector<uint32_t>(kByN.rbegin(), kByN.rend()));
  // Taken before the drop, so the later comparison covers dropping and creating together. BYN2 has
  // the key and records of BYN and so needs no more pages than were released.
  const auto size_before = std::filesystem::file_size(dir_.File("bag.ntx"));
  ASSERT_TRUE(area_->OrderDestroy("BYN").ok());
  EXPECT_EQ(Tags(*area_), (std::vector<std::string>{"BYNAME", "BYNDESC"}));
  EXPECT_EQ(base::LoadLe16(Page0().data() + 2), 2);
  // The dropped tag's pages are reused by the next one: the file does not grow.
  Create(*area_, "BYN2", "N");
  EXPECT_EQ(std::filesystem::file_size(dir_.File("bag.ntx")), size_before);
  ASSERT_TRUE(area_->Close().ok());
  auto a = Open(false);
  ASSERT_TRUE(a->OrderListAdd(dir_.File("bag.ntx")).ok());
  // Reusing the pages does not mean reusing the place: the new tag is listed last.
  EXPECT_EQ(Tags(*a), (std::vector<std::string>{"BYNAME", "BYNDESC", "BYN2"}));
  EXPECT_EQ(Walk(*a, 3), kByN);
  for (size_t n = 1; n <= 3; ++n) EXPECT_TRUE(a->OrderAt(n)->CheckPages().ok()) << n;
}

}  // namespace
}  // namespace rilo::runtime::ntx
