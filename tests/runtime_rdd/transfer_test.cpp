// Filters, relations, dbEval scopes, transfers with field mapping, copy to a
// new table, append from, and sort.
#include <gtest/gtest.h>

#include <algorithm>

#include "runtime/item/date_format.h"
#include "runtime/lang/eval.h"
#include "runtime/lang/function_table.h"
#include "runtime/lang/thread_state.h"
#include "runtime/rdd/locate.h"
#include "runtime/rdd/transfer.h"
#include "runtime_rdd/rdd_test_support.h"

namespace rilo::runtime::rdd {
namespace {

using namespace testing;

// Compiles expression text into a block value, so the cases below can state filters, FOR and WHILE
// conditions as plain strings.
Value Block(std::string_view text) { return CompileBlock(text, CompileContext::kTrusted); }

// Reads QTY from the top to EOF through GoTop and Skip, so an active filter or SET DELETED decides
// which records are returned. The area is left at EOF, and callers must reposition before they
// read a record.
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
  // One step back from 10 has to pass over record 9, which the filter hides, and stop on 8.
  ASSERT_TRUE(a->Skip(-1).ok());
  EXPECT_EQ(Qty(*a), 8);
  ASSERT_TRUE(a->GoTop().ok());
  ASSERT_TRUE(a->Skip(-1).ok());  // past the first visible record
  EXPECT_TRUE(a->Bof());
  // Running off the top sets Bof but leaves the area on the first visible record, QTY 2, and not
  // on record 1, which the filter rejects.
  EXPECT_EQ(Qty(*a), 2);
  // Both conditions apply together: record 4 passes the even filter but is deleted, so it drops
  // out. The setting belongs to the thread and not to the area, so it is switched off again before
  // the next walk.
  Thread().sets.Set(kSetDeleted, Value::Logical(true));
  EXPECT_EQ(Walk(*a), (std::vector<int64_t>{2, 6, 8, 10}));
  Thread().sets.Set(kSetDeleted, Value::Logical(false));
  a->ClearFilter();
  // With no filter and SET DELETED off the deleted record 4 counts too, which gives all ten.
  EXPECT_EQ(Walk(*a).size(), 10u);
  // A filter nobody passes leaves the area at EOF.
  FilterInfo none;
  none.block = Block("QTY > 100");
  a->SetFilter(none);
  ASSERT_TRUE(a->GoTop().ok());
  EXPECT_TRUE(a->Eof());
}

// In the ten-record table QTY equals the record number, so the expression 11 - QTY sends parent
// record 3 to child record 8 and parent record 5 to child record 6.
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
  // An area cannot be related to itself, and the attempt is reported as an error result.
  EXPECT_FALSE(SetRelationText(*parent, *parent, "1", false).ok());
}

// Like the test before it, but with no SyncChildren call: GoTo alone must bring the child along,
// from 11 - 3 = 8 to 11 - 9 = 2.
TEST(Relations, AGotoMovesTheChildWithoutAnExplicitSync) {
  TableDir dir;
  auto parent = Open(dir.MakeTen("parent.dbf"));
  auto child = Open(dir.MakeTen("child.dbf"));
  ASSERT_TRUE(SetRelationText(*parent, *child, "11 - QTY", false).ok());
  ASSERT_TRUE(parent->GoTo(3).ok());
  EXPECT_EQ(child->RecNo(), 8u);
  ASSERT_TRUE(parent->GoTo(9).ok());
  EXPECT_EQ(child->RecNo(), 2u);
  // Record 0 does not exist, so going there puts the parent at EOF.
  ASSERT_TRUE(parent->GoTo(0).ok());  // parent at EOF: child too
  EXPECT_TRUE(child->Eof());
}

// A filter whose expression moves its own area: it must not test itself again from inside.
WorkArea* g_moving_area = nullptr;
// The number of MovingFilter calls active right now; it is back at 0 whenever no call is running.
int g_filter_depth = 0;
// The deepest nesting seen since the last reset, which outlives the calls themselves so the test
// can read it afterwards.
int g_filter_max_depth = 0;
// Counts itself in before the Skip and out after it, so a filter evaluation started by that Skip
// would see depth 2. It accepts each record it is asked about. g_moving_area must be set before
// any filter calls this function.
Value MovingFilter(CallArgs) {
  ++g_filter_depth;
  g_filter_max_depth = std::max(g_filter_max_depth, g_filter_depth);
  (void)g_moving_area->Skip(1);
  --g_filter_depth;
  return Value::Logical(true);
}

