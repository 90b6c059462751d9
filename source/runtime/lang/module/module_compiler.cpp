/*
 * Compiles the source of one module into a CompiledExpr that owns the expression nodes and,
 * through its module_code, the statements and function entries. The source is split into
 * statements and walked twice: DeclareFunctions registers the function headers, then
 * CompileStatements compiles the bodies, so a call can bind to a function defined further down.
 * The statement index i_ is the shared cursor of the second walk: Body advances it, and compound
 * statements leave it on their closing line for the enclosing Body to step over. Expressions go to
 * the expression parser, which calls back into the compiler to resolve names. A statement that
 * fails is reported and skipped, so one run can collect several diagnostics, but a single error
 * makes the result null.
 */
#include "runtime/lang/module/module_compiler.h"

#include <string>
#include <unordered_map>
#include <unordered_set>

#include "runtime/lang/module/module_code.h"
#include "runtime/lang/module/source_lines.h"
#include "runtime/lang/module/statement_reader.h"
#include "runtime/lang/names.h"

namespace rilo::runtime::detail {

// The common entry point of module functions: DeclareFunctions stores it in each FunctionEntry,
// with the ModuleFunction as the entry's data, so one thunk serves them all.
Value ModuleEntryThunk(CallArgs args);

namespace {

// Keywords of the older dialect may be abbreviated to four letters; newer ones may not.
constexpr size_t kAbbrev = 4;

// Names visible in one function (or, for static initialisers, the module level).
struct Scope {
  // Maps a name to the local's id, an index into local_captured_. It is not a frame position;
  // PlaceLocals works that out when the function ends.
  std::unordered_map<std::string, uint16_t> locals;
  // Maps a name to its slot in ModuleCodeImpl's statics. Slots are numbered across the whole
  // module, so two functions can each have a static of the same name.
  std::unordered_map<std::string, uint16_t> statics;
  std::unordered_set<std::string> memvars;
  std::unordered_map<std::string, std::string> fields;  // name -> alias ("" current)
};

// What a compound statement waits for.
enum class Closer : uint8_t { kNone, kFunction, kIf, kCase, kWhile, kFor, kSwitch, kSequence };

// One instance compiles one module. As NameResolver it answers the expression parser's questions
// about names and calls; as ExprBuilder it makes nodes for code that compiles commands, such as
// CompileDbCommand. The nodes it makes go into expr_ or into the CompiledExpr the parser passes
// in.
class Compiler final : public NameResolver, public ExprBuilder {
 public:
  // The compiler keeps a view of the file name and a plain pointer to the list, so both must
  // outlive Run. The list may be null: errors are then counted but not described.
  Compiler(std::string_view file, std::vector<ModuleDiagnostic>* diags) : file_(file), diags_(diags) {}

  // Returns the compiled module, or a null ExprPtr when anything was reported. An unterminated
  // comment does not stop the run, so later errors are still found.
  ExprPtr Run(std::string_view source) {
    expr_ = ExprPtr::Adopt(new CompiledExpr());
    expr_->text = std::string(file_);
    expr_->context = CompileContext::kTrusted;
    auto code = std::make_unique<ModuleCodeImpl>();
    // The raw pointer stays valid after the move below, because expr_ then owns the object. The
    // pointer back to expr_ is raw too: a counted one would form a cycle that keeps both alive.
    code_ = code.get();
    code_->file = std::string(file_);
    code_->expr = expr_.get();
    expr_->module_code = std::move(code);

    split_ = SplitSource(source);
    if (split_.unterminated)
      Diag(split_.unterminated_at, "unterminated /* comment");
    // Must come before CompileStatements, which looks functions up in by_name both for calls and
    // to find where a body is stored.
    DeclareFunctions();
    CompileStatements();
    if (errors_) return ExprPtr();
    return expr_;
  }

  // ---- NameResolver

  Node* Resolve(CompiledExpr& out, const std::string& name, uint16_t depth) override {
    // The function's own names hide the module's, and within the function a local or parameter
    // hides a static, memvar or field. fn_scope_ is null at module level and while the initialiser
    // of a static is read, which leaves only the module's names visible.
    if (fn_scope_) {
      if (auto it = fn_scope_->locals.find(name); it != fn_scope_->locals.end())
        return LocalRef(it->second, depth);
      if (Node* n = Declared(out, *fn_scope_, name)) return n;
    }
    // Null means the name was not declared here; the parser decides what an undeclared name is.
    return Declared(out, module_scope_, name);
  }

  // Returns the module's own entry for a call, or null when the call should go through the
  // program's function table. A static function skips the table check, so it wins inside its
  // module whatever the program defines under that name.
  const FunctionEntry* ResolveCall(const std::string& name) override {
    auto it = code_->by_name.find(name);
    if (it == code_->by_name.end()) return nullptr;
    // A public function named like one of the program's keeps the program's definition, in
    // the module as outside it.
    if (!it->second->is_static) {
      // An entry with kFnModule came from a module and does not count as the program's own, so the
      // module's function still wins over it. An entry without the flag gives null here, and Call
      // then interns the name in the global table.
      const FunctionEntry* program = FunctionTable::Global().Find(name);
      if (program && !(program->flags.load(std::memory_order_relaxed) & kFnModule)) return nullptr;
    }
    return it->second->entry;
  }

  // ---- ExprBuilder

  Node* Expr(StatementReader& r) override {
    // Blanks are skipped first so that the reported positions start at the expression. The parser
    // sees only the rest of the statement, so its error_pos and end are relative and have to be
    // added to the reader's position.
    r.SkipBlanks();
    std::string_view rest = r.text().substr(r.pos());
    PrefixParse p = ParseExpressionPrefix(*expr_, rest, CompileContext::kTrusted, this);
    if (!p.ok) r.FailAt(r.pos() + p.error_pos, "syntax error");
    // The parser takes the longest prefix it can and the reader stays behind it. In "FOR i := 1 TO
    // 10" the first call reads "i := 1" and leaves TO for the caller.
    r.set_pos(r.pos() + p.end);
    return p.node;
  }

