// The macro compiler: lexer and recursive-descent parser of the established runtime's
// expression syntax, with its constant folding. Builds the node tree of expr_node.h.
#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <string>
#include <string_view>
#include <vector>

#include "runtime/item/date_format.h"
#include "runtime/lang/eval.h"
#include "runtime/lang/expr_node.h"
#include "runtime/lang/names.h"
#include "runtime/lang/thread_state.h"

namespace rilo::runtime {

namespace {

using detail::AliasMode;
using detail::Node;
using detail::NodeKind;

// Nesting limit of the parser: deeper text is refused as a syntax error instead of
// exhausting the stack.
constexpr int kMaxDepth = 200;

// Thrown by lexer and parser alike to abandon the whole parse. It carries no position: the entry
// points at the end of the code catch it, and the one that reports a place asks
// Parser::Position().
struct SyntaxError {};

// Several spellings share one token: !=, <> and # are kNe, ! and .NOT. are kNot, ^ and ** are
// kPow. The parser cannot tell which one was written.
enum class Tok : uint8_t {
  kEnd,
  kNumber,
  kString,
  kTextMacroString,
  kConst /* date, timestamp, logical, NIL */,
  kIdent,
  kAssign,
  kCompound /* += ... */,
  kEq,
  kEqEq,
  kNe,
  kLt,
  kLe,
  kGt,
  kGe,
  kDollar,
  kPlus,
  kMinus,
  kStar,
  kSlash,
  kPercent,
  kPow,
  kNot,
  kAnd,
  kOr,
  kInc,
  kDec,
  kArrow,
  kAmp,
  kAt,
  kColon,
  kLParen,
  kRParen,
  kLBracket,
  kRBracket,
  kLBrace,
  kRBrace,
  kPipe,
  kComma,
  kHashArrow,
};

// Only the members that fit tok are set: value for literals, text for identifiers, op for
// kCompound. The rest keep their defaults, because Lexer::Next() starts from a fresh Token.
struct Token {
  Tok tok = Tok::kEnd;
  BinOp op = BinOp::kAdd;  // kCompound
  Value value;
  std::string text;          // identifiers (upper case)
  bool amp_follows = false;  // kIdent directly followed by '&' (NAME&VAR)
  // Offset of the token's first character, after any blanks; ParsePrefix() hands it out as the end
  // of the expression.
  size_t pos = 0;
};

bool IsIdentStart(char c) { return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || c == '_'; }
bool IsIdentChar(char c) { return IsIdentStart(c) || (c >= '0' && c <= '9'); }
bool IsDigit(char c) { return c >= '0' && c <= '9'; }

// Cuts the text into tokens on demand. It holds a view, not a copy, so the text has to outlive it.
// Each token routine leaves p_ just behind what it consumed; when one throws, p_ is what Offset()
// reports as the place of the error.
class Lexer {
 public:
  explicit Lexer(std::string_view s) : s_(s) {}
  size_t Offset() const noexcept { return p_; }

  // Reads the next token. `operand_expected` decides whether '[' opens a string.
  Token Next(bool operand_expected) {
    SkipBlanks();
    Token t;
    t.pos = p_;
    // The end of the text gives kEnd, the default of Token, and keeps giving it on repeated calls.
    if (p_ >= s_.size()) return t;
    char c = s_[p_];
    // The digit after the point tells .5 from .T. or .AND., so this test has to come before the
    // one for dot words.
    if (IsDigit(c) || (c == '.' && p_ + 1 < s_.size() && IsDigit(s_[p_ + 1]))) return Number(t);
    if (c == '.') return DotWord(t);
    // The prefixes e and t count only with a double quote directly behind them. They are tested
    // before identifiers, which would otherwise take the letter as a name. p_ moves onto the
    // quote, where the literal routines start.
    if ((c == 'e' || c == 'E') && Peek(1) == '"') {
      p_ += 1;
      return EscapedString(t);
    }
    if ((c == 't' || c == 'T') && Peek(1) == '"') {
      p_ += 1;
      return TimestampLiteral(t);
    }
    if (IsIdentStart(c)) return Ident(t);
    // In a[1] the bracket follows an operand and goes on to Punct() as an index; in x + [abc] it
    // stands where an operand must come and opens a string that ends at ']'.
    if (c == '"' || c == '\'' || (c == '[' && operand_expected)) return QuotedString(t);
    return Punct(t);
  }

 private:
  // Answers NUL beyond the end, so callers can compare the result without a bounds check of their
  // own.
  char Peek(size_t k) const { return p_ + k < s_.size() ? s_[p_ + k] : '\0'; }

  void SkipBlanks() {
    while (p_ < s_.size() && (s_[p_] == ' ' || s_[p_] == '\t' || s_[p_] == '\r' || s_[p_] == '\n'))
      ++p_;
  }

  Token Number(Token& t) {
    // Both the 0x and the 0d prefix have to be recognised before the decimal path, which would
    // take the 0 and then refuse the letter behind it.
    if (s_[p_] == '0' && (Peek(1) == 'x' || Peek(1) == 'X')) {
      size_t q = p_ + 2;
      uint64_t v = 0;
      size_t digits = 0;
      while (q < s_.size() && std::isxdigit(static_cast<unsigned char>(s_[q]))) {
        char h = s_[q];
        v = v * 16 + static_cast<uint64_t>(IsDigit(h) ? h - '0' : (std::toupper(h) - 'A' + 10));
        ++q;
        ++digits;
      }
      if (digits == 0) throw SyntaxError{};
      p_ = q;
      t.tok = Tok::kNumber;
      t.value = Value::Integer(static_cast<int64_t>(v), 10);
      return t;
    }
    if (s_[p_] == '0' && (Peek(1) == 'd' || Peek(1) == 'D')) return DateLiteral(t);
    size_t start = p_;
    while (p_ < s_.size() && IsDigit(s_[p_])) ++p_;
    size_t int_digits = p_ - start;
    size_t dec_digits = 0;
    bool has_point = false;
    // The point belongs to the number only with a digit behind it. In 1.AND. the number ends after
    // the 1 and the point is left for the dot word.
    if (p_ < s_.size() && s_[p_] == '.' && IsDigit(Peek(1))) {
      has_point = true;
      ++p_;
      size_t ds = p_;
      while (p_ < s_.size() && IsDigit(s_[p_])) ++p_;
      dec_digits = p_ - ds;
    } else if (p_ < s_.size() && s_[p_] == '.' && int_digits > 0 && !IsDotWordAt(p_)) {
      throw SyntaxError{};  // "5." is not a number
    }
    if (p_ < s_.size() && IsIdentStart(s_[p_])) throw SyntaxError{};  // 1e10, 12abc
    std::string digits(s_.substr(start, p_ - start));
    t.tok = Tok::kNumber;
    if (!has_point) {
      // strtoull reports a value beyond 64 unsigned bits through errno, which it does not clear
      // itself. The comparison with INT64_MAX catches the values between the signed and the
      // unsigned limit, so 9223372036854775808 becomes a double without decimals.
      errno = 0;
      char* end = nullptr;
      unsigned long long u = std::strtoull(digits.c_str(), &end, 10);
      // Up to 9 digits the width is 10, from there on one more than the number of digits:
      // 1234567890 gets 11. FoldedInteger() has to agree with this rule.
      int width = int_digits < 10 ? 10 : static_cast<int>(int_digits) + 1;
      if (errno == 0 && u <= static_cast<unsigned long long>(INT64_MAX)) {
        t.value = Value::Integer(static_cast<int64_t>(u), width);
      } else {
        t.value = Value::Double(std::strtod(digits.c_str(), nullptr), width, 0);
      }
    } else {
      double d = std::strtod(digits.c_str(), nullptr);
      int width = int_digits < 10 ? Value::DefaultDoubleWidth(d) : static_cast<int>(int_digits);
      t.value = Value::Double(d, width, static_cast<int>(dec_digits));
    }
    return t;
  }

