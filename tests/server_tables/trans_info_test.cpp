// The transfer part of the copy requests and their journal records: rilo_ParseTransInfo and
// the sort items, on two small tables in a temporary directory.
#include <gtest/gtest.h>

#include <cstdlib>
#include <string>

#include "runtime/lang/function_table.h"
#include "runtime/lib/standard_functions.h"
#include "runtime/rdd/area_table.h"
#include "runtime/rdd/db_functions.h"
#include "runtime/rdd/dbf/dbf_area.h"
#include "runtime/rdd/driver_registry.h"
#include "server/tables/trans_info.h"
#include "support/temp_dir.h"

namespace rilo::server {
namespace {

namespace rdd = runtime::rdd;

// Parses against two real work areas of unequal width, three source fields and two target fields,
// so that a field number can be valid on one side and out of range on the other.
class TransInfo : public ::testing::Test {
 protected:
  void SetUp() override {
    // The function table is shared by the whole process, so registration runs once, and Find keeps
    // it from repeating what another test has already registered.
    static bool once = [] {
      rdd::dbf::RegisterDbfDrivers();
      auto& f = runtime::FunctionTable::Global();
      if (!f.Find("UPPER")) runtime::lib::RegisterStandardFunctions(f);
      if (!f.Find("RECNO")) rdd::RegisterDbFunctions(f);
      return true;
    }();
    (void)once;
    src_ = Make("src.dbf", 3);
    dst_ = Make("dst.dbf", 2);
  }
  // The user structure may hold an error text, which is released here; free accepts null when
  // there is none.
  void TearDown() override { std::free(user_.szHbError); }
  std::unique_ptr<rdd::WorkArea> Make(const std::string& name, int fields) {
    rdd::CreateInfo ci;
    ci.file = dir_.File(name);
    for (int i = 0; i < fields; ++i) ci.fields.push_back({"F" + std::to_string(i + 1), 'N', 5, 0, 0});
    EXPECT_TRUE(rdd::CreateTable("DBFNTX", ci).ok());
    rdd::OpenInfo oi;
    oi.file = ci.file;
    oi.shared = false;
    auto a = rdd::OpenTable("DBFNTX", oi);
    EXPECT_TRUE(a.ok());
    return std::move(*a);
  }
  TransParse Parse(const std::string& text, rdd::TransferInfo* info) {
    return rilo_ParseTransInfo(&user_, info, text, src_.get(), dst_.get());
  }