  Node* FromText(StatementReader& r, size_t offset, std::string_view text) override {
    // The nodes may keep views of nothing but their own strings: the text can go.
    PrefixParse p = ParseExpressionPrefix(*expr_, text, CompileContext::kTrusted, this);
    // Unlike Expr, the text must be used up completely. A failure is placed at the caller's
    // offset, since positions within this text need not match the statement's.
    if (!p.ok || p.end != text.size()) r.FailAt(offset, "syntax error");
    return p.node;
  }

  Node* List(std::vector<Node*> steps) override {
    Node* n = NewNode(*expr_, NodeKind::kList);
    n->may_move = true;
    n->kids = std::move(steps);
    return n;
  }

  Node* Call(std::string_view name, std::vector<Node*> args) override {
    Node* n = NewNode(*expr_, NodeKind::kCall);
    n->name = UpperAscii(name);
    n->fn = ResolveCall(n->name);
    // A function the module does not define gets an entry from the global table, so the node has a
    // target even when nothing of that name is defined yet.
    if (!n->fn) n->fn = FunctionTable::Global().Intern(n->name);
    // A null argument stands for one that was left out and becomes a constant holding an empty
    // Value. by_ref has to be set on the arguments before this point, since ref_args is derived
    // from it here only.
    for (Node*& a : args) {
      if (!a) a = Const(Value());
      if (a->by_ref) n->ref_args = true;
    }
    n->kids = std::move(args);
    n->may_move = true;
    return n;
  }

  Node* Const(Value v) override {
    Node* n = NewNode(*expr_, NodeKind::kConst);
    n->value = std::move(v);
    return n;
  }

  Node* InAlias(const std::string& alias, Node* e) override {
    Node* n = NewNode(*expr_, NodeKind::kAliasExpr);
    n->alias_mode = AliasMode::kNamed;
    n->alias_name = UpperAscii(alias);
    n->kids = {e};
    n->may_move = true;
    return n;
  }

 private:
  // Looks a name up in one scope, in the order static, memvar, field, and returns a fresh node for
  // each use. Locals are left out because they need the block depth, which only Resolve has.
  Node* Declared(CompiledExpr& out, const Scope& s, const std::string& name) {
    if (auto it = s.statics.find(name); it != s.statics.end()) {
      Node* n = NewNode(out, NodeKind::kStatic);
      n->index = it->second;
      return n;
    }
    if (s.memvars.count(name)) {
      Node* n = NewNode(out, NodeKind::kMemvar);
      n->name = name;
      return n;
    }
    if (auto it = s.fields.find(name); it != s.fields.end()) {
      Node* n = NewNode(out, NodeKind::kField);
      n->name = name;
      // "FIELD name" reads from the current work area, while "FIELD name IN cust" names the alias;
      // the empty string in the scope tells the two apart.
      n->alias_mode = it->second.empty() ? AliasMode::kCurrent : AliasMode::kNamed;
      n->alias_name = it->second;
      return n;
    }
    return nullptr;
  }

  void Diag(SourcePos pos, std::string message) {
    // Counted even without a list to write to, because Run decides by errors_ alone whether the
    // module is usable.
    ++errors_;
    if (diags_) diags_->push_back({std::string(file_), pos.line, pos.column, std::move(message)});
  }

  // ---- Function headers (first pass, so that calls bind to functions defined later)

  struct Header {
    bool is_static = false;
    bool is_function = false;
    std::string name;
    std::vector<std::string> params;
  };

  // Reads "[STATIC] FUNCTION|PROCEDURE name[(params)]"; false when the statement is none.
  bool ReadHeader(StatementReader& r, Header* h) {
    // A statement that turns out to be no header must be left untouched, so each false return puts
    // the reader back here. A statement that is clearly a header but malformed throws
    // CompileFailure instead.
    size_t start = r.pos();
    h->is_static = r.AcceptWord("STATIC", kAbbrev);
    if (r.AcceptWord("FUNCTION", kAbbrev)) {
      h->is_function = true;
    } else if (!r.AcceptWord("PROCEDURE", kAbbrev)) {
      r.set_pos(start);
      return false;
    }
    // "STATIC func := 1" declares a variable named like the keyword.
    size_t after = r.pos();
    // With the abbreviation allowed, "func" reads as FUNCTION, so the next character decides. One
    // of these, or the end of the statement, cannot follow the keyword in a header, where a name
    // must come.
    if (r.AcceptChar(':') || r.AcceptChar('=') || r.AcceptChar(',') || r.AtEnd()) {
      r.set_pos(start);
      return false;
    }
    r.set_pos(after);
    h->name = r.Identifier("function name");
    if (r.AcceptChar('(')) {
      if (!r.AcceptChar(')')) {
        do {
          h->params.push_back(r.Identifier("parameter name"));
          SkipTypeAnnotation(r);
        } while (r.AcceptChar(','));
        if (!r.AcceptChar(')')) r.Fail("')' expected");
      }
    }
    SkipTypeAnnotation(r);
    r.ExpectEnd();
    return true;
  }

  // Type names after AS are read and dropped: they have no effect on the compiled code.
  static void SkipTypeAnnotation(StatementReader& r) {
    if (r.AcceptWord("AS")) r.Identifier("type name");
  }

