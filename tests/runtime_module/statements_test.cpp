// The statements of module code: loops, cases, sequences, variables and code blocks.
#include <gtest/gtest.h>

#include <thread>

#include "runtime_module/module_test_support.h"

namespace rilo::runtime::testing {
namespace {

// Runs functions of three dialect modules and compares their results, mostly through tables of
// function, arguments and expected text. Each test loads its own module, so statics start afresh,
// but within a table they carry over from row to row. The remaining tests call the module
// directly, because they need a caught BreakSignal, a block kept after its module is released, or
// several threads.
TEST(ModuleStatements, LoopsAndCases) {
  ModulePtr m = LoadTestModule("loops.prg");
  ASSERT_TRUE(m);
  // The FORSTEP results end with the counter as the loop leaves it, which is the first value past
  // the limit: 1 to 5 by 2 runs for 1, 3 and 5 and ends at 7. A negative step turns the comparison
  // round, so 5 to 1 by -2 ends at -1.
  RunCases(*m, {
                   {"FORSTEP", "1, 5, 2", "\"1 3 5 after 7\""},
                   {"FORSTEP", "5, 1, -2", "\"5 3 1 after -1\""},
                   {"FORSTEP", "1, 1.5, 0.25", "\"1 1.25 1.50 after 1.75\""},
                   {"FORDEFAULTSTEP", "", "10"},
                   {"FORNONE", "", "0"},
                   {"NESTEDEXITLOOP", "", "\"11,13,31,33,3\""},
                   {"EACHARRAY", "", "10"},
                   {"EACHARRAYDESCEND", "", "\"cba\""},
                   {"EACHHASH", "", "\"12\""},
                   {"EACHSTRING", "", "\"cba\""},
                   {"EACHEMPTY", "", "0"},
                   {"EACHWRITESBACK", "", "\"10,20,30;101,102\""},
                   {"EACHKEEPSDIRECTCHANGES", "", "\"1,20,30\""},
                   {"EACHSTRINGBYVALUE", "", "\"ab\""},
                   {"DOCASE", "-1", "\"neg\""},
                   {"DOCASE", "0", "\"zero\""},
                   {"DOCASE", "5", "\"pos\""},
                   {"CASENOMATCH", "2", "\"none\""},
                   {"CASENOMATCH", "1", "\"one\""},
                   {"SWITCHOF", "1", "\"12\""},
                   {"SWITCHOF", "2", "\"2\""},
                   {"SWITCHOF", "'a'", "\"a\""},
                   {"SWITCHOF", "9", "\"other\""},
                   {"SWITCHINLOOP", "", "\"x;two;x;\""},
                   {"WHILEABBREVIATED", "", "3"},
                   {"KEYWORDSANYCASE", "", "10"},
               });
}

TEST(ModuleStatements, SequencesAndBreak) {
  ModulePtr m = LoadTestModule("sequence.prg");
  ASSERT_TRUE(m);
  // ALWAYSRUNS is called both ways: with .T. the recover part must show up in the text, with .F.
  // it must not, and the always part is expected in both.
  RunCases(*m, {
                   {"CATCHFROMCALLED", "", "\"caught boom\""},
                   {"NORECOVER", "", "\"abd\""},
                   {"ALWAYSRUNS", ".T.", "\"body recover always\""},
                   {"ALWAYSRUNS", ".F.", "\"body always\""},
                   {"ALWAYSONRETURN", "", "\"always after return\""},
                   {"ERRORASBREAK", "", "\"Argument error +\""},
                   {"NESTEDSEQUENCES", "", "\"inner+outer\""},
                   {"EXITFROMSEQUENCEINLOOP", "", "3"},
               });
}

// With no sequence in the module to catch it, BREAK comes out of CallModuleFunction as a C++
// BreakSignal that carries the value given to it. The failure line is reached only if the call
// returns normally.
TEST(ModuleStatements, BreakWithoutSequenceLeavesTheCall) {
  ModulePtr m = LoadTestModule("sequence.prg");
  ASSERT_TRUE(m);
  Value arg = Value::String("out");
  try {
    CallModuleFunction(*m, "THROWER", &arg, 1);
    ADD_FAILURE() << "BREAK did not leave the call";
  } catch (const BreakSignal& b) {
    EXPECT_EQ(AsExp(b.value()), "\"out\"");
  }
}

TEST(ModuleStatements, VariablesAndBlocks) {
  ModulePtr m = LoadTestModule("variables.prg");
  ASSERT_TRUE(m);
  // The first three rows depend on their order: two COUNTER calls give 101 and 102, and CALLS then
  // reports 2.
  RunCases(*m, {
                   {"COUNTER", "", "101"},
                   {"COUNTER", "", "102"},
                   {"CALLS", "", "2"},
                   {"ADDERKEEPSSTATE", "", "13"},
                   {"SHAREDWITHFUNCTION", "", "70"},
                   {"TWOBLOCKSONELOCAL", "", "2"},
                   {"BLOCKSWITHAEVAL", "", "6"},
                   {"BLOCKSWITHASCAN", "15", "3"},
                   {"BLOCKSWITHASCAN", "99", "0"},
                   {"BLOCKSWITHASORT", "", "{3, 2, 1}"},
                   {"NESTEDBLOCKS", "", "24"},
                   {"PRIVATESEENBYCALLEE", "", "\"from caller\""},
                   {"PRIVATEGONEAFTERRETURN", "", "\"U\""},
                   {"PUBLICSTAYS", "", ".F."},
                   {"PUBLICVALUE", "", ".F."},
                   {"PARAMETERSSTATEMENT", "1, 2", "3"},
                   {"LOCALARRAY", "", "3"},
                   {"INCDECFORMS", "", "{6, 6}"},
               });
}

TEST(ModuleStatements, BlocksOutliveTheirFunctionAndTheModule) {
  // Declared outside the inner scope so that the block is still held when m, the test's own
  // reference to the module, is released.
  Value block;
  {
    ModulePtr m = LoadTestModule("variables.prg");
    ASSERT_TRUE(m);
    Value ten = Value::Integer(10);
    block = CallModuleFunction(*m, "MAKEADDER", &ten, 1);
  }
  // The module is gone; its block still has its code and the local it captured.
  Value one = Value::Integer(1);
  EXPECT_EQ(AsExp(EvalBlock(block, &one, 1)), "11");
  // The same call again gives 12 and not 11: the block adds to the captured 10 and keeps the sum,
  // 10 + 1 = 11, then 11 + 1 = 12.
  EXPECT_EQ(AsExp(EvalBlock(block, &one, 1)), "12");
}

TEST(ModuleStatements, StaticsAreSharedByThreads) {
  ModulePtr m = LoadTestModule("variables.prg");
  ASSERT_TRUE(m);
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; ++t)
    threads.emplace_back([&] {
      for (int i = 0; i < 250; ++i) CallModuleFunction(*m, "CALLS", nullptr, 0);
    });
  // The threads use m by reference, so they must end before it goes out of scope.
  for (auto& t : threads) t.join();
  // Four threads made 250 calls each, 1000 in all. COUNTER must still give 101, its first value on
  // a freshly loaded module, so the CALLS calls have not moved it.
  EXPECT_EQ(AsExp(CallModuleFunction(*m, "COUNTER", nullptr, 0)), "101");
}

}  // namespace
}  // namespace rilo::runtime::testing
