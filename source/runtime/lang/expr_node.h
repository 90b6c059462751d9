// The compiled form of an expression: a tree of nodes resolved at compile time (function
// entries, local slots, constant folding), with per-node caches for field indexes.
// Owns: a CompiledExpr owns every node of its tree (and of the code blocks inside it).
// Threads: see eval.h (one evaluating thread at a time per compiled expression).
// Layer: lang (internal to the compiler and evaluator).
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "runtime/item/value.h"
#include "runtime/lang/area_hooks.h"
#include "runtime/lang/eval.h"
#include "runtime/lang/function_table.h"
#include "runtime/lang/operators.h"

namespace rilo::runtime::detail {

enum class NodeKind : uint8_t {
  kConst,      // value
  kLocal,      // block parameter: level (0 = innermost block), index
  kName,       // unaliased identifier: field of the current area, else memory variable
  kMemvar,     // M->name
  kField,      // alias->name / FIELD->name (see AliasMode)
  kAliasExpr,  // alias->(expr): kids[0] = expr (plus kids[1] = alias expression when dynamic)
  kCall,       // fn(args): kids = args
  kMacroCall,  // &name(args): kids[0] = name expression, kids[1..] = args
  kIif,        // kids = cond, then, else
  kAnd,
  kOr,
  kNot,
  kNeg,
  kBinary,     // op, kids[0], kids[1]
  kAssign,     // kids[0] = target, kids[1] = value; op_assign: compound operator or none
  kIncDec,     // kids[0] = target; delta; prefix
  kIndex,      // kids[0] = base, kids[1] = index
  kArray,      // kids = elements
  kHash,       // kids = key, value, key, value ...
  kBlock,      // kids = body expressions; nparams; uses_outer
  kList,       // (a, b, c): kids, value of the last
  kMacro,      // &expr: kids[0] = text expression
  kMacroName,  // NAME&VAR: name = static part, kids = memvar parts appended at run time
  kTextMacro,  // "..&name.." string literal expanded at run time: value = the text
  kSend,       // kids[0] = object, name = message, kids[1..] = args; prefix: a call form
  kStatic,     // static variable of module code: index into the owner's StaticSlots
};

enum class AliasMode : uint8_t {
  kCurrent,  // FIELD->x or unaliased
  kNamed,    // ALIAS->x (alias_name)
  kNumber,   // 1->x (alias_number)
  kDynamic,  // (expr)->x or &macro->x: alias_expr gives a name or a number
};

struct Node {
  NodeKind kind = NodeKind::kConst;
  BinOp op = BinOp::kAdd;
  bool has_op = false;      // kAssign: compound assignment with `op`
  bool prefix = false;      // kIncDec
  bool uses_outer = false;  // kBlock: refers to locals of an enclosing block
  bool may_move = false;    // the subtree may run code that moves an area (calls, macros, sends)
  bool alias_is_macro_text = false;  // kDynamic alias from &macro: the text is the alias
  bool by_ref = false;    // an argument written @var: the call stores the callee's value back
  bool ref_args = false;  // kCall / kMacroCall: some argument is by_ref
  int8_t delta = 0;                  // kIncDec: +1 / -1
  AliasMode alias_mode = AliasMode::kCurrent;
  uint16_t level = 0;    // kLocal
  uint16_t index = 0;    // kLocal
  uint16_t nparams = 0;  // kBlock
  int alias_number = 0;
  std::vector<Node*> kids;
  Node* alias_expr = nullptr;
  Value value;                        // kConst, kTextMacro
  std::string name;                   // identifier / field / message (upper case)
  std::string alias_name;             // kNamed alias (upper case)
  const FunctionEntry* fn = nullptr;  // kCall (null: unknown function `name`)

  // Field-index cache of kName / kField: (area serial + 1) << 20 | field index, 0 when empty.
  // One atomic word, so that threads sharing compiled module code never see a torn pair.
  mutable std::atomic<uint64_t> field_cache{0};
};

// What module code keeps beside its nodes (its statements and functions derive from this):
// the static variables, shared by every thread that runs the code.
struct ModuleCode {
  virtual ~ModuleCode() = default;
  std::mutex statics_mu;
  std::vector<Value> statics;
};

// Local variables that outlive their call: a function's frame when a code block inside it
// refers to its locals, and the captured parameters of enclosing blocks.
class LocalsRep final : public RefCounted {
 public:
  explicit LocalsRep(size_t n = 0) : values(n) {}
  std::vector<Value> values;
};

// One activation: the locals of a block or module function, linked to the enclosing ones.
struct Frame {
  Value* locals = nullptr;
  uint32_t count = 0;
  const Frame* outer = nullptr;
  const CompiledExpr* owner = nullptr;
  LocalsRep* shared = nullptr;  // set when `locals` lives in a LocalsRep that blocks may keep
  bool no_capture = false;      // locals no block refers to: a block made here skips them
};

// Evaluates one node in a frame (the evaluator's entry for statement execution).
void EvalNode(const Node* n, const Frame* f, Value& out);
// Evaluates a condition; a non-logical value raises BASE/1066.
bool EvalCondition(const Node* n, const Frame* f);
// Stores v into an assignable node (local, static, memvar, field, element, member, macro).
void AssignNode(const Node* target, const Frame* f, const Value& v);

// The running context and parameter count for the extent of one call (PCOUNT(), the client
// refusal of functions); raises BASE/1999 when calls nest too deep.
class CallScope {
 public:
  CallScope(CompileContext context, uint32_t pcount);
  ~CallScope();
  CallScope(const CallScope&) = delete;
  CallScope& operator=(const CallScope&) = delete;

 private:
  CompileContext saved_;
  uint32_t saved_pcount_;
};

// Resolves identifiers the expression parser meets outside block parameters (the locals and
// statics of the module function being compiled). `block_depth` is the number of code blocks
// around the identifier. Null: the identifier is a field or memory variable as usual.
class NameResolver {
 public:
  virtual ~NameResolver() = default;
  virtual Node* Resolve(CompiledExpr& out, const std::string& name, uint16_t block_depth) = 0;
  // The entry a call of `name` binds to ahead of the function table (the module's own
  // functions); null: the function table decides.
  virtual const FunctionEntry* ResolveCall(const std::string& name) = 0;
};

// True for the nodes an assignment can store into.
bool IsAssignableNode(const Node* n);

// One expression at the start of `text`, nodes added to `out`. `end` is the offset of the
// first token after it (text.size() at the end). On a syntax error ok is false and error_pos
// is the offset where the parser stopped.
struct PrefixParse {
  Node* node = nullptr;
  size_t end = 0;
  bool ok = false;
  size_t error_pos = 0;
};
PrefixParse ParseExpressionPrefix(CompiledExpr& out, std::string_view text, CompileContext context,
                                  NameResolver* resolver);

}  // namespace rilo::runtime::detail

namespace rilo::runtime {

inline detail::Node* NewNode(CompiledExpr& e, detail::NodeKind kind) {
  e.nodes.push_back(std::make_unique<detail::Node>());
  e.nodes.back()->kind = kind;
  return e.nodes.back().get();
}

}  // namespace rilo::runtime