TEST(Filters, AFilterThatMovesItsOwnAreaDoesNotRecurse) {
  // The function is registered by name first, because the block text compiled below calls it by
  // that name.
  FunctionTable::Global().Register("TEST_MOVING_FILTER", &MovingFilter);
  TableDir dir;
  auto a = Open(dir.MakeTen());
  g_moving_area = a.get();
  g_filter_depth = g_filter_max_depth = 0;
  FilterInfo f;
  f.block = Block("TEST_MOVING_FILTER()");
  a->SetFilter(f);
  ASSERT_TRUE(a->GoTop().ok());
  // Exactly 1 proves two things: the filter did run, since 0 would mean it was never called, and
  // the Skip inside it did not evaluate it again.
  EXPECT_EQ(g_filter_max_depth, 1);
  // The filter goes before the pointer is cleared, because its block dereferences g_moving_area.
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
    // Zero stands for no NEXT clause here, as a zero record stands for no RECORD clause and a null
    // text for no FOR or WHILE.
    int64_t next;
    uint32_t record;
    bool rest;
    // The record the area stands on before the walk. It matters for WHILE, NEXT and REST, which
    // begin there, while a scope with none of these clauses begins at the top.
    uint32_t start;
    std::vector<int64_t> want;
  };
  // The start record shows which clauses rewind: "all" and "for" start at 5 yet still see record
  // 1, while "while from current" begins at 5 and stops before 8. NEXT counts records examined,
  // not records accepted: from 2 with next 4 the walk looks at 2, 3, 4 and 5, and the odd
  // condition lets 3 and 5 through. "record" goes straight to 9 although the area stands on 1.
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
    // The callback runs once for each record that passes the scope, with the area positioned on
    // it; returning true lets the walk go on.
    ASSERT_TRUE(WalkScope(*a, s, [&]() -> Result<bool> {
                  seen.push_back(Qty(*a));
                  return true;
                }).ok());
    EXPECT_EQ(seen, c.want);
  }
  // dbEval evaluates its block with the area current.
  AreaTable& t = AreaTable::ForThread();
  // Ownership moves into the thread's area table, so the area is reached through t.Get from here
  // on and no longer through a.
  auto n = t.Insert(std::move(a));
  ASSERT_TRUE(n.ok());
  WorkArea* area = t.Get(*n);
  // The block below assigns to a field, so the file is locked before DbEval runs.
  ASSERT_TRUE(area->LockFile().ok());
  ScopeInfo s;
  s.for_block = Block("QTY <= 3");
  ASSERT_TRUE(DbEval(*area, Block("QTY := QTY * 100"), s).ok());
  // The condition is tested on each record before the block changes it: QTY 1 passes and becomes
  // 100. Records 4 to 10 fail and keep their values.
  EXPECT_EQ(Walk(*area), (std::vector<int64_t>{100, 200, 300, 4, 5, 6, 7, 8, 9, 10}));
  EXPECT_TRUE(t.CloseAll().ok());
}

// The target has another field order, other widths and a field the source lacks, so values must be
// converted field by field.
TEST(Transfer, CopiesMappedFieldsAndDeletedFlags) {
  TableDir dir;
  auto src = Open(dir.MakeTen("src.dbf"));
  CreateInfo ci;
  ci.file = dir.File("dst.dbf");
  ci.fields = {{"QTY", 'N', 8, 2, 0}, {"EXTRA", 'C', 4, 0, 0}, {"NAME", 'C', 6, 0, 0}};
  ASSERT_TRUE(CreateTable("DBFNTX", ci).ok());
  auto dst = Open(ci.file, false);
  TransferInfo info = MapFieldsByName(*src, *dst);
  // No raw-copy flags are offered because the layouts differ. Only QTY and NAME exist on both
  // sides, hence two pairs and none for EXTRA.
  EXPECT_EQ(info.flags, 0);
  ASSERT_EQ(info.items.size(), 2u);
  info.scope.for_block = Block("QTY >= 3 .AND. QTY <= 5");
  ASSERT_TRUE(Transfer(info).ok());
  ASSERT_EQ(*dst->RecCount(), 3u);
  // The condition picks source records 3, 4 and 5, so target record 2 is the copy of source record
  // 4, the deleted one.
  ASSERT_TRUE(dst->GoTo(2).ok());
  Value v;
  ASSERT_TRUE(dst->GetValue(0, &v).ok());
  EXPECT_EQ(v.AsNumber(), 4);
  // The value takes the target field's two decimals, though the source field has none.
  EXPECT_EQ(v.decimals(), 2);
  ASSERT_TRUE(dst->GetValue(2, &v).ok());
  // The ten-character source name is cut to the target's six, trailing blanks included.
  EXPECT_EQ(v.Str(), "n4    ");
  EXPECT_TRUE(*dst->Deleted());
}

