// Filters, relations, dbEval scopes, transfers with field mapping, copy to a
// new table, append from, and sort.
#include <gtest/gtest.h>

#include <algorithm>

#include "runtime/lang/eval.h"
#include "runtime/lang/function_table.h"
#include "runtime/lang/thread_state.h"
#include "runtime/rdd/transfer.h"
#include "runtime_rdd/rdd_test_support.h"

namespace rilo::runtime::rdd {
namespace {

using namespace testing;

Value Block(std::string_view text) { return CompileBlock(text, CompileContext::kTrusted); }

std::vector<int64_t> Walk(WorkArea& a) {
  std::vector<int64_t> out;
  EXPECT_TRUE(a.GoTop().ok());
  while (!a.Eof()) {
    out.push_back(Qty(a));
    EXPECT_TRUE(a.Skip(1).ok());
  }
  return out;
}

TEST(Filters, TextAndBlockFiltersAndSetDeletedShapeEveryMove) {
  TableDir dir;
  auto a = Open(dir.MakeTen());
  ASSERT_TRUE(SetFilterText(*a, "QTY % 2 == 0", true).ok());
  EXPECT_EQ(a->Filter()->text, "QTY % 2 == 0");
  EXPECT_EQ(Walk(*a), (std::vector<int64_t>{2, 4, 6, 8, 10}));
  ASSERT_TRUE(a->GoBottom().ok());
  EXPECT_EQ(Qty(*a), 10);
  ASSERT_TRUE(a->Skip(-1).ok());
  EXPECT_EQ(Qty(*a), 8);
  ASSERT_TRUE(a->GoTop().ok());
  ASSERT_TRUE(a->Skip(-1).ok());  // past the first visible record
  EXPECT_TRUE(a->Bof());
  EXPECT_EQ(Qty(*a), 2);
  Thread().sets.Set(kSetDeleted, Value::Logical(true));
  EXPECT_EQ(Walk(*a), (std::vector<int64_t>{2, 6, 8, 10}));
  Thread().sets.Set(kSetDeleted, Value::Logical(false));
  a->ClearFilter();
  EXPECT_EQ(Walk(*a).size(), 10u);
  // A filter nobody passes leaves the area at EOF.
  FilterInfo none;
  none.block = Block("QTY > 100");
  a->SetFilter(none);
  ASSERT_TRUE(a->GoTop().ok());
  EXPECT_TRUE(a->Eof());
}

TEST(Relations, ChildFollowsTheParentByRecordNumber) {
  TableDir dir;
  auto parent = Open(dir.MakeTen("parent.dbf"));
  auto child = Open(dir.MakeTen("child.dbf"));
  ASSERT_TRUE(SetRelationText(*parent, *child, "11 - QTY", false).ok());
  ASSERT_TRUE(parent->GoTo(3).ok());
  ASSERT_TRUE(parent->SyncChildren().ok());
  EXPECT_EQ(child->RecNo(), 8u);
  ASSERT_TRUE(parent->Skip(2).ok());
  EXPECT_EQ(child->RecNo(), 6u);
  ASSERT_TRUE(parent->GoBottom().ok());
  ASSERT_TRUE(parent->Skip(1).ok());  // parent at EOF: child too
  EXPECT_TRUE(child->Eof());
  EXPECT_FALSE(SetRelationText(*parent, *parent, "1", false).ok());
}

TEST(Relations, AGotoMovesTheChildWithoutAnExplicitSync) {
  TableDir dir;
  auto parent = Open(dir.MakeTen("parent.dbf"));
  auto child = Open(dir.MakeTen("child.dbf"));
  ASSERT_TRUE(SetRelationText(*parent, *child, "11 - QTY", false).ok());
  ASSERT_TRUE(parent->GoTo(3).ok());
  EXPECT_EQ(child->RecNo(), 8u);
  ASSERT_TRUE(parent->GoTo(9).ok());
  EXPECT_EQ(child->RecNo(), 2u);
  ASSERT_TRUE(parent->GoTo(0).ok());  // parent at EOF: child too
  EXPECT_TRUE(child->Eof());
}

// A filter whose expression moves its own area: it must not test itself again from inside.
WorkArea* g_moving_area = nullptr;
int g_filter_depth = 0;
int g_filter_max_depth = 0;
Value MovingFilter(CallArgs) {
  ++g_filter_depth;
  g_filter_max_depth = std::max(g_filter_max_depth, g_filter_depth);
  (void)g_moving_area->Skip(1);
  --g_filter_depth;
  return Value::Logical(true);
}

TEST(Filters, AFilterThatMovesItsOwnAreaDoesNotRecurse) {
  FunctionTable::Global().Register("TEST_MOVING_FILTER", &MovingFilter);
  TableDir dir;
  auto a = Open(dir.MakeTen());
  g_moving_area = a.get();
  g_filter_depth = g_filter_max_depth = 0;
  FilterInfo f;
  f.block = Block("TEST_MOVING_FILTER()");
  a->SetFilter(f);
  ASSERT_TRUE(a->GoTop().ok());
  EXPECT_EQ(g_filter_max_depth, 1);
  a->ClearFilter();
  g_moving_area = nullptr;
}

TEST(DbEval, ScopeClausesSelectRecords) {
  TableDir dir;
  auto a = Open(dir.MakeTen());
  struct Case {
    const char* name;
    const char* for_text;
    const char* while_text;
    int64_t next;
    uint32_t record;
    bool rest;
    uint32_t start;
    std::vector<int64_t> want;
  };
  const Case cases[] = {
      {"all", nullptr, nullptr, 0, 0, false, 5, {1, 2, 3, 4, 5, 6, 7, 8, 9, 10}},
      {"for", "QTY > 7", nullptr, 0, 0, false, 5, {8, 9, 10}},
      {"while from current", nullptr, "QTY < 8", 0, 0, false, 5, {5, 6, 7}},
      {"next 3", nullptr, nullptr, 3, 0, false, 2, {2, 3, 4}},
      {"next counts rejected records", "QTY % 2 == 1", nullptr, 4, 0, false, 2, {3, 5}},
      {"record", nullptr, nullptr, 0, 9, false, 1, {9}},
      {"rest", nullptr, nullptr, 0, 0, true, 8, {8, 9, 10}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ScopeInfo s;
    if (c.for_text) s.for_block = Block(c.for_text);
    if (c.while_text) s.while_block = Block(c.while_text);
    s.next = c.next;
    s.record = c.record;
    s.rest = c.rest;
    ASSERT_TRUE(a->GoTo(c.start).ok());
    std::vector<int64_t> seen;
    ASSERT_TRUE(WalkScope(*a, s, [&]() -> Result<bool> {
                  seen.push_back(Qty(*a));
                  return true;
                }).ok());
    EXPECT_EQ(seen, c.want);
  }
  // dbEval evaluates its block with the area current.
  AreaTable& t = AreaTable::ForThread();
  auto n = t.Insert(std::move(a));
  ASSERT_TRUE(n.ok());
  WorkArea* area = t.Get(*n);
  ASSERT_TRUE(area->LockFile().ok());
  ScopeInfo s;
  s.for_block = Block("QTY <= 3");
  ASSERT_TRUE(DbEval(*area, Block("QTY := QTY * 100"), s).ok());
  EXPECT_EQ(Walk(*area), (std::vector<int64_t>{100, 200, 300, 4, 5, 6, 7, 8, 9, 10}));
  EXPECT_TRUE(t.CloseAll().ok());
}

TEST(Transfer, CopiesMappedFieldsAndDeletedFlags) {
  TableDir dir;
  auto src = Open(dir.MakeTen("src.dbf"));
  CreateInfo ci;
  ci.file = dir.File("dst.dbf");
  ci.fields = {{"QTY", 'N', 8, 2, 0}, {"EXTRA", 'C', 4, 0, 0}, {"NAME", 'C', 6, 0, 0}};
  ASSERT_TRUE(CreateTable("DBFNTX", ci).ok());
  auto dst = Open(ci.file, false);
  TransferInfo info = MapFieldsByName(*src, *dst);
  EXPECT_EQ(info.flags, 0);
  ASSERT_EQ(info.items.size(), 2u);
  info.scope.for_block = Block("QTY >= 3 .AND. QTY <= 5");
  ASSERT_TRUE(Transfer(info).ok());
  ASSERT_EQ(*dst->RecCount(), 3u);
  ASSERT_TRUE(dst->GoTo(2).ok());
  Value v;
  ASSERT_TRUE(dst->GetValue(0, &v).ok());
  EXPECT_EQ(v.AsNumber(), 4);
  EXPECT_EQ(v.decimals(), 2);
  ASSERT_TRUE(dst->GetValue(2, &v).ok());
  EXPECT_EQ(v.Str(), "n4    ");
  EXPECT_TRUE(*dst->Deleted());
}

TEST(Transfer, CopyToNewTableAndAppendFrom) {
  TableDir dir;
  auto src = Open(dir.MakeTen("src.dbf"));
  ScopeInfo s;
  s.while_block = Block("QTY < 4");
  ASSERT_TRUE(src->GoTop().ok());
  ASSERT_TRUE(CopyToTable(*src, "DBFCDX", dir.File("copy.dbf"), {}, s).ok());
  auto copy = Open(dir.File("copy.dbf"), false, "DBFCDX");
  EXPECT_EQ(Walk(*copy), (std::vector<int64_t>{1, 2, 3}));
  const std::string names[] = {"QTY"};
  ASSERT_TRUE(AppendFromTable(*copy, "DBFNTX", dir.File("src.dbf"), names, ScopeInfo{}).ok());
  EXPECT_EQ(*copy->RecCount(), 13u);
  ASSERT_TRUE(copy->GoTo(13).ok());
  Value v;
  ASSERT_TRUE(copy->GetValue(0, &v).ok());
  EXPECT_EQ(v.Str(), "          ");  // NAME was not asked for
  EXPECT_EQ(Qty(*copy), 10);
}

TEST(Sort, WritesRecordsInKeyOrderStably) {
  TableDir dir;
  auto src = Open(dir.MakeTen("src.dbf"));
  CreateInfo ci;
  ci.file = dir.File("sorted.dbf");
  ci.fields = {{"NAME", 'C', 10, 0, 0}, {"QTY", 'N', 5, 0, 0}};
  ASSERT_TRUE(CreateTable("DBFNTX", ci).ok());
  auto dst = Open(ci.file, false);
  TransferInfo info = MapFieldsByName(*src, *dst);
  EXPECT_EQ(info.flags, kTransMatch | kTransPutRec);
  const SortItem by_name_desc[] = {{0, kSortDescend}};
  ASSERT_TRUE(Sort(info, by_name_desc).ok());
  // "n9" > "n8" > ... > "n10" > "n1" as bytes
  EXPECT_EQ(Walk(*dst), (std::vector<int64_t>{9, 8, 7, 6, 5, 4, 3, 2, 10, 1}));
  ASSERT_TRUE(dst->GoTo(6).ok());
  EXPECT_TRUE(*dst->Deleted());  // raw copy keeps the deleted flag of n4
}

}  // namespace
}  // namespace rilo::runtime::rdd