  bool IsDotWordAt(size_t q) const {
    // ".AND." etc. right after a number ("1.AND.")
    static constexpr std::string_view kWords[] = {".AND.", ".OR.", ".NOT."};
    for (std::string_view w : kWords) {
      if (q + w.size() > s_.size()) continue;
      bool eq = true;
      for (size_t i = 0; i < w.size(); ++i)
        if (std::toupper(static_cast<unsigned char>(s_[q + i])) != w[i]) eq = false;
      if (eq) return true;
    }
    return false;
  }

  // Takes exactly eight digits after 0d, with no identifier character behind them. A result of 0
  // from Stod() counts as a bad date, so 00000000, which stands for day number 0 itself, is
  // singled out before the call.
  Token DateLiteral(Token& t) {
    p_ += 2;
    size_t start = p_;
    while (p_ < s_.size() && IsDigit(s_[p_])) ++p_;
    if (p_ - start != 8 || (p_ < s_.size() && IsIdentChar(s_[p_]))) throw SyntaxError{};
    std::string_view d = s_.substr(start, 8);
    int32_t jd = 0;
    if (d != "00000000") {
      jd = static_cast<int32_t>(item::Stod(d));
      if (jd == 0) throw SyntaxError{};
    }
    t.tok = Tok::kConst;
    t.value = Value::Date(jd);
    return t;
  }

  // The body is plain quoted text without escapes. StrToTs() splits it into a day and a time part,
  // and its false return becomes a syntax error.
  Token TimestampLiteral(Token& t) {
    std::string body = QuotedBody('"');
    int64_t jd = 0, ms = 0;
    if (!item::StrToTs(body, &jd, &ms)) throw SyntaxError{};
    t.tok = Tok::kConst;
    t.value = Value::Timestamp(static_cast<int32_t>(jd), static_cast<int32_t>(ms));
    return t;
  }

  // The text between quote characters starting at p_ (at the opening quote).
  std::string QuotedBody(char close) {
    size_t start = ++p_;
    // The closing character cannot be escaped: the first one found ends the text. A text that
    // contains one kind of quote has to be written with another kind.
    size_t end = s_.find(close, start);
    if (end == std::string_view::npos) throw SyntaxError{};
    p_ = end + 1;
    return std::string(s_.substr(start, end - start));
  }

  Token QuotedString(Token& t) {
    char open = s_[p_];
    std::string body = QuotedBody(open == '[' ? ']' : open);
    // A text with & directly before a name, such as "&x", gets its own token and later a
    // kTextMacro node, which takes no part in constant folding. "A & B", with a blank after the &,
    // stays a plain string.
    t.tok = HasMacroName(body) ? Tok::kTextMacroString : Tok::kString;
    t.value = Value::String(body);
    return t;
  }

  static bool HasMacroName(std::string_view s) {
    for (size_t i = 0; i + 1 < s.size(); ++i)
      if (s[i] == '&' && IsIdentStart(s[i + 1])) return true;
    return false;
  }

  // Reads the e"..." form. The result is kString whatever it contains, so an & before a name is
  // not taken as a macro here.
  Token EscapedString(Token& t) {
    ++p_;  // opening quote
    std::string out;
    while (true) {
      if (p_ >= s_.size()) throw SyntaxError{};
      char c = s_[p_++];
      if (c == '"') break;
      if (c != '\\') {
        out.push_back(c);
        continue;
      }
      if (p_ >= s_.size()) throw SyntaxError{};
      char e = s_[p_++];
      switch (e) {
        case 'n':
          out.push_back('\n');
          break;
        case 't':
          out.push_back('\t');
          break;
        case 'r':
          out.push_back('\r');
          break;
        case 'a':
          out.push_back('\a');
          break;
        case 'b':
          out.push_back('\b');
          break;
        case 'f':
          out.push_back('\f');
          break;
        case 'v':
          out.push_back('\v');
          break;
        case '0':
        case '1':
        case '2':
        case '3':
        case '4':
        case '5':
        case '6':
        case '7': {
          // Takes up to three octal digits in all: \101 runs 1, 8, 65 and gives the letter A. The
          // loop stops at the first other character, so \7z is the byte 7 followed by z.
          int v = e - '0';
          for (int k = 0; k < 2 && p_ < s_.size() && s_[p_] >= '0' && s_[p_] <= '7'; ++k)
            v = v * 8 + (s_[p_++] - '0');
          out.push_back(static_cast<char>(v));
          break;
        }
        case 'x': {
          // At most two hexadecimal digits are taken: \x414 is the byte 65 followed by the
          // character 4.
          int v = 0, n = 0;
          while (n < 2 && p_ < s_.size() && std::isxdigit(static_cast<unsigned char>(s_[p_]))) {
            char h = s_[p_++];
            v = v * 16 + (IsDigit(h) ? h - '0' : std::toupper(h) - 'A' + 10);
            ++n;
          }
          out.push_back(static_cast<char>(v));
          break;
        }
        default:
          out.push_back(e);
          break;  // \\ \" \' and unknown escapes
      }
    }
    t.tok = Tok::kString;
    t.value = Value::String(out);
    return t;
  }

  // Only letters may stand between the two points. p_ moves once the closing point has been found,
  // so a missing one is reported at the opening point.
  Token DotWord(Token& t) {
    size_t q = p_ + 1;
    size_t start = q;
    while (q < s_.size() && IsIdentStart(s_[q]) && s_[q] != '_') ++q;
    if (q >= s_.size() || s_[q] != '.' || q == start) throw SyntaxError{};
    std::string w = UpperAscii(s_.substr(start, q - start));
    p_ = q + 1;
    if (w == "T" || w == "Y") {
      t.tok = Tok::kConst;
      t.value = Value::Logical(true);
    } else if (w == "F" || w == "N") {
      t.tok = Tok::kConst;
      t.value = Value::Logical(false);
    } else if (w == "AND") {
      t.tok = Tok::kAnd;
    } else if (w == "OR") {
      t.tok = Tok::kOr;
    } else if (w == "NOT") {
      t.tok = Tok::kNot;
    } else {
      throw SyntaxError{};
    }
    return t;
  }

