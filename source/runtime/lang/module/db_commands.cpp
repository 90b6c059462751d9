// The database commands of module code, compiled to the calls of the database functions they
// stand for (the established dialect's preprocessor makes the same calls).
#include <string>
#include <vector>

#include "runtime/lang/function_table.h"
#include "runtime/lang/module/statement_reader.h"
#include "runtime/lang/names.h"

namespace rilo::runtime::detail {

namespace {

// Minimum length passed with keywords that may be shortened; the three-letter and shorter command
// words pass 0 instead.
constexpr size_t kAbbrev = 4;

// A name written bare (file, alias, tag: taken as text), in quotes, or as (expression).
Node* NameArg(ExprBuilder& b, StatementReader& r) {
  r.SkipBlanks();
  if (r.AtEnd()) r.Fail("name expected");
  char c = r.text()[r.pos()];
  // An opening parenthesis, a quote or & marks a computed name, so the expression compiler takes
  // it from here.
  if (c == '(' || c == '"' || c == '\'' || c == '&') return b.Expr(r);
  std::string raw = r.RawName();
  // A name of digits alone becomes a number: SELECT 2 passes the integer 2 to DBSELECTAREA, while
  // SELECT cust passes the text "cust".
  bool digits = !raw.empty() && raw.find_first_not_of("0123456789") == std::string::npos;
  if (digits) return b.Const(Value::Integer(std::stoll(raw)));
  return b.Const(Value::String(raw));
}

// The source text of the expression at the reader's position, and its nodes.
struct Piece {
  size_t offset;
  std::string text;
  Node* node;
};

// Parsing is what finds the end of the expression, so the text is cut out between the reader's
// positions before and after it. In FOR age > 30 NEXT 5 the text is "age > 30". Callers that need
// a block compile this text again through BlockOf.
Piece ExprPiece(ExprBuilder& b, StatementReader& r) {
  r.SkipBlanks();
  size_t at = r.pos();
  Node* n = b.Expr(r);
  std::string text(r.text().substr(at, r.pos() - at));
  while (!text.empty() && (text.back() == ' ' || text.back() == '\t')) text.pop_back();
  return {at, std::move(text), n};
}

// FOR / WHILE / NEXT / RECORD / REST / ALL of the record-processing commands.
struct Scope {
  // A null node means the clause was not written, and it is handed on as null to the function
  // called.
  Node* for_block = nullptr;
  Node* while_block = nullptr;
  Node* next = nullptr;
  Node* record = nullptr;
  bool rest = false;
  bool all = false;
  std::string for_text;
  // ALL counts as a scope too, which is what sends DELETE ALL through DBEVAL instead of acting on
  // the current record alone.
  bool any() const { return for_block || while_block || next || record || rest || all; }
};

// Takes the clauses in any order, a repeated one replacing the earlier. The first word that is no
// clause ends the loop without an error and stays unread for the caller.
Scope ReadScope(ExprBuilder& b, StatementReader& r) {
  Scope s;
  while (!r.AtEnd()) {
    if (r.AcceptWord("FOR")) {
      Piece p = ExprPiece(b, r);
      s.for_text = p.text;
      s.for_block = b.BlockOf(r, p.offset, p.text);
    } else if (r.AcceptWord("WHILE", kAbbrev)) {
      Piece p = ExprPiece(b, r);
      s.while_block = b.BlockOf(r, p.offset, p.text);
    } else if (r.AcceptWord("NEXT")) {
      s.next = b.Expr(r);
    } else if (r.AcceptWord("RECORD", kAbbrev)) {
      s.record = b.Expr(r);
    } else if (r.AcceptWord("REST")) {
      s.rest = true;
    } else if (r.AcceptWord("ALL")) {
      s.all = true;
    } else {
      break;
    }
  }
  return s;
}

Node* Logical(ExprBuilder& b, bool v) { return b.Const(Value::Logical(v)); }

// DBEVAL(block, for, while, next, record, rest): the command's action over its scope.
Node* EvalOverScope(ExprBuilder& b, Node* action, const Scope& s) {
  // The arguments are positional, so absent clauses keep their place as null. ALL has no argument
  // of its own; it shows only as the lack of any limit.
  return b.Call("DBEVAL", {action, s.for_block, s.while_block, s.next, s.record, Logical(b, s.rest)});
}

// A command with an optional scope: the action on the current record, or over the scope.
Node* ScopedAction(ExprBuilder& b, StatementReader& r, const char* fn) {
  // DELETE alone becomes a plain DBDELETE() call; DELETE FOR x becomes DBEVAL with a block
  // compiled from the text "DBDELETE()" and a second block for x.
  size_t at = r.pos();
  Scope s = ReadScope(b, r);
  if (!s.any()) return b.Call(fn, {});
  return EvalOverScope(b, b.BlockOf(r, at, std::string(fn) + "()"), s);
}

// The first of the names that has a function now (COMMIT and UNLOCK ALL prefer the forms
// over all areas when the runtime has them).
const char* Available(const char* preferred, const char* fallback) {
  // Decided while the module is compiled: the chosen name is fixed in the code, and a function
  // registered later does not change it.
  return FunctionTable::Global().Find(preferred) ? preferred : fallback;
}

Node* Use(ExprBuilder& b, StatementReader& r) {
  // USE with nothing after it closes the current area.
  if (r.AtEnd()) return b.Call("DBCLOSEAREA", {});
  Node* file = NameArg(b, r);
  Node* alias = nullptr;
  Node* via = nullptr;
  bool is_new = false, exclusive = false, shared = false, readonly = false;
  std::vector<Node*> indexes;
  while (!r.AtEnd()) {
    if (r.AcceptWord("ALIAS", kAbbrev)) {
      alias = NameArg(b, r);
    } else if (r.AcceptWord("VIA")) {
      via = b.Expr(r);
    } else if (r.AcceptWord("NEW")) {
      is_new = true;
    } else if (r.AcceptWord("EXCLUSIVE", kAbbrev)) {
      exclusive = true;
    } else if (r.AcceptWord("SHARED", kAbbrev)) {
      shared = true;
    } else if (r.AcceptWord("READONLY", kAbbrev)) {
      readonly = true;
    } else if (r.AcceptWord("INDEX", kAbbrev)) {
      do {
        indexes.push_back(NameArg(b, r));
      } while (r.AcceptChar(','));
    } else {
      r.Fail("unexpected '" + std::string(r.text().substr(r.pos())) + "' in USE");
    }
  }
  // Null when neither word is given, leaving the choice to DBUSEAREA. SHARED gives true, EXCLUSIVE
  // gives false, and with both EXCLUSIVE wins.
  Node* share = (shared || exclusive) ? Logical(b, !exclusive) : nullptr;
  Node* open = b.Call("DBUSEAREA", {Logical(b, is_new), via, file, alias, share, Logical(b, readonly)});
  if (indexes.empty()) return open;
  // USE ... INDEX a, b: the open, then each index added, as one expression list.
  std::vector<Node*> steps{open};
  // The area has to be open before an index can be added to it, and the indexes keep the order in
  // which they were written.
  for (Node* ix : indexes) steps.push_back(b.Call("ORDLISTADD", {ix}));
  return b.List(std::move(steps));
}

Node* Replace(ExprBuilder& b, StatementReader& r) {
  // REPLACE f WITH e [, g WITH e2] [scope]: assignments to the fields, as one block when a
  // scope repeats them.
  std::string assigns;
  // The command is rewritten as assignment text and compiled from that. Letter case aside, REPLACE
  // qty WITH 5, cust->name WITH "A" becomes _FIELD->qty := (5), cust->name := ("A").
  std::vector<size_t> offsets;
  do {
    r.SkipBlanks();
    size_t at = r.pos();
    std::string target = r.Identifier("field name");
    if (r.AcceptChar('-')) {
      if (!r.AcceptChar('>')) r.Fail("'->' expected");
      target += "->" + r.Identifier("field name");
    } else {
      // The prefix ties a bare name to the field, so a memory variable of the same name is not
      // assigned instead.
      target = "_FIELD->" + target;
    }
    r.ExpectWord("WITH");
    Piece value = ExprPiece(b, r);
    if (!assigns.empty()) assigns += ", ";
    // The parentheses hold the value together as one operand, whatever operators it contains.
    assigns += target + " := (" + value.text + ")";
    offsets.push_back(at);
  } while (r.AcceptChar(','));
  size_t scope_at = r.pos();
  Scope s = ReadScope(b, r);
  size_t at = offsets.empty() ? scope_at : offsets[0];
  // Without a scope the outer parentheses turn the comma-separated assignments into a single
  // expression; as a block body the list needs none.
  if (!s.any()) return b.FromText(r, at, "(" + assigns + ")");
  return EvalOverScope(b, b.BlockOf(r, at, assigns), s);
}

Node* Index(ExprBuilder& b, StatementReader& r) {
  r.ExpectWord("ON");
  Piece key = ExprPiece(b, r);
  Node* tag = nullptr;
  Node* file = nullptr;
  Node* for_text = nullptr;
  Node* for_block = nullptr;
  bool unique = false, descend = false, additive = false;
  while (!r.AtEnd()) {
    if (r.AcceptWord("TAG")) {
      tag = NameArg(b, r);
    } else if (r.AcceptWord("TO")) {
      file = NameArg(b, r);
    } else if (r.AcceptWord("FOR")) {
      Piece p = ExprPiece(b, r);
      for_text = b.Const(Value::String(p.text));
      for_block = b.BlockOf(r, p.offset, p.text);
    } else if (r.AcceptWord("UNIQUE", kAbbrev)) {
      unique = true;
    } else if (r.AcceptWord("DESCENDING", kAbbrev)) {
      descend = true;
    } else if (r.AcceptWord("ADDITIVE", kAbbrev)) {
      additive = true;
    } else {
      r.Fail("unexpected '" + std::string(r.text().substr(r.pos())) + "' in INDEX");
    }
  }
  // Checked after the loop because TAG and TO may come in any order among the other clauses.
  if (!tag && !file) r.Fail("TAG or TO expected");
  // The key goes in twice, as text and as a block compiled from that same text, so the two cannot
  // differ.
  Node* create = b.Call("ORDCREATE", {file, tag, b.Const(Value::String(key.text)),
                                      b.BlockOf(r, key.offset, key.text), Logical(b, unique)});
  // UNIQUE is an argument of ORDCREATE itself; only FOR, DESCENDING and ADDITIVE need the extra
  // ORDCONDSET call.
  if (!for_block && !descend && !additive) return create;
  // The nulls hold places: descending must stay the 11th argument and additive the 13th.
  Node* cond = b.Call("ORDCONDSET", {for_text, for_block, nullptr, nullptr, nullptr, nullptr,
                                     nullptr, nullptr, nullptr, nullptr, Logical(b, descend),
                                     nullptr, Logical(b, additive)});
  // ORDCONDSET sets the conditions for the order created next, so it has to run before ORDCREATE.
  return b.List({cond, create});
}

// Handles ORDER, FILTER and INDEX. For other settings it returns null, and the caller then rewinds
// the reader.
Node* Set(ExprBuilder& b, StatementReader& r) {
  if (r.AcceptWord("ORDER", kAbbrev)) {
    r.ExpectWord("TO");
    // SET ORDER TO without a name selects order 0, the natural record order.
    if (r.AtEnd()) return b.Call("ORDSETFOCUS", {b.Const(Value::Integer(0))});
    if (r.AcceptWord("TAG")) {
      Node* tag = NameArg(b, r);
      Node* bag = nullptr;
      if (r.AcceptWord("IN")) bag = NameArg(b, r);
      return b.Call("ORDSETFOCUS", {tag, bag});
    }
    // Without TAG the operand is an expression, not a bare name: SET ORDER TO 2 passes the number
    // 2.
    return b.Call("ORDSETFOCUS", {b.Expr(r)});
  }
  if (r.AcceptWord("FILTER", kAbbrev)) {
    r.ExpectWord("TO");
    if (r.AtEnd()) return b.Call("DBCLEARFILTER", {});
    Piece p = ExprPiece(b, r);
    return b.Call("DBSETFILTER", {b.BlockOf(r, p.offset, p.text), b.Const(Value::String(p.text))});
  }
  if (r.AcceptWord("INDEX", kAbbrev)) {
    r.ExpectWord("TO");
    std::vector<Node*> files;
    // ADDITIVE is looked for first, as NameArg would otherwise take the word for a file name.
    if (!r.AtEnd() && !KeywordMatches(r.PeekWord(), "ADDITIVE", kAbbrev)) {
      do {
        files.push_back(NameArg(b, r));
      } while (r.AcceptChar(','));
    }
    bool additive = r.AcceptWord("ADDITIVE", kAbbrev);
    std::vector<Node*> steps;
    // SET INDEX TO a, b clears the list, then adds a and b; with ADDITIVE the clearing is left
    // out. SET INDEX TO alone only clears.
    if (!additive) steps.push_back(b.Call("ORDLISTCLEAR", {}));
    for (Node* f : files) steps.push_back(b.Call("ORDLISTADD", {f}));
    // SET INDEX TO ADDITIVE names no file and clears nothing, so a NIL constant keeps the list
    // from being empty.
    if (steps.empty()) steps.push_back(b.Const(Value()));
    return b.List(std::move(steps));
  }
  return nullptr;
}

}  // namespace

// Tries the command words in turn and returns the node for the first that matches. Null means the
// statement is not one of these commands, with the reader left where it was.
Node* CompileDbCommand(ExprBuilder& b, StatementReader& r, const std::string& word) {
  size_t start = r.pos();
  auto take = [&](std::string_view keyword, size_t min = kAbbrev) {
    if (!KeywordMatches(word, keyword, min)) return false;
    // Consumes the word as it was written, so a shortened keyword is skipped correctly. Nothing is
    // read before a match, which lets the tests follow one another.
    r.AcceptWord(word);
    return true;
  };
  if (take("USE", 0)) return Use(b, r);
  if (take("SELECT")) return b.Call("DBSELECTAREA", {NameArg(b, r)});
  if (take("GOTO") || take("GO", 0)) {
    // TOP and BOTTOM are tested before the expression, so GO TOP never reads a variable called
    // top.
    if (r.AcceptWord("TOP")) return b.Call("DBGOTOP", {});
    if (r.AcceptWord("BOTTOM", kAbbrev)) return b.Call("DBGOBOTTOM", {});
    return b.Call("DBGOTO", {b.Expr(r)});
  }
  if (take("SKIP")) {
    // ALIAS directly after SKIP is not a count; the count then stays null, as for SKIP alone.
    Node* n = r.AtEnd() || KeywordMatches(r.PeekWord(), "ALIAS", kAbbrev) ? nullptr : b.Expr(r);
    if (r.AcceptWord("ALIAS", kAbbrev)) {
      std::string alias = r.Identifier("alias");
      return b.InAlias(alias, b.Call("DBSKIP", {n}));
    }
    return b.Call("DBSKIP", {n});
  }
  if (take("SEEK")) {
    Node* key = b.Expr(r);
    bool soft = false, last = false;
    while (!r.AtEnd()) {
      if (r.AcceptWord("SOFTSEEK", kAbbrev)) {
        soft = true;
      } else if (r.AcceptWord("LAST")) {
        last = true;
      } else {
        break;
      }
    }
    // SOFTSEEK left out passes null, not false, so that DBSEEK falls back on the SET SOFTSEEK
    // setting.
    return b.Call("DBSEEK", {key, soft ? Logical(b, true) : nullptr, Logical(b, last)});
  }
  if (take("LOCATE")) {
    Scope s = ReadScope(b, r);
    // The search has its own function, so the clauses go straight to it and not through DBEVAL.
    return b.Call("__DBLOCATE", {s.for_block, s.while_block, s.next, s.record, Logical(b, s.rest)});
  }
  if (take("CONTINUE")) return b.Call("__DBCONTINUE", {});
  if (take("REPLACE")) return Replace(b, r);
  if (take("APPEND")) {
    r.ExpectWord("BLANK", kAbbrev);
    return b.Call("DBAPPEND", {});
  }
  if (take("DELETE")) return ScopedAction(b, r, "DBDELETE");
  if (take("RECALL")) return ScopedAction(b, r, "DBRECALL");
  if (take("INDEX")) return Index(b, r);
  if (take("SET", 0)) {
    if (Node* n = Set(b, r)) return n;
    // The word SET was already consumed by take; going back to the start lets the caller read the
    // whole statement afresh.
    r.set_pos(start);
    return nullptr;
  }
  if (take("COMMIT")) return b.Call(Available("DBCOMMITALL", "DBCOMMIT"), {});
  if (take("UNLOCK")) {
    if (r.AcceptWord("ALL")) return b.Call(Available("DBUNLOCKALL", "DBUNLOCK"), {});
    return b.Call("DBUNLOCK", {});
  }
  if (take("CLOSE")) {
    if (r.AtEnd()) return b.Call("DBCLOSEAREA", {});
    // The keywords are tried before an alias, so CLOSE ALL closes every area and never one named
    // ALL.
    if (r.AcceptWord("ALL") || r.AcceptWord("DATABASES", kAbbrev)) return b.Call("DBCLOSEALL", {});
    if (r.AcceptWord("INDEXES", kAbbrev)) return b.Call("ORDLISTCLEAR", {});
    std::string alias = r.Identifier("alias");
    return b.InAlias(alias, b.Call("DBCLOSEAREA", {}));
  }
  return nullptr;
}

}  // namespace rilo::runtime::detail