  // First pass: gives each function an entry before any body is compiled. Statements that are no
  // headers are passed over without being checked.
  void DeclareFunctions() {
    for (const SourceStatement& st : split_.statements) {
      StatementReader r(st);
      Header h;
      try {
        if (!ReadHeader(r, &h)) continue;
      } catch (const CompileFailure& f) {
        Diag(st.PosAt(f.offset), f.message);
        continue;
      }
      // The first definition keeps the name. The later one gets no entry, and CompileFunction
      // compiles its body into a scratch function.
      if (code_->by_name.count(h.name)) {
        Diag(st.PosAt(0), "duplicate function " + h.name);
        continue;
      }
      // Both containers are deques, so adding more functions does not move the ones whose
      // addresses are stored in data, entry and by_name.
      ModuleFunction& fn = code_->functions.emplace_back();
      fn.name = h.name;
      fn.is_static = h.is_static;
      fn.code = code_;
      FunctionEntry& e = code_->entries.emplace_back();
      e.name = h.name;
      e.fn.store(&ModuleEntryThunk);
      e.data.store(&fn);
      fn.entry = &e;
      code_->by_name[h.name] = &fn;
    }
  }

  // ---- Statements (second pass)

  void CompileStatements() {
    const auto& sts = split_.statements;
    i_ = 0;
    while (i_ < sts.size()) {
      StatementReader r(sts[i_]);
      Header h;
      try {
        if (ReadHeader(r, &h)) {
          // The body starts on the statement after the header, so the index moves first and the
          // header is then at i_ - 1.
          ++i_;
          CompileFunction(h, sts[i_ - 1]);
          continue;  // on the next function's header
        }
        ModuleLevel(r);
      } catch (const CompileFailure& f) {
        Diag(sts[i_].PosAt(f.offset), f.message);
      }
      ++i_;
    }
  }

  // Before the first function: STATIC, MEMVAR and FIELD declarations.
  void ModuleLevel(StatementReader& r) {
    if (r.AcceptWord("STATIC", kAbbrev)) return DeclareStatics(r, module_scope_);
    if (r.AcceptWord("MEMVAR", kAbbrev)) return DeclareMemvars(r, module_scope_);
    if (r.AcceptWord("FIELD", kAbbrev)) return DeclareFields(r, module_scope_);
    r.Fail("statement outside of a function");
  }

  void CompileFunction(const Header& h, const SourceStatement& header_st) {
    // Finds the ModuleFunction made in the first pass. A body that is already set means this is a
    // second definition of the same name.
    ModuleFunction* fn = code_->by_name.count(h.name) ? code_->by_name[h.name] : nullptr;
    Scope scope;
    ModuleFunction scratch;  // a duplicate still gets its body checked
    if (!fn || fn->body) fn = &scratch;
    fn_ = fn;
    fn_scope_ = &scope;
    for (const std::string& p : h.params) {
      // A repeated parameter still takes an id, so the ids keep matching the argument positions;
      // the name then refers to the last one.
      if (scope.locals.count(p)) Diag(header_st.PosAt(0), "duplicate parameter " + p);
      scope.locals[p] = NewLocal();
    }
    // local_captured_ was empty on entry, since PlaceLocals clears it, so the parameters hold ids
    // 0 to nparams_ - 1. PlaceLocals relies on that to fill fn.params.
    nparams_ = static_cast<uint16_t>(local_captured_.size());
    // An Abandon thrown from inside a loop skips the decrement in LoopBody, so the counters start
    // from zero for each function.
    loops_ = switches_ = 0;
    try {
      fn->body = Body(Closer::kFunction, nullptr);
    } catch (const Abandon&) {
      // When Abandon arrives, i_ is already on the next header or at the end of the source,
      // because that is where a missing closer is discovered. The following functions are
      // therefore compiled and checked as usual.
      fn->body = code_->NewStmt(StmtKind::kList, 0);  // the module is not loaded anyway
    }
    // Runs after an abandoned body too, since it also clears the per-function lists. fn_scope_ is
    // reset next because it points at a variable of this call.
    PlaceLocals(*fn);
    fn_scope_ = nullptr;
    fn_ = nullptr;
  }

  // Statements up to one of the closers of `closer`; *end_word gets the word that ended it
  // and the statement index stays on that statement. The next function's header or the end
  // of the source ends a function body (the index stays on the header); for other bodies it
  // throws MissingCloser.
  Stmt* Body(Closer closer, std::string* end_word, std::string_view closer_name = {}) {
    Stmt* list = code_->NewStmt(StmtKind::kList, 0);
    const auto& sts = split_.statements;
    while (i_ < sts.size()) {
      StatementReader r(sts[i_]);
      {
        Header h;
        // A second reader looks for a header, so r keeps its place for the statement itself. The
        // test runs in nested bodies as well: with ENDIF missing, the IF ends at the next function
        // rather than swallowing it.
        StatementReader probe(sts[i_]);
        bool header = false;
        try {
          header = ReadHeader(probe, &h);
        } catch (const CompileFailure&) {
          // A malformed header still ends the body. CompileStatements reads it again and reports
          // it.
          header = true;
        }
        if (header) {
          if (closer == Closer::kFunction) return list;
          break;
        }
      }
      // A function body has no closing word, so a stray ENDIF in it falls through to Statement and
      // is reported by Keyword.
      if (closer != Closer::kFunction) {
        std::string w = EndWord(r, closer);
        if (!w.empty()) {
          if (end_word) *end_word = w;
          return list;
        }
      }
      try {
        if (Stmt* s = Statement(r)) list->list.push_back(s);
      } catch (const CompileFailure& f) {
        // i_ may have moved since r was made: an error about a second ELSE belongs to the line of
        // that ELSE, not to the IF. PosAt turns the offset in the joined statement into a source
        // position.
        Diag(sts[i_].PosAt(f.offset), f.message);
      }
      // Steps over a simple statement, or over the closing line on which a compound statement left
      // the index.
      ++i_;
    }
    if (closer == Closer::kFunction) return list;
    throw MissingCloser{std::string(closer_name)};
  }

