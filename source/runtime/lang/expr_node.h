// The compiled form of an expression: a tree of nodes resolved at compile time (function
// entries, local slots, constant folding), with per-node caches for field indexes.
// Owns: a CompiledExpr owns every node of its tree (and of the code blocks inside it).
// Threads: see eval.h (one evaluating thread at a time per compiled expression).
// Layer: lang (internal to the compiler and evaluator).
#pragma once

#include <cstdint>
#include <memory>
#include <string>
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

  // Field-index cache of kName / kField: valid for `cached_area`.
  mutable AreaHandle cached_area;
  mutable int cached_index = 0;
};

}  // namespace rilo::runtime::detail

namespace rilo::runtime {

inline detail::Node* NewNode(CompiledExpr& e, detail::NodeKind kind) {
  e.nodes.push_back(std::make_unique<detail::Node>());
  e.nodes.back()->kind = kind;
  return e.nodes.back().get();
}

}  // namespace rilo::runtime
