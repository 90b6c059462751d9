// Loading the dialect modules under tests/runtime_module/modules and calling their functions.
#pragma once

#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "runtime/lang/eval.h"
#include "runtime/lang/module.h"
#include "runtime/lib/standard_functions.h"
#include "runtime/rdd/db_functions.h"

namespace rilo::runtime::testing {

// Gives the module tests their common steps: read a source from the modules directory, compile it,
// call its functions and compare results as text. LoadTestModule registers the runtime's functions
// first, since AsExp finds HB_VALTOEXP through the same table. RunCases joins the pieces: Args
// turns the argument text into values, and AsExp turns the result back into text.
inline std::string ModuleDir() { return std::string(RILO_SOURCE_DIR) + "/tests/runtime_module/modules/"; }

inline std::string ReadFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream s;
  s << in.rdbuf();
  return s.str();
}

inline void RegisterRuntimeFunctions() {
  // The initialiser of a local static runs once per process, even when threads call together. The
  // two lookups skip a set of functions that is already in the table.
  static bool done = [] {
    if (!FunctionTable::Global().Find("UPPER")) lib::RegisterStandardFunctions(FunctionTable::Global());
    if (!FunctionTable::Global().Find("RECNO")) rdd::RegisterDbFunctions(FunctionTable::Global());
    return true;
  }();
  (void)done;
}

// Compiles tests/runtime_module/modules/<name>; a failure names every diagnostic.
inline ModulePtr LoadTestModule(const std::string& name) {
  RegisterRuntimeFunctions();
  std::string source = ReadFile(ModuleDir() + name);
  EXPECT_FALSE(source.empty()) << "missing test module " << name;
  std::vector<ModuleDiagnostic> diags;
  ModulePtr m = CompileModule(source, name, &diags);
  std::string all;
  for (const auto& d : diags) all += FormatDiagnostic(d) + "\n";
  EXPECT_TRUE(m) << all;
  return m;
}

// The value as the runtime writes it as an expression (HB_VALTOEXP).
inline std::string AsExp(const Value& v) {
  Value arg = v;
  const FunctionEntry* e = FunctionTable::Global().Find("HB_VALTOEXP");
  // The marker text makes the comparison fail readably instead of calling through a null entry.
  if (!e) return "<HB_VALTOEXP missing>";
  Value r = CallFunction(e, &arg, 1);
  return std::string(r.Str());
}

// Arguments written as an expression list: "1, 'a'" -> {1, "a"}.
inline std::vector<Value> Args(const std::string& list) {
  if (list.empty()) return {};
  // The braces make the list one array expression, so a single evaluation yields all arguments in
  // order.
  Value arr = MacroEval("{" + list + "}", CompileContext::kTrusted);
  return arr.Array().items();
}

struct Case {
  const char* function;
  const char* args;      // expression list
  const char* expected;  // HB_VALTOEXP of the result
};

// Cases run in the given order on one module, so statics changed by one case are seen by the next.
inline void RunCases(const Module& m, const std::vector<Case>& cases) {
  for (const Case& c : cases) {
    std::vector<Value> args = Args(c.args);
    Value r = CallModuleFunction(m, c.function, args.data(), static_cast<uint32_t>(args.size()));
    EXPECT_EQ(AsExp(r), c.expected) << c.function << "(" << c.args << ")";
  }
}

}  // namespace rilo::runtime::testing
