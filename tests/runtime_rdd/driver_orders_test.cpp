// Order behaviour that is the same in every index driver.  Build conditions:
// which records a new order takes (FOR, WHILE, NEXT, RECORD, REST, start
// record, ALL), the walk in the controlling order, the area's filter, and the
// EVAL block that can stop a build.  Seeks under SET EXACT.  Skip unique.
#include <gtest/gtest.h>

#include <algorithm>

#include "runtime/lang/eval.h"
#include "runtime/lang/thread_state.h"
#include "runtime/rdd/cdx/cdx_format.h"
#include "runtime/rdd/nsx/nsx_format.h"
#include "runtime/rdd/ntx/ntx_order.h"
#include "runtime_rdd/rdd_test_support.h"

namespace rilo::runtime::rdd {
namespace {

using namespace testing;

Value Block(std::string_view text) { return CompileBlock(text, CompileContext::kTrusted); }

class OrderConditions : public ::testing::TestWithParam<const char*> {
 protected:
  void SetUp() override {
    static bool registered = [] {
      ntx::RegisterNtxFormat();
      cdx::RegisterCdxFormat();
      nsx::RegisterNsxFormat();
      return true;
    }();
    (void)registered;
    area_ = Open(dir_.MakeTen("ten.dbf", GetParam()), false, GetParam());
    ASSERT_NE(area_, nullptr);
  }
  void TearDown() override {
    Thread().sets.Set(kSetDeleted, Value::Logical(false));
    Thread().sets.Set(kSetExact, Value::Logical(false));
  }

  OrderCreateInfo Info(const char* bag, const char* key) const {
    OrderCreateInfo ci;
    ci.bag_file = dir_.File(bag);
    ci.tag = bag;
    ci.key_expr = key;
    return ci;
  }

  // QTY of every key of the controlling order, in key order, nothing hidden.
  std::vector<int64_t> Keys() {
    area_->ClearFilter();
    Thread().sets.Set(kSetDeleted, Value::Logical(false));
    std::vector<int64_t> out;
    EXPECT_TRUE(area_->GoTop().ok());
    while (!area_->Eof() && out.size() < 100) {
      out.push_back(Qty(*area_));
      EXPECT_TRUE(area_->Skip(1).ok());
    }
    return out;
  }

  // Creates the order, compares its keys and closes every bag again.
  void BuildAndCheck(const OrderCreateInfo& ci, const std::vector<int64_t>& keys) {
    ASSERT_TRUE(area_->OrderCreate(ci).ok());
    EXPECT_EQ(Keys(), keys);
    ASSERT_TRUE(area_->OrderListClear().ok());
  }