  Token Ident(Token& t) {
    size_t start = p_;
    while (p_ < s_.size() && IsIdentChar(s_[p_])) ++p_;
    t.text = UpperAscii(s_.substr(start, p_ - start));
    t.tok = Tok::kIdent;
    t.amp_follows = p_ < s_.size() && s_[p_] == '&';
    // NIL becomes a constant here, so it cannot name a variable. With & directly behind it, it is
    // the head of a NAME&VAR and stays an identifier.
    if (t.text == "NIL" && !t.amp_follows) {
      t.tok = Tok::kConst;
      t.value = Value();
    }
    return t;
  }

  // Takes the longest operator that matches, looking one character ahead, or two for **=. As a
  // result a--b reads as a, -- and b, while a - -b subtracts a negated b.
  Token Punct(Token& t) {
    char c = s_[p_];
    char n = Peek(1);
    auto two = [&](Tok tok) {
      p_ += 2;
      t.tok = tok;
      return t;
    };
    auto one = [&](Tok tok) {
      p_ += 1;
      t.tok = tok;
      return t;
    };
    auto compound = [&](BinOp op, size_t len) {
      p_ += len;
      t.tok = Tok::kCompound;
      t.op = op;
      return t;
    };
    switch (c) {
      case ':':
        return n == '=' ? two(Tok::kAssign) : one(Tok::kColon);
      case '+':
        if (n == '+') return two(Tok::kInc);
        if (n == '=') return compound(BinOp::kAdd, 2);
        return one(Tok::kPlus);
      case '-':
        if (n == '-') return two(Tok::kDec);
        if (n == '=') return compound(BinOp::kSub, 2);
        if (n == '>') return two(Tok::kArrow);
        return one(Tok::kMinus);
      case '*':
        if (n == '*') {
          if (Peek(2) == '=') return compound(BinOp::kPow, 3);
          return two(Tok::kPow);
        }
        if (n == '=') return compound(BinOp::kMul, 2);
        return one(Tok::kStar);
      case '/':
        return n == '=' ? compound(BinOp::kDiv, 2) : one(Tok::kSlash);
      case '%':
        return n == '=' ? compound(BinOp::kMod, 2) : one(Tok::kPercent);
      case '^':
        return n == '=' ? compound(BinOp::kPow, 2) : one(Tok::kPow);
      case '=':
        if (n == '=') return two(Tok::kEqEq);
        if (n == '>') return two(Tok::kHashArrow);
        return one(Tok::kEq);
      case '!':
        return n == '=' ? two(Tok::kNe) : one(Tok::kNot);
      case '<':
        if (n == '=') return two(Tok::kLe);
        if (n == '>') return two(Tok::kNe);
        return one(Tok::kLt);
      case '>':
        return n == '=' ? two(Tok::kGe) : one(Tok::kGt);
      case '#':
        return one(Tok::kNe);
      case '$':
        return one(Tok::kDollar);
      case '&':
        return one(Tok::kAmp);
      case '@':
        return one(Tok::kAt);
      case '(':
        return one(Tok::kLParen);
      case ')':
        return one(Tok::kRParen);
      case '[':
        return one(Tok::kLBracket);
      case ']':
        return one(Tok::kRBracket);
      case '{':
        return one(Tok::kLBrace);
      case '}':
        return one(Tok::kRBrace);
      // There is no token for two bars: || comes out as two kPipe, so a block without parameters
      // goes through the same code as one with them.
      case '|':
        return one(Tok::kPipe);
      case ',':
        return one(Tok::kComma);
      default:
        throw SyntaxError{};
    }
  }

  std::string_view s_;
  size_t p_ = 0;
};

// ---- Folding helpers -----------------------------------------------------------------------

int DigitCount(int64_t v) {
  // Adding 1 before the negation and again afterwards avoids negating INT64_MIN, which has no
  // positive counterpart in int64_t.
  uint64_t u = v < 0 ? static_cast<uint64_t>(-(v + 1)) + 1 : static_cast<uint64_t>(v);
  int n = 1;
  while (u >= 10) {
    u /= 10;
    ++n;
  }
  return n;
}

// Width of a folded integer: as if written as a literal (a negative one as the negation of a
// literal, so 20 below -999999999).
Value FoldedInteger(int64_t v) {
  // 99999 * 100000 = 9999900000 has 10 digits and gets width 11, the same as that number written
  // out in the source.
  int n = DigitCount(v);
  return Value::Integer(v, n < 10 || v < 0 ? Value::DefaultIntWidth(v) : n + 1);
}

// A literal array is a kArray node and does not count as constant, even when each of its elements
// does.
bool IsConst(const Node* n) { return n->kind == NodeKind::kConst; }

// ---- Parser --------------------------------------------------------------------------------

class Parser {
 public:
  // Keeps out by reference and the text as a view, so both must outlive the parser. Without a
  // resolver, names other than block parameters become kName nodes and functions come from the
  // global table alone.
  Parser(CompiledExpr& out, std::string_view text, CompileContext context,
         detail::NameResolver* resolver = nullptr)
      : out_(out), lex_(text), context_(context), resolver_(resolver) {}

  // One expression at the start of the text; *end = offset of the token after it.
  Node* ParsePrefix(size_t* end) {
    // The parse methods work on the token in cur_, so the first one has to be loaded. When Expr()
    // returns, the token behind the expression has been read as well and must itself be a valid
    // token.
    Advance(true);
    Node* n = Expr();
    *end = cur_.tok == Tok::kEnd ? std::string_view::npos : cur_.pos;
    return n;
  }

  // Offset of the token the parser stood on (where a syntax error was met).
  size_t Position() const { return lexing_ ? lex_.Offset() : cur_.pos; }

  Node* ParseExpression() {
    Advance(true);
    Node* n = Expr();
    // Leftover text is an error: "a b" is refused although a alone is a complete expression.
    if (cur_.tok != Tok::kEnd) throw SyntaxError{};
    return n;
  }

  // A block body without braces: expression list.
  Node* ParseBlockBody() {
    Advance(true);
    Node* block = NewNode(out_, NodeKind::kBlock);
    // The empty scope makes this body count as one block level, as {|| ...} does, so block
    // literals inside it see an enclosing block.
    scopes_.push_back({});
    block->kids.push_back(Expr());
    while (Accept(Tok::kComma)) block->kids.push_back(Expr());
    block->uses_outer = false;
    scopes_.pop_back();
    if (cur_.tok != Tok::kEnd) throw SyntaxError{};
    return block;
  }

 private:
  // Parameter names of one open block. scopes_ holds the open blocks from the outermost to the
  // innermost, and a name's place in params is the index its kLocal node gets.
  struct Scope {
    std::vector<std::string> params;
  };

  // Counts one level for as long as the method that made it runs. A pair of parentheses costs two,
  // one in Expr() and one in Unary(): 99 nested pairs around a name use 200 levels and pass, 100
  // pairs are refused.
  struct DepthGuard {
    explicit DepthGuard(int& d) : d_(d) {
      if (++d_ > kMaxDepth) throw SyntaxError{};
    }
    ~DepthGuard() { --d_; }
    int& d_;
  };

