// The table core moving in an index order (here NTX): top, bottom, skips in
// key order, seeks, filters and SET DELETED over an order, and keys kept in
// step with appends and changes.
#include <gtest/gtest.h>

#include "runtime/lang/thread_state.h"
#include <thread>

#include "runtime/lib/standard_functions.h"
#include "runtime/rdd/cdx/cdx_format.h"
#include "runtime/rdd/ntx/ntx_order.h"
#include "runtime_dbf/dbf_test_support.h"

namespace rilo::runtime::rdd::dbf {
namespace {

using namespace testing;

std::vector<std::string> NamesInOrder(WorkArea& a) {
  std::vector<std::string> out;
  EXPECT_TRUE(a.GoTop().ok());
  while (!a.Eof()) {
    Value v;
    EXPECT_TRUE(a.GetValue(0, &v).ok());
    std::string s(v.Str());
    while (!s.empty() && s.back() == ' ') s.pop_back();
    out.push_back(s);
    EXPECT_TRUE(a.Skip(1).ok());
  }
  return out;
}

TEST(OrderedArea, MovesSeeksAndMaintainsKeysThroughAnOrder) {
  TempDir dir;
  EnsureDrivers();
  ntx::RegisterNtxFormat();
  CreateInfo ci;
  ci.file = dir.File("people.dbf");
  ci.fields = {{"NAME", 'C', 8, 0, 0}, {"N", 'N', 3, 0, 0}};
  ASSERT_TRUE(CreateTable("DBFNTX", ci).ok());
  auto a = OpenOrDie("DBFNTX", ci.file, false);
  const char* names[] = {"mike", "alice", "zoe", "carl", "bob"};
  for (const char* n : names) {
    ASSERT_TRUE(a->Append(true).ok());
    ASSERT_TRUE(a->PutValue(0, Value::String(n)).ok());
  }
  OrderCreateInfo oc;
  oc.bag_file = dir.File("people_name");
  oc.key_expr = "NAME";
  DbStatus st = a->OrderCreate(oc);
  ASSERT_TRUE(st.ok()) << st.gen_code() << "/" << st.sub_code();
  EXPECT_EQ(a->CurrentOrder(), 1u);
  EXPECT_EQ(NamesInOrder(*a), (std::vector<std::string>{"alice", "bob", "carl", "mike", "zoe"}));
  ASSERT_TRUE(a->GoBottom().ok());
  EXPECT_EQ(a->RecNo(), 3u);
  ASSERT_TRUE(a->Skip(-1).ok());
  EXPECT_EQ(a->RecNo(), 1u);  // mike
  ASSERT_TRUE(a->GoTop().ok());
  ASSERT_TRUE(a->Skip(-1).ok());
  EXPECT_TRUE(a->Bof());
  EXPECT_EQ(a->RecNo(), 2u);  // alice

  ASSERT_TRUE(a->Seek(Value::String("carl"), false, false).ok());
  EXPECT_TRUE(a->Found());
  EXPECT_EQ(a->RecNo(), 4u);
  ASSERT_TRUE(a->Seek(Value::String("d"), false, false).ok());
  EXPECT_FALSE(a->Found());
  EXPECT_TRUE(a->Eof());
  ASSERT_TRUE(a->Seek(Value::String("d"), true, false).ok());  // soft seek stops at the next key
  EXPECT_FALSE(a->Found());
  EXPECT_EQ(a->RecNo(), 1u);

  // Changes and appends move keys.
  ASSERT_TRUE(a->GoTo(3).ok());
  ASSERT_TRUE(a->PutValue(0, Value::String("aaron")).ok());
  ASSERT_TRUE(a->Append(true).ok());
  ASSERT_TRUE(a->PutValue(0, Value::String("dora")).ok());
  ASSERT_TRUE(a->GoTo(5).ok());
  ASSERT_TRUE(a->Delete().ok());
  EXPECT_EQ(NamesInOrder(*a), (std::vector<std::string>{"aaron", "alice", "bob", "carl", "dora", "mike"}));
  Thread().sets.Set(kSetDeleted, Value::Logical(true));
  EXPECT_EQ(NamesInOrder(*a), (std::vector<std::string>{"aaron", "alice", "carl", "dora", "mike"}));
  Thread().sets.Set(kSetDeleted, Value::Logical(false));
  a->ClearFilter();
  // Natural order again.
  ASSERT_TRUE(a->SetOrder(0).ok());
  EXPECT_EQ(NamesInOrder(*a), (std::vector<std::string>{"mike", "alice", "aaron", "carl", "bob", "dora"}));
  ASSERT_TRUE(a->Seek(Value::String("carl"), false, false).ok());
  EXPECT_FALSE(a->Found());  // no order: nothing to seek in
  ASSERT_TRUE(a->Close().ok());

  // Reopened with the bag added, the order is there with the new keys.
  auto b = OpenOrDie("DBFNTX", ci.file, true);
  ASSERT_TRUE(b->OrderListAdd(dir.File("people_name")).ok());
  EXPECT_EQ(b->CurrentOrder(), 1u);
  EXPECT_EQ(NamesInOrder(*b), (std::vector<std::string>{"aaron", "alice", "bob", "carl", "dora", "mike"}));
}

}  // namespace
}  // namespace rilo::runtime::rdd::dbf

namespace rilo::runtime::rdd::dbf {
namespace {

using namespace testing;

TEST(ProductionBag, OpensWithTheTableButControlsOnlyUnderAutorder) {
  if (!HaveFixtures()) GTEST_FAIL() << "fixture directory absent";
  EnsureDrivers();
  cdx::RegisterCdxFormat();
  lib::RegisterStandardFunctions(FunctionTable::Global());  // the tags use library functions
  const std::string file = FixtureDir() + "/customers_cdx.dbf";
  {
    auto a = OpenOrDie("DBFCDX", file, true, true);
    ASSERT_NE(a, nullptr);
    EXPECT_GT(a->OrderCount(), 0u);
    EXPECT_EQ(a->CurrentOrder(), 0u);  // natural order
    EXPECT_EQ(a->RecNo(), 1u);
  }
  std::thread t([&] {
    Thread().sets.Set(46, Value::Integer(1));  // SET AUTORDER TO 1
    auto a = OpenOrDie("DBFCDX", file, true, true);
    ASSERT_NE(a, nullptr);
    EXPECT_EQ(a->CurrentOrder(), 1u);
    // SET AUTOPEN OFF leaves the bag closed.
    Thread().sets.Set(45, Value::Logical(false));
    auto b = OpenOrDie("DBFCDX", file, true, true);
    EXPECT_EQ(b->OrderCount(), 0u);
  });
  t.join();
}

}  // namespace
}  // namespace rilo::runtime::rdd::dbf