  TableDir dir_;
  std::unique_ptr<WorkArea> area_;
};

TEST_P(OrderConditions, ScopeClausesChooseTheRecordsOfTheBuild) {
  struct Case {
    const char* name;
    uint32_t current;  // record the area is on when the create starts
    const char* for_text;
    const char* while_text;
    int64_t next;
    uint32_t record;
    uint32_t start;
    bool rest;
    bool all;
    std::vector<int64_t> keys;
  };
  const Case cases[] = {
      {"none", 5, "", "", 0, 0, 0, false, false, {1, 2, 3, 4, 5, 6, 7, 8, 9, 10}},
      {"for", 5, "QTY > 6", "", 0, 0, 0, false, false, {7, 8, 9, 10}},
      {"while from current", 2, "", "QTY < 5", 0, 0, 0, false, false, {2, 3, 4}},
      {"while false at once", 6, "", "QTY < 5", 0, 0, 0, false, false, {}},
      {"next from current", 3, "", "", 3, 0, 0, false, false, {3, 4, 5}},
      {"next counts records FOR drops", 1, "QTY % 2 == 1", "", 4, 0, 0, false, false, {1, 3}},
      {"next past the end", 9, "", "", 5, 0, 0, false, false, {9, 10}},
      {"record", 2, "", "", 0, 7, 0, false, false, {7}},
      {"record beyond the table", 2, "", "", 0, 11, 0, false, false, {}},
      {"record the FOR rejects", 2, "QTY > 7", "", 0, 7, 0, false, false, {}},
      {"rest", 8, "", "", 0, 0, 0, true, false, {8, 9, 10}},
      {"start record", 2, "", "", 0, 0, 6, false, false, {6, 7, 8, 9, 10}},
      {"start record with next", 2, "", "", 2, 0, 6, false, false, {6, 7}},
      {"all ignores the position", 5, "", "", 0, 0, 0, false, true, {1, 2, 3, 4, 5, 6, 7, 8, 9, 10}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ASSERT_TRUE(area_->GoTo(c.current).ok());
    OrderCreateInfo ci = Info("byqty", "QTY");
    ci.for_expr = c.for_text;
    if (*c.while_text) {
      ci.while_block = Block(c.while_text);
      ci.while_expr = c.while_text;
    }
    ci.next = c.next;
    ci.record = c.record;
    ci.start_recno = c.start;
    ci.rest = c.rest;
    ci.all = c.all;
    BuildAndCheck(ci, c.keys);
  }
}

TEST_P(OrderConditions, UseFilterSkipsHiddenRecordsWhichDoNotCount) {
  struct Case {
    const char* name;
    bool use_filter;
    bool set_deleted;
    int64_t next;
    std::vector<int64_t> keys;
  };
  const Case cases[] = {
      {"filter ignored without the flag", false, false, 0, {1, 2, 3, 4, 5, 6, 7, 8, 9, 10}},
      {"filter", true, false, 0, {2, 4, 6, 8, 10}},
      {"filter and SET DELETED", true, true, 0, {2, 6, 8, 10}},
      {"hidden records are not counted by NEXT", true, false, 2, {2, 4}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ASSERT_TRUE(area_->GoTo(1).ok());
    FilterInfo f;
    f.block = Block("QTY % 2 == 0");
    f.text = "QTY % 2 == 0";
    area_->SetFilter(f);
    Thread().sets.Set(kSetDeleted, Value::Logical(c.set_deleted));
    OrderCreateInfo ci = Info("byqty", "QTY");
    ci.use_filter = c.use_filter;
    ci.next = c.next;
    BuildAndCheck(ci, c.keys);
  }
}

TEST_P(OrderConditions, UseCurrentWalksTheControllingOrderAndItsScope) {
  struct Case {
    const char* name;
    bool use_current;
    int64_t next;
    const char* while_text;
    bool scoped;  // the controlling order is scoped to QTY 3..6 (keys -6..-3)
    std::vector<int64_t> keys;
  };
  const Case cases[] = {
      {"next walks in natural order without the flag", false, 3, "", false, {10}},
      {"next in the controlling order", true, 3, "", false, {8, 9, 10}},
      {"while in the controlling order", true, 0, "QTY > 6", false, {7, 8, 9, 10}},
      {"the controlling order's scope bounds the walk", true, 0, "", true, {3, 4, 5, 6}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ASSERT_TRUE(area_->OrderCreate(Info("down", "-QTY")).ok());
    if (c.scoped) {
      Value top = Value::Double(-6), bottom = Value::Double(-3);
      ASSERT_TRUE(area_->OrderAt(area_->CurrentOrder())->SetScope(ScopeSide::kTop, &top).ok());
      ASSERT_TRUE(area_->OrderAt(area_->CurrentOrder())->SetScope(ScopeSide::kBottom, &bottom).ok());
    }
    ASSERT_TRUE(area_->GoTop().ok());  // the first key of -QTY: record 10, or 6 in the scope
    ASSERT_EQ(area_->RecNo(), c.scoped ? 6u : 10u);
    OrderCreateInfo ci = Info("byqty", "QTY");
    ci.use_current = c.use_current;
    ci.next = c.next;
    if (*c.while_text) ci.while_block = Block(c.while_text);
    BuildAndCheck(ci, c.keys);
  }
}

TEST_P(OrderConditions, UseCurrentOnASharedTableReadsTheOtherOrderUnlocked) {
  // Shared: the walk reads the controlling order (in the same bag for the
  // multi-tag formats) before the new order takes its write lock.
  area_.reset();
  area_ = Open(dir_.File("ten.dbf"), true, GetParam());
  ASSERT_NE(area_, nullptr);
  OrderCreateInfo down = Info("ten", "-QTY");
  down.tag = "DOWN";
  ASSERT_TRUE(area_->OrderCreate(down).ok());
  ASSERT_TRUE(area_->GoTop().ok());
  OrderCreateInfo ci = Info(std::string(GetParam()) == "DBFNTX" ? "up" : "ten", "QTY");
  ci.tag = "UP";
  ci.use_current = true;
  ci.next = 2;
  ASSERT_TRUE(area_->OrderCreate(ci).ok());
  EXPECT_EQ(Keys(), (std::vector<int64_t>{9, 10}));
}

TEST_P(OrderConditions, EvalBlockRunsEveryStepAndStopsTheBuild) {
  struct Case {
    const char* name;
    const char* block;
    uint32_t step;
    std::vector<int64_t> keys;
  };
  const Case cases[] = {
      {"true keeps going", ".T.", 1, {1, 2, 3, 4, 5, 6, 7, 8, 9, 10}},
      {"false stops after the first record", ".F.", 0, {1}},
      // Called after records 2, 4 and 6: false on 6, so records 1..6 stay.
      {"step", "QTY < 5", 2, {1, 2, 3, 4, 5, 6}},
      {"a non-logical answer does not stop", "NIL", 3, {1, 2, 3, 4, 5, 6, 7, 8, 9, 10}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    OrderCreateInfo ci = Info("byqty", "QTY");
    ci.eval_block = Block(c.block);
    ci.eval_step = c.step;
    BuildAndCheck(ci, c.keys);
  }
}

TEST_P(OrderConditions, ConditionsShapeOnlyTheBuildNotLaterUpdates) {
  // NEXT limits the build; an appended record still gets its key (no FOR).
  ASSERT_TRUE(area_->GoTo(1).ok());
  OrderCreateInfo ci = Info("byqty", "QTY");
  ci.next = 2;
  ASSERT_TRUE(area_->OrderCreate(ci).ok());
  ASSERT_TRUE(area_->Append(true).ok());
  ASSERT_TRUE(area_->PutValue(1, Value::Integer(11)).ok());
  ASSERT_TRUE(area_->GoCold().ok());
  EXPECT_EQ(Keys(), (std::vector<int64_t>{1, 2, 11}));
  // A reindex takes every record again.
  ASSERT_TRUE(area_->Reindex().ok());
  EXPECT_EQ(Keys().size(), 11u);
}

TEST_P(OrderConditions, SetExactMakesCharacterSeeksCompareTheWholeKey) {
  struct Case {
    const char* value;
    bool exact;
    bool soft;
    bool last;
    bool found;
    uint32_t recno;  // 11: end of file
  };
  // Keys of NAME C(10) in order: "n1", "n10", "n2" ... "n9" (blank padded).
  const Case cases[] = {
      {"n", false, false, false, true, 1},
      {"n", true, false, false, false, 11},
      {"n", true, true, false, false, 1},  // soft: on the next key
      {"n1", false, false, true, true, 10},  // the last key starting with "n1"
      {"n1", true, false, true, true, 1},    // only "n1" itself
      {"n1", true, false, false, true, 1},
      {"n10", true, false, false, true, 10},
      {"n1 ", true, false, false, true, 1},   // trailing blanks within the key match the padding
      {"n1x", true, false, false, false, 11},
      {"n1x", true, true, false, false, 2},  // soft: "n2" follows "n1x"
      {"", false, false, false, true, 1},    // an empty value is a prefix of every key
      {"", true, false, false, false, 11},   // ... but equals only a blank key
  };
  ASSERT_TRUE(area_->OrderCreate(Info("byname", "NAME")).ok());
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string("'") + c.value + "' exact " + (c.exact ? "on" : "off") +
                 (c.soft ? " soft" : "") + (c.last ? " last" : ""));
    Thread().sets.Set(kSetExact, Value::Logical(c.exact));
    ASSERT_TRUE(area_->Seek(Value::String(c.value), c.soft, c.last).ok());
    EXPECT_EQ(area_->Found(), c.found);
    EXPECT_EQ(area_->RecNo(), c.recno);
  }
}

// Forward to the first entry of the next key, back to the last entry of the previous one.
TEST_P(OrderConditions, SkipUniqueMovesToTheNearestEntryOfTheNextKey) {
  // Key (QTY - QTY % 3) / 3: groups {1,2} 0, {3,4,5} 1, {6,7,8} 2, {9,10} 3.
  struct Case {
    bool descending;
    bool scoped;       // scope keys 1..2
    uint32_t from;
    int dir;
    uint32_t recno;    // ascending: the exact answer (0: past the end)
    int64_t group;     // descending: the answer's group (-1: past the end)
  };
  const Case cases[] = {
      {false, false, 1, 1, 3, 0},   {false, false, 4, 1, 6, 0},  {false, false, 9, 1, 0, 0},
      {false, false, 7, -1, 5, 0},  {false, false, 6, -1, 5, 0}, {false, false, 3, -1, 2, 0},
      {false, false, 1, -1, 0, 0},  {false, true, 6, 1, 0, 0},   {false, true, 3, -1, 0, 0},
      {true, false, 9, 1, 0, 2},    {true, false, 4, 1, 0, 0},   {true, false, 1, 1, 0, -1},
      {true, false, 7, -1, 0, 3},   {true, false, 10, -1, 0, -1},
  };
  for (bool desc : {false, true}) {
    OrderCreateInfo ci = Info(desc ? "down" : "up", "(QTY - QTY % 3) / 3");
    ci.descending = desc;
    ASSERT_TRUE(area_->OrderCreate(ci).ok());
  }
  for (const Case& c : cases) {
    SCOPED_TRACE(std::to_string(c.from) + (c.dir > 0 ? " forward" : " back") + (c.descending ? " desc" : "") +
                 (c.scoped ? " scoped" : ""));
    Order* o = area_->OrderAt(c.descending ? 2 : 1);
    ASSERT_NE(o, nullptr);
    Value top = Value::Double(1), bottom = Value::Double(2);
    ASSERT_TRUE(o->SetScope(ScopeSide::kTop, c.scoped ? &top : nullptr).ok());
    ASSERT_TRUE(o->SetScope(ScopeSide::kBottom, c.scoped ? &bottom : nullptr).ok());
    ASSERT_TRUE(area_->GoTo(c.from).ok());
    auto r = o->SkipUnique(c.from, c.dir);
    ASSERT_TRUE(r.ok());
    if (!c.descending) {
      EXPECT_EQ(*r, c.recno);
    } else if (c.group < 0) {
      EXPECT_EQ(*r, 0u);
    } else {
      ASSERT_NE(*r, 0u);
      ASSERT_TRUE(area_->GoTo(*r).ok());
      EXPECT_EQ(Qty(*area_) / 3, c.group);
      // The nearest entry of its group in order: one more step the same way leaves the group.
      auto before = c.dir > 0 ? o->Prev(*r) : o->Next(*r);
      ASSERT_TRUE(before.ok());
      if (*before != 0) {
        ASSERT_TRUE(area_->GoTo(*before).ok());
        EXPECT_NE(Qty(*area_) / 3, c.group);
      }
    }
  }
}

INSTANTIATE_TEST_SUITE_P(Drivers, OrderConditions, ::testing::Values("DBFNTX", "DBFCDX", "DBFNSX"),
                         [](const auto& info) { return std::string(info.param); });

}  // namespace
}  // namespace rilo::runtime::rdd
