// Compile errors: every one reported with the file, line and column, and no module made.
#include <gtest/gtest.h>

#include "runtime_module/module_test_support.h"

namespace rilo::runtime::testing {
namespace {

// Feeds small faulty sources to CompileModule and compares the diagnostics it hands back. One test
// runs a table of sources and looks at the first diagnostic of each; the other compiles a source
// with a mistake in each of two functions, to show that compiling goes on after the first error.
// In both, the returned module must be null.
struct ErrorCase {
  const char* source;
  const char* expected;  // "line:column: message" of the first diagnostic
};

TEST(ModuleCompileErrors, NameLineAndColumn) {
  const ErrorCase cases[] = {
      {"FUNCTION F()\n   RETURN 1 +\n", "2:14: syntax error"},
      {"FUNCTION F()\n   LOCAL x := (1 + \n   RETURN x\n", "2:19: syntax error"},
      {"FUNCTION F()\n   IF .T.\n      x := 1\n", "2:4: ENDIF expected"},
      {"FUNCTION F()\n   DO WHILE .T.\n   ENDIF\n", "3:4: ENDIF without its opening statement"},
      {"FUNCTION F()\n   EXIT\n", "2:4: EXIT outside of a loop"},
      {"FUNCTION F()\n   LOOP\n", "2:4: LOOP outside of a loop"},
      {"x := 1\n", "1:1: statement outside of a function"},
      {"FUNCTION F()\nRETURN 1\nFUNCTION f()\nRETURN 2\n", "3:1: duplicate function F"},
      {"FUNCTION F()\n   LOCAL a, a\n", "2:14: duplicate variable A"},
      {"FUNCTION F()\n   FOR i := 1 UPTO 3\n   NEXT\n", "2:15: TO expected"},
      {"FUNCTION F()\n   /* never closed\n", "2:4: unterminated /* comment"},
      {"FUNCTION F( x )\n   SWITCH x\n   CASE x + 1\n   ENDSWITCH\n", "3:9: CASE of SWITCH needs a constant"},
      {"FUNCTION F()\n   x := 1 ; y := ; z := 3\n", "2:17: syntax error"},
      {"FUNCTION F()\n   USE test ALIAS\n", "2:18: name expected"},
  };
  for (const ErrorCase& c : cases) {
    std::vector<ModuleDiagnostic> diags;
    ModulePtr m = CompileModule(c.source, "bad.prg", &diags);
    EXPECT_FALSE(m) << c.source;
    // An ASSERT, because diags[0] is read below and an empty vector has no such element.
    ASSERT_FALSE(diags.empty()) << c.source;
    EXPECT_EQ(diags[0].file, "bad.prg");
    // Line and column both count from 1: an EXIT after three blanks on the second line gives 2:4.
    // Further diagnostics of the same source don't fail the case.
    EXPECT_EQ(std::to_string(diags[0].line) + ":" + std::to_string(diags[0].column) + ": " + diags[0].message,
              c.expected)
        << c.source;
  }
}

TEST(ModuleCompileErrors, EveryErrorIsReported) {
  std::vector<ModuleDiagnostic> diags;
  EXPECT_FALSE(CompileModule("FUNCTION F()\n   x := +\nFUNCTION G()\n   EXIT\n", "two.prg", &diags));
  // The bad expression in F must give exactly one diagnostic and must not hide the EXIT in G.
  ASSERT_EQ(diags.size(), 2u);
  EXPECT_EQ(diags[0].line, 2u);
  EXPECT_EQ(diags[1].line, 4u);
  EXPECT_EQ(FormatDiagnostic(diags[1]), "two.prg(4:4): EXIT outside of a loop");
}

}  // namespace
}  // namespace rilo::runtime::testing