  // Thrown by Body and caught by BodyOrFail, which knows where the opening statement is.
  struct MissingCloser {
    std::string closer;
  };
  // Ends the compiling of a function after a missing closer was reported.
  struct Abandon {};

  // The word that ends or divides the body of `closer` when the statement starts with one
  // ("" otherwise); the reader stays after it.
  std::string EndWord(StatementReader& r, Closer closer) {
    size_t start = r.pos();
    std::string w = r.PeekWord();
    if (w.empty()) return {};
    // "next := 5" inside a FOR assigns to a variable and must not end the loop.
    if (LooksLikeExpression(r, w)) return {};
    struct Word {
      std::string_view word;
      size_t min;
    };
    std::vector<Word> words;
    switch (closer) {
      case Closer::kIf:
        words = {{"ELSEIF", 0}, {"ELSE", 0}, {"ENDIF", kAbbrev}, {"END", 0}};
        break;
      case Closer::kCase:
        words = {{"CASE", 0}, {"OTHERWISE", kAbbrev}, {"ENDCASE", kAbbrev}, {"END", 0}};
        break;
      case Closer::kWhile:
        words = {{"ENDDO", kAbbrev}, {"ENDWHILE", kAbbrev}, {"END", 0}};
        break;
      case Closer::kFor:
        words = {{"NEXT", 0}, {"ENDFOR", 0}, {"END", 0}};
        break;
      case Closer::kSwitch:
        words = {{"CASE", 0}, {"OTHERWISE", kAbbrev}, {"ENDSWITCH", 0}, {"END", 0}};
        break;
      case Closer::kSequence:
        words = {{"RECOVER", kAbbrev}, {"ALWAYS", 0}, {"ENDSEQUENCE", 0}, {"END", 0}};
        break;
      default:
        return {};
    }
    for (const Word& k : words) {
      if (KeywordMatches(w, k.word, k.min)) {
        r.set_pos(start + w.size());
        // Returns the full keyword, not the spelling in the source: "ENDI" comes back as "ENDIF",
        // so callers can compare with one string.
        return std::string(k.word);
      }
    }
    return {};
  }

  // A statement word followed by an operator is a variable of that name: "exit := 1".
  static bool LooksLikeExpression(StatementReader& r, const std::string& w) {
    // Looks at up to two characters after the word and any blanks. "end[1] := 0", "loop++", "next
    // -= 1" and "case->name" are expressions. "if (x)" is not, as a parenthesis may follow a
    // keyword; nor is a word standing alone, such as "exit".
    size_t p = r.pos() + w.size();
    std::string_view t = r.text();
    while (p < t.size() && (t[p] == ' ' || t[p] == '\t')) ++p;
    if (p >= t.size()) return false;
    char c = t[p];
    char n = p + 1 < t.size() ? t[p + 1] : '\0';
    if (c == ':' || c == '[') return true;
    if (c == '=' && n != '=') return true;
    if ((c == '+' || c == '-') && (n == '+' || n == '=' || (c == '-' && n == '>'))) return true;
    if ((c == '*' || c == '/' || c == '%' || c == '^') && n == '=') return true;
    return false;
  }

  // Takes the line from the statement at i_, so compound statements create their Stmt before
  // compiling a body, which moves the index.
  Stmt* NewStmt(StmtKind k) { return code_->NewStmt(k, split_.statements[i_].pieces.empty() ? 0 : split_.statements[i_].pieces[0].pos.line); }

  Stmt* ExprStmt(Node* n) {
    Stmt* s = NewStmt(StmtKind::kExpr);
    s->expr = n;
    return s;
  }

  Node* Assign(Node* target, Node* value) {
    Node* n = NewNode(*expr_, NodeKind::kAssign);
    n->kids = {target, value};
    n->may_move = value->may_move || target->may_move;
    return n;
  }

  // An expression statement: "a = b" at the start of a statement assigns.
  Node* StatementExpr(StatementReader& r) {
    Node* n = Expr(r);
    // Only the outermost "=" turns into an assignment, and only with an assignable left side: "x =
    // 5" stores 5, while the "=" in "f(x = 5)" stays a comparison.
    if (n->kind == NodeKind::kBinary && n->op == BinOp::kEq && IsAssignableNode(n->kids[0]))
      n = Assign(n->kids[0], n->kids[1]);
    return n;
  }

  Node* Condition(StatementReader& r) {
    Node* n = Expr(r);
    r.ExpectEnd();
    return n;
  }

  // One statement (the statement index moves past the compound statements it reads); null
  // for declarations that compile to nothing.
  Stmt* Statement(StatementReader& r) {
    std::string w = r.PeekWord();
    if (w.empty() || LooksLikeExpression(r, w)) {
      Stmt* s = ExprStmt(StatementExpr(r));
      r.ExpectEnd();
      return s;
    }
    size_t start = r.pos();
    // Keyword can return null for two reasons, told apart by the reader's position: a declaration
    // such as STATIC has moved it, while a word that is no keyword has not. Only in the second
    // case are database commands tried, and after them an ordinary expression.
    if (Stmt* s = Keyword(r, w)) return s;
    if (r.pos() != start) return nullptr;  // a declaration
    if (Node* n = CompileDbCommand(*this, r, w)) {
      r.ExpectEnd();
      return ExprStmt(n);
    }
    Stmt* s = ExprStmt(StatementExpr(r));
    r.ExpectEnd();
    return s;
  }