TEST(Transfer, CopyToNewTableAndAppendFrom) {
  TableDir dir;
  auto src = Open(dir.MakeTen("src.dbf"));
  ScopeInfo s;
  s.while_block = Block("QTY < 4");
  // WHILE tests from the current record, so the source is put on its first record before the copy.
  ASSERT_TRUE(src->GoTop().ok());
  // The empty field list means all fields: the copy has both NAME and QTY. The walk ends at record
  // 4, the first to fail QTY < 4.
  ASSERT_TRUE(CopyToTable(*src, "DBFCDX", dir.File("copy.dbf"), {}, s).ok());
  auto copy = Open(dir.File("copy.dbf"), false, "DBFCDX");
  EXPECT_EQ(Walk(*copy), (std::vector<int64_t>{1, 2, 3}));
  const std::string names[] = {"QTY"};
  ASSERT_TRUE(AppendFromTable(*copy, "DBFNTX", dir.File("src.dbf"), names, ScopeInfo{}).ok());
  // Three records were there and the default scope appends all ten of the source, so record 13
  // holds source record 10.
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
  // The target repeats the source's structure, so the mapping itself asks for whole records to be
  // copied as raw bytes.
  EXPECT_EQ(info.flags, kTransMatch | kTransPutRec);
  // The first number is a zero-based field index, here NAME. Bytes are compared, not numbers: "n2"
  // is above "n10" because 2 is above 1, and "n10" is above "n1" because 0 is above the padding
  // blank.
  const SortItem by_name_desc[] = {{0, kSortDescend}};
  ASSERT_TRUE(Sort(info, by_name_desc).ok());
  // "n9" > "n8" > ... > "n10" > "n1" as bytes
  EXPECT_EQ(Walk(*dst), (std::vector<int64_t>{9, 8, 7, 6, 5, 4, 3, 2, 10, 1}));
  ASSERT_TRUE(dst->GoTo(6).ok());
  EXPECT_TRUE(*dst->Deleted());  // raw copy keeps the deleted flag of n4
}

// The QTY values of every record of a table in natural order, a deleted record as its negative.
std::vector<int64_t> Rows(WorkArea& a) {
  std::vector<int64_t> out;
  EXPECT_TRUE(a.GoTop().ok());
  while (!a.Eof()) {
    // The sign can carry the deleted flag because no QTY in these tables is 0. SET DELETED must be
    // off when this runs, or the deleted records would be passed over.
    out.push_back(*a.Deleted() ? -Qty(a) : Qty(a));
    EXPECT_TRUE(a.Skip(1).ok());
  }
  return out;
}

// A fresh copy target of the ten-record table's structure.
std::unique_ptr<WorkArea> Target(TableDir& dir, const std::string& name) {
  CreateInfo ci;
  ci.file = dir.File(name);
  // The same fields, order and widths as the source, so MapFieldsByName sets the raw-copy flags
  // for such a target.
  ci.fields = {{"NAME", 'C', 10, 0, 0}, {"QTY", 'N', 5, 0, 0}};
  EXPECT_TRUE(CreateTable("DBFNTX", ci).ok());
  return Open(ci.file, false);
}

