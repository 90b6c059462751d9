/*
 * Cuts module source into logical statements. SplitSource runs a fresh Splitter, whose Run feeds
 * physical lines to Line; Line blanks comments, finds the ';' separators and hands the segments to
 * Append, which grows cur_ until Flush moves it to the result. An open comment or a trailing ';'
 * carries over to the next line through in_comment_ and continued_. Append also records the source
 * position of each segment, which PosAt later reads.
 */
#include "runtime/lang/module/source_lines.h"

namespace rilo::runtime::detail {

namespace {

bool IsIdentChar(char c) {
  return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '_';
}

// '\r' counts as blank, so with CRLF line ends a ';' before it still continues the statement.
bool IsBlank(char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\f'; }

// A line whose first word is NOTE, or whose first character is '*', is a comment.
bool IsCommentLine(std::string_view line) {
  size_t i = 0;
  while (i < line.size() && IsBlank(line[i])) ++i;
  if (i < line.size() && line[i] == '*') return true;
  if (line.size() - i >= 4) {
    std::string_view w = line.substr(i, 4);
    bool note = true;
    for (size_t k = 0; k < 4; ++k)
      if ((w[k] & ~0x20) != "NOTE"[k]) note = false;
    // The character after the word decides: "note x" is a comment, "notes" is not.
    if (note && (line.size() - i == 4 || !IsIdentChar(line[i + 4]))) return true;
  }
  return false;
}

class Splitter {
 public:
  SourceSplit Run(std::string_view source) {
    uint32_t line_no = 0;
    size_t start = 0;
    while (start <= source.size()) {
      size_t end = source.find('\n', start);
      if (end == std::string_view::npos) end = source.size();
      ++line_no;
      Line(source.substr(start, end - start), line_no);
      if (end == source.size()) break;
      start = end + 1;
    }
    Flush();
    if (in_comment_) {
      out_.unterminated = true;
      out_.unterminated_at = comment_at_;
    }
    return std::move(out_);
  }

 private:
  void Line(std::string_view line, uint32_t line_no) {
    if (!in_comment_ && IsCommentLine(line)) {
      if (!continued_) return;
      // After a continuing ';' a comment line goes on as an empty line, which ends the statement.
      line = {};
    }
    // Comments become blanks, so columns stay those of the source.
    std::string clean(line);
    std::vector<size_t> separators;
    int brackets = 0;
    for (size_t i = 0; i < clean.size(); ++i) {
      char c = clean[i];
      char n = i + 1 < clean.size() ? clean[i + 1] : '\0';
      if (in_comment_) {
        if (c == '*' && n == '/') {
          clean[i] = clean[i + 1] = ' ';
          ++i;
          in_comment_ = false;
        } else {
          clean[i] = ' ';
        }
        continue;
      }
      if (c == '"' || c == '\'') {
        // Only e"..." has backslash escapes, and the e must stand alone: in name"..." it belongs
        // to an identifier.
        bool escapes = c == '"' && i > 0 && (clean[i - 1] == 'e' || clean[i - 1] == 'E') &&
                       (i < 2 || !IsIdentChar(clean[i - 2]));
        size_t j = i + 1;
        while (j < clean.size() && clean[j] != c) j += (escapes && clean[j] == '\\') ? 2 : 1;
        i = j < clean.size() ? j : clean.size();
        continue;
      }
      if (c == '[') ++brackets;
      if (c == ']' && brackets > 0) --brackets;
      // Inside [ ] neither ';' nor a comment mark counts; the depth starts at 0 on each line.
      if (brackets > 0) continue;
      if ((c == '/' && n == '/') || (c == '&' && n == '&')) {
        clean.resize(i);
        break;
      }
      if (c == '/' && n == '*') {
        clean[i] = clean[i + 1] = ' ';
        ++i;
        in_comment_ = true;
        // i already stands on the '*', so its 0-based index equals the 1-based column of the '/'.
        comment_at_ = {line_no, static_cast<uint32_t>(i)};
        continue;
      }
      if (c == ';') separators.push_back(i);
    }
    size_t last = clean.size();
    while (last > 0 && IsBlank(clean[last - 1])) --last;
    bool continues = !separators.empty() && separators.back() == last - 1 && last > 0;
    size_t seg = 0;
    for (size_t k = 0; k < separators.size(); ++k) {
      size_t sep = separators[k];
      Append(clean, seg, sep, line_no);
      // The segment before a continuing ';' stays in cur_ for the next line to extend.
      if (continues && k + 1 == separators.size()) break;
      Flush();
      seg = sep + 1;
    }
    if (continues) {
      continued_ = true;
      return;
    }
    Append(clean, seg, clean.size(), line_no);
    continued_ = false;
    // A comment still open at the line end keeps the statement open too.
    if (!in_comment_) Flush();
  }

  void Append(const std::string& clean, size_t from, size_t to, uint32_t line_no) {
    if (from >= to) return;
    std::string_view part = std::string_view(clean).substr(from, to - from);
    size_t skip = 0;
    while (skip < part.size() && IsBlank(part[skip])) ++skip;
    if (skip == part.size()) return;
    if (!cur_.text.empty()) cur_.text.push_back(' ');
    // Taken after the joining blank, so the offset is that of the segment's first character.
    cur_.pieces.push_back({cur_.text.size(), {line_no, static_cast<uint32_t>(from + skip + 1)}});
    cur_.text.append(part.substr(skip));
  }

  void Flush() {
    while (!cur_.text.empty() && IsBlank(cur_.text.back())) cur_.text.pop_back();
    if (!cur_.text.empty()) out_.statements.push_back(std::move(cur_));
    cur_ = SourceStatement();
  }

  SourceSplit out_;
  SourceStatement cur_;
  bool in_comment_ = false;
  bool continued_ = false;
  SourcePos comment_at_;
};

}  // namespace

// With pieces at offset 0 (3:5) and 10 (4:3), offset 12 gives 4:5; without pieces the result is
// 0:0.
SourcePos SourceStatement::PosAt(size_t at) const {
  if (pieces.empty()) return {};
  const Piece* p = &pieces[0];
  for (const Piece& q : pieces)
    if (q.offset <= at) p = &q;
  return {p->pos.line, p->pos.column + static_cast<uint32_t>(at - p->offset)};
}

SourceSplit SplitSource(std::string_view source) { return Splitter().Run(source); }

}  // namespace rilo::runtime::detail