  // Statements that start with a keyword; null (reader untouched) when `w` starts none.
  Stmt* Keyword(StatementReader& r, const std::string& w) {
    if (KeywordMatches(w, "LOCAL", kAbbrev)) {
      r.AcceptWord(w);
      return DeclareLocals(r);
    }
    if (KeywordMatches(w, "STATIC", kAbbrev)) {
      r.AcceptWord(w);
      DeclareStatics(r, *fn_scope_);
      return nullptr;
    }
    if (KeywordMatches(w, "MEMVAR", kAbbrev)) {
      r.AcceptWord(w);
      DeclareMemvars(r, *fn_scope_);
      return nullptr;
    }
    if (KeywordMatches(w, "FIELD", kAbbrev)) {
      r.AcceptWord(w);
      DeclareFields(r, *fn_scope_);
      return nullptr;
    }
    // Both branches share Memvars; the word is matched again only to choose the statement kind.
    if (KeywordMatches(w, "PRIVATE", kAbbrev) || KeywordMatches(w, "PUBLIC", kAbbrev)) {
      r.AcceptWord(w);
      return Memvars(r, KeywordMatches(w, "PUBLIC", kAbbrev) ? StmtKind::kPublic : StmtKind::kPrivate);
    }
    if (KeywordMatches(w, "PARAMETERS", kAbbrev)) {
      r.AcceptWord(w);
      return Parameters(r);
    }
    if (w == "IF") {
      r.AcceptWord(w);
      return If(r);
    }
    if (w == "DO") {
      r.AcceptWord(w);
      // CASE and WHILE are tried before a procedure name, so "DO WHILE" opens a loop and is not a
      // call of a procedure WHILE.
      if (r.AcceptWord("CASE")) return DoCase(r);
      if (r.AcceptWord("WHILE", kAbbrev)) return While(r);
      return DoProcedure(r);
    }
    if (KeywordMatches(w, "WHILE", kAbbrev)) {
      r.AcceptWord(w);
      return While(r);
    }
    if (w == "FOR") {
      r.AcceptWord(w);
      if (r.AcceptWord("EACH")) return ForEach(r);
      return For(r);
    }
    if (w == "SWITCH") {
      r.AcceptWord(w);
      return Switch(r);
    }
    if (w == "BEGIN") {
      r.AcceptWord(w);
      r.ExpectWord("SEQUENCE", kAbbrev);
      r.ExpectEnd();
      return Sequence(r);
    }
    if (w == "EXIT") {
      // Noted before the word is consumed, so the error points at EXIT itself. A SWITCH also
      // accepts EXIT, whereas LOOP below needs a real loop around it.
      size_t at = r.pos();
      r.AcceptWord(w);
      r.ExpectEnd();
      if (loops_ == 0 && switches_ == 0) r.FailAt(at, "EXIT outside of a loop");
      return NewStmt(StmtKind::kExit);
    }
    if (w == "LOOP") {
      size_t at = r.pos();
      r.AcceptWord(w);
      r.ExpectEnd();
      if (loops_ == 0) r.FailAt(at, "LOOP outside of a loop");
      return NewStmt(StmtKind::kLoop);
    }
    if (KeywordMatches(w, "RETURN", kAbbrev)) {
      r.AcceptWord(w);
      Stmt* s = NewStmt(StmtKind::kReturn);
      // A bare RETURN leaves expr null.
      if (!r.AtEnd()) s->expr = Expr(r);
      r.ExpectEnd();
      return s;
    }
    // "BREAK(x)", with the parenthesis directly after the word, is left to the expression parser
    // as an ordinary call. "BREAK x" and "BREAK (x)" are turned into the same call here.
    if (w == "BREAK" && !NextIs(r, w, '(')) {
      r.AcceptWord(w);
      std::vector<Node*> args;
      if (!r.AtEnd()) args.push_back(Expr(r));
      r.ExpectEnd();
      return ExprStmt(Call("BREAK", std::move(args)));
    }
    // Body tests for its own closers first, so one of these words arrives here only when it does
    // not fit the innermost open statement, such as NEXT directly inside an IF.
    static constexpr std::string_view kStray[] = {"ELSE",   "ELSEIF", "ENDIF",   "ENDDO",
                                                  "ENDCASE", "NEXT",  "END",     "CASE",
                                                  "OTHERWISE", "RECOVER", "ALWAYS", "ENDSWITCH",
                                                  "ENDFOR", "ENDSEQUENCE"};
    for (std::string_view k : kStray)
      if (w == k) r.Fail(std::string(k) + " without its opening statement");
    return nullptr;
  }

  static bool NextIs(StatementReader& r, const std::string& w, char c) {
    size_t p = r.pos() + w.size();
    return p < r.text().size() && r.text()[p] == c;
  }

  // Locals get an id while the function compiles; where each one lives (stack or captured
  // frame) is known at its end, when PlaceLocals sets the nodes' levels and indexes.
  uint16_t NewLocal() {
    local_captured_.push_back(false);
    return static_cast<uint16_t>(local_captured_.size() - 1);
  }

  // Makes one use of a local, where depth is the number of code blocks around it. The use is
  // recorded because its final level and index are not known yet: a later block may still capture
  // a local that was used before.
  Node* LocalRef(uint16_t id, uint16_t depth) {
    Node* n = NewNode(*expr_, NodeKind::kLocal);
    n->level = depth;  // > 0 makes the parser mark the blocks around it as capturing
    // A single use inside a block moves the local to the captured frame for all its uses,
    // including those at depth 0.
    if (depth > 0) local_captured_[id] = true;
    local_refs_.push_back({n, id, depth});
    return n;
  }
  Node* LocalNode(uint16_t id) { return LocalRef(id, 0); }