  test::TempDir dir_;
  USERSTRU user_;
  std::unique_ptr<rdd::WorkArea> src_, dst_;
};

TEST_F(TransInfo, EveryFieldInItsPlace) {
  rdd::TransferInfo info;
  // The order is FOR, WHILE, NEXT, RECORD, seven switches, the flags, the pair count and then the
  // pairs. Field numbers count from 1 in the text and from 0 in the result, so "1,2" becomes
  // source 0 and dest 1.
  const std::string text = "F1 > 1;F2 < 9;5;7;T;T;T;T;T;T;T;3;2;1,2;3,1;";
  const TransParse p = Parse(text, &info);
  EXPECT_EQ(p.end, text.data() + text.size());
  EXPECT_TRUE(p.has_for);
  EXPECT_TRUE(p.has_while);
  EXPECT_TRUE(info.scope.for_block.IsBlock());
  EXPECT_TRUE(info.scope.while_block.IsBlock());
  EXPECT_EQ(info.scope.next, 5);
  EXPECT_EQ(info.scope.record, 7u);
  const rdd::ScopeInfo& s = info.scope;
  EXPECT_TRUE(s.rest && s.ignore_filter && s.include_deleted && s.last && s.ignore_duplicates &&
              s.backward && s.optimized);
  EXPECT_EQ(info.flags, 3);
  ASSERT_EQ(info.items.size(), 2u);
  EXPECT_EQ(info.items[0].source, 0);
  EXPECT_EQ(info.items[0].dest, 1);
  EXPECT_EQ(info.items[1].source, 2);
  EXPECT_EQ(info.items[1].dest, 0);
  EXPECT_EQ(info.source, src_.get());
  EXPECT_EQ(info.dest, dst_.get());
  EXPECT_TRUE(rilo_TransFieldsValid(info, {}));
}

TEST_F(TransInfo, TheParseStopsAtTheFirstFieldWithoutItsSeparator) {
  struct Case {
    const char* what;
    std::string text;
    bool has_for;
    int64_t next;
    bool rest;
    size_t pairs;
    // Counts the characters up to and including the last accepted separator. For ";;12;3" that is
    // 5: two empty conditions and "12;", while the 3 has no separator and is left unread.
    size_t consumed;
  } cases[] = {
      {"only FOR", "F1 > 1;", true, 0, false, 0, 7},
      {"FOR without its ;", "F1 > 1", false, 0, false, 0, 0},
      {"up to NEXT", ";;12;3", false, 12, false, 0, 5},
      {"switches: only the first character counts", ";;0;0;Tx;F;", false, 0, true, 0, 11},
      {"a number that is none reads 0", ";;abc;0;F;", false, 0, false, 0, 10},
      {"fewer pairs than counted", ";;0;0;F;F;F;F;F;F;F;0;3;1,1;2,2", false, 0, false, 1, 28},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    rdd::TransferInfo info;
    const TransParse p = Parse(c.text, &info);
    EXPECT_EQ(p.has_for, c.has_for);
    EXPECT_EQ(info.scope.for_block.IsBlock(), c.has_for);
    EXPECT_EQ(info.scope.next, c.next);
    EXPECT_EQ(info.scope.rest, c.rest);
    EXPECT_EQ(info.items.size(), c.pairs);
    EXPECT_EQ(static_cast<size_t>(p.end - c.text.data()), c.consumed);
  }
  rdd::TransferInfo info;
  // A default string_view has a null data pointer, and end is expected to be null as well.
  EXPECT_EQ(rilo_ParseTransInfo(&user_, &info, std::string_view(), src_.get(), dst_.get()).end, nullptr)
      << "no text";
}

TEST_F(TransInfo, PairsAndSortItemsOutsideAStructureAreTold) {
  rdd::TransferInfo info;
  (void)Parse(";;0;0;F;F;F;F;F;F;F;0;2;3,2;4;", &info);  // "4" has no ",": names no target field
  // A pair that names no field is still stored, so the count is right; rejecting it is left to
  // rilo_TransFieldsValid.
  ASSERT_EQ(info.items.size(), 2u);
  EXPECT_FALSE(rilo_TransFieldsValid(info, {}));
  (void)Parse(";;0;0;F;F;F;F;F;F;F;0;1;3,3;", &info);
  EXPECT_FALSE(rilo_TransFieldsValid(info, {})) << "the target has two fields";
  (void)Parse(";;0;0;F;F;F;F;F;F;F;0;1;3,2;", &info);
  // The same info is parsed into again, so this passes only because each parse replaces the
  // earlier pairs.
  EXPECT_TRUE(rilo_TransFieldsValid(info, {}));
  // A count, then field and flags for each item. "3,5" gives field 2 with flags 5: the field moves
  // to a zero base, the flags stay as sent.
  const auto items = rilo_ParseSortItems("2;3,5;1,4;");
  ASSERT_EQ(items.size(), 2u);
  EXPECT_EQ(items[0].field, 2);
  EXPECT_EQ(items[0].flags, 5);
  EXPECT_EQ(items[1].field, 0);
  EXPECT_TRUE(rilo_TransFieldsValid(info, items));
  // Sort fields are measured against the source: index 2 passed above although the target has two
  // fields, while "4,1" means index 3 and is one past the end.
  EXPECT_FALSE(rilo_TransFieldsValid(info, rilo_ParseSortItems("1;4,1;")));
  EXPECT_TRUE(rilo_ParseSortItems("").empty()) << "no count: no items";
  EXPECT_TRUE(rilo_ParseSortItems("2").empty()) << "a count without its ;";
  EXPECT_EQ(rilo_ParseSortItems("3;1,1;2,1").size(), 1u) << "items stop at a missing ;";
}

}  // namespace
}  // namespace rilo::server
