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

}  // namespace
}  // namespace rilo::runtime::lib
