// The memo-line functions: MEMOTRAN, HARDCR, MLCOUNT, MEMOLINE, MLPOS, MLCTOPOS, MPOSTOLC.
//
// The line rule they share (the established runtime's): a text is cut into display lines of at
// most `width` columns.  A line ends at the line end, which is the platform's "\n" (so a CR
// before it is an ordinary character of the line).  A soft line end (CHR(141) CHR(10), written
// by word-wrapping editors) is no line end and takes no column.  A TAB advances to the next
// multiple of the tab size.  When a character does not fit: with word wrap on, the line breaks
// after the last blank that fits (a blank that does not fit is swallowed by the break), or in
// the word when the line has no blank; without word wrap it breaks before that character.
// Defaults: width 79, tab size 4, word wrap on.  A width of 0 or less has no lines.
#include <cstdint>
#include <string>
#include <string_view>

#include "runtime/lib/lib_support.h"

namespace rilo::runtime::lib {

namespace {

constexpr char kSoftCr = static_cast<char>(141);

struct LineRule {
  int64_t width = 79;
  int64_t tab = 4;
  bool wrap = true;
};

// Reads the rule from the arguments at width_arg, tab_arg and wrap_arg (negative: absent).
LineRule RuleArgs(const CallArgs& a, int width_arg, int tab_arg, int wrap_arg) {
  LineRule r;
  if (width_arg >= 0 && a[width_arg].IsNumeric()) r.width = IntArg(a[width_arg], 79);
  if (tab_arg >= 0 && a[tab_arg].IsNumeric()) r.tab = IntArg(a[tab_arg], 4);
  if (r.tab < 1) r.tab = 1;
  if (r.width > 0 && r.tab >= r.width) r.tab = r.width > 1 ? r.width - 1 : 1;
  if (wrap_arg >= 0 && a[wrap_arg].IsLogical()) r.wrap = a[wrap_arg].AsLogical();
  return r;
}

bool SoftCrAt(std::string_view s, size_t i) { return s[i] == kSoftCr && i + 1 < s.size() && s[i + 1] == '\n'; }

// One display line starting at `begin`: its characters are [begin, end), the next line starts
// at `next`.
struct Line {
  size_t begin = 0, end = 0, next = 0;
};

Line NextLine(std::string_view s, size_t begin, const LineRule& r) {
  Line line{begin, begin, begin};
  int64_t col = 0;
  size_t blank_end = 0;  // one past the last blank that fit, 0 when none
  size_t i = begin;
  while (i < s.size()) {
    if (SoftCrAt(s, i)) {
      i += 2;
      continue;
    }
    const char c = s[i];
    if (c == '\n') {
      line.end = i;
      line.next = i + 1;
      return line;
    }
    const int64_t w = c == '\t' ? r.tab - col % r.tab : 1;
    if (col + w > r.width && i > begin) {
      if (r.wrap && c == ' ') {
        line.end = i;
        line.next = i + 1;
      } else if (r.wrap && blank_end > 0) {
        line.end = line.next = blank_end;
      } else {
        line.end = line.next = i;
      }
      return line;
    }
    col += w;
    ++i;
    if (c == ' ' || c == '\t') blank_end = i;
  }
  line.end = line.next = s.size();
  return line;
}

// Calls fn(line, number) for every line (1-based) until fn answers false.
template <class Fn>
void ForEachLine(std::string_view s, const LineRule& r, Fn fn) {
  if (r.width <= 0) return;
  size_t pos = 0;
  for (int64_t n = 1; pos < s.size(); ++n) {
    Line line = NextLine(s, pos, r);
    if (!fn(line, n)) return;
    pos = line.next;
  }
}

// The display column of offset `at` in a line (TABs expanded, soft line ends skipped).
int64_t ColumnOf(std::string_view s, const Line& line, size_t at, const LineRule& r) {
  int64_t col = 0;
  for (size_t i = line.begin; i < at && i < s.size(); ++i) {
    if (SoftCrAt(s, i)) {
      ++i;
      continue;
    }
    col += s[i] == '\t' ? r.tab - col % r.tab : 1;
  }
  return col;
}

std::string_view Text(const Value& v) { return v.IsString() ? v.Str() : std::string_view(); }

// MEMOTRAN(s [, hard, soft]): CR LF becomes the first character of `hard` (";"), CHR(141) LF
// the first character of `soft` (" "); an empty replacement text gives a NUL byte.
Value FnMemoTran(CallArgs a) {
  std::string_view s = Text(a[0]);
  auto first = [](const Value& v, char dflt) {
    if (!v.IsString()) return dflt;
    return v.Str().empty() ? '\0' : v.Str()[0];
  };
  const char hard = first(a[1], ';'), soft = first(a[2], ' ');
  std::string out;
  out.reserve(s.size());
  for (size_t i = 0; i < s.size(); ++i) {
    if (i + 1 < s.size() && s[i + 1] == '\n' && (s[i] == '\r' || s[i] == kSoftCr)) {
      out.push_back(s[i] == '\r' ? hard : soft);
      ++i;
    } else {
      out.push_back(s[i]);
    }
  }
  return Value::String(out);
}

// HARDCR(s): every soft line end becomes CR LF.
Value FnHardCr(CallArgs a) {
  std::string out(Text(a[0]));
  for (size_t i = 0; i + 1 < out.size(); ++i)
    if (SoftCrAt(out, i)) out[i] = '\r';
  return Value::String(out);
}

// MLCOUNT(s [, width, tab, wrap])
Value FnMlCount(CallArgs a) {
  int64_t count = 0;
  ForEachLine(Text(a[0]), RuleArgs(a, 1, 2, 3), [&](const Line&, int64_t n) {
    count = n;
    return true;
  });
  return Value::Integer(count, 10);
}

// MEMOLINE(s [, width, line, tab, wrap]): the line with TABs expanded, padded with blanks to
// the width; "" for a line that does not exist.
Value FnMemoLine(CallArgs a) {
  std::string_view s = Text(a[0]);
  const LineRule r = RuleArgs(a, 1, 3, 4);
  const int64_t want = a[2].IsNumeric() ? IntArg(a[2], 1) : 1;
  // The line is padded to the width: a width past the string bound is a string overflow.
  Value sub;
  if (r.width > 0 && !StringFits(a, static_cast<size_t>(r.width), 1234, &sub)) return sub;
  std::string out;
  ForEachLine(s, r, [&](const Line& line, int64_t n) {
    if (n < want) return true;
    if (n == want) {
      for (size_t i = line.begin; i < line.end; ++i) {
        if (SoftCrAt(s, i)) {
          ++i;
          continue;
        }
        if (s[i] == '\t') {
          out.append(static_cast<size_t>(r.tab - static_cast<int64_t>(out.size()) % r.tab), ' ');
        } else {
          out.push_back(s[i]);
        }
      }
      if (static_cast<int64_t>(out.size()) < r.width) out.resize(static_cast<size_t>(r.width), ' ');
    }
    return false;
  });
  return Value::String(out);
}

// MLPOS(s, width, line [, tab, wrap]): the position where the line starts; the length of the
// text for a line past the end.
Value FnMlPos(CallArgs a) {
  std::string_view s = Text(a[0]);
  const int64_t want = IntArg(a[2], 1);
  int64_t pos = static_cast<int64_t>(s.size());
  ForEachLine(s, RuleArgs(a, 1, 3, 4), [&](const Line& line, int64_t n) {
    if (n < want) return true;
    pos = static_cast<int64_t>(line.begin) + 1;
    return false;
  });
  return Value::Integer(pos, 10);
}

// MLCTOPOS(s, width, line, col [, tab, wrap]): the position of a line and column (column
// 0-based); past the end of the text, its length + 1.  It takes only widths above 4 (below,
// the answer is 1).
Value FnMlCToPos(CallArgs a) {
  std::string_view s = Text(a[0]);
  const LineRule r = RuleArgs(a, 1, 4, 5);
  const int64_t want = IntArg(a[2], 0), col = IntArg(a[3], 0);
  if (want < 1 || !a[3].IsNumeric() || r.width <= 4) return Value::Integer(1, 10);
  int64_t pos = static_cast<int64_t>(s.size()) + 1;
  ForEachLine(s, r, [&](const Line& line, int64_t n) {
    if (n < want) return true;
    // The column after each character, counted on from the one before (ColumnOf's rule).
    size_t i = line.begin, at = line.begin;
    int64_t c = 0;
    auto column_to = [&](size_t end) {
      while (at < end && at < s.size()) {
        if (SoftCrAt(s, at)) {
          at += 2;
          continue;
        }
        c += s[at] == '\t' ? r.tab - c % r.tab : 1;
        ++at;
      }
      return c;
    };
    while (i < line.end && column_to(i + 1) <= col) ++i;
    pos = static_cast<int64_t>(i) + 1;
    return false;
  });
  return Value::Integer(pos, 10);
}

// MPOSTOLC(s, width, pos [, tab, wrap]): {line, column} of a position (column 0-based).
Value FnMPosToLc(CallArgs a) {
  std::string_view s = Text(a[0]);
  const LineRule r = RuleArgs(a, 1, 3, 4);
  const int64_t pos = IntArg(a[2], 1);
  const size_t at = pos > 0 ? static_cast<size_t>(pos - 1) : 0;
  int64_t line_no = 0, col = 0;
  Line last;
  // The column is that of the last line walked: counted once, not once per line.
  ForEachLine(s, r, [&](const Line& line, int64_t n) {
    line_no = n;
    last = line;
    return at >= line.next;
  });
  if (line_no > 0) col = ColumnOf(s, last, at, r);
  Value out = Value::NewArray(0);
  out.Array().Append(Value::Integer(line_no, 10));
  out.Array().Append(Value::Integer(col, 10));
  return out;
}

constexpr FunctionDef kMemoLineFunctions[] = {
    {"MEMOTRAN", FnMemoTran, 0}, {"HARDCR", FnHardCr, 0},     {"MLCOUNT", FnMlCount, 0},
    {"MEMOLINE", FnMemoLine, 0}, {"MLPOS", FnMlPos, 0},       {"MLCTOPOS", FnMlCToPos, 0},
    {"MPOSTOLC", FnMPosToLc, 0},
};

}  // namespace

void RegisterMemoLineFunctions(FunctionTable& table) { RegisterAll(table, kMemoLineFunctions); }

}  // namespace rilo::runtime::lib