TEST(Transfer, ScopeFlagsChooseAndOrderTheRecords) {
  struct Case {
    const char* name;
    bool filter, set_deleted;  // an even-QTY filter on the source; SET DELETED ON
    ScopeInfo scope;
    std::vector<int64_t> want;
  };
  // Builds a default scope with only the given members changed, so each case can stay a single
  // table entry.
  auto flags = [](auto set) {
    ScopeInfo s;
    set(s);
    return s;
  };
  // A negative number is a deleted record, so -4 shows that the copy was made and kept its flag.
  // Under the even filter 2, -4, 6, 8 and 10 remain, and SET DELETED then removes the 4.
  const Case cases[] = {
      {"plain", false, false, {}, {1, 2, 3, -4, 5, 6, 7, 8, 9, 10}},
      {"filter applies", true, false, {}, {2, -4, 6, 8, 10}},
      {"IGNOREFILTER", true, false, flags([](ScopeInfo& s) { s.ignore_filter = true; }),
       {1, 2, 3, -4, 5, 6, 7, 8, 9, 10}},
      {"SET DELETED hides", false, true, {}, {1, 2, 3, 5, 6, 7, 8, 9, 10}},
      {"INCLUDEDELETED", false, true, flags([](ScopeInfo& s) { s.include_deleted = true; }),
       {1, 2, 3, -4, 5, 6, 7, 8, 9, 10}},
      {"BACKWARD", false, false, flags([](ScopeInfo& s) { s.backward = true; }),
       {10, 9, 8, 7, 6, 5, -4, 3, 2, 1}},
      {"BACKWARD under a filter and SET DELETED", true, true,
       flags([](ScopeInfo& s) { s.backward = true; }), {10, 8, 6, 2}},
      {"LAST alone is the last record", false, false, flags([](ScopeInfo& s) { s.last = true; }),
       {10}},
      {"LAST with BACKWARD walks the whole table back", false, false,
       flags([](ScopeInfo& s) {
         // Backward takes precedence: last alone would give only record 10, but together they give
         // the full reverse walk.
         s.backward = true;
         s.last = true;
       }),
       {10, 9, 8, 7, 6, 5, -4, 3, 2, 1}},
      {"OPTIMIZED reads the same records", true, true,
       flags([](ScopeInfo& s) { s.optimized = true; }), {2, 6, 8, 10}},
  };
  int n = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TableDir dir;
    auto src = Open(dir.MakeTen("src.dbf"));
    auto dst = Target(dir, "dst" + std::to_string(++n) + ".dbf");
    // The filter and SET DELETED are put in place before the transfer, since its walk takes both
    // from the area and the thread.
    if (c.filter) ASSERT_TRUE(SetFilterText(*src, "QTY % 2 == 0", false).ok());
    Thread().sets.Set(kSetDeleted, Value::Logical(c.set_deleted));
    TransferInfo info = MapFieldsByName(*src, *dst);
    info.scope = c.scope;
    ASSERT_TRUE(Transfer(info).ok());
    // The walk put the source's filter and the thread's SET DELETED back.
    EXPECT_EQ(src->Filter() != nullptr, c.filter);
    EXPECT_EQ(Thread().sets.deleted(), c.set_deleted);
    // Switched off only after the check above and before Rows reads the target, which would
    // otherwise leave out the copied record 4.
    Thread().sets.Set(kSetDeleted, Value::Logical(false));
    EXPECT_EQ(Rows(*dst), c.want);
  }
}

