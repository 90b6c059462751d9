// The compiled statements of module code: control flow around expression nodes of the
// expression compiler (expr_node.h), which do all the computing.
// Owns: nothing; statements and their nodes belong to the module's CompiledExpr.
// Layer: lang (internal to the module compiler and the statement executor).
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "runtime/lang/expr_node.h"

namespace rilo::runtime::detail {

enum class StmtKind : uint8_t {
  kExpr,      // expr: evaluated, the value dropped
  kList,      // body
  kIf,        // conds[i] -> bodies[i]; else_body (DO CASE too)
  kWhile,     // conds[0], body
  kFor,       // init (var := start), var, limit, step (null: 1), body
  kForEach,   // var, expr (array, hash or string), descend, body
  kSwitch,    // expr; conds[i] = case values, bodies[i]; else_body = OTHERWISE
  kSequence,  // body, recover (null: none), var (RECOVER USING target), always (null: none)
  kExit,
  kLoop,
  kReturn,    // expr (null: NIL)
  kPrivate,   // names[i] := inits[i] (null: NIL), created in the function's private scope
  kPublic,    // names[i] := inits[i] (null: .F. for a new variable)
};

struct Stmt {
  StmtKind kind = StmtKind::kExpr;
  bool descend = false;  // kForEach
  uint32_t line = 0;
  Node* expr = nullptr;
  Node* init = nullptr;
  Node* var = nullptr;
  Node* limit = nullptr;
  Node* step = nullptr;
  Stmt* body = nullptr;
  Stmt* else_body = nullptr;
  Stmt* recover = nullptr;
  Stmt* always = nullptr;
  std::vector<Node*> conds;
  std::vector<Stmt*> bodies;
  std::vector<Stmt*> list;  // kList
  std::vector<std::string> names;
  std::vector<Node*> inits;
};

}  // namespace rilo::runtime::detail
