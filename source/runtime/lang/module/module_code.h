// The compiled form of a module: its functions and statements, kept by the module's
// CompiledExpr (so a code block made by module code keeps them alive after a reload), and the
// Module handle the public API hands out.
// Owns: ModuleCodeImpl owns the statements and the module's private function entries; a Module
// holds a reference on its CompiledExpr.  Threads: immutable after compiling, apart from the
// statics (ModuleCode::statics under statics_mu) and their one-time initialisation.
// Layer: lang (internal).
#pragma once

#include <cstdint>
#include <deque>
#include <memory>
#include <mutex>
#include <string>
#include <unordered_map>
#include <vector>

#include "runtime/lang/eval.h"
#include "runtime/lang/expr_node.h"
#include "runtime/lang/function_table.h"
#include "runtime/lang/module.h"
#include "runtime/lang/module/statement.h"

namespace rilo::runtime {

namespace detail {

class ModuleCodeImpl;

struct ModuleFunction {
  std::string name;  // upper case
  bool is_static = false;
  // Locals live in the call's stack frame, or, when a code block refers to them, in a frame
  // on the heap that the blocks share (so a block that stays in a local of the function does
  // not keep the function's other locals, nor itself, alive).
  struct Place {
    bool captured = false;
    uint16_t index = 0;
  };
  std::vector<Place> params;  // where each parameter is stored
  uint16_t n_stack = 0;
  uint16_t n_captured = 0;
  Stmt* body = nullptr;
  const FunctionEntry* entry = nullptr;  // the module's own entry (calls inside the module)
  const ModuleCodeImpl* code = nullptr;
};

class ModuleCodeImpl final : public ModuleCode {
 public:
  Stmt* NewStmt(StmtKind kind, uint32_t line) {
    stmts_.push_back(std::make_unique<Stmt>());
    stmts_.back()->kind = kind;
    stmts_.back()->line = line;
    return stmts_.back().get();
  }

  std::string file;
  const CompiledExpr* expr = nullptr;         // the owner of the nodes (owns this object)
  std::deque<ModuleFunction> functions;       // source order; addresses stable
  std::deque<FunctionEntry> entries;          // one per function, bound to the function
  std::unordered_map<std::string, ModuleFunction*> by_name;
  // Initialisers of the statics (module- and function-level), run once before the first call.
  std::vector<std::pair<uint32_t, Node*>> static_inits;
  mutable std::once_flag statics_once;

 private:
  std::vector<std::unique_ptr<Stmt>> stmts_;
};

// Runs a module function with the given arguments in the calling thread. With `back`, the
// values the parameters hold at the return go there (argc of them), so that a caller that
// passed @var can store them into its variables.
Value RunModuleFunction(const ModuleFunction& fn, const Value* args, uint32_t argc,
                        Value* back = nullptr);

}  // namespace detail

}  // namespace rilo::runtime
