// Functions, parameters, locals, assignments and the simple statements of module code.
#include <gtest/gtest.h>

#include "runtime_module/module_test_support.h"

namespace rilo::runtime::testing {
namespace {

// Each row gives a function name, its arguments as source text and the result in expression form,
// so strings keep their quotes and "3" can only be a number. "add" shows that names ignore case,
// and COUNTDOWN with 0 covers a loop that never runs. RECURSE(5) must give 5 * 4 * 3 * 2 * 1 =
// 120.
TEST(ModuleBasics, FunctionsParametersAndSimpleStatements) {
  ModulePtr m = LoadTestModule("basics.prg");
  ASSERT_TRUE(m);
  RunCases(*m, {
                   {"ADD", "1, 2", "3"},
                   {"add", "'a', 'b'", "\"ab\""},
                   {"COUNTDOWN", "3", "\"321/3\""},
                   {"COUNTDOWN", "0", "\"/0\""},
                   {"CLASSIFY", "-4", "\"neg\""},
                   {"CLASSIFY", "0", "\"zero\""},
                   {"CLASSIFY", "9", "\"pos\""},
                   {"COMPOUND", "", "1.00"},
                   {"CONTINUED", "3, 4", "13"},
                   {"NOTHINGBACK", "", "NIL"},
                   {"PARAMCOUNT", "1, 2", "2"},
                   {"PARAMCOUNT", "", "0"},
                   {"MISSINGARGS", "1", ".T."},
                   {"CALLSHIDDEN", "", "\"hidden-x\""},
                   {"RECURSE", "5", "120"},
               });
}

TEST(ModuleBasics, NamesListsThePublicFunctionsOnly) {
  ModulePtr m = LoadTestModule("basics.prg");
  ASSERT_TRUE(m);
  std::vector<std::string> names = ModuleFunctionNames(*m);
  // Vector equality also fixes the order of the names, not just the set.
  EXPECT_EQ(names, (std::vector<std::string>{"ADD", "COUNTDOWN", "CLASSIFY", "COMPOUND", "CONTINUED",
                                             "NOTHINGBACK", "PARAMCOUNT", "MISSINGARGS", "CALLSHIDDEN",
                                             "RECURSE"}));
  EXPECT_TRUE(ModuleHasFunction(*m, "add"));
  // A non-public function gets the same answer as a name that does not exist.
  EXPECT_FALSE(ModuleHasFunction(*m, "HIDDEN"));
  EXPECT_FALSE(ModuleHasFunction(*m, "NOSUCH"));
}

TEST(ModuleBasics, InstalledFunctionsAreCalledByName) {
  ModulePtr m = LoadTestModule("basics.prg");
  ASSERT_TRUE(m);
  InstallModule(m);
  EXPECT_EQ(AsExp(MacroEval("Add(40, 2)", CompileContext::kTrusted)), "42");
  EXPECT_EQ(InstalledModule().get(), m.get());
  // The function table is process-wide, so leaving the module installed would let ADD leak into
  // later tests. The checks below require both the module pointer and its table entry to be gone.
  UninstallModule();
  EXPECT_FALSE(InstalledModule());
  EXPECT_EQ(FunctionTable::Global().Find("ADD"), nullptr);
}

TEST(ModuleBasics, ForeignBinaryModulesAreRecognised) {
  // The explicit length of 6 keeps the final zero byte, which a plain literal conversion would
  // drop.
  EXPECT_TRUE(LooksLikeForeignBinaryModule(std::string("\xC0HRB\x02\x00", 6)));
  EXPECT_FALSE(LooksLikeForeignBinaryModule("FUNCTION X()"));
  // Three bytes are too few to complete the four-byte signature.
  EXPECT_FALSE(LooksLikeForeignBinaryModule("\xC0HR"));
  std::vector<ModuleDiagnostic> diags;
  EXPECT_FALSE(CompileModule(std::string("\xC0HRB\x02\x00", 6), "riloudf.hrb", &diags));
  // The size is asserted first because indexing an empty vector would be undefined.
  ASSERT_EQ(diags.size(), 1u);
  EXPECT_EQ(diags[0].file, "riloudf.hrb");
}

}  // namespace
}  // namespace rilo::runtime::testing