  // The function's stack frame comes first in a block's chain of frames, then its captured
  // frame: a captured local at block depth d is at level d + 1.
  void PlaceLocals(ModuleFunction& fn) {
    // Numbers stack and captured locals separately. With parameters a, b and local c, and b used
    // in a block: a gets stack 0, b captured 0 and c stack 1, so n_stack is 2 and n_captured is 1.
    // Outside the block b is at level 1, inside it at level 2, while a and c are at level 0.
    std::vector<ModuleFunction::Place> places(local_captured_.size());
    for (size_t id = 0; id < places.size(); ++id) {
      places[id].captured = local_captured_[id];
      places[id].index = local_captured_[id] ? fn.n_captured++ : fn.n_stack++;
    }
    for (const LocalUse& u : local_refs_) {
      u.node->index = places[u.id].index;
      u.node->level = static_cast<uint16_t>(places[u.id].captured ? u.depth + 1 : u.depth);
    }
    // The first nparams_ ids are the parameters in order, which tells the caller of the function
    // where to store each argument.
    fn.params.assign(places.begin(), places.begin() + nparams_);
    // The next function numbers its locals from 0 again, and CompileFunction and Parameters depend
    // on finding this list empty.
    local_captured_.clear();
    local_refs_.clear();
  }

  // "name[dims]" after LOCAL/STATIC/PRIVATE/PUBLIC: an array of that size.
  Node* Dimensions(StatementReader& r) {
    // "LOCAL a[3, 4]" becomes the value ARRAY(3, 4). The sizes are ordinary expressions, evaluated
    // when the declaration runs.
    if (!r.AcceptChar('[')) return nullptr;
    std::vector<Node*> dims;
    do {
      dims.push_back(Expr(r));
    } while (r.AcceptChar(','));
    if (!r.AcceptChar(']')) r.Fail("']' expected");
    return Call("ARRAY", std::move(dims));
  }

  // ":= value" (or "= value") after a declared name; null when there is none.
  Node* Initialiser(StatementReader& r) {
    // Dimensions are the whole initial value, so no ":=" is looked for after them.
    if (Node* d = Dimensions(r)) return d;
    SkipTypeAnnotation(r);
    r.SkipBlanks();
    std::string_view t = r.text();
    size_t p = r.pos();
    if (p + 1 < t.size() && t[p] == ':' && t[p + 1] == '=') {
      r.set_pos(p + 2);
      return Expr(r);
    }
    // A single "=" is accepted as the older form of ":=", but "==" is not taken for an
    // initialiser.
    if (p < t.size() && t[p] == '=' && (p + 1 >= t.size() || t[p + 1] != '=')) {
      r.set_pos(p + 1);
      return Expr(r);
    }
    return nullptr;
  }

  Stmt* DeclareLocals(StatementReader& r) {
    // The declaration compiles to a list of the assignments in source order; a name without an
    // initialiser adds nothing to it.
    Stmt* list = NewStmt(StmtKind::kList);
    do {
      std::string name = r.Identifier("variable name");
      // Parameters are in the same map, so a local cannot repeat a parameter's name either.
      if (fn_scope_->locals.count(name)) r.Fail("duplicate variable " + name);
      uint16_t slot = NewLocal();
      // The name is visible before its initialiser is read, so a block can refer to the variable
      // that will hold it: LOCAL f := {|n| Eval(f, n - 1)}.
      fn_scope_->locals[name] = slot;
      if (Node* init = Initialiser(r)) list->list.push_back(ExprStmt(Assign(LocalNode(slot), init)));
    } while (r.AcceptChar(','));
    r.ExpectEnd();
    return list;
  }

  void DeclareStatics(StatementReader& r, Scope& scope) {
    Scope* saved = fn_scope_;
    do {
      std::string name = r.Identifier("variable name");
      // The slot is reserved before the initialiser is read and stored as an index, which stays
      // right as the list of statics grows.
      uint16_t slot = static_cast<uint16_t>(code_->statics.size());
      code_->statics.emplace_back();
      // The initialiser runs once, before the first call: it sees no locals.
      fn_scope_ = nullptr;
      Node* init = Initialiser(r);
      fn_scope_ = saved;
      // The value is not assigned where the declaration stands: it is queued in source order, and
      // the declaration itself compiles to no statement.
      if (init) code_->static_inits.emplace_back(slot, init);
      // Registered after its own initialiser, so a name used there does not refer to the static
      // being declared.
      scope.statics[name] = slot;
    } while (r.AcceptChar(','));
    r.ExpectEnd();
  }

  void DeclareMemvars(StatementReader& r, Scope& scope) {
    do {
      scope.memvars.insert(r.Identifier("variable name"));
    } while (r.AcceptChar(','));
    r.ExpectEnd();
  }

  void DeclareFields(StatementReader& r, Scope& scope) {
    // The alias comes after the names, so they are collected first: "FIELD name, city IN cust"
    // gives both the alias cust. Declaring a field again in the same scope replaces its alias.
    std::vector<std::string> names;
    do {
      names.push_back(r.Identifier("field name"));
    } while (r.AcceptChar(','));
    std::string alias;
    if (r.AcceptWord("IN")) alias = r.Identifier("alias");
    r.ExpectEnd();
    for (auto& n : names) scope.fields[n] = alias;
  }

  Stmt* Memvars(StatementReader& r, StmtKind kind) {
    Stmt* s = NewStmt(kind);
    do {
      // names and inits run in parallel; a null init marks a variable declared without a value.
      s->names.push_back(r.Identifier("variable name"));
      s->inits.push_back(Initialiser(r));
    } while (r.AcceptChar(','));
    r.ExpectEnd();
    return s;
  }