  // After these tokens an operand has ended, so '[' indexes.
  static bool EndsOperand(Tok t) {
    switch (t) {
      case Tok::kNumber:
      case Tok::kString:
      case Tok::kTextMacroString:
      case Tok::kConst:
      case Tok::kIdent:
      case Tok::kRParen:
      case Tok::kRBracket:
      case Tok::kRBrace:
      // This holds for the postfix form; for the prefix form Unary() reads the operand with
      // Advance(true) instead of Next().
      case Tok::kInc:
      case Tok::kDec:
        return true;
      default:
        return false;
    }
  }

  void Advance(bool operand_expected) {
    // Stays true when the lexer throws. Position() then uses the lexer's offset, as cur_ still
    // holds the token before the bad one.
    lexing_ = true;
    cur_ = lex_.Next(operand_expected);
    lexing_ = false;
  }
  // The token being left decides how a following '[' is read, so cur_ is examined before Advance()
  // replaces it.
  void Next() { Advance(!EndsOperand(cur_.tok)); }
  bool Accept(Tok t) {
    if (cur_.tok != t) return false;
    Next();
    return true;
  }
  void Expect(Tok t) {
    if (!Accept(t)) throw SyntaxError{};
  }

  // Takes the value by move into a new node. Folding goes through here too: it makes a new
  // constant and leaves the operand nodes unchanged.
  Node* Const(Value v) {
    Node* n = NewNode(out_, NodeKind::kConst);
    n->value = std::move(v);
    return n;
  }

  static bool IsLValue(const Node* n) { return detail::IsAssignableNode(n); }

  // Level 1: assignments (right associative).
  Node* Expr() {
    DepthGuard g(depth_);
    // Each level calls the next tighter one for its operands, from OrExpr() down to Primary(). In
    // a + b * c the product is therefore already a single node when Additive() builds the sum.
    Node* left = OrExpr();
    if (cur_.tok == Tok::kAssign || cur_.tok == Tok::kCompound) {
      // The target is parsed as an ordinary expression and checked only once an assignment
      // operator follows, so 1 := x and f() := x are refused here.
      if (!IsLValue(left)) throw SyntaxError{};
      Node* n = NewNode(out_, NodeKind::kAssign);
      if (cur_.tok == Tok::kCompound) {
        n->has_op = true;
        n->op = cur_.op;
      }
      Advance(true);
      // The value is a full Expr() again: a := b := 1 becomes a := (b := 1).
      n->kids = {left, Expr()};
      return n;
    }
    return left;
  }

  // .AND./.OR. with a logical constant on either side fold as the established compiler folds
  // them, whatever the other operand is: the constant decides the result (.T. .OR. x, x .OR.
  // .T., .F. .AND. x, x .AND. .F.; the other operand is then never evaluated) or vanishes
  // (.F. .OR. x, x .OR. .F., .T. .AND. x, x .AND. .T. give x unchecked).
  Node* OrExpr() {
    Node* left = AndExpr();
    while (cur_.tok == Tok::kOr) {
      Advance(true);
      // The right side is parsed before anything is folded, so a syntax error in an operand that
      // is then dropped still refuses the text.
      Node* right = AndExpr();
      if (IsConst(left) && left->value.IsLogical()) {
        left = left->value.AsLogical() ? left : right;  // .T. .OR. x -> .T.; .F. .OR. x -> x
        continue;
      }
      if (IsConst(right) && right->value.IsLogical()) {
        if (right->value.AsLogical()) left = right;
        continue;
      }
      Node* n = NewNode(out_, NodeKind::kOr);
      n->kids = {left, right};
      left = n;
    }
    return left;
  }

  Node* AndExpr() {
    // Mirrors OrExpr() with the truth values swapped. Being one level tighter, it makes a .OR. b
    // .AND. c group as a .OR. (b .AND. c).
    Node* left = NotExpr();
    while (cur_.tok == Tok::kAnd) {
      Advance(true);
      Node* right = NotExpr();
      if (IsConst(left) && left->value.IsLogical()) {
        left = left->value.AsLogical() ? right : left;  // .F. .AND. x -> .F.; .T. .AND. x -> x
        continue;
      }
      if (IsConst(right) && right->value.IsLogical()) {
        if (!right->value.AsLogical()) left = right;
        continue;
      }
      Node* n = NewNode(out_, NodeKind::kAnd);
      n->kids = {left, right};
      left = n;
    }
    return left;
  }

  // Looser than the comparisons: .NOT. a = b negates the whole a = b. In 1 + .NOT. a the operator
  // is met by Unary() instead and applies to a alone.
  Node* NotExpr() {
    if (cur_.tok == Tok::kNot) {
      DepthGuard g(depth_);
      Advance(true);
      return MakeNot(NotExpr());
    }
    return Equality();
  }

  Node* MakeNot(Node* operand) {
    if (IsConst(operand) && operand->value.IsLogical())
      return Const(Value::Logical(!operand->value.AsLogical()));
    Node* n = NewNode(out_, NodeKind::kNot);
    n->kids = {operand};
    return n;
  }

  // Arithmetic and comparison nodes are made here, after an attempt to fold. The levels build from
  // the left, so 1 + 2 + x folds to 3 + x, while x + 1 + 2 keeps both additions.
  Node* Binary(BinOp op, Node* a, Node* b) {
    if (Node* folded = Fold(op, a, b)) return folded;
    Node* n = NewNode(out_, NodeKind::kBinary);
    n->op = op;
    n->kids = {a, b};
    return n;
  }

  // Looser than the relational level: a < b = c < d compares the results of the two outer
  // comparisons. A single = is a comparison here, since assignment has its own token.
  Node* Equality() {
    Node* left = Relational();
    while (true) {
      BinOp op;
      switch (cur_.tok) {
        case Tok::kEq:
          op = BinOp::kEq;
          break;
        case Tok::kEqEq:
          op = BinOp::kExactEq;
          break;
        case Tok::kNe:
          op = BinOp::kNe;
          break;
        default:
          return left;
      }
      Advance(true);
      left = Binary(op, left, Relational());
    }
  }

  Node* Relational() {
    Node* left = Additive();
    while (true) {
      BinOp op;
      switch (cur_.tok) {
        case Tok::kLt:
          op = BinOp::kLt;
          break;
        case Tok::kLe:
          op = BinOp::kLe;
          break;
        case Tok::kGt:
          op = BinOp::kGt;
          break;
        case Tok::kGe:
          op = BinOp::kGe;
          break;
        case Tok::kDollar:
          op = BinOp::kIn;
          break;
        default:
          return left;
      }
      Advance(true);
      left = Binary(op, left, Additive());
    }
  }

  Node* Additive() {
    Node* left = Multiplicative();
    while (cur_.tok == Tok::kPlus || cur_.tok == Tok::kMinus) {
      BinOp op = cur_.tok == Tok::kPlus ? BinOp::kAdd : BinOp::kSub;
      Advance(true);
      left = Binary(op, left, Multiplicative());
    }
    return left;
  }