TEST(Transfer, TransferFlagsAndFieldPairs) {
  TableDir dir;
  auto src = Open(dir.MakeTen("src.dbf"));
  {
    // RECALL: the copies of deleted records are live (raw and field copies alike).
    for (uint16_t flags : {uint16_t(kTransMatch | kTransPutRec), uint16_t(0)}) {
      auto dst = Target(dir, "recall" + std::to_string(flags) + ".dbf");
      TransferInfo info = MapFieldsByName(*src, *dst);
      // Replaces the flags the mapping chose, so that both the raw and the field-by-field path run
      // with recall, although these layouts match.
      info.flags = static_cast<uint16_t>(flags | kTransRecall);
      ASSERT_TRUE(Transfer(info).ok());
      EXPECT_EQ(Rows(*dst), (std::vector<int64_t>{1, 2, 3, 4, 5, 6, 7, 8, 9, 10}));
    }
  }
  {
    // A raw-copy request between different layouts copies fields instead of bytes.
    CreateInfo ci;
    ci.file = dir.File("wide.dbf");
    ci.fields = {{"NAME", 'C', 12, 0, 0}, {"QTY", 'N', 7, 0, 0}};
    ASSERT_TRUE(CreateTable("DBFNTX", ci).ok());
    auto dst = Open(ci.file, false);
    TransferInfo info = MapFieldsByName(*src, *dst);
    // Forces the raw flags on a pair of tables whose record lengths differ, where copied bytes
    // would land in the wrong fields.
    info.flags = kTransMatch | kTransPutRec;
    ASSERT_TRUE(Transfer(info).ok());
    EXPECT_EQ(Rows(*dst), (std::vector<int64_t>{1, 2, 3, -4, 5, 6, 7, 8, 9, 10}));
    Value v;
    ASSERT_TRUE(dst->GoTo(10).ok());
    ASSERT_TRUE(dst->GetValue(0, &v).ok());
    // The name arrives padded to the target's twelve characters, which shows the value was
    // converted and not copied as bytes.
    EXPECT_EQ(v.Str(), "n10         ");
  }
  {
    // A field pair outside a structure writes nothing.
    auto dst = Target(dir, "bad.dbf");
    TransferInfo info;
    info.source = src.get();
    info.dest = dst.get();
    // Both tables have fields 0 and 1 only, so the 7 is out of range. The first pair is valid, and
    // the empty target shows that the pairs are checked before any record is appended.
    info.items = {{0, 0}, {1, 7}};
    EXPECT_FALSE(Transfer(info).ok());
    EXPECT_EQ(*dst->RecCount(), 0u);
  }
  {
    // Counter fields: the target's own counter unless CPYCTR.
    CreateInfo ci;
    ci.file = dir.File("ctr_src.dbf");
    ci.fields = {{"ID", '+', 4, 0, kFieldAutoInc}, {"QTY", 'N', 5, 0, 0}};
    ASSERT_TRUE(CreateTable("DBFCDX", ci).ok());
    auto csrc = Open(ci.file, false, "DBFCDX");
    for (int i = 0; i < 3; ++i) {
      ASSERT_TRUE(csrc->Append(true).ok());
      // Only QTY is written; appending alone fills the counter field, so the source IDs are 1, 2
      // and 3.
      ASSERT_TRUE(csrc->PutValue(1, Value::Integer(i)).ok());
    }
    // Writes out the last appended record, which is still pending, before the transfers read the
    // table.
    ASSERT_TRUE(csrc->GoCold().ok());
    for (bool cpyctr : {false, true}) {
      ci.file = dir.File(cpyctr ? "ctr_b.dbf" : "ctr_a.dbf");
      ASSERT_TRUE(CreateTable("DBFCDX", ci).ok());
      auto dst = Open(ci.file, false, "DBFCDX");
      // This extra record uses up ID 1 in the target. The copies then get 2, 3 and 4 from the
      // target's own counter, or keep 1, 2 and 3 with the flag, so the two outcomes can be told
      // apart.
      ASSERT_TRUE(dst->Append(true).ok());  // the target's counter stands one ahead
      ASSERT_TRUE(dst->GoCold().ok());
      TransferInfo info = MapFieldsByName(*csrc, *dst);
      info.flags = cpyctr ? kTransCpyCtr : 0;
      ASSERT_TRUE(Transfer(info).ok());
      std::vector<int64_t> ids;
      Value v;
      // Record 1 is the one appended by hand, so the three copies are records 2 to 4.
      for (uint32_t r = 2; r <= 4; ++r) {
        ASSERT_TRUE(dst->GoTo(r).ok());
        ASSERT_TRUE(dst->GetValue(0, &v).ok());
        ids.push_back(static_cast<int64_t>(v.AsNumber()));
      }
      EXPECT_EQ(ids, cpyctr ? (std::vector<int64_t>{1, 2, 3}) : (std::vector<int64_t>{2, 3, 4}));
    }
  }
}

TEST(Transfer, IgnoreDuplicatesLeavesOutRepeatsOfTheRecordBefore) {
  TableDir dir;
  auto src = Open(dir.MakeTen("src.dbf"));
  for (uint32_t r = 1; r <= 10; ++r) {  // QTY 1 1 2 2 3 3 ... by pairs
    ASSERT_TRUE(src->GoTo(r).ok());
    ASSERT_TRUE(src->LockRecord(r, true).ok());
    // Integer division makes the pairs: r = 1 and 2 both give 1, r = 3 and 4 both give 2, and r =
    // 10 gives 5.
    ASSERT_TRUE(src->PutValue(1, Value::Integer((r + 1) / 2)).ok());
  }
  ASSERT_TRUE(src->Flush().ok());
  CreateInfo ci;
  ci.file = dir.File("qty.dbf");
  // NAME is left out on purpose of the comparison: the two records of a pair differ in NAME, so
  // they count as repeats only by the field being transferred.
  ci.fields = {{"QTY", 'N', 5, 0, 0}};
  ASSERT_TRUE(CreateTable("DBFNTX", ci).ok());
  auto dst = Open(ci.file, false);
  TransferInfo info = MapFieldsByName(*src, *dst);
  info.scope.ignore_duplicates = true;
  ASSERT_TRUE(Transfer(info).ok());
  std::vector<int64_t> got;
  ASSERT_TRUE(dst->GoTop().ok());
  Value v;
  while (!dst->Eof()) {
    ASSERT_TRUE(dst->GetValue(0, &v).ok());
    got.push_back(static_cast<int64_t>(v.AsNumber()));
    ASSERT_TRUE(dst->Skip(1).ok());
  }
  EXPECT_EQ(got, (std::vector<int64_t>{1, 2, 3, 4, 5}));
}

