#include <chrono>
#include <thread>

#include <gtest/gtest.h>

#include "runtime/lang/eval.h"
#include "runtime/lang/thread_state.h"
#include "runtime/rdd/area_pool.h"
#include "runtime_rdd/rdd_test_support.h"

namespace rilo::runtime::rdd {
namespace {

using namespace testing;

TEST(AreaTable, NumbersAliasesAndSelection) {
  TableDir dir;
  const std::string a_file = dir.MakeTen("alpha.dbf");
  const std::string b_file = dir.MakeTen("beta.dbf");
  std::thread t([&] {
    AreaTable& t = AreaTable::ForThread();
    EXPECT_EQ(Thread().areas, &t);
    auto n1 = t.Insert(Open(a_file));
    ASSERT_TRUE(n1.ok());
    EXPECT_EQ(*n1, 1);
    auto n2 = t.Insert(Open(b_file), 7);
    ASSERT_TRUE(n2.ok());
    EXPECT_EQ(*n2, 7);
    EXPECT_EQ(t.CurrentNumber(), 7);
    EXPECT_EQ(t.FindAlias("alpha"), 1);
    EXPECT_EQ(t.FindAlias("BETA"), 7);
    EXPECT_EQ(t.LowestFree(), 2);
    // A second area under a used alias is refused with the established codes.
    auto dup = t.Insert(Open(a_file, true, "DBFNTX", "BETA"));
    ASSERT_FALSE(dup.ok());
    EXPECT_EQ(dup.status().gen_code(), kEgDupAlias);
    EXPECT_EQ(dup.status().sub_code(), kEdbcmdDupAlias);
    auto bad = t.Insert(Open(a_file, true, "DBFNTX", "1BAD"));
    ASSERT_FALSE(bad.ok());
    EXPECT_EQ(bad.status().sub_code(), kEdbcmdBadAlias);
    // Expressions read fields of the current area and through aliases.
    t.SelectArea(1);
    ASSERT_TRUE(t.Get(7)->GoTo(3).ok());
    Value v = MacroEval("QTY * 10 + BETA->QTY", CompileContext::kTrusted);
    EXPECT_EQ(v.AsNumber(), 13);
    EXPECT_EQ(t.ByAlias("A").area, t.Get(1));  // letters A..K name areas 1..11
    EXPECT_TRUE(t.CloseArea(7).ok());
    EXPECT_EQ(t.Get(7), nullptr);
    EXPECT_TRUE(t.CloseAll().ok());
  });
  t.join();
}

TEST(AreaPool, AParkedAreaIsTakenByAnotherThread) {
  TableDir dir;
  const std::string file = dir.MakeTen();
  AreaPool& pool = AreaPool::Global();
  std::thread owner([&] {
    AreaTable& t = AreaTable::ForThread();
    auto n = t.Insert(Open(file, true, "DBFNTX", "E1"));
    ASSERT_TRUE(n.ok());
    ASSERT_TRUE(t.Get(*n)->GoTo(5).ok());
    ASSERT_TRUE(pool.ParkSlot(*n, "E1"));
    EXPECT_EQ(t.Get(*n), nullptr);
  });
  owner.join();
  EXPECT_EQ(pool.Aliases(), std::vector<std::string>{"E1"});
  std::thread taker([&] {
    const uint16_t n = pool.Request("e1", true);
    ASSERT_NE(n, 0);
    WorkArea* a = AreaTable::ForThread().Get(n);
    EXPECT_EQ(a->RecNo(), 5u);  // the area keeps its position, not its thread
    Thread().sets.Set(kSetDeleted, Value::Logical(true));  // this thread's settings apply
    ASSERT_TRUE(a->GoTo(3).ok());
    ASSERT_TRUE(a->Skip(1).ok());
    EXPECT_EQ(a->RecNo(), 5u);  // record 4 is deleted
    EXPECT_TRUE(AreaTable::ForThread().CloseAll().ok());
  });
  taker.join();
  EXPECT_TRUE(pool.Aliases().empty());
}

TEST(AreaPool, TakeWaitsUntilTheHolderParks) {
  TableDir dir;
  const std::string file = dir.MakeTen();
  AreaPool& pool = AreaPool::Global();
  std::unique_ptr<WorkArea> taken;
  std::thread waiter([&] { taken = pool.Take("LATE"); });
  // Nothing parked yet: a bounded take runs out.
  EXPECT_EQ(pool.TakeFor("OTHER", std::chrono::milliseconds(10)), nullptr);
  EXPECT_EQ(pool.Park("LATE", Open(file)), nullptr);
  waiter.join();
  ASSERT_NE(taken, nullptr);
  EXPECT_EQ(taken->FieldCount(), 2);
  // Parking under an alias that is already parked hands the area back.
  EXPECT_EQ(pool.Park("TWICE", Open(file)), nullptr);
  auto back = pool.Park("twice", Open(file));
  EXPECT_NE(back, nullptr);
  EXPECT_NE(pool.TakeFor("TWICE", std::chrono::milliseconds(0)), nullptr);
}

}  // namespace
}  // namespace rilo::runtime::rdd