  Node* Multiplicative() {
    Node* left = Power();
    while (cur_.tok == Tok::kStar || cur_.tok == Tok::kSlash || cur_.tok == Tok::kPercent) {
      BinOp op = cur_.tok == Tok::kStar    ? BinOp::kMul
                 : cur_.tok == Tok::kSlash ? BinOp::kDiv
                                           : BinOp::kMod;
      Advance(true);
      left = Binary(op, left, Power());
    }
    return left;
  }

  // Left associative with Unary() on both sides: 2^3^2 is (2^3)^2 = 64, -2^2 is (-2)^2 = 4, and
  // 2^-1 needs no parentheses.
  Node* Power() {
    Node* left = Unary();
    while (cur_.tok == Tok::kPow) {
      Advance(true);
      left = Binary(BinOp::kPow, left, Unary());
    }
    return left;
  }

  Node* Unary() {
    DepthGuard g(depth_);
    switch (cur_.tok) {
      case Tok::kMinus: {
        Advance(true);
        Node* operand = Unary();
        // A negated number literal becomes a constant itself, so that -5 + 8 can fold further to
        // one value.
        if (IsConst(operand) && operand->value.IsNumeric()) {
          Value r;
          Negate(operand->value, &r);
          return Const(std::move(r));
        }
        Node* n = NewNode(out_, NodeKind::kNeg);
        n->kids = {operand};
        return n;
      }
      // A unary plus leaves no node behind, and so no check that its operand is a number.
      case Tok::kPlus:
        Advance(true);
        return Unary();
      case Tok::kNot:
        Advance(true);
        return MakeNot(Unary());
      case Tok::kInc:
      case Tok::kDec: {
        int8_t delta = cur_.tok == Tok::kInc ? 1 : -1;
        Advance(true);
        // Unary() takes the suffixes along, so ++a[1] increments the element. ++5 has no
        // assignable target and is refused.
        Node* target = Unary();
        if (!IsLValue(target)) throw SyntaxError{};
        Node* n = NewNode(out_, NodeKind::kIncDec);
        n->delta = delta;
        n->prefix = true;
        n->kids = {target};
        return n;
      }
      default:
        return Postfix(Primary());
    }
  }

  // Wraps n in one node per suffix, from left to right, so a:b[1] indexes the result of the send.
  // A ++ or -- that does not fit is left unread: 5++ ends the operand at 5, and ParseExpression()
  // then refuses the rest.
  Node* Postfix(Node* n) {
    while (true) {
      if (cur_.tok == Tok::kLBracket) {
        Next();
        // a[1, 2] builds the same nodes as a[1][2]: each index takes the result so far as its
        // base.
        do {
          Node* idx = Expr();
          n = MakeIndex(n, idx);
        } while (Accept(Tok::kComma));
        Expect(Tok::kRBracket);
      } else if (cur_.tok == Tok::kColon) {
        Next();
        if (cur_.tok != Tok::kIdent) throw SyntaxError{};
        Node* s = NewNode(out_, NodeKind::kSend);
        s->name = cur_.text;
        Next();
        // The receiver is kids[0] and the arguments follow it. prefix tells o:x() from o:x, and
        // IsAssignableNode() accepts only the second as a target.
        s->kids.push_back(n);
        if (cur_.tok == Tok::kLParen) {
          Next();
          s->prefix = true;  // a method call with arguments
          ParseArgs(s);
        }
        n = s;
      } else if ((cur_.tok == Tok::kInc || cur_.tok == Tok::kDec) && IsLValue(n)) {
        Node* p = NewNode(out_, NodeKind::kIncDec);
        p->delta = cur_.tok == Tok::kInc ? 1 : -1;
        p->kids = {n};
        Next();
        n = p;
      } else {
        return n;
      }
    }
  }

  Node* MakeIndex(Node* base, Node* idx) {
    // A literal array indexed by a literal number is resolved now; out of range is a
    // compile-time error, as the established runtime reports for {1,2,3}[4].
    if (base->kind == NodeKind::kArray && IsConst(idx) && idx->value.IsNumeric()) {
      // Elements may be dropped only when they are constants, since leaving out a call would lose
      // its effects. {10, 20, 30}[2] yields kids[1], the constant 20. In {{1, 2}, {3, 4}}[2] the
      // elements are kArray nodes, so the index is left to run time.
      bool all_const = true;
      for (Node* k : base->kids) all_const = all_const && IsConst(k);
      if (all_const) {
        double i = idx->value.AsNumber();
        if (i < 1 || i > static_cast<double>(base->kids.size())) throw SyntaxError{};
        return base->kids[static_cast<size_t>(i) - 1];
      }
    }
    Node* n = NewNode(out_, NodeKind::kIndex);
    n->kids = {base, idx};
    return n;
  }

  // Arguments after '(' up to ')': omitted arguments are NIL constants.
  void ParseArgs(Node* call) {
    // f() has no arguments, but f(,) and f(1,) have two each, because a comma promises one more
    // argument.
    if (Accept(Tok::kRParen)) return;
    while (true) {
      if (cur_.tok == Tok::kComma || cur_.tok == Tok::kRParen) {
        call->kids.push_back(Const(Value()));
      } else {
        call->kids.push_back(Expr());
        // Raised when the argument as a whole is an @var; an @var inside a larger expression, as
        // in f(1 + @x), does not raise it.
        if (call->kids.back()->by_ref) call->ref_args = true;
      }
      if (Accept(Tok::kComma)) continue;
      Expect(Tok::kRParen);
      return;
    }
  }

  Node* Primary() {
    switch (cur_.tok) {
      case Tok::kNumber: {
        // Copied before Next(), which overwrites cur_. The same order matters wherever a token's
        // value or text is needed later.
        Value v = cur_.value;
        Next();
        if (cur_.tok == Tok::kArrow) {  // 1->FIELD
          // Only an integer can stand for an area number, so 1.5->NA is refused.
          if (!v.IsInteger()) throw SyntaxError{};
          Next();
          return AliasTarget(AliasMode::kNumber, "", static_cast<int>(v.AsInteger()), nullptr);
        }
        return Const(std::move(v));
      }
      case Tok::kString: {
        Value v = cur_.value;
        Next();
        if (cur_.tok == Tok::kArrow) throw SyntaxError{};  // "T"->NA is not accepted
        return Const(std::move(v));
      }
      case Tok::kTextMacroString: {
        Node* n = NewNode(out_, NodeKind::kTextMacro);
        n->value = cur_.value;
        Next();
        if (cur_.tok == Tok::kArrow) throw SyntaxError{};
        return n;
      }
      case Tok::kConst: {
        Value v = cur_.value;
        Next();
        return Const(std::move(v));
      }
      case Tok::kIdent:
        return Identifier();
      case Tok::kLParen: {
        Next();
        Node* list = NewNode(out_, NodeKind::kList);
        list->kids.push_back(Expr());
        while (Accept(Tok::kComma)) list->kids.push_back(Expr());
        Expect(Tok::kRParen);
        // A single expression is returned without its list node, so (a) behaves as a, even as an
        // assignment target. Only a list with commas keeps the kList node.
        Node* inner = list->kids.size() == 1 ? list->kids[0] : list;
        if (cur_.tok == Tok::kArrow) {
          Next();
          return AliasTarget(AliasMode::kDynamic, "", 0, inner);
        }
        return inner;
      }
      case Tok::kLBrace:
        return Brace();
      case Tok::kAmp:
        return Macro();
      case Tok::kAt: {
        Next();
        if (cur_.tok != Tok::kIdent) throw SyntaxError{};
        std::string name = cur_.text;
        Next();
        if (Accept(Tok::kLParen)) {
          // @name() is a constant symbol for that name, not a call, so nothing may stand between
          // its parentheses.
          Expect(Tok::kRParen);
          return Const(Value::Symbol(name));
        }
        // @var passes a variable by reference: the call reads its value and stores the value
        // the callee leaves in the argument back into it. A name that is no local or static
        // is the memory variable (never a field).
        Node* n = NameNode(name);
        if (n->kind == NodeKind::kName) n->kind = NodeKind::kMemvar;
        n->by_ref = true;
        return n;
      }
      default:
        throw SyntaxError{};
    }
  }

