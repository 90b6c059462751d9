// Reading one logical statement of module source: keywords (in any case, abbreviated to four
// letters where the dialect allows), raw names, and expressions handed to the expression
// compiler through ExprBuilder. Compile errors are thrown as CompileFailure with the offset
// in the statement.
// Layer: lang (internal to the module compiler).
#pragma once

#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

#include "runtime/lang/expr_node.h"
#include "runtime/lang/module/source_lines.h"

namespace rilo::runtime::detail {

struct CompileFailure {
  size_t offset;
  std::string message;
};

class StatementReader {
 public:
  explicit StatementReader(const SourceStatement& st) : st_(st), text_(st.text) {}

  const SourceStatement& statement() const noexcept { return st_; }
  std::string_view text() const noexcept { return text_; }
  size_t pos() const noexcept { return pos_; }
  void set_pos(size_t p) noexcept { pos_ = p; }

  void SkipBlanks();
  bool AtEnd();
  // The identifier at the current position, upper case ("" when none); not consumed.
  std::string PeekWord();
  // Consumes `keyword` when the next word is it, or (min_len < its length) an abbreviation
  // of at least min_len letters.
  bool AcceptWord(std::string_view keyword, size_t min_len = 0);
  // As AcceptWord, else fails with "<keyword> expected".
  void ExpectWord(std::string_view keyword, size_t min_len = 0);
  // Consumes the character c when it is next (after blanks).
  bool AcceptChar(char c);
  // An identifier (upper case), else fails with `what` expected.
  std::string Identifier(std::string_view what);
  // The rest of the statement must be empty.
  void ExpectEnd();
  // The text up to the next blank (a file or alias name written without quotes).
  std::string RawName();

  [[noreturn]] void Fail(std::string message) const { throw CompileFailure{pos_, std::move(message)}; }
  [[noreturn]] void FailAt(size_t offset, std::string message) const {
    throw CompileFailure{offset, std::move(message)};
  }

 private:
  const SourceStatement& st_;
  std::string_view text_;
  size_t pos_ = 0;
};

// True when `word` (upper case) is `keyword` or, with min_len < keyword's length, an
// abbreviation of it of at least min_len letters.
bool KeywordMatches(std::string_view word, std::string_view keyword, size_t min_len);

// Builds expression nodes for statements: the module compiler implements it with the current
// function's names.
class ExprBuilder {
 public:
  virtual ~ExprBuilder() = default;
  // One expression at the reader's position (consumed).
  virtual Node* Expr(StatementReader& r) = 0;
  // The expression a text made by a command compiles to; a syntax error is reported at
  // `offset` of the statement.
  virtual Node* FromText(StatementReader& r, size_t offset, std::string_view text) = 0;
  // The code block {|| text } (locals of the function captured).
  Node* BlockOf(StatementReader& r, size_t offset, std::string_view text) {
    return FromText(r, offset, "{||" + std::string(text) + "}");
  }
  // The steps evaluated in order, the value of the last.
  virtual Node* List(std::vector<Node*> steps) = 0;
  // A call of the function `name` with the given arguments (nullptr arguments are NIL).
  virtual Node* Call(std::string_view name, std::vector<Node*> args) = 0;
  virtual Node* Const(Value v) = 0;
  // alias->(expr) for a named alias.
  virtual Node* InAlias(const std::string& alias, Node* expr) = 0;
};

// Database commands (USE, SELECT, GO, SKIP, SEEK, LOCATE, REPLACE, ...) as the expression
// they stand for; null when the statement is no database command. `word` is its first word.
Node* CompileDbCommand(ExprBuilder& b, StatementReader& r, const std::string& word);

}  // namespace rilo::runtime::detail
