#include "lib_test_util.h"
#include "runtime/lang/eval.h"

namespace rilo::runtime::lib {
namespace {

using namespace testing;

// TYPE (a language function of the process-wide table) and EVAL run compiled code, which
// resolves functions through the process-wide table.
class TypeAndEval : public LibTest {
 protected:
  void SetUp() override {
    LibTest::SetUp();
    RegisterStandardFunctions(FunctionTable::Global());
  }
};

TEST_F(TypeAndEval, TypeOfExpressionText) {
  struct Case {
    const char* text;
    const char* type;
  } cases[] = {
      {"1 + 1", "N"},     {"'a'", "C"},
      {"1 +", "UE"},      {"UPPER('a')", "C"},
      {"UPPER(1)", "UE"}, {"NOSUCHFUNC()", "U"},
      {"{1, 2}", "A"},    {"{|| 1}", "B"},
      {".T.", "L"},       {"NIL", "U"},
      {"", "UE"},         {"STOD('20240101')", "UI"},  // not a reserved function: not evaluated
  };
  const FunctionEntry* type = FunctionTable::Global().Find("TYPE");
  ASSERT_NE(type, nullptr);
  for (const auto& c : cases) {
    Value arg = S(c.text);
    EXPECT_EQ(CallFunction(type, &arg, 1).Str(), c.type) << c.text;
  }
}

TEST_F(TypeAndEval, EvalPassesArguments) {
  Value twice = CompileBlock("{|x| x * 2}", CompileContext::kClient);
  EXPECT_EQ(ValueToText(Call("EVAL", {twice, I(3)})), "         6");
  Value sum = CompileBlock("{|a, b| a + b}", CompileContext::kClient);
  EXPECT_EQ(ValueToText(Call("EVAL", {sum, I(1), I(2)})), "         3");
  EXPECT_EQ(CallError("EVAL", {I(1)}), "BASE/1004 No exported method: EVAL (gencode 13)");
}

TEST_F(TypeAndEval, BlocksDriveArrayFunctions) {
  Value arr = Value::NewArray(0);
  for (int v : {3, 1, 2}) arr.Array().Append(I(v));
  Call("ASORT", {arr, Nil(), Nil(), CompileBlock("{|x, y| x > y}", CompileContext::kClient)});
  EXPECT_EQ(ValueToExp(arr), "{3, 2, 1}");
  EXPECT_EQ(ValueToText(Call("ASCAN", {arr, CompileBlock("{|x| x < 3}", CompileContext::kClient)})),
            "         2");
  Value result = Call("AEVAL", {arr, CompileBlock("{|x, n| x + n}", CompileContext::kClient)});
  EXPECT_EQ(result.Identity(), arr.Identity());  // AEVAL returns the array itself
}

// The result of an expression as "<type letter> <HB_VALTOEXP>", or "ERR <summary>".
std::string Outcome(std::string_view text) {
  try {
    Value v = MacroEval(text, CompileContext::kClient);
    return std::string(1, v.TypeLetter()) + " " + ValueToExp(v);
  } catch (const BreakSignal& b) {
    return b.error() ? "ERR " + ErrorSummary(*b.error()) : "ERR break";
  }
}

ErrorReply BreakOnError(Error&, void*) { return {}; }

class ExpressionRules : public TypeAndEval {
 protected:
  void SetUp() override {
    TypeAndEval::SetUp();
    saved_handler_ = Thread().error_handler;
    Thread().error_handler = BreakOnError;
    Thread().memvars.Clear();
    *Thread().memvars.Private("M_N") = I(7);
  }
  void TearDown() override {
    Thread().memvars.Clear();
    Thread().error_handler = saved_handler_;
    TypeAndEval::TearDown();
  }
  void ExpectOutcomes(std::initializer_list<std::pair<const char*, const char*>> cases) {
    for (const auto& [text, outcome] : cases) EXPECT_EQ(Outcome(text), outcome) << text;
  }

 private:
  ErrorHandlerFn saved_handler_ = nullptr;
};

// A logical constant on either side of .AND./.OR. decides the result or vanishes; the other
// operand is then neither evaluated nor checked.
TEST_F(ExpressionRules, LogicalConstantsFold) {
  ExpectOutcomes({
      {"'x' .OR. .T.", "L .T."},
      {"NOSUCHVAR .OR. .T.", "L .T."},
      {"NOSUCHVAR .AND. .F.", "L .F."},
      {".F. .OR. 'x'", "C \"x\""},
      {"'x' .OR. .F.", "C \"x\""},
      {"1 .AND. .T.", "N 1"},
      {"M_N .AND. .T.", "N 7"},
      {".T. .AND. M_N", "N 7"},
      {"M_N .AND. M_N", "ERR BASE/1066 Argument error: conditional"},  // at run time: checked
      {"(M_N > 1) .AND. M_N", "N 7"},                                    // the right side is not
  });
}

TEST_F(ExpressionRules, TypeEvaluatesBuiltInsEvalAndFoldedLiterals) {
  ExpectOutcomes({
      {"TYPE(\"HB_STOD('20240101')\")", "C \"D\""},   // folded into a date literal
      {"TYPE(\"HB_STOT('20240101')\")", "C \"T\""},
      {"TYPE(\"HB_STOD(M_N)\")", "C \"UI\""},         // not folded: a function call
      {"TYPE(\"EVAL({|| 1})\")", "C \"N\""},          // a message to the block
      {"TYPE(\"EVAL({|| NOSUCHVAR})\")", "C \"U\""},
      {"TYPE(\"ALLTRIM('a')\")", "C \"UI\""},
  });
}

TEST_F(ExpressionRules, MemvarFunctions) {
  ExpectOutcomes({
      {"__MVGET('m_n')", "N 7"},
      {"__MVGET('NOSUCH')", "ERR BASE/1003 Variable does not exist: NOSUCH"},
      {"__MVGET(1)", "ERR BASE/3009 Argument error"},
      {"__MVPUT('M_N', 5) + M_N", "N 10"},
      {"__MVPUT('M_NEW', 'x') + M_NEW", "C \"xx\""},   // created when missing
      {"__MVPUT('M_N') == NIL .AND. M_N == NIL", "L .T."},
      {"__MVEXIST('M_N')", "L .T."},
      {"__MVEXIST('NOSUCH')", "L .F."},
      {"EVAL(MEMVARBLOCK('M_N'), 3) + M_N", "N 6"},
      {"EVAL(MEMVARBLOCK('M_N'))", "N 3"},
      {"MEMVARBLOCK('NOSUCH')", "U NIL"},
      {"MEMVARBLOCK('M_N + 1')", "U NIL"},               // no text gets into the block
  });
}

}  // namespace
}  // namespace rilo::runtime::lib