  // A name or a parenthesised expression supplies the macro text, and the token after it picks the
  // node: with -> the text is the alias, with '(' it is kids[0] of a call and the arguments
  // follow, otherwise it is a plain macro.
  Node* Macro() {
    Next();  // '&'
    Node* text;
    if (cur_.tok == Tok::kIdent) {
      text = NameNode(cur_.text);
      Next();
    } else if (cur_.tok == Tok::kLParen) {
      Next();
      text = Expr();
      Expect(Tok::kRParen);
    } else {
      throw SyntaxError{};
    }
    if (cur_.tok == Tok::kArrow) {  // &("T")->NA: the text is the alias
      Next();
      Node* n = AliasTarget(AliasMode::kDynamic, "", 0, text);
      n->alias_is_macro_text = true;
      return n;
    }
    if (cur_.tok == Tok::kLParen) {  // &name(args)
      Next();
      Node* call = NewNode(out_, NodeKind::kMacroCall);
      call->kids.push_back(text);
      ParseArgs(call);
      return call;
    }
    Node* m = NewNode(out_, NodeKind::kMacro);
    m->kids = {text};
    return m;
  }

  static bool IsMemvarAlias(std::string_view a) {
    // Accepts M, MEMV, MEMVA and MEMVAR. MEM is too short and counts as an area's alias. substr()
    // stops at the end of the word, so a longer name such as MEMVARS does not match either.
    return a == "M" || (a.size() >= 4 && std::string_view("MEMVAR").substr(0, a.size()) == a);
  }
  // Accepts FIEL, FIELD, _FIEL and _FIELD; the underscore counts towards the length, hence the
  // second pair of limits.
  static bool IsFieldAlias(std::string_view a) {
    if (a.size() >= 4 && a.size() <= 5 && std::string_view("FIELD").substr(0, a.size()) == a)
      return true;
    return a.size() >= 5 && a.size() <= 6 && std::string_view("_FIELD").substr(0, a.size()) == a;
  }

  Node* Identifier() {
    std::string name = cur_.text;
    // Saved before Next() replaces cur_. It tells NAME&VAR, one composed name, from a name and an
    // & with a blank between them, which are not joined.
    bool amp = cur_.amp_follows;
    Next();
    if (amp && cur_.tok == Tok::kAmp) return MacroName(name);
    if (cur_.tok == Tok::kLParen) return CallNode(name);
    if (cur_.tok == Tok::kArrow) {
      Next();
      if (IsMemvarAlias(name)) {
        if (cur_.tok == Tok::kAmp) {
          // M->&name: the macro text names the variable
          Next();
          Node* text;
          if (cur_.tok == Tok::kIdent) {
            text = NameNode(cur_.text);
            Next();
          } else {
            Expect(Tok::kLParen);
            text = Expr();
            Expect(Tok::kRParen);
          }
          Node* m = NewNode(out_, NodeKind::kMacro);
          m->kids = {text};
          m->alias_mode = AliasMode::kNamed;
          m->alias_name = "M";
          return m;
        }
        if (cur_.tok != Tok::kIdent) throw SyntaxError{};
        // M->x does not go through NameNode(), so a block parameter or a local called x does not
        // hide the memory variable.
        Node* n = NewNode(out_, NodeKind::kMemvar);
        n->name = cur_.text;
        Next();
        return n;
      }
      if (IsFieldAlias(name)) return AliasTarget(AliasMode::kCurrent, "", 0, nullptr);
      return AliasTarget(AliasMode::kNamed, name, 0, nullptr);
    }
    return NameNode(name);
  }

  // After "alias->": a field name or a parenthesised expression.
  Node* AliasTarget(AliasMode mode, std::string alias, int number, Node* dyn) {
    if (cur_.tok == Tok::kIdent) {
      // A plain name behind -> is a field, even when a block parameter has the same name. Inside
      // alias->(expr) names are bound in the usual way.
      Node* n = NewNode(out_, NodeKind::kField);
      n->alias_mode = mode;
      n->alias_name = std::move(alias);
      n->alias_number = number;
      n->alias_expr = dyn;
      n->name = cur_.text;
      Next();
      return n;
    }
    // FIELD->(expr) is refused, because kCurrent names no area to switch to.
    if (cur_.tok == Tok::kLParen && mode != AliasMode::kCurrent) {
      Next();
      Node* list = NewNode(out_, NodeKind::kList);
      list->kids.push_back(Expr());
      while (Accept(Tok::kComma)) list->kids.push_back(Expr());
      Expect(Tok::kRParen);
      Node* n = NewNode(out_, NodeKind::kAliasExpr);
      n->alias_mode = mode;
      n->alias_name = std::move(alias);
      n->alias_number = number;
      n->alias_expr = dyn;
      n->kids = {list->kids.size() == 1 ? list->kids[0] : list};
      return n;
    }
    throw SyntaxError{};
  }

  // Collects NAME&A&B into one node: name holds the fixed head, and kids hold the names behind
  // each &, in order.
  Node* MacroName(const std::string& head) {
    Node* n = NewNode(out_, NodeKind::kMacroName);
    n->name = head;
    while (cur_.tok == Tok::kAmp) {
      Next();
      if (cur_.tok != Tok::kIdent) throw SyntaxError{};
      n->kids.push_back(NameNode(cur_.text));
      Next();
    }
    return n;
  }

  // Binds a name to a block parameter, else to what the resolver answers, else leaves it as an
  // unbound kName. In {|a| {|b| a + b}} the inner body gets b as level 0, index 0 and a as level
  // 1, index 0: levels count blocks outwards from the innermost open one.
  Node* NameNode(const std::string& name) {
    // Block parameters, innermost first.
    for (size_t level = 0; level < scopes_.size(); ++level) {
      const Scope& s = scopes_[scopes_.size() - 1 - level];
      for (size_t i = 0; i < s.params.size(); ++i) {
        if (s.params[i] == name) {
          Node* n = NewNode(out_, NodeKind::kLocal);
          n->level = static_cast<uint16_t>(level);
          n->index = static_cast<uint16_t>(i);
          // Tells BlockLiteral() that the block being parsed uses something from outside itself.
          if (level > 0) outer_refs_ = true;
          return n;
        }
      }
    }
    if (resolver_) {
      if (Node* n = resolver_->Resolve(out_, name, static_cast<uint16_t>(scopes_.size()))) {
        if (n->kind == NodeKind::kLocal && n->level > 0) outer_refs_ = true;
        return n;
      }
    }
    Node* n = NewNode(out_, NodeKind::kName);
    n->name = name;
    return n;
  }

