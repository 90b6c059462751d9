// The database functions as expressions call them.
#include <thread>

#include <gtest/gtest.h>

#include "runtime/lang/error.h"
#include "runtime/lang/eval.h"
#include "runtime/lang/thread_state.h"
#include "runtime/lib/standard_functions.h"
#include "runtime/rdd/db_functions.h"
#include "runtime_rdd/rdd_test_support.h"

namespace rilo::runtime::rdd {
namespace {

using namespace testing;

// Evaluates expression texts against a small table and checks both the values and the errors they
// raise. Errors reach Record through the thread's handler, which copies them into a Seen and
// answers with the default or a break. Seen holds just the latest error, so its fields are checked
// right after the call that raised it. The navigation test is one long sequence in which later
// steps rely on earlier moves and writes.
struct Seen {
  int gen = 0, sub = 0;
  std::string subsystem, operation;
};

ErrorReply Record(Error& e, void* ctx) {
  auto* s = static_cast<Seen*>(ctx);
  s->gen = e.gen_code;
  s->sub = e.sub_code;
  s->subsystem = e.subsystem;
  s->operation = e.operation;
  ErrorReply r;
  // An error without a default ends in a BreakSignal, so EXPECT_THROW in the tests also shows that
  // no default was offered.
  r.action = e.can_default() ? ErrorAction::kDefault : ErrorAction::kBreak;
  return r;
}

Value Eval(std::string_view text) { return MacroEval(text, CompileContext::kTrusted); }

TEST(DbFunctions, NavigateReadAndWriteTheCurrentArea) {
  TableDir dir;
  const std::string file = dir.MakeTen();
  RegisterDbFunctions(FunctionTable::Global());
  lib::RegisterStandardFunctions(FunctionTable::Global());
  // The handler and the selected area belong to the thread, so a thread of its own keeps them away
  // from other tests. A failed ASSERT leaves the lambda only, and join still runs.
  std::thread t([&] {
    Seen seen;
    Thread().error_handler = &Record;
    Thread().error_context = &seen;
    // Without an area: values, not errors, except for the operations that need one.
    EXPECT_EQ(Eval("RECNO()").AsNumber(), 0);
    EXPECT_TRUE(Eval("FIELDGET(1)").IsNil());
    EXPECT_THROW(Eval("DBAPPEND()"), BreakSignal);
    EXPECT_EQ(seen.gen, kEgNoTable);
    EXPECT_EQ(seen.sub, kEdbcmdNoTable);
    EXPECT_EQ(seen.operation, "DBAPPEND");

    UseAreaInfo ui;
    ui.driver = "DBFNTX";
    ui.open.file = file;
    ASSERT_TRUE(UseArea(ui).ok());
    EXPECT_EQ(Eval("ALIAS()").Str(), "TEN");
    EXPECT_EQ(Eval("RECCOUNT()").AsNumber(), 10);
    Eval("DBGOTO(3)");
    Eval("DBSKIP()");
    EXPECT_EQ(Eval("RECNO()").AsNumber(), 4);
    // Record 4 is deleted, yet the skip from 3 stopped on it.
    EXPECT_TRUE(Eval("DELETED()").AsLogical());
    EXPECT_EQ(Eval("FIELDGET(FIELDPOS('QTY'))").AsNumber(), 4);
    EXPECT_EQ(Eval("FIELDNAME(1)").Str(), "NAME");
    EXPECT_EQ(Eval("HB_FIELDLEN(2)").AsNumber(), 5);
    EXPECT_EQ(Eval("LEN(DBSTRUCT())").AsNumber(), 2);
    // One byte for the deletion mark, 10 for NAME and 5 for QTY.
    EXPECT_EQ(Eval("DBINFO(7)").AsNumber(), 16);          // record size
    EXPECT_EQ(Eval("DBINFO(35)").AsNumber(), 1000000000);  // DBFNTX: the CLIPPER lock base
    EXPECT_EQ(Eval("DBINFO(133)").AsNumber(), 1);          // no memo: the driver's DBT
    EXPECT_EQ(Eval("DBINFO(37)").Str(), ".dbt");
    EXPECT_EQ(Eval("DBINFO(39)").AsNumber(), 512);
    EXPECT_TRUE(Eval("DBINFO(36)").AsLogical());
    // Writing without a lock on a shared table: 38/1022, which offers no default.
    EXPECT_THROW(Eval("FIELDPUT(2, 99)"), BreakSignal);
    EXPECT_EQ(seen.gen, kEgUnlocked);
    EXPECT_EQ(seen.sub, kEdbfUnlocked);
    EXPECT_TRUE(Eval("RLOCK()").AsLogical());
    Eval("FIELDPUT(2, 99)");
    Eval("DBCOMMIT()");
    EXPECT_EQ(Eval("QTY").AsNumber(), 99);
    // A wrong type: 33/1020 with the field name as the operation.
    Eval("FIELDPUT(2, 'x')");
    EXPECT_EQ(seen.gen, kEgDataType);
    EXPECT_EQ(seen.operation, "QTY");
    Eval("DBUNLOCK()");
    Eval("DBGOBOTTOM()");
    Eval("DBSKIP()");
    EXPECT_TRUE(Eval("EOF()").AsLogical());
    // Past the last of ten records the number is the record count plus one.
    EXPECT_EQ(Eval("RECNO()").AsNumber(), 11);
    Eval("DBSETFILTER({|| QTY > 8}, 'QTY > 8')");
    EXPECT_EQ(Eval("DBFILTER()").Str(), "QTY > 8");
    Eval("DBGOTOP()");
    EXPECT_EQ(Eval("RECNO()").AsNumber(), 4);  // its QTY is 99 now
    Eval("DBSKIP()");
    // After record 4 the filter passes over 5 to 8, whose quantities are too small, and stops at
    // 9.
    EXPECT_EQ(Eval("QTY").AsNumber(), 9);
    Eval("DBCLOSEAREA()");
    EXPECT_FALSE(Eval("USED()").AsLogical());
    Thread().error_handler = nullptr;
  });
  t.join();
}

TEST(DbFunctions, TableOpeningIsRefusedToClientText) {
  RegisterDbFunctions(FunctionTable::Global());
  EXPECT_EQ(FunctionTable::Global().Resolve("DBUSEAREA", CompileContext::kClient), nullptr);
  EXPECT_NE(FunctionTable::Global().Resolve("DBUSEAREA", CompileContext::kTrusted), nullptr);
  // Shows that client text can resolve functions at all, so the null for DBUSEAREA is specific to
  // that function.
  EXPECT_NE(FunctionTable::Global().Resolve("DBSKIP", CompileContext::kClient), nullptr);
}

}  // namespace
}  // namespace rilo::runtime::rdd
