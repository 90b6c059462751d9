// How aliases name work areas in expressions: alias->FIELD and alias->(expr) with names,
// letters, numbers, texts and odd values, in use or not; SELECT() and ALIAS(); field blocks.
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

ErrorReply BreakOnError(Error&, void*) { return {}; }

// "N 3" (type letter and printed value) or "ERR <summary>".
std::string Outcome(const std::string& text) {
  try {
    Value v = MacroEval(text, CompileContext::kClient);
    return std::string(1, v.TypeLetter()) + " " + lib::ValueToText(v);
  } catch (const BreakSignal& b) {
    return b.error() ? "ERR " + ErrorSummary(*b.error()) : "ERR break";
  }
}

struct Case {
  const char* text;
  const char* outcome;
};

// TEN (NAME, QTY; ten records) open in area 1 on record 3, area 2 unused; area 1 selected again
// before every case.
void RunCases(const std::vector<Case>& cases) {
  TableDir dir;
  const std::string file = dir.MakeTen();
  RegisterDbFunctions(FunctionTable::Global());
  lib::RegisterStandardFunctions(FunctionTable::Global());
  std::thread t([&] {
    Thread().error_handler = &BreakOnError;
    UseAreaInfo ui;
    ui.driver = "DBFNTX";
    ui.open.file = file;
    ui.open.read_only = true;
    ASSERT_TRUE(UseArea(ui).ok());
    AreaTable& areas = AreaTable::ForThread();
    for (const Case& c : cases) {
      areas.SelectArea(1);
      ASSERT_TRUE(areas.Get(1)->GoTo(3).ok());
      EXPECT_EQ(Outcome(c.text), c.outcome) << c.text;
    }
    EXPECT_TRUE(areas.CloseAll().ok());
  });
  t.join();
}

TEST(AliasRules, AliasedExpressionsRunInTheNamedAreaInUseOrNot) {
  RunCases({
      {"(2)->(SELECT())", "N          2"},
      {"(2)->(RECNO())", "N          0"},          // an unused area answers like one
      {"(2)->(EOF())", "L .T."},
      {"(2)->(TEN->QTY)", "N     3"},
      {"(2)->(DBGOTOP())", "ERR DBCMD/2001 Workarea not in use: DBGOTOP"},
      {"(2.7)->(SELECT())", "N          2"},        // truncated
      {"(0)->(SELECT())", "N          2"},          // out of range: the lowest unused area
      {"(70000)->(SELECT())", "N          2"},
      {"(65535)->(SELECT())", "N      65535"},
      {"C->(SELECT())", "N          3"},            // a letter names its area
      {"M_X->(SELECT())", "ERR BASE/1002 Alias does not exist: M_X"},
      {"('ten')->(SELECT())", "N          1"},
      {"('  2')->(SELECT())", "N          2"},        // a text of digits is that number
      {"('M')->(SELECT())", "N      65535"},
      {"('NOSUCH')->(SELECT())", "N          2"},     // an unknown text: silently unused
      {"TEN->(DBSKIP(), RECNO())", "N          4"},
      {"TEN->(DBSKIP(), RECNO()) + RECNO()", "N          8"},  // the area keeps its move
      {"(2)->(SELECT()) + SELECT()", "N          3"},          // and the selection comes back
  });
}

TEST(AliasRules, AliasedFieldsNeedAnAreaInUse) {
  RunCases({
      {"1->QTY", "N     3"},
      {"A->QTY", "N     3"},
      {"('1')->QTY", "N     3"},
      {"(' ten ')->QTY", "N     3"},
      {"(2)->QTY", "ERR BASE/1003 Variable does not exist: QTY"},
      {"B->QTY", "ERR BASE/1003 Variable does not exist: QTY"},
      {"('NOSUCH')->QTY", "ERR BASE/1002 Alias does not exist: NOSUCH"},
      {"('')->QTY", "ERR BASE/1002 Alias does not exist"},
      {"(.T.)->QTY", "ERR BASE/1065 Argument error: &"},
      {"TEN->NOSUCH", "ERR BASE/1003 Variable does not exist: NOSUCH"},
  });
}

TEST(AliasRules, SelectAliasAndFieldBlocks) {
  RunCases({
      {"SELECT()", "N          1"},
      {"SELECT('B')", "N          2"},
      {"SELECT('TEN')", "N          1"},
      {"SELECT(1)", "N          0"},              // only texts name areas
      {"SELECT('NOSUCH')", "N          0"},
      {"ALIAS(0)", "C TEN"},
      {"ALIAS(2)", "C "},
      {"(2)->(ALIAS(1))", "C TEN"},
      {"EVAL(FIELDBLOCK('NAME'))", "C n3        "},
      {"FIELDBLOCK('NOSUCH')", "U NIL"},
      {"FIELDBLOCK('TEN->QTY')", "U NIL"},
      {"EVAL(FIELDWBLOCK('QTY', 1))", "N     3"},
      {"EVAL(FIELDWBLOCK('QTY', 2))", "ERR BASE/1003 Variable does not exist: QTY"},
      {"EVAL(FIELDBLOCK('QTY'), 5)", "ERR DBFNTX/1025 Write not allowed"},  // open read-only
      {"DBSEEK(1)", "ERR DBFNTX/1201 Workarea not indexed"},
      {"FIELDTYPE(1) + STR(FIELDLEN(2), 2) + STR(FIELDDEC(2), 2)", "C C 5 0"},
  });
}

}  // namespace
}  // namespace rilo::runtime::rdd