  Node* CallNode(const std::string& name) {
    Next();  // '('
    if (name == "IIF" || name == "IF") {
      Node* n = NewNode(out_, NodeKind::kIif);
      ParseArgs(n);
      // The count includes omitted arguments: IIF(a, b,) passes with NIL as its third, IIF(a, b)
      // is refused.
      if (n->kids.size() != 3) throw SyntaxError{};
      Node* cond = n->kids[0];
      // IIF(1, a, b) is refused at compile time. A constant .T. or .F. passes, but does not pick a
      // branch here: the node keeps all three operands.
      if (IsConst(cond) && !cond->value.IsLogical()) throw SyntaxError{};
      return n;
    }
    Node* n = NewNode(out_, NodeKind::kCall);
    n->name = name;
    // The resolver is asked first, so a function it knows hides one of the same name in the global
    // table. Outside kTrusted, a name that neither knows leaves fn null.
    if (resolver_) n->fn = resolver_->ResolveCall(name);
    if (!n->fn) n->fn = FunctionTable::Global().Resolve(name, context_);
    if (!n->fn && context_ == CompileContext::kTrusted) {
      // Bind to the name so that a function registered later (a module) is found.
      n->fn = FunctionTable::Global().Intern(name);
    }
    ParseArgs(n);
    return FoldConstantCall(n);
  }

  // The established compiler turns HB_STOD() and HB_STOT() of a literal text into the date or
  // timestamp literal itself (so TYPE() sees a constant, not a function call), and INT() of a
  // number literal into an integer literal, which takes a literal's width.
  Node* FoldConstantCall(Node* n) {
    if (n->name == "INT" && n->kids.size() == 1 && IsConst(n->kids[0]) && n->kids[0]->value.IsDouble()) {
      const double t = std::trunc(n->kids[0]->value.AsDoubleRaw());
      // The limits lie just inside the range of int64_t, where the cast is defined; a larger
      // number stays a call. INT(3.7) becomes the constant 3.
      if (t > -9.2e18 && t < 9.2e18) return Const(FoldedInteger(static_cast<int64_t>(t)));
    }
    // Needs a function that is already bound to code. A name that was merely interned may have
    // none yet, and its call is then left for run time.
    if ((n->name != "HB_STOD" && n->name != "HB_STOT") || n->kids.size() != 1 ||
        !IsConst(n->kids[0]) || !n->kids[0]->value.IsString() || !n->fn ||
        !n->fn->fn.load(std::memory_order_acquire)) {
      return n;
    }
    Value arg = n->kids[0]->value;
    return Const(CallFunction(n->fn, &arg, 1));
  }

  Node* Brace() {
    Next();  // '{'
    if (cur_.tok == Tok::kPipe) return BlockLiteral();
    // The lexer reads => as one token, so {=>} arrives here as the empty hash, while {} below is
    // the empty array.
    if (cur_.tok == Tok::kHashArrow) {
      Next();
      Expect(Tok::kRBrace);
      return NewNode(out_, NodeKind::kHash);
    }
    Node* arr = NewNode(out_, NodeKind::kArray);
    if (Accept(Tok::kRBrace)) return arr;
    // First element decides between array and hash.
    Node* first = (cur_.tok == Tok::kComma) ? Const(Value()) : Expr();
    // No operator level takes =>, so Expr() stops in front of it and the token shows that first
    // was a key. Keys and values alternate in kids: {"a" => 1, "b" => 2} gives four.
    if (cur_.tok == Tok::kHashArrow) {
      Node* h = NewNode(out_, NodeKind::kHash);
      Next();
      h->kids = {first, Expr()};
      while (Accept(Tok::kComma)) {
        h->kids.push_back(Expr());
        Expect(Tok::kHashArrow);
        h->kids.push_back(Expr());
      }
      Expect(Tok::kRBrace);
      return h;
    }
    arr->kids.push_back(first);
    while (Accept(Tok::kComma)) {
      // A comma promises one more element: {1,} has two, the second of them NIL, and {,} has two
      // NILs.
      if (cur_.tok == Tok::kComma || cur_.tok == Tok::kRBrace) {
        arr->kids.push_back(Const(Value()));
      } else {
        arr->kids.push_back(Expr());
      }
    }
    Expect(Tok::kRBrace);
    return arr;
  }

  Node* BlockLiteral() {
    Next();  // '|'
    Scope scope;
    if (cur_.tok != Tok::kPipe) {
      while (true) {
        if (cur_.tok != Tok::kIdent) throw SyntaxError{};
        scope.params.push_back(cur_.text);
        Next();
        if (Accept(Tok::kComma)) continue;
        break;
      }
    }
    Expect(Tok::kPipe);
    Node* block = NewNode(out_, NodeKind::kBlock);
    block->nparams = static_cast<uint16_t>(scope.params.size());
    // The scope is pushed after the parameter list and popped after the closing brace, so the
    // names are visible in the body alone.
    scopes_.push_back(std::move(scope));
    // One flag serves all nested blocks. It is put aside and cleared here, so that uses_outer
    // speaks for this block's body and not for names met before it.
    bool saved_outer = outer_refs_;
    outer_refs_ = false;
    if (cur_.tok == Tok::kRBrace) throw SyntaxError{};  // {|| } has no body
    block->kids.push_back(Expr());
    while (Accept(Tok::kComma)) block->kids.push_back(Expr());
    Expect(Tok::kRBrace);
    scopes_.pop_back();
    block->uses_outer = outer_refs_;
    // A nested block that reaches further out makes this block reach out as well.
    outer_refs_ = saved_outer || (outer_refs_ && !scopes_.empty());
    return block;
  }

