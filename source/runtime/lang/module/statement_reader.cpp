/*
 * Moves a cursor, pos_, over the text of one statement. The Accept methods report a mismatch by
 * returning false, leaving the cursor at most past blanks, while the Expect methods and Identifier
 * throw CompileFailure at the cursor. Words are matched in upper case through PeekWord and
 * KeywordMatches.
 */
#include "runtime/lang/module/statement_reader.h"

#include "runtime/lang/names.h"

namespace rilo::runtime::detail {

namespace {
bool IsIdentStart(char c) { return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || c == '_'; }
bool IsIdentChar(char c) { return IsIdentStart(c) || (c >= '0' && c <= '9'); }
}  // namespace

bool KeywordMatches(std::string_view word, std::string_view keyword, size_t min_len) {
  if (word == keyword) return true;
  // Zero means no abbreviation. With SELECT and 4, SELE matches, while SEL is too short and SELX
  // is no prefix.
  if (min_len == 0 || min_len >= keyword.size()) return false;
  return word.size() >= min_len && word.size() < keyword.size() &&
         keyword.substr(0, word.size()) == word;
}

void StatementReader::SkipBlanks() {
  while (pos_ < text_.size() && (text_[pos_] == ' ' || text_[pos_] == '\t')) ++pos_;
}

bool StatementReader::AtEnd() {
  SkipBlanks();
  return pos_ >= text_.size();
}

std::string StatementReader::PeekWord() {
  SkipBlanks();
  if (pos_ >= text_.size() || !IsIdentStart(text_[pos_])) return {};
  size_t e = pos_;
  while (e < text_.size() && IsIdentChar(text_[e])) ++e;
  return UpperAscii(text_.substr(pos_, e - pos_));
}

bool StatementReader::AcceptWord(std::string_view keyword, size_t min_len) {
  std::string w = PeekWord();
  if (w.empty() || !KeywordMatches(w, keyword, min_len)) return false;
  // PeekWord left pos_ at the word's start; the length added is that of the word as written, which
  // may be an abbreviation.
  pos_ += w.size();
  return true;
}

void StatementReader::ExpectWord(std::string_view keyword, size_t min_len) {
  if (!AcceptWord(keyword, min_len)) Fail(std::string(keyword) + " expected");
}

bool StatementReader::AcceptChar(char c) {
  SkipBlanks();
  if (pos_ < text_.size() && text_[pos_] == c) {
    ++pos_;
    return true;
  }
  return false;
}

std::string StatementReader::Identifier(std::string_view what) {
  std::string w = PeekWord();
  if (w.empty()) Fail(std::string(what) + " expected");
  pos_ += w.size();
  return w;
}

void StatementReader::ExpectEnd() {
  if (!AtEnd()) Fail("unexpected '" + std::string(text_.substr(pos_)) + "'");
}

// Keeps the case as written and also stops at a comma; the result may be empty, without a failure.
std::string StatementReader::RawName() {
  SkipBlanks();
  size_t e = pos_;
  while (e < text_.size() && text_[e] != ' ' && text_[e] != '\t' && text_[e] != ',') ++e;
  std::string s(text_.substr(pos_, e - pos_));
  pos_ = e;
  return s;
}

}  // namespace rilo::runtime::detail
