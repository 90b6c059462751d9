// The order functions as expressions call them: on a copy of the customers_cdx fixture (seven
// tags in its production bag) and on a small table whose orders the functions create, list,
// rebuild and drop; client text cannot reach the ones that write index files.
#include <filesystem>
#include <thread>

#include <gtest/gtest.h>

#include "runtime/lang/error.h"
#include "runtime/lang/eval.h"
#include "runtime/lang/thread_state.h"
#include "runtime/lib/standard_functions.h"
#include "runtime/rdd/cdx/cdx_format.h"
#include "runtime/rdd/db_functions.h"
#include "runtime/rdd/nsx/nsx_format.h"
#include "runtime/rdd/ntx/ntx_order.h"
#include "runtime_rdd/rdd_test_support.h"

namespace rilo::runtime::rdd {
namespace {

using namespace testing;

// Evaluates order-function expressions from text and compares each printed result with an expected
// string. RunOn opens a table in area 1 on a new thread and passes its cases one by one to
// Outcome, which turns a value or a BREAK into one line, so that results and errors fit the same
// table of cases. The handler has to be installed on that thread before evaluation, because
// Outcome reads errors from the BreakSignal it catches. All cases of a run share one work area, so
// focus, scopes, filter and record position carry over unless the `before` expression resets them.
ErrorReply BreakOnError(Error&, void*) { return {}; }

// The line is the type letter, a space and the value written as an expression: a count of seven
// gives "N 7" and an empty string gives C followed by two quotes. A BREAK that carries an error
// gives its summary after "ERR"; other exceptions are not caught here.
std::string Outcome(const std::string& text, CompileContext context = CompileContext::kTrusted) {
  try {
    Value v = MacroEval(text, context);
    return std::string(1, v.TypeLetter()) + " " + lib::ValueToExp(v);
  } catch (const BreakSignal& b) {
    return b.error() ? "ERR " + ErrorSummary(*b.error()) : "ERR break";
  }
}

// `text` may hold several expressions separated by commas; they run from left to right and only
// the last value is compared with `outcome`, which must match exactly.
struct Case {
  const char* text;
  const char* outcome;
};

// Runs the cases (expression lists) in a thread of their own with `file` open through DBFCDX in
// area 1; `before` is evaluated before every case (it may be empty).
void RunOn(const std::string& file, const std::vector<Case>& cases, const std::string& before) {
  // Formats and functions must be registered before the thread starts, since opening through
  // DBFCDX and looking up function names both depend on them.
  ntx::RegisterNtxFormat();
  cdx::RegisterCdxFormat();
  nsx::RegisterNsxFormat();
  RegisterDbFunctions(FunctionTable::Global());
  lib::RegisterStandardFunctions(FunctionTable::Global());
  // Error handler and work areas belong to a thread, so a new one starts with no open area and the
  // table lands in area 1.
  std::thread t([&] {
    Thread().error_handler = &BreakOnError;
    UseAreaInfo ui;
    ui.driver = "DBFCDX";
    ui.open.file = file;
    ui.open.alias = "T";
    // A failed ASSERT returns from the lambda only: the cases are skipped, but the thread is still
    // joined.
    ASSERT_TRUE(UseArea(ui).ok()) << file;
    for (const Case& c : cases) {
      // The result is dropped, so an error in `before` shows up only through the case that
      // follows.
      if (!before.empty()) Outcome("(" + before + ")");
      EXPECT_EQ(Outcome("(" + std::string(c.text) + ")"), c.outcome) << c.text;
    }
    // The areas must be closed on this thread, because ForThread() answers the table of the
    // calling thread.
    EXPECT_TRUE(AreaTable::ForThread().CloseAll().ok());
  });
  t.join();
}

// The copies let cases change flags and scopes without touching the fixture. All three files keep
// one base name; RunOn opens only the .dbf, and the tags of the .cdx come with it.
std::string CopyOfCustomers(const TableDir& dir) {
  for (const char* ext : {".dbf", ".cdx", ".fpt"}) {
    std::filesystem::copy_file(std::string(RILO_FIXTURE_DIR) + "/customers_cdx" + ext, dir.File(std::string("customers_cdx") + ext));
  }
  return dir.File("customers_cdx.dbf");
}

// Resetting the focus to 0 makes each case start in natural order. ORDSETFOCUS answers the order
// that had focus before the call, so 'name' first gives an empty string and the second call gives
// NAME. An argument of the wrong type raises an error, while a number past the last order, such as
// 99, answers an empty string.
TEST(OrderFunctions, NamingFocusAndInformationOfTheProductionTags) {
  TableDir dir;
  RunOn(CopyOfCustomers(dir),
        {
            {"ORDCOUNT()", "N 7"},
            {"ORDSETFOCUS()", "C \"\""},                      // no controlling order at open
            {"ORDSETFOCUS('name') + ORDSETFOCUS()", "C \"NAME\""},
            {"ORDSETFOCUS(3), ORDSETFOCUS('NOSUCH'), ORDSETFOCUS()", "C \"\""},  // unknown: natural
            {"ORDSETFOCUS('CITY'), INDEXORD()", "N 7"},
            {"ORDNUMBER('city')", "N 7"},
            {"ORDNUMBER()", "N 0"},
            {"ORDNUMBER(3)", "ERR DBCMD/1006 Argument error: ORDNUMBER"},
            {"ORDNAME('2')", "ERR DBCMD/1006 Argument error: ORDNAME"},
            {"ORDNAME(99)", "C \"\""},
            {"ORDKEY('borncode')", "C \"DTOS(BORN)+CODE\""},
            {"ORDFOR(ORDNUMBER('ACTNAME'))", "C \"ACTIVE .AND. AMOUNT > 0\""},
            {"ORDKEY(.T.)", "ERR DBCMD/1006 Argument error: ORDKEY"},
            {"ORDBAGNAME(1)", "C \"customers_cdx\""},
            {"ORDBAGEXT()", "C \".cdx\""},
            {"ORDDESCEND('AMTDESC')", "L .T."},
            {"ORDISUNIQUE('CITY')", "L .T."},
            {"DBORDERINFO(25, , 'AMOUNT')", "N 8"},
            {"DBORDERINFO(13, , 'CITY')", "L .T."},
            {"DBORDERINFO(5)", "C \"\""},
            {"ORDSETFOCUS('BORN'), INDEXKEY(0)", "C \"BORN\""},
        },
        "ORDSETFOCUS(0)");
}

// ORDSCOPE acts on the controlling order, so the reset has to focus NAME to clear both its scopes
// before it returns to natural order. DBGOTO(5) is why ORDKEYNO() answers 5 there.
TEST(OrderFunctions, KeyCountsPositionsScopesAndKeys) {
  TableDir dir;
  RunOn(CopyOfCustomers(dir),
        {
            {"ORDKEYCOUNT()", "N 200"},                       // natural order: the records
            {"ORDKEYNO()", "N 5"},
            {"ORDKEYCOUNT('ACTNAME')", "N 102"},              // a FOR condition's keys only
            {"ORDKEYNO('AMTDESC')", "N 116"},
            {"ORDKEYCOUNT(8)", "N 200"},                      // no such order: as natural
            {"ORDKEYVAL()", "U NIL"},
            {"ORDSETFOCUS('NAME'), ORDKEYVAL()", "C \"FRANK MILLER                  \""},
            {"ORDSETFOCUS('AMTDESC'), ORDKEYVAL()", "N 195.95"},
            {"ORDSETFOCUS('ACTNAME'), DBGOTO(3), ORDKEYVAL()", "U NIL"},  // left out by FOR
            {"ORDSETFOCUS('NAME'), ORDSCOPE(0, 'F'), ORDSCOPE(1, 'G'), ORDKEYCOUNT()", "N 27"},
            {"ORDSETFOCUS('NAME'), ORDSCOPE(0, 'G'), ORDSCOPE(1, 'F'), ORDKEYCOUNT()", "N 0"},
            {"ORDSETFOCUS('NAME'), ORDSCOPE(0, 'F'), ORDSCOPE(0, NIL), ORDKEYCOUNT()", "N 200"},
            {"ORDSETFOCUS('NAME'), ORDKEYGOTO(1), ORDKEYNO()", "N 1"},
            {"ORDSETFOCUS('NAME'), ORDKEYGOTO(500), EOF()", "L .T."},
            {"ORDSETFOCUS('CITY'), DBGOTOP(), ORDSKIPUNIQUE(), ORDKEYNO() > 1", "L .T."},
            {"DBSEEK('X')", "ERR DBFCDX/1201 Workarea not indexed"},
        },
        "ORDSETFOCUS(0), DBGOTO(5), ORDSETFOCUS('NAME'), ORDSCOPE(0, NIL), ORDSCOPE(1, NIL), ORDSETFOCUS(0)");
}

// ORDSCOPE, ORDDESCEND, ORDKEYCOUNT, ORDKEYGOTO, ORDSKIPUNIQUE and DBORDERINFO ask the same
// order information as the order requests: setting answers the value before, a name that names
// no order answers as the natural order does, and CDX counts and places keys within the filter.
TEST(OrderFunctions, ScopesFlagsAndCountsGoThroughTheOrderInformation) {
  // With an empty `before` these cases form one sequence, and moving one changes the answers after
  // it. Reading ORDSCOPE(0) leaves the scope alone and only an explicit NIL clears it, but
  // ORDSCOPE(2) without a value clears both ends.
  TableDir dir;
  RunOn(CopyOfCustomers(dir),
        {
            {"ORDSETFOCUS('NAME'), ORDSCOPE(0, 'F')", "U NIL"},
            {"ORDSCOPE(0, 'G')", "C \"F\""},
            {"ORDSCOPE(0)", "C \"G\""},
            {"ORDSCOPE(1, 'H')", "U NIL"},
            {"ORDSCOPE(0, NIL)", "C \"G\""},
            {"ORDSCOPE(0)", "U NIL"},
            {"ORDSCOPE(1)", "C \"H\""},
            {"ORDSCOPE(2, 'F')", "U NIL"},
            {"ORDSCOPE(0) + ORDSCOPE(1)", "C \"FF\""},
            {"ORDSCOPE(2)", "U NIL"},
            {"ORDSCOPE(1)", "U NIL"},
            {"DBORDERINFO(39, , 'NAME', 'K')", "U NIL"},
            {"DBORDERINFO(39, , 'NAME')", "C \"K\""},
            {"DBORDERINFO(41, , 'NAME')", "C \"K\""},
            {"ORDKEYCOUNT()", "N 200"},
            {"ORDDESCEND('NAME', , .T.)", "L .F."},
            {"ORDDESCEND('NAME')", "L .T."},
            {"DBORDERINFO(12, , 'NAME', .F.)", "L .T."},
            {"ORDDESCEND()", "L .F."},
            {"DBORDERINFO(4)", "U NIL"},
            {"DBORDERINFO(5, , 'NOSUCH')", "C \"\""},
            {"DBORDERINFO(26, , 99)", "N 200"},
            {"DBSETFILTER({|| AMOUNT > 100 }, 'AMOUNT > 100'), ORDKEYCOUNT()", "N 135"},
            {"ORDSETFOCUS(0), ORDKEYCOUNT()", "N 135"},
            {"ORDSETFOCUS('NAME'), ORDKEYGOTO(2), AMOUNT > 100 .AND. ORDKEYNO() == 2", "L .T."},
            {"DBCLEARFILTER(), ORDSETFOCUS(0), ORDKEYGOTO(3), RECNO()", "N 3"},
            {"ORDKEYGOTO(999), EOF()", "L .T."},
            {"DBGOTO(7), ORDSKIPUNIQUE(), RECNO()", "N 8"},
            {"ORDSKIPUNIQUE(-1), RECNO()", "N 7"},
        },
        "");
}

// Each case builds on the orders left by the one before: BYQTY, BIG and byname make three, and
// clearing the list leaves none. BIG holds 5 keys because QTY runs from 1 to 10 and only 6 to 10
// pass its condition. The rebuilt byname counts 10, so the deleted record 4 keeps its key.
TEST(OrderFunctions, CreateListRebuildAndDropOrders) {
  TableDir dir;
  const std::string file = dir.MakeTen("ten.dbf", "DBFCDX");
  RunOn(file,
        {
            {"ORDCOUNT()", "N 0"},
            {"ORDCREATE(, 'BYQTY', 'QTY'), ORDCOUNT()", "N 1"},  // into the production bag
            {"ORDSETFOCUS()", "C \"BYQTY\""},                     // the new order has focus
            {"ORDCONDSET('QTY > 5'), ORDCREATE(, 'BIG', 'QTY'), ORDKEYCOUNT('BIG')", "N 5"},
            {"ORDFOR('BIG')", "C \"QTY > 5\""},
            {"DBCREATEINDEX('byname', 'NAME'), ORDBAGNAME()", "C \"byname\""},
            {"ORDCOUNT()", "N 3"},
            {"ORDLISTCLEAR(), ORDCOUNT()", "N 0"},
            {"ORDLISTADD('byname'), ORDCOUNT()", "N 1"},
            {"DBREINDEX(), ORDKEYCOUNT(1)", "N 10"},
            {"ORDDESTROY('byname'), ORDCOUNT()", "N 0"},
            {"ORDCREATE(, 'X', '')", "ERR DBCMD/1015 Argument error: ORDCREATE"},
        },
        "");
  // ORDLISTCLEAR only took the production bag off the list; its file must still be on disk.
  EXPECT_TRUE(std::filesystem::exists(dir.File("ten.cdx")));
}

TEST(OrderFunctions, NeedAnAreaAndRefuseFileWritesToClientText) {
  RegisterDbFunctions(FunctionTable::Global());
  std::thread t([] {
    Thread().error_handler = &BreakOnError;
    EXPECT_EQ(Outcome("ORDNAME(1)"), "ERR DBCMD/2001 Workarea not in use: ORDNAME");
    EXPECT_EQ(Outcome("ORDKEYCOUNT()"), "ERR DBCMD/2001 Workarea not in use: ORDKEYCOUNT");
    // INDEXORD answers 0 without an area, where the two calls above raise an error.
    EXPECT_EQ(Outcome("INDEXORD()"), "N 0");
    // The calls pass no arguments: for client text the name itself must fail to resolve, before
    // arguments or the work area are looked at.
    for (const char* fn : {"ORDCREATE", "ORDLISTADD", "ORDLISTREBUILD", "ORDDESTROY", "DBSETINDEX",
                           "DBREINDEX", "DBCREATEINDEX"}) {
      EXPECT_EQ(Outcome(std::string(fn) + "()", CompileContext::kClient),
                "ERR BASE/1001 Undefined function: " + std::string(fn))
          << fn;
    }
    // The work area error shows that client text does reach ORDCOUNT, which writes no file.
    EXPECT_EQ(Outcome("ORDCOUNT()", CompileContext::kClient), "ERR DBCMD/2001 Workarea not in use: ORDCOUNT");
  });
  t.join();
}

}  // namespace
}  // namespace rilo::runtime::rdd