// A table of mixed keys for the sort: NAME C(6), N N(6,2), D D, L L.
struct SortRow {
  const char* name;
  double n;
  const char* d;  // DTOS
  bool l;
};

std::unique_ptr<WorkArea> MixedTable(TableDir& dir, const std::string& file,
                                     const std::vector<SortRow>& rows) {
  // Appends the rows in order, so row i of the vector becomes record i + 1. The caller owns the
  // returned area.
  CreateInfo ci;
  ci.file = dir.File(file);
  ci.fields = {{"NAME", 'C', 6, 0, 0}, {"N", 'N', 6, 2, 0}, {"D", 'D', 8, 0, 0}, {"L", 'L', 1, 0, 0}};
  EXPECT_TRUE(CreateTable("DBFNTX", ci).ok());
  auto a = Open(ci.file, false);
  for (const SortRow& r : rows) {
    EXPECT_TRUE(a->Append(true).ok());
    EXPECT_TRUE(a->PutValue(0, Value::String(r.name)).ok());
    EXPECT_TRUE(a->PutValue(1, Value::Double(r.n, 6, 2)).ok());
    // Stod turns the yyyymmdd text into the day number that a date value holds.
    EXPECT_TRUE(a->PutValue(2, Value::Date(static_cast<int32_t>(item::Stod(r.d)))).ok());
    EXPECT_TRUE(a->PutValue(3, Value::Logical(r.l)).ok());
  }
  // The last row has no later Append to push it out, so it is written here.
  EXPECT_TRUE(a->GoCold().ok());
  return a;
}