  // PARAMETERS a, b: the arguments become private variables.
  Stmt* Parameters(StatementReader& r) {
    // The new locals must get ids from 0 on to line up with the arguments, which works only while
    // the function has no locals yet.
    if (!local_captured_.empty()) r.Fail("PARAMETERS after parameters or LOCAL declarations");
    Stmt* s = NewStmt(StmtKind::kPrivate);
    do {
      s->names.push_back(r.Identifier("parameter name"));
      // Each argument arrives in a local that has no name in the scope, and the private variable
      // is initialised from it. "PARAMETERS a, b" uses ids 0 and 1, and nparams_ then becomes 2,
      // so PlaceLocals treats them as parameters.
      s->inits.push_back(LocalNode(NewLocal()));
    } while (r.AcceptChar(','));
    nparams_ = static_cast<uint16_t>(local_captured_.size());
    r.ExpectEnd();
    return s;
  }

  Stmt* If(StatementReader& r) {
    Stmt* s = NewStmt(StmtKind::kIf);
    // Kept because i_ moves on with each body, while a missing ENDIF is reported at the IF, even
    // when it is noticed in the ELSE part.
    size_t opener = i_;
    s->conds.push_back(Condition(r));
    std::string end;
    s->bodies.push_back(BodyOrFail(Closer::kIf, &end, "ENDIF", opener));
    // conds[k] belongs to bodies[k]. IF a, ELSEIF b, ELSE, ENDIF gives two of each and an
    // else_body. At each turn i_ is on the line that ended the last body, and EndWord moves a new
    // reader past its word so that the condition can be read.
    while (true) {
      StatementReader cur(split_.statements[i_]);
      EndWord(cur, Closer::kIf);
      if (end == "ELSEIF") {
        s->conds.push_back(Condition(cur));
        s->bodies.push_back(BodyOrFail(Closer::kIf, &end, "ENDIF", opener));
        continue;
      }
      if (end == "ELSE") {
        cur.ExpectEnd();
        s->else_body = BodyOrFail(Closer::kIf, &end, "ENDIF", opener);
        if (end == "ELSE" || end == "ELSEIF") Fail(end + " after ELSE");
        continue;
      }
      return s;  // ENDIF / END: anything after it on the line is ignored
    }
  }

  // Offset 0 means the start of the statement at i_, where the enclosing Body reports it.
  [[noreturn]] void Fail(std::string message) { throw CompileFailure{0, std::move(message)}; }

  // Body of a compound statement whose opener is statement `opener`; a missing closer is
  // reported at the opener.
  Stmt* BodyOrFail(Closer c, std::string* end, std::string_view closer_name, size_t opener) {
    // Steps over the opening or dividing line, so the body begins on the one after it.
    ++i_;
    try {
      return Body(c, end, closer_name);
    } catch (const MissingCloser& m) {
      Diag(split_.statements[opener].PosAt(0), m.closer + " expected");
      // Abandon replaces MissingCloser so that the enclosing statements do not report the same gap
      // again: with two nested IFs left open, only the inner one is reported. Body does not catch
      // it, so it unwinds to CompileFunction.
      throw Abandon{};
    }
  }

  Stmt* DoCase(StatementReader& r) {
    r.ExpectEnd();
    // DO CASE has the same shape as IF with ELSEIF branches, so it compiles to the same kind of
    // statement.
    Stmt* s = NewStmt(StmtKind::kIf);
    CaseArms(s, Closer::kCase, "ENDCASE", false);
    return s;
  }

  // The CASE arms and OTHERWISE of DO CASE and SWITCH, from the opening statement on.
  void CaseArms(Stmt* s, Closer closer, std::string_view closer_name, bool constant_cases) {
    size_t opener = i_;
    std::string end;
    // Reads up to the first CASE and expects to find nothing. STATIC, MEMVAR and FIELD
    // declarations pass, because they add no statement to the list.
    Stmt* before = BodyOrFail(closer, &end, closer_name, opener);
    if (!before->list.empty()) Fail("statement before the first CASE");
    while (true) {
      StatementReader cur(split_.statements[i_]);
      EndWord(cur, closer);
      if (end == "CASE") {
        // Blanks are skipped before the position is noted, so the error about a constant points at
        // the value.
        cur.SkipBlanks();
        size_t at = cur.pos();
        Node* c = Condition(cur);
        if (constant_cases && !IsCaseConstant(c)) cur.FailAt(at, "CASE of SWITCH needs a constant");
        s->conds.push_back(c);
        s->bodies.push_back(BodyOrFail(closer, &end, closer_name, opener));
        continue;
      }
      if (end == "OTHERWISE") {
        cur.ExpectEnd();
        s->else_body = BodyOrFail(closer, &end, closer_name, opener);
        if (end == "CASE" || end == "OTHERWISE") Fail(end + " after OTHERWISE");
      }
      return;
    }
  }

  static bool IsCaseConstant(const Node* c) {
    // NIL does not qualify, nor does anything the parser leaves as an expression, such as a
    // variable.
    return c->kind == NodeKind::kConst &&
           (c->value.IsNumeric() || c->value.IsString() || c->value.IsDate() || c->value.IsLogical());
  }

  Stmt* While(StatementReader& r) {
    Stmt* s = NewStmt(StmtKind::kWhile);
    size_t opener = i_;
    s->conds.push_back(Condition(r));
    s->body = LoopBody(Closer::kWhile, "ENDDO", opener);
    return s;
  }

  // The body of a loop, in which EXIT and LOOP are allowed.
  Stmt* LoopBody(Closer closer, std::string_view closer_name, size_t opener) {
    std::string end;
    // Counts nesting rather than setting a flag, so after an inner loop ends EXIT and LOOP are
    // still accepted in the outer one.
    ++loops_;
    Stmt* body = BodyOrFail(closer, &end, closer_name, opener);
    --loops_;
    return body;
  }

