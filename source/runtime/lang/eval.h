// The macro compiler and evaluator: expression text -> a compiled tree of pre-resolved nodes
// (functions bound to table entries, fields to indexes cached per area), evaluated without
// re-parsing. This is the one way client text and runtime macros (&) become runnable.
// Owns: a CompiledExpr owns its nodes and constants.  Threads: a compiled expression may be
// evaluated by one thread at a time (its nodes cache per-area field indexes); compile on any
// thread.  Layer: lang.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "runtime/item/value.h"
#include "runtime/lang/error.h"
#include "runtime/lang/function_table.h"

namespace rilo::runtime {

namespace detail {
struct Node;
struct ModuleCode;
}

// A compiled expression: its text, its context and the nodes of its tree (opaque here).
class CompiledExpr final : public RefCounted {
 public:
  CompiledExpr();
  ~CompiledExpr() override;
  std::string text;
  CompileContext context = CompileContext::kTrusted;
  detail::Node* root = nullptr;
  std::vector<std::unique_ptr<detail::Node>> nodes;
  // Statements, functions and statics of module code compiled into these nodes (null for
  // plain expressions).
  std::unique_ptr<detail::ModuleCode> module_code;
};
using ExprPtr = RefPtr<CompiledExpr>;

// Compiles one expression. On a syntax error returns null and, when `error` is given, stores
// the established runtime's macro error there (BASE/1449 "Syntax error", operation "&",
// args = {text}). Nothing is evaluated.
ExprPtr CompileExpr(std::string_view text, CompileContext context, ErrorPtr* error = nullptr);

// Evaluates a compiled expression in the calling thread's state. Runtime errors go through the
// thread's error handler (and may throw BreakSignal). The result owns its bytes.
Value Evaluate(const CompiledExpr& expr);
// As Evaluate, but a string result may borrow a record buffer (valid until the area moves or
// the next evaluation); for keys and filters that consume the value at once.
Value EvaluateBorrowed(const CompiledExpr& expr);

// The source text and context an expression was compiled from.
std::string_view ExprText(const CompiledExpr& expr) noexcept;
CompileContext ExprContext(const CompiledExpr& expr) noexcept;

// &(text): compiles (raising BASE/1449 through the error handler on a syntax error) and
// evaluates. Compiled texts are cached per thread, so a repeated macro is not re-parsed.
Value MacroEval(std::string_view text, CompileContext context);

// Compiles `text` into a code block: a text that starts with "{" and ends with "}" is compiled
// as written, anything else as "{||" + text + "}". Syntax errors raise BASE/1449.
Value CompileBlock(std::string_view text, CompileContext context);

// EVAL(block, args...). A non-block raises BASE/1004 "No exported method" (op EVAL).
Value EvalBlock(const Value& block, const Value* args, uint32_t argc);
// EvalBlock as a read (a filter, key or condition): a data change inside it raises BASE/39
// "Write not allowed" (see ThreadState::read_only_eval).
Value EvalReadBlock(const Value& block, const Value* args, uint32_t argc);

// TYPE(text): "U", "UE", "UI" or the value's type letter (see the established runtime's rules).
std::string MacroType(std::string_view text, CompileContext context);

// The context of the innermost running expression or block (kTrusted when none runs). Any
// function that compiles text at run time (TYPE, a macro helper) must compile in it.
CompileContext CurrentContext() noexcept;

// Registers the functions of the language itself (TYPE). The global table has them from its
// first use.
void RegisterLanguageFunctions(FunctionTable& table);
// The memory-variable functions (__MVGET, __MVPUT, MEMVARBLOCK ...), part of the language ones.
void RegisterMemvarFunctions(FunctionTable& table);

// Number of arguments of the innermost running code block or module function (PCOUNT()).
uint32_t CurrentParamCount() noexcept;

// Inside a native function, before it calls anything: true when its argument i (0-based) was
// written @var, so that the value it leaves in that argument goes back into the variable.
bool ArgPassedByRef(uint32_t i) noexcept;

}  // namespace rilo::runtime