TEST(Sort, KeyTypesFlagsAndTies) {
  // Source record numbers 1..6.
  const std::vector<SortRow> rows = {
      {"beta", 2.5, "20200101", true},   {"Alpha", -1, "20191231", false},
      {"alpha", 10, "20200101", true},   {"Beta", 2.5, "20180615", false},
      {"gamma", -1, "20200101", false},  {"alpha", 0.25, "20191231", true},
  };
  struct Case {
    const char* name;
    // Sort keys in order of priority: a later item decides only where the earlier ones are equal.
    std::vector<SortItem> items;
    ScopeInfo scope;
    std::vector<uint32_t> want;  // source record numbers in target order
  };
  ScopeInfo backward;
  backward.backward = true;
  ScopeInfo unique;
  unique.ignore_duplicates = true;
  // Equal keys keep the order of the walk, even when descending: without case, "gamma" comes
  // first, then beta 1 before Beta 4, then 2, 3, 6. By bytes capitals precede small letters, so 2
  // and 4 lead. A backward walk reverses the ties: records 2 and 6 share a date and come out as 6,
  // 2. Dropping duplicates without case keeps the first of each group: 2 for alpha, 1 for beta and
  // 5 for gamma.
  const Case cases[] = {
      {"no items: scope order", {}, {}, {1, 2, 3, 4, 5, 6}},
      {"text by bytes, ties in scope order", {{0, kSortAscend}}, {}, {2, 4, 3, 6, 1, 5}},
      {"text without case", {{0, kSortAscend | kSortCase}}, {}, {2, 3, 6, 1, 4, 5}},
      {"text without case, descending", {{0, kSortDescend | kSortCase}}, {}, {5, 1, 4, 2, 3, 6}},
      {"numbers", {{1, kSortAscend | kSortNum}}, {}, {2, 5, 6, 1, 4, 3}},
      {"numbers descending", {{1, kSortDescend}}, {}, {3, 1, 4, 6, 2, 5}},
      {"dates then names", {{2, kSortAscend}, {0, kSortAscend}}, {}, {4, 2, 6, 3, 1, 5}},
      {"dates descending then numbers", {{2, kSortDescend}, {1, kSortAscend}}, {}, {5, 1, 3, 2, 6, 4}},
      {"logicals", {{3, kSortAscend}}, {}, {2, 4, 5, 1, 3, 6}},
      {"backward: ties in the backward scan's order", {{2, kSortAscend}}, backward, {4, 6, 2, 5, 3, 1}},
      {"IGNOREDUPLICATES keeps the first of equal keys", {{0, kSortCase}}, unique, {2, 1, 5}},
  };
  int n = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TableDir dir;
    auto src = MixedTable(dir, "mixed.dbf", rows);
    CreateInfo ci;
    ci.file = dir.File("out" + std::to_string(++n) + ".dbf");
    ci.fields = {{"NAME", 'C', 6, 0, 0}, {"N", 'N', 6, 2, 0}, {"D", 'D', 8, 0, 0}, {"L", 'L', 1, 0, 0}};
    ASSERT_TRUE(CreateTable("DBFNTX", ci).ok());
    auto dst = Open(ci.file, false);
    TransferInfo info = MapFieldsByName(*src, *dst);
    info.scope = c.scope;
    ASSERT_TRUE(Sort(info, c.items).ok());
    std::vector<uint32_t> got;
    ASSERT_TRUE(dst->GoTop().ok());
    while (!dst->Eof()) {
      // Identify the source record by its (name, number, date) triple.
      Value name, num, date;
      ASSERT_TRUE(dst->GetValue(0, &name).ok());
      ASSERT_TRUE(dst->GetValue(1, &num).ok());
      ASSERT_TRUE(dst->GetValue(2, &date).ok());
      // Stays 0 when no row matches, which fails the comparison because the wanted numbers start
      // at 1.
      uint32_t which = 0;
      for (size_t i = 0; i < rows.size(); ++i) {
        // The stored name is padded to six characters, so it is tested for starting with the row's
        // name. Names alone are not enough, since "alpha" occurs in rows 3 and 6. The numbers can
        // be compared with == because each is exact in binary.
        if (std::string(name.Str()).rfind(rows[i].name, 0) == 0 && num.AsNumber() == rows[i].n &&
            date.Julian() == item::Stod(rows[i].d))
          which = static_cast<uint32_t>(i + 1);
      }
      got.push_back(which);
      ASSERT_TRUE(dst->Skip(1).ok());
    }
    EXPECT_EQ(got, c.want);
  }
}

TEST(Sort, RefusesFieldsOutsideTheStructure) {
  TableDir dir;
  auto src = Open(dir.MakeTen("src.dbf"));
  auto dst = Target(dir, "dst.dbf");
  TransferInfo info = MapFieldsByName(*src, *dst);
  // The structure has fields 0 and 1, so key field 5 is refused, and the check after it shows that
  // nothing was written first.
  const SortItem bad[] = {{5, kSortAscend}};
  EXPECT_FALSE(Sort(info, bad).ok());
  EXPECT_EQ(*dst->RecCount(), 0u);
}

TEST(Locate, LocateAndContinueUnderWhile) {
  TableDir dir;
  auto a = Open(dir.MakeTen());
  ScopeInfo s;
  s.for_block = Block("QTY % 3 == 0");
  s.while_block = Block("QTY < 10");
  // With rest the search begins at the current record 2 instead of the top, so its first hit is 3.
  s.rest = true;
  ASSERT_TRUE(a->GoTo(2).ok());
  ASSERT_TRUE(Locate(*a, s).ok());
  EXPECT_TRUE(a->Found());
  EXPECT_EQ(Qty(*a), 3);
  // Continue receives only the area, so it relies on the conditions given to Locate and resumes
  // after the record last found.
  ASSERT_TRUE(Continue(*a).ok());
  EXPECT_TRUE(a->Found());
  EXPECT_EQ(Qty(*a), 6);
  ASSERT_TRUE(Continue(*a).ok());
  EXPECT_TRUE(a->Found());
  EXPECT_EQ(Qty(*a), 9);
  ASSERT_TRUE(Continue(*a).ok());
  EXPECT_FALSE(a->Found()) << "WHILE ends the search at 10";
}

}  // namespace
}  // namespace rilo::runtime::rdd