  // DO name [WITH args]: a call of the procedure. A local, static or memory variable given as
  // an argument is passed by reference, as if written @var; other expressions (a field, an
  // array element, a variable in parentheses among them) by value.
  Stmt* DoProcedure(StatementReader& r) {
    std::string name = r.Identifier("procedure name");
    std::vector<Node*> args;
    if (r.AcceptWord("WITH")) {
      do {
        r.SkipBlanks();
        // A variable node that starts at "(" was written in parentheses: (x) is an expression.
        const bool in_parens = r.pos() < r.text().size() && r.text()[r.pos()] == '(';
        Node* a = Expr(r);
        if (!in_parens &&
            (a->kind == NodeKind::kLocal || a->kind == NodeKind::kStatic || a->kind == NodeKind::kMemvar))
          a->by_ref = true;
        args.push_back(a);
      } while (r.AcceptChar(','));
    }
    r.ExpectEnd();
    return ExprStmt(Call(name, std::move(args)));
  }

  Stmt* For(StatementReader& r) {
    Stmt* s = NewStmt(StmtKind::kFor);
    size_t opener = i_;
    r.SkipBlanks();
    size_t at = r.pos();
    Node* init = Expr(r);
    // The parser reads the old form "FOR i = 1" as a comparison, so it is turned into an
    // assignment as StatementExpr does.
    if (init->kind == NodeKind::kBinary && init->op == BinOp::kEq && IsAssignableNode(init->kids[0]))
      init = Assign(init->kids[0], init->kids[1]);
    // has_op rules out compound forms such as "i += 1", which give no start value.
    if (init->kind != NodeKind::kAssign || init->has_op) r.FailAt(at, "FOR variable := start expected");
    s->init = init;
    // The same node serves as the target in init and as the loop variable; it is shared, not
    // copied.
    s->var = init->kids[0];
    r.ExpectWord("TO");
    s->limit = Expr(r);
    // Without STEP the pointer stays null, and the default is left to whoever runs the statement.
    if (r.AcceptWord("STEP")) s->step = Expr(r);
    r.ExpectEnd();
    s->body = LoopBody(Closer::kFor, "NEXT", opener);
    return s;
  }

  Stmt* ForEach(StatementReader& r) {
    Stmt* s = NewStmt(StmtKind::kForEach);
    size_t opener = i_;
    r.SkipBlanks();
    size_t at = r.pos();
    s->var = Expr(r);
    // The position is noted before the expression is read, so a target that cannot be assigned to
    // is reported where it starts.
    if (!IsAssignableNode(s->var)) r.FailAt(at, "FOR EACH variable expected");
    r.ExpectWord("IN");
    s->expr = Expr(r);
    s->descend = r.AcceptWord("DESCEND");
    r.ExpectEnd();
    s->body = LoopBody(Closer::kFor, "NEXT", opener);
    return s;
  }

  Stmt* Switch(StatementReader& r) {
    Stmt* s = NewStmt(StmtKind::kSwitch);
    // The SWITCH value is read once into expr, while CaseArms stores the constants in conds,
    // parallel to bodies.
    s->expr = Condition(r);
    // Lets EXIT appear in the arms. LOOP ignores this counter, so inside a SWITCH it needs a loop
    // further out.
    ++switches_;
    CaseArms(s, Closer::kSwitch, "ENDSWITCH", true);
    --switches_;
    return s;
  }

  // The reader is not used: Keyword has already consumed BEGIN SEQUENCE and checked the end of the
  // line.
  Stmt* Sequence(StatementReader&) {
    Stmt* s = NewStmt(StmtKind::kSequence);
    size_t opener = i_;
    std::string end;
    s->body = BodyOrFail(Closer::kSequence, &end, "END SEQUENCE", opener);
    if (end == "RECOVER") {
      StatementReader cur(split_.statements[i_]);
      EndWord(cur, Closer::kSequence);
      // Without USING, var stays null and the value given to BREAK is not stored in a variable.
      if (cur.AcceptWord("USING", kAbbrev)) {
        cur.SkipBlanks();
        size_t at = cur.pos();
        s->var = Expr(cur);
        if (!IsAssignableNode(s->var)) cur.FailAt(at, "variable expected after USING");
      }
      cur.ExpectEnd();
      s->recover = BodyOrFail(Closer::kSequence, &end, "END SEQUENCE", opener);
      if (end == "RECOVER") Fail("second RECOVER");
    }
    // end was updated by the RECOVER body if there was one, so ALWAYS is found both after RECOVER
    // and directly after the main body. RECOVER after ALWAYS is rejected.
    if (end == "ALWAYS") {
      s->always = BodyOrFail(Closer::kSequence, &end, "END SEQUENCE", opener);
      if (end != "END" && end != "ENDSEQUENCE") Fail(end + " after ALWAYS");
    }
    return s;
  }

  std::string_view file_;
  std::vector<ModuleDiagnostic>* diags_;
  int errors_ = 0;
  ExprPtr expr_;
  ModuleCodeImpl* code_ = nullptr;
  SourceSplit split_;
  size_t i_ = 0;
  Scope module_scope_;
  Scope* fn_scope_ = nullptr;
  ModuleFunction* fn_ = nullptr;
  int loops_ = 0, switches_ = 0;
  // The locals of the function being compiled.
  struct LocalUse {
    // The node belongs to expr_; PlaceLocals changes it in place, after it has already become part
    // of an expression.
    Node* node;
    uint16_t id;
    uint16_t depth;
  };
  std::vector<bool> local_captured_;
  std::vector<LocalUse> local_refs_;
  uint16_t nparams_ = 0;
};

}  // namespace

ExprPtr CompileModuleCode(std::string_view source, std::string_view file_name,
                          std::vector<ModuleDiagnostic>* diagnostics) {
  // The compiler is a temporary: once it is gone, the returned CompiledExpr holds the nodes,
  // statements and entries.
  return Compiler(file_name, diagnostics).Run(source);
}

}  // namespace rilo::runtime::detail
