// The user-function module: a source file in the runtime's xBase dialect (FUNCTION and
// PROCEDURE definitions, their statements and the common database commands), compiled when it
// is loaded into the node form of the expression compiler and run by its evaluator.
// Owns: a Module owns its compiled code; code blocks made by module code keep that code (and
// its statics) alive on their own.  Threads: a compiled module is immutable apart from its
// statics (locked) and may be called from any number of threads at once; the installed
// module is swapped under a lock, and a call holds a reference to its module until it
// returns, so a reload never frees running code.  Layer: lang.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "runtime/item/value.h"
#include "runtime/lang/eval.h"

namespace rilo::runtime {

namespace detail {
class ModuleCodeImpl;
struct ModuleFunction;
}  // namespace detail

struct ModuleDiagnostic {
  std::string file;
  uint32_t line = 0, column = 0;  // 1-based
  std::string message;
};

// "file(line:column): message", the form load errors are logged in.
std::string FormatDiagnostic(const ModuleDiagnostic& d);

// A compiled module (opaque: use the functions below).
class Module final : public RefCounted {
 public:
  explicit Module(ExprPtr code);
  ~Module() override;
  const detail::ModuleCodeImpl& code() const noexcept;
  // A function by name, public or STATIC; null when the module has none.
  const detail::ModuleFunction* Find(std::string_view name) const;

 private:
  ExprPtr code_;
};
using ModulePtr = RefPtr<Module>;

// Compiles module source. Null on errors, with every diagnostic in *diagnostics (may be null).
ModulePtr CompileModule(std::string_view source, std::string_view file_name,
                        std::vector<ModuleDiagnostic>* diagnostics);

// True for a binary module of the established runtime (first bytes 0xC0 "HRB"), which this
// runtime cannot load.
bool LooksLikeForeignBinaryModule(std::string_view bytes);

// The public (non-STATIC) functions and procedures of a module, upper case, in source order.
std::vector<std::string> ModuleFunctionNames(const Module& module);
bool ModuleHasFunction(const Module& module, std::string_view name);
// The file name the module was compiled from.
std::string_view ModuleFileName(const Module& module);

// Registers the module's public functions in FunctionTable::Global() flagged kFnModule; names a
// previously installed module registered and this one lacks are unregistered. A function whose
// name the program already defines keeps the program's definition. Calls already running keep
// their module alive until they return.
void InstallModule(ModulePtr module);
void UninstallModule();
ModulePtr InstalledModule();

// Calls a public function of the module in the calling thread (as a call through the function
// table would). An unknown name raises BASE/1001 through the thread's error handler.
Value CallModuleFunction(const Module& module, std::string_view name, const Value* args,
                         uint32_t argc);

}  // namespace rilo::runtime