  // Constant folding of arithmetic on literals (the compile-time rules differ from run time:
  // an exact integer quotient stays an integer, int % int is an integer).
  Node* Fold(BinOp op, Node* a, Node* b) {
    // A null result means not folded, and Binary() builds the node. Strings and dates are not
    // folded: "a" + "b" is joined at run time.
    if (!IsConst(a) || !IsConst(b)) return nullptr;
    const Value& x = a->value;
    const Value& y = b->value;
    if (!x.IsNumeric() || !y.IsNumeric()) return nullptr;
    bool ints = x.IsInteger() && y.IsInteger();
    int64_t r = 0;
    switch (op) {
      case BinOp::kAdd:
        // On overflow r is not used: 9223372036854775807 + 1 leaves the switch and is computed by
        // ApplyBinary() below.
        if (ints && !__builtin_add_overflow(x.AsInteger(), y.AsInteger(), &r))
          return Const(FoldedInteger(r));
        break;
      case BinOp::kSub:
        if (ints && !__builtin_sub_overflow(x.AsInteger(), y.AsInteger(), &r))
          return Const(FoldedInteger(r));
        break;
      case BinOp::kMul:
        if (ints && !__builtin_mul_overflow(x.AsInteger(), y.AsInteger(), &r))
          return Const(FoldedInteger(r));
        break;
      case BinOp::kDiv:
        if (y.AsNumber() == 0) return nullptr;  // the error is raised at run time
        // INT64_MIN / -1 does not fit int64_t, and the % in this test would be undefined as well,
        // so a divisor of -1 goes to ApplyBinary(). 6 / 3 folds to the integer 2, while 7 / 2
        // leaves a remainder and goes there too.
        if (ints && y.AsInteger() != -1 && x.AsInteger() % y.AsInteger() == 0)
          return Const(FoldedInteger(x.AsInteger() / y.AsInteger()));
        break;
      case BinOp::kMod:
        if (y.AsNumber() == 0) return nullptr;
        if (ints && y.AsInteger() != -1) return Const(FoldedInteger(x.AsInteger() % y.AsInteger()));
        break;
      case BinOp::kPow:
        break;
      default:
        return nullptr;  // comparisons are left to run time
    }
    Value v;
    // Doubles, powers and the integer cases left over above are computed by the general operator
    // routine.
    ApplyBinary(op, x, y, &v);
    return Const(std::move(v));
  }

  CompiledExpr& out_;
  Lexer lex_;
  CompileContext context_;
  detail::NameResolver* resolver_;
  Token cur_;
  std::vector<Scope> scopes_;
  // Set by NameNode() when a name lies beyond the innermost open block; BlockLiteral() saves,
  // clears and merges it.
  bool outer_refs_ = false;
  bool lexing_ = false;
  int depth_ = 0;
};

// Deepest tree the evaluator walks (its recursion is bounded by this).
constexpr size_t kMaxTreeDepth = 512;

// Kinds that can run other code or select another area while they are evaluated. This matters
// because a string borrowed from a field stays valid only until its area moves (see
// AreaHooks::GetField).
bool MovesAreas(NodeKind k) {
  return k == NodeKind::kCall || k == NodeKind::kMacroCall || k == NodeKind::kMacro ||
         k == NodeKind::kSend || k == NodeKind::kAliasExpr;
}

// Post-order pass without recursion: rejects trees deeper than kMaxTreeDepth (long operator
// chains and index chains are not depth-limited by the parser) and computes may_move.
bool Finish(Node* root) {
  struct Item {
    Node* node;
    size_t next_kid;
  };
  // The vector replaces recursion, so its size is the depth of the node on top. A sum of names
  // with 511 plus signs is 512 levels deep and passes; one more is refused.
  std::vector<Item> stack{{root, 0}};
  while (!stack.empty()) {
    if (stack.size() > kMaxTreeDepth) return false;
    Item& top = stack.back();
    Node* n = top.node;
    // alias_expr is not in kids, so it is counted and visited as one more child after them.
    size_t nkids = n->kids.size() + (n->alias_expr ? 1 : 0);
    if (top.next_kid < nkids) {
      Node* k = top.next_kid < n->kids.size() ? n->kids[top.next_kid] : n->alias_expr;
      // Advanced before push_back(), which may reallocate the vector and leave top dangling.
      ++top.next_kid;
      if (k) stack.push_back({k, 0});
      continue;
    }
    bool moves = MovesAreas(n->kind);
    // The children are finished by now, so their may_move is final and one look at each is enough.
    for (Node* k : n->kids) moves = moves || (k && k->may_move);
    if (n->alias_expr) moves = moves || n->alias_expr->may_move;
    n->may_move = moves && n->kind != NodeKind::kBlock;  // a block literal runs nothing
    stack.pop_back();
  }
  return true;
}

ErrorPtr MacroSyntaxError(std::string_view text) {
  Value t = Value::String(text);
  return MakeBaseError(kEgSyntax, 1449, "&", kErrCanSubstitute, {&t});
}

}  // namespace

CompiledExpr::CompiledExpr() = default;
CompiledExpr::~CompiledExpr() = default;

ExprPtr CompileExpr(std::string_view text, CompileContext context, ErrorPtr* error) {
  ExprPtr expr = ExprPtr::Adopt(new CompiledExpr());
  expr->text = std::string(text);
  expr->context = context;
  try {
    // The parser reads the copy in expr->text, so the view its lexer holds refers to memory that
    // expr itself owns.
    Parser p(*expr, expr->text, context);
    expr->root = p.ParseExpression();
    if (!Finish(expr->root)) throw SyntaxError{};
  } catch (const SyntaxError&) {
    // Only SyntaxError becomes an error result; other exceptions, for instance out of a folded
    // call, pass on to the caller. Callers see the failure as an empty pointer and may pass a null
    // error when they need no details.
    if (error) *error = MacroSyntaxError(text);
    return ExprPtr();
  }
  return expr;
}

namespace detail {
// A block whose body is `text` (an expression list) and no parameters.
ExprPtr CompileBlockBody(std::string_view text, CompileContext context, ErrorPtr* error) {
  // Differs from CompileExpr() in that the root is a kBlock node, which can hold several
  // expressions: "a, b" is accepted here and refused there.
  ExprPtr expr = ExprPtr::Adopt(new CompiledExpr());
  expr->text = std::string(text);
  expr->context = context;
  try {
    Parser p(*expr, expr->text, context);
    expr->root = p.ParseBlockBody();
    if (!Finish(expr->root)) throw SyntaxError{};
  } catch (const SyntaxError&) {
    if (error) *error = MacroSyntaxError(text);
    return ExprPtr();
  }
  return expr;
}

// Decides what :=, the compound assignments, ++ and -- accept as a target. A macro qualifies
// because what it names is known only at run time.
bool IsAssignableNode(const Node* n) {
  switch (n->kind) {
    case NodeKind::kLocal:
    case NodeKind::kStatic:
    case NodeKind::kName:
    case NodeKind::kMemvar:
    case NodeKind::kField:
    case NodeKind::kIndex:
    case NodeKind::kMacro:
    case NodeKind::kMacroName:
      return true;
    case NodeKind::kSend:
      return !n->prefix;  // a member, not a method call
    default:
      return false;
  }
}

// Parses an expression out of a longer text and reports where it ended: "x + 1, y" stops at the
// comma with end = 5. Nodes are made in the caller's out, and a failure is told by ok and
// error_pos, without an error object.
PrefixParse ParseExpressionPrefix(CompiledExpr& out, std::string_view text, CompileContext context,
                                  NameResolver* resolver) {
  PrefixParse r;
  Parser p(out, text, context, resolver);
  try {
    size_t end = 0;
    r.node = p.ParsePrefix(&end);
    r.end = end == std::string_view::npos ? text.size() : end;
    if (!Finish(r.node)) throw SyntaxError{};
    r.ok = true;
  } catch (const SyntaxError&) {
    // node is already set when Finish() refuses a tree that is too deep, so it has to be cleared
    // here.
    r.node = nullptr;
    r.error_pos = std::min(p.Position(), text.size());
  }
  return r;
}
}  // namespace detail

}  // namespace rilo::runtime
