// String functions: case, substrings, trimming, padding, searching, replacing, tokens,
// character classes, hex and UTF-8 conversion, wildcard matching, HB_STRFORMAT.
#include <algorithm>
#include <cstdio>
#include <string>
#include <vector>

#include "runtime/cdp/codepage.h"
#include "runtime/item/date_format.h"
#include "runtime/item/num_format.h"
#include "runtime/lang/thread_state.h"
#include "runtime/lib/lib_support.h"
#include "runtime/lib/text_match.h"
#include "runtime/lib/standard_functions.h"

namespace rilo::runtime::lib {

namespace {

using item::NumItem;

// Used for the left side only: LTrimView drops tabs and line ends too, while RTrimView drops
// nothing but spaces.
bool IsBlank(char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n'; }

// Returns a view into the caller's text, as LTrimView does, so the text must outlive the result.
std::string_view RTrimView(std::string_view s) {
  size_t n = s.size();
  while (n > 0 && s[n - 1] == ' ') --n;
  return s.substr(0, n);
}

std::string_view LTrimView(std::string_view s) {
  size_t k = 0;
  while (k < s.size() && IsBlank(s[k])) ++k;
  return s.substr(k);
}

// Maps byte by byte, so the length never changes. The cast to uint8_t keeps bytes above 127 from
// turning into negative values.
std::string UpperText(std::string_view s) {
  std::string out(s);
  for (char& c : out) c = static_cast<char>(UpperByte(static_cast<uint8_t>(c)));
  return out;
}

std::string LowerText(std::string_view s) {
  std::string out(s);
  for (char& c : out) c = static_cast<char>(LowerByte(static_cast<uint8_t>(c)));
  return out;
}

// Changes a to z only and leaves bytes above 127 alone, unlike UpperText, which maps each byte
// through UpperByte.
char AsciiUpper(char c) { return (c >= 'a' && c <= 'z') ? static_cast<char>(c - 32) : c; }
char AsciiLower(char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c + 32) : c; }

// 1-based position of `needle` in hay[from-1 .. to-1], or 0.
int64_t Find(std::string_view hay, std::string_view needle, size_t from, size_t to) {
  // An empty needle counts as not found; std::string_view::find would report it at the start of
  // the window.
  if (needle.empty() || from < 1 || from > hay.size()) return 0;
  // The end is clamped before it is compared with the start, so the window below is never empty or
  // out of range.
  if (to > hay.size()) to = hay.size();
  if (to < from) return 0;
  std::string_view window = hay.substr(from - 1, to - from + 1);
  size_t p = window.find(needle);
  // p is 0-based within the window and `from` is 1-based, so their sum is the 1-based position in
  // the whole text. For "bc" in "abcabc" from 3 the window is "cabc", p is 2 and the result is 5.
  return p == std::string_view::npos ? 0 : static_cast<int64_t>(p + from);
}

// ---- case

Value FnUpper(CallArgs a) {
  if (!a[0].IsString()) return ArgError(a, 1102);
  return Value::String(UpperText(a[0].Str()));
}

Value FnLower(CallArgs a) {
  if (!a[0].IsString()) return ArgError(a, 1103);
  return Value::String(LowerText(a[0].Str()));
}

Value FnAsciiUpper(CallArgs a) {
  // A wrong type gives an empty string here, while FnUpper raises an argument error.
  if (!a[0].IsString()) return Value::String("");
  std::string out(a[0].Str());
  for (char& c : out) c = AsciiUpper(c);
  return Value::String(out);
}

Value FnAsciiLower(CallArgs a) {
  if (!a[0].IsString()) return Value::String("");
  std::string out(a[0].Str());
  for (char& c : out) c = AsciiLower(c);
  return Value::String(out);
}

// ---- substrings

// SUBSTR(s, start [, len]): a length that is passed must be a number (NIL included).
Value FnSubstr(CallArgs a) {
  if (!a[0].IsString() || !a[1].IsNumeric() || (a.size() > 2 && !a[2].IsNumeric())) {
    return ArgError(a, 1110);
  }
  std::string_view s = a[0].Str();
  const int64_t size = static_cast<int64_t>(s.size());
  int64_t start = IntArg(a[1], 1);
  // Turns the start into a 0-based offset. A negative start counts from the end and stops at the
  // first byte; 0 and 1 both mean the first byte. SUBSTR("HELLO", -3, 2) has start 2 and gives
  // "LL".
  if (start < 0) {
    start += size;
    if (start < 0) start = 0;
  } else if (start > 0) {
    --start;
  }
  if (start >= size) return Value::String("");
  // The length is NIL here only when it was left out, because the check at the top rejects a NIL
  // that was passed.
  int64_t len = a[2].IsNil() ? size - start : IntArg(a[2], 0);
  if (len <= 0) return Value::String("");
  // Compares with the room left and does not add start and len, a sum that could overflow for a
  // huge length.
  if (len > size - start) len = size - start;
  return Value::String(s.substr(static_cast<size_t>(start), static_cast<size_t>(len)));
}

Value FnLeft(CallArgs a) {
  if (!a[0].IsString() || !a[1].IsNumeric()) return ArgError(a, 1124);
  int64_t n = IntArg(a[1], 0);
  std::string_view s = a[0].Str();
  // Zero and negative counts must leave before the cast to size_t, which would turn a negative
  // into a huge count.
  if (n <= 0) return Value::String("");
  if (static_cast<size_t>(n) >= s.size()) return Value::String(s);
  return Value::String(s.substr(0, static_cast<size_t>(n)));
}

Value FnRight(CallArgs a) {
  // Wrong types give an empty string, where FnLeft raises an error.
  if (!a[0].IsString() || !a[1].IsNumeric()) return Value::String("");
  int64_t n = IntArg(a[1], 0);
  std::string_view s = a[0].Str();
  if (n <= 0) return Value::String("");
  if (static_cast<size_t>(n) >= s.size()) return Value::String(s);
  return Value::String(s.substr(s.size() - static_cast<size_t>(n)));
}

// ---- trimming

Value FnTrim(CallArgs a) {
  // TRIM and RTRIM are both registered with this handler, so the error names TRIM for either.
  if (!a[0].IsString()) return ArgError(a, 1100, "TRIM");
  return Value::String(RTrimView(a[0].Str()));
}

Value FnLTrim(CallArgs a) {
  if (!a[0].IsString()) return ArgError(a, 1101);
  return Value::String(LTrimView(a[0].Str()));
}

Value FnAllTrim(CallArgs a) {
  if (!a[0].IsString()) return ArgError(a, 2022);
  // Leading tabs and line ends go, but on the right only spaces do, so a closing line end stays
  // and also protects the spaces before it.
  return Value::String(RTrimView(LTrimView(a[0].Str())));
}

// ---- padding

// The text PADx pads: strings as they are, numbers without leading blanks, dates by DTOC,
// timestamps with their time; false for other types.
bool PadSource(const Value& v, std::string* out) {
  if (v.IsString()) {
    out->assign(v.Str());
  } else if (v.IsNumeric()) {
    *out = item::FormatNtos(ToNum(v));
  } else if (v.IsDate()) {
    *out = DateText(v.Julian());
  } else if (v.IsTimestamp()) {
    *out = TimestampText(v.Julian(), v.Millis());
  } else {
    return false;
  }
  return true;
}

enum class PadSide { kRight, kLeft, kCenter };

// Shared by the three PAD functions, which differ only in how the fill is divided between the two
// sides. A width that is not a number, or a value PadSource cannot turn into text, gives an empty
// string.
Value Pad(const CallArgs& a, PadSide side) {
  std::string text;
  if (!a[1].IsNumeric() || !PadSource(a[0], &text)) return Value::String("");
  int64_t n = IntArg(a[1], 0);
  if (n <= 0) return Value::String("");
  Value sub;
  // The size is checked before anything of that width is allocated; when it does not fit, `sub`
  // holds what the function returns.
  if (!StringFits(a, static_cast<size_t>(n), 1234, &sub)) return sub;
  // The fill is the first byte of a text (NUL for an empty one); anything else pads with blanks.
  char fill = ' ';
  if (a[2].IsString()) fill = a[2].Str().empty() ? '\0' : a[2].Str()[0];
  size_t width = static_cast<size_t>(n);
  // Text that is too long loses its right end whatever the side, so PADL("ABCDE", 3) is "ABC".
  if (text.size() >= width) return Value::String(std::string_view(text).substr(0, width));
  size_t extra = width - text.size();
  // With an odd number of fill characters PADC puts the extra one on the right: "AB" in width 5
  // has 3 to add, 1 before and 2 after.
  size_t before = side == PadSide::kLeft ? extra : side == PadSide::kCenter ? extra / 2 : 0;
  std::string out(before, fill);
  out += text;
  out.append(extra - before, fill);
  return Value::String(out);
}

Value FnPadR(CallArgs a) { return Pad(a, PadSide::kRight); }
Value FnPadL(CallArgs a) { return Pad(a, PadSide::kLeft); }
Value FnPadC(CallArgs a) { return Pad(a, PadSide::kCenter); }

// ---- length and search

Value FnLen(CallArgs a) {
  const Value& v = a[0];
  if (v.IsString()) return Value::Integer(static_cast<int64_t>(v.StrLen()), 10);
  if (v.IsArray()) return Value::Integer(static_cast<int64_t>(v.Array().size()), 10);
  if (v.IsHash()) return Value::Integer(static_cast<int64_t>(v.Hash().size()), 10);
  return ArgError(a, 1111);
}

// The text sought is the first argument and the text searched is the second.
Value FnAt(CallArgs a) {
  if (!a[0].IsString() || !a[1].IsString()) return ArgError(a, 1108);
  std::string_view hay = a[1].Str();
  return Value::Integer(Find(hay, a[0].Str(), 1, hay.size()), 10);
}

Value FnRat(CallArgs a) {
  if (!a[0].IsString() || !a[1].IsString()) return Value::Integer(0, 10);
  std::string_view needle = a[0].Str(), hay = a[1].Str();
  // Needed because rfind finds an empty needle at the end of the text, which would give the length
  // plus one.
  if (needle.empty()) return Value::Integer(0, 10);
  size_t p = hay.rfind(needle);
  return Value::Integer(p == std::string_view::npos ? 0 : static_cast<int64_t>(p + 1), 10);
}

Value FnHbAt(CallArgs a) {
  if (!a[0].IsString() || !a[1].IsString()) return Value::Integer(0, 10);
  std::string_view hay = a[1].Str();
  int64_t from = IntArg(a[2], 1), to = IntArg(a[3], static_cast<int64_t>(hay.size()));
  // Negative limits must be caught before the casts to size_t below, which would make them huge.
  if (from < 0 || to < 1) return Value::Integer(0, 10);  // a negative start finds nothing
  if (from == 0) from = 1;
  return Value::Integer(Find(hay, a[0].Str(), static_cast<size_t>(from), static_cast<size_t>(to)),
                        10);
}

Value FnHbRat(CallArgs a) {
  if (!a[0].IsString() || !a[1].IsString()) return Value::Integer(0, 10);
  std::string_view needle = a[0].Str(), hay = a[1].Str();
  int64_t from = IntArg(a[2], 1), to = IntArg(a[3], static_cast<int64_t>(hay.size()));
  // A negative start is raised to 1, where FnHbAt finds nothing for it.
  if (from < 1) from = 1;
  if (to > static_cast<int64_t>(hay.size())) to = static_cast<int64_t>(hay.size());
  // With `to` already clamped to the size, this also catches a start past the end, so the substr
  // below cannot throw.
  if (needle.empty() || to < from) return Value::Integer(0, 10);
  // The needle must lie wholly inside the window; an occurrence that begins before `from` or runs
  // past `to` is not found.
  std::string_view window =
      hay.substr(static_cast<size_t>(from - 1), static_cast<size_t>(to - from + 1));
  size_t p = window.rfind(needle);
  return Value::Integer(p == std::string_view::npos ? 0 : static_cast<int64_t>(p) + from, 10);
}

// ---- building

// STUFF(s, pos, del, ins): all four arguments of their types, else "".  A start of 0 is 1; a
// negative start or one past the end appends; a negative count or one past the end deletes the
// rest.
Value FnStuff(CallArgs a) {
  if (!a[0].IsString() || !a[1].IsNumeric() || !a[2].IsNumeric() || !a[3].IsString())
    return Value::String("");
  std::string_view s = a[0].Str();
  const int64_t len = static_cast<int64_t>(s.size());
  int64_t pos = IntArg(a[1], 0), del = IntArg(a[2], 0);
  std::string_view ins = a[3].Str();
  if (pos == 0) pos = 1;
  else if (pos < 1 || pos > len) pos = len + 1;
  // From here pos is 1 to len + 1 and del is at most the bytes left from pos, so neither substr
  // can go out of range. STUFF("ABCDE", 2, 3, "xy") keeps "A", adds "xy", skips "BCD" and gives
  // "AxyE".
  if (del < 0 || del > len - pos + 1) del = len - pos + 1;
  const size_t start = static_cast<size_t>(pos - 1);
  Value sub;
  if (!StringFits(a, s.size() - static_cast<size_t>(del) + std::min(ins.size(), kMaxStringBytes),
                  1234, &sub))
    return sub;
  std::string out(s.substr(0, start));
  out += ins;
  out += s.substr(start + static_cast<size_t>(del));
  return Value::String(out);
}

// SOUNDEX(s): the first letter and three digits of the consonant classes that follow it.
// Letters are read without regard to case and other characters are skipped; a vowel, Y, H or W
// separates two consonants of one class (each then counts), adjacent ones count once (the first
// letter's class included).  Missing digits are zeros; no letter at all gives "0000".
Value FnSoundex(CallArgs a) {
  // Indexed by letter from A; '0' marks the letters that give no digit. The extra array element is
  // the closing NUL.
  static constexpr char kClass[27] = "01230120022455012623010202";  // A..Z
  // Starting from four zeros means that missing digits need no padding step.
  std::string out = "0000";
  size_t n = 0;
  char last = 0;
  for (char raw : a[0].IsString() ? a[0].Str() : std::string_view()) {
    char c = raw >= 'a' && raw <= 'z' ? static_cast<char>(raw - 32) : raw;
    if (c < 'A' || c > 'Z') continue;
    const char cls = kClass[c - 'A'];
    if (n == 0) {
      out[n++] = c;
    } else if (cls != '0' && cls != last) {
      out[n++] = cls;
    }
    // Set for every letter, also those that gave no output, so a vowel resets it and a neighbour
    // of the same class is seen. In "JACKET" the C gives 2, the K right after it is dropped and
    // the T gives 3: "J230".
    last = cls;
    if (n == 4) break;
  }
  return Value::String(out);
}

// HB_STRSHRINK(s [, n]): s without its last n characters (1 by default); "" when n reaches the
// length, s unchanged for n <= 0.
Value FnStrShrink(CallArgs a) {
  if (!a[0].IsString()) return Value::String("");
  std::string_view s = a[0].Str();
  // A count that is not a number is treated as missing and removes one character.
  const int64_t n = a[1].IsNumeric() ? IntArg(a[1], 1) : 1;
  if (n <= 0) return Value::String(s);
  if (n >= static_cast<int64_t>(s.size())) return Value::String("");
  return Value::String(s.substr(0, s.size() - static_cast<size_t>(n)));
}

// Walks the matches from left to right, copying the text between them. `start` is the number of
// the first match to replace, not a position, and `count` limits the replacements.
// STRTRAN("a-a-a", "a", "b", 2, 1) skips the first match, replaces the second and copies the
// third: "a-b-a".
Value FnStrTran(CallArgs a) {
  if (!a[0].IsString() || !a[1].IsString()) return ArgError(a, 1126);
  std::string_view s = a[0].Str(), find = a[1].Str();
  // A replacement that is missing or not a string is empty, so the matches are deleted.
  std::string_view repl = a[2].IsString() ? a[2].Str() : std::string_view();
  // An empty search text would match at every step without moving p, and the loop would not end.
  if (find.empty()) return Value::String(s);
  int64_t start = a[3].IsNumeric() ? IntArg(a[3], 1) : 1;
  // Here -1 stands for no limit. A count passed by the caller that is zero or negative replaces
  // nothing, which the check below handles.
  int64_t count = a[4].IsNumeric() ? IntArg(a[4], -1) : -1;
  if (start < 1) start = 1;
  if (a[4].IsNumeric() && count <= 0) return Value::String(s);
  std::string out;
  size_t p = 0;
  int64_t seen = 0, done = 0;
  while (true) {
    size_t q = s.find(find, p);
    if (q == std::string_view::npos) break;
    ++seen;
    if (seen >= start && (count < 0 || done < count)) {
      out.append(s.substr(p, q - p));
      out.append(repl);
      ++done;
      Value sub;
      // Checked after each replacement, so a long replacement text stops soon after the limit and
      // does not first build the whole result.
      if (!StringFits(a, out.size(), 1126, &sub)) return sub;
    } else {
      // Copies the gap together with the match itself, for matches before `start` or after the
      // count is used up.
      out.append(s.substr(p, q - p + find.size()));
    }
    // The search resumes after the match, so matches do not overlap and inserted text is not
    // searched again: "aa" is found once in "aaa".
    p = q + find.size();
  }
  out.append(s.substr(p));
  return Value::String(out);
}

Value FnReplicate(CallArgs a) {
  if (!a[0].IsString() || !a[1].IsNumeric()) return ArgError(a, 1106);
  int64_t n = IntArg(a[1], 0);
  std::string_view s = a[0].Str();
  if (n <= 0 || s.empty()) return Value::String("");
  // Dividing the limit avoids a product that could wrap around. The empty text has already
  // returned, so the divisor is not zero.
  if (static_cast<uint64_t>(n) > kMaxStringBytes / s.size()) {
    return BaseError(a, kEgStrOverflow, 1234, {});
  }
  Value sub;
  if (!StringFits(a, s.size() * static_cast<size_t>(n), 1234, &sub)) return sub;
  std::string out;
  out.reserve(s.size() * static_cast<size_t>(n));
  for (int64_t i = 0; i < n; ++i) out.append(s);
  return Value::String(out);
}

Value FnSpace(CallArgs a) {
  if (!a[0].IsNumeric()) return ArgError(a, 1105);
  int64_t n = IntArg(a[0], 0);
  if (n <= 0) return Value::String("");
  Value sub;
  if (!StringFits(a, static_cast<size_t>(n), 1233, &sub)) return sub;
  return Value::String(std::string(static_cast<size_t>(n), ' '));
}

Value FnChr(CallArgs a) {
  if (!a[0].IsNumeric()) return ArgError(a, 1104);
  // Only the low eight bits count: CHR(321) is the same as CHR(65), and CHR(-1) is byte 255.
  char c = static_cast<char>(static_cast<uint8_t>(IntArg(a[0], 0) & 0xFF));
  // The explicit length of 1 keeps a NUL byte, which a C string would lose.
  return Value::String(std::string_view(&c, 1));
}

Value FnAsc(CallArgs a) {
  if (!a[0].IsString()) return ArgError(a, 1107);
  std::string_view s = a[0].Str();
  // The unsigned cast gives 0 to 255. An empty string gives 0, the same as a text that begins with
  // a NUL byte.
  return Value::Integer(s.empty() ? 0 : static_cast<uint8_t>(s[0]), 10);
}

// ---- character classes (first character, thread codepage)

Value CharClass(const CallArgs& a, bool (cdp::Codepage::*test)(uint8_t) const) {
  if (!a[0].IsString() || a[0].Str().empty()) return Value::Logical(false);
  return Value::Logical((ThreadCodepage().*test)(static_cast<uint8_t>(a[0].Str()[0])));
}

Value FnIsAlpha(CallArgs a) { return CharClass(a, &cdp::Codepage::IsAlpha); }
Value FnIsDigit(CallArgs a) {
  if (!a[0].IsString() || a[0].Str().empty()) return Value::Logical(false);
  // Compares with '0' to '9' directly, so the result does not depend on the codepage.
  char c = a[0].Str()[0];
  return Value::Logical(c >= '0' && c <= '9');
}
Value FnIsUpper(CallArgs a) { return CharClass(a, &cdp::Codepage::IsUpper); }
Value FnIsLower(CallArgs a) { return CharClass(a, &cdp::Codepage::IsLower); }

// ---- comparisons and wildcards

Value FnLeftEq(CallArgs a) {
  if (!a[0].IsString() || !a[1].IsString()) return Value::Logical(false);
  std::string_view s = a[0].Str(), p = a[1].Str();
  // The size test comes first so that a text shorter than the prefix fails; an empty prefix
  // matches every text.
  return Value::Logical(s.size() >= p.size() && s.substr(0, p.size()) == p);
}

Value FnLeftEqI(CallArgs a) {
  if (!a[0].IsString() || !a[1].IsString()) return Value::Logical(false);
  std::string_view s = a[0].Str(), p = a[1].Str();
  if (s.size() < p.size()) return Value::Logical(false);
  for (size_t i = 0; i < p.size(); ++i) {
    // Folding each pair in turn avoids building upper-case copies, and the size test above keeps
    // s[i] in range.
    if (UpperByte(static_cast<uint8_t>(s[i])) != UpperByte(static_cast<uint8_t>(p[i]))) {
      return Value::Logical(false);
    }
  }
  return Value::Logical(true);
}

bool CharEq(char x, char y, bool fold) {
  if (!fold) return x == y;
  return UpperByte(static_cast<uint8_t>(x)) == UpperByte(static_cast<uint8_t>(y));
}

Value FnWildMatch(CallArgs a) {
  if (!a[0].IsString() || !a[1].IsString()) return Value::Logical(false);
  // Exact matching needs a logical true; any other type, or no argument, selects the loose match,
  // which may stop before the end of the text.
  bool exact = a[2].IsLogical() && a[2].AsLogical();
  return Value::Logical(WildMatch(a[0].Str(), a[1].Str(), exact, false));
}

Value FnWildMatchI(CallArgs a) {
  if (!a[0].IsString() || !a[1].IsString()) return Value::Logical(false);
  bool exact = a[2].IsLogical() && a[2].AsLogical();
  return Value::Logical(WildMatch(a[0].Str(), a[1].Str(), exact, true));
}

// ---- tokens

// Splits by `delim`; with the single-space delimiter, runs of spaces count as one and leading
// and trailing spaces are ignored.
std::vector<std::string_view> Tokens(std::string_view s, std::string_view delim) {
  std::vector<std::string_view> out;
  // An empty delimiter would be found at i again and again and never move forward, so it becomes a
  // space.
  if (delim.empty()) delim = " ";
  const bool spaces = delim == " ";
  if (spaces) {
    size_t i = 0;
    while (i < s.size()) {
      while (i < s.size() && s[i] == ' ') ++i;
      // Only trailing spaces were left; without this an empty token would be added.
      if (i >= s.size()) break;
      size_t j = s.find(' ', i);
      if (j == std::string_view::npos) j = s.size();
      out.push_back(s.substr(i, j - i));
      i = j;
    }
    return out;
  }
  size_t i = 0;
  while (true) {
    size_t j = s.find(delim, i);
    if (j == std::string_view::npos) {
      // The rest is a token even when it is empty, so "a," gives "a" and "".
      out.push_back(s.substr(i));
      break;
    }
    out.push_back(s.substr(i, j - i));
    i = j + delim.size();
  }
  return out;
}

std::string_view DelimArg(const Value& v) { return v.IsString() ? v.Str() : std::string_view(" "); }

Value FnATokens(CallArgs a) {
  Value arr = Value::NewArray(0);
  if (!a[0].IsString()) return arr;
  for (std::string_view t : Tokens(a[0].Str(), DelimArg(a[1])))
    arr.Array().Append(Value::String(t));
  return arr;
}

Value FnTokenCount(CallArgs a) {
  if (!a[0].IsString()) return Value::Integer(0, 10);
  return Value::Integer(static_cast<int64_t>(Tokens(a[0].Str(), DelimArg(a[1])).size()), 10);
}

Value FnTokenGet(CallArgs a) {
  if (!a[0].IsString()) return Value::String("");
  // The whole text is split again on each call, so reading all tokens by number in a loop takes
  // quadratic time; FnATokens splits once.
  auto tokens = Tokens(a[0].Str(), DelimArg(a[2]));
  int64_t n = IntArg(a[1], 0);
  // Token numbers start at 1, and a number outside the list gives an empty string.
  if (n < 1 || static_cast<size_t>(n) > tokens.size()) return Value::String("");
  return Value::String(tokens[static_cast<size_t>(n - 1)]);
}

// ---- hex and UTF-8

Value FnStrToHex(CallArgs a) {
  if (!a[0].IsString()) return Value::String("");
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string_view s = a[0].Str();
  std::string_view sep = a[1].IsString() ? a[1].Str() : std::string_view();
  std::string out;
  for (size_t i = 0; i < s.size(); ++i) {
    // The separator goes between bytes only: "AB" with ":" gives "41:42".
    if (i > 0) out += sep;
    // The unsigned byte keeps b >> 4 within 0 to 15; a negative char would index before the table.
    uint8_t b = static_cast<uint8_t>(s[i]);
    out.push_back(kHex[b >> 4]);
    out.push_back(kHex[b & 15]);
  }
  return Value::String(out);
}

int HexDigit(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  return -1;
}

Value FnHexToStr(CallArgs a) {
  if (!a[0].IsString()) return Value::String("");
  std::string out;
  // Holds the high digit while its partner is awaited, or -1. It survives skipped characters, so
  // "4-1" gives "A", and a digit left over at the end is dropped.
  int hi = -1;
  for (char c : a[0].Str()) {
    int d = HexDigit(c);
    if (d < 0) continue;  // separators are skipped
    if (hi < 0) {
      hi = d;
    } else {
      out.push_back(static_cast<char>(hi * 16 + d));
      hi = -1;
    }
  }
  return Value::String(out);
}

Value FnUtf8ToStr(CallArgs a) {
  if (!a[0].IsString()) return Value::String("");
  // The argument order is source codepage, then target; FnStrToUtf8 swaps the two.
  return Value::String(cdp::Translate(cdp::Utf8Codepage(), ThreadCodepage(), a[0].Str()));
}

Value FnStrToUtf8(CallArgs a) {
  if (!a[0].IsString()) return Value::String("");
  return Value::String(cdp::Translate(ThreadCodepage(), cdp::Utf8Codepage(), a[0].Str()));
}

// ---- HB_STRFORMAT("%1$s-%2$d", ...)

Value FnStrFormat(CallArgs a) {
  if (!a[0].IsString()) return ArgError(a, 1099);
  std::string_view f = a[0].Str();
  std::string out;
  // Argument 0 is the format itself, so values start at 1. Only items without their own number
  // move this counter.
  uint32_t next = 1;
  for (size_t i = 0; i < f.size(); ++i) {
    if (f[i] != '%') {
      out.push_back(f[i]);
      continue;
    }
    if (i + 1 < f.size() && f[i + 1] == '%') {
      out.push_back('%');
      ++i;
      continue;
    }
    size_t j = i + 1;
    // Optional argument number "n$".
    uint32_t argno = 0;
    // Looks ahead with k and leaves j in place, because digits without a following $ are flags or
    // the width: in "%10s" they are read again below.
    size_t k = j;
    while (k < f.size() && f[k] >= '0' && f[k] <= '9') ++k;
    if (k < f.size() && k > j && f[k] == '$') {
      for (size_t q = j; q < k; ++q) argno = argno * 10 + static_cast<uint32_t>(f[q] - '0');
      j = k + 1;
    }
    bool left = false, zero = false, plus = false;
    // A space flag is accepted but has no effect of its own.
    while (j < f.size() && (f[j] == '-' || f[j] == '0' || f[j] == '+' || f[j] == ' ')) {
      if (f[j] == '-') left = true;
      if (f[j] == '0') zero = true;
      if (f[j] == '+') plus = true;
      ++j;
    }
    // A precision of -1 means none was given; a dot without digits means 0.
    int width = 0, prec = -1;
    while (j < f.size() && f[j] >= '0' && f[j] <= '9') width = width * 10 + (f[j++] - '0');
    if (j < f.size() && f[j] == '.') {
      prec = 0;
      ++j;
      while (j < f.size() && f[j] >= '0' && f[j] <= '9') prec = prec * 10 + (f[j++] - '0');
    }
    // An item cut off by the end of the format writes nothing, so "50%" gives "50".
    if (j >= f.size()) break;
    char conv = f[j];
    // Leaves i on the conversion letter, and the loop's own increment then steps past it.
    i = j;
    if (width > 4096) width = 4096;
    if (prec > 64) prec = 64;
    const Value& v = a[argno ? argno : next];
    if (!argno) ++next;
    std::string piece;
    switch (conv) {
      case 's':
        piece = ValueToText(v);
        // Numbers replace the text form made above with the FormatNtos form, the same one
        // PadSource uses.
        if (v.IsNumeric()) piece = item::FormatNtos(ToNum(v));
        if (prec >= 0 && piece.size() > static_cast<size_t>(prec))
          piece.resize(static_cast<size_t>(prec));
        break;
      case 'd':
      case 'i':
        piece = item::PlainDigits(NumItem::Int(IntArg(v, 0)), 0);
        break;
      case 'f':
        // Six decimals are the default, as in C's printf.
        piece = item::PlainDigits(NumItem::Dbl(v.AsNumber(), 10, 0), prec < 0 ? 6 : prec);
        break;
      case 'x':
      case 'X': {
        char buf[32];
        // A negative number prints as its 64-bit two's complement.
        std::snprintf(buf, sizeof buf, conv == 'x' ? "%llx" : "%llX",
                      static_cast<unsigned long long>(IntArg(v, 0)));
        piece = buf;
        break;
      }
      case 'c':
        piece.push_back(static_cast<char>(IntArg(v, 0)));
        break;
      default:
        // An unknown letter is written as it stands, yet it has already used up an argument if it
        // had no number.
        piece = std::string(f.substr(i, 1));
        break;
    }
    // The sign is added before padding and only for the signed conversions; a negative piece
    // already has one.
    if (plus && (conv == 'd' || conv == 'i' || conv == 'f') && !piece.empty() && piece[0] != '-') {
      piece.insert(piece.begin(), '+');
    }
    if (static_cast<int>(piece.size()) < width) {
      size_t pad = static_cast<size_t>(width) - piece.size();
      // Left alignment wins over the zero flag, since zeros on the right would change the number.
      if (left) {
        piece.append(pad, ' ');
      } else if (zero && conv != 's') {
        // Zeros go after the sign: "%+06d" with 42 makes "+42", then inserts three zeros at index
        // 1 and gives "+00042".
        size_t at = (!piece.empty() && (piece[0] == '-' || piece[0] == '+')) ? 1 : 0;
        piece.insert(at, pad, '0');
      } else {
        piece.insert(0, pad, ' ');
      }
    }
    out += piece;
  }
  return Value::String(out);
}

// Some handlers serve two names: PAD is PADR and RTRIM is TRIM, so a change to either handler
// affects both.
constexpr FunctionDef kStringFunctions[] = {
    {"UPPER", FnUpper, kFnReserved},
    {"LOWER", FnLower, kFnReserved},
    {"HB_ASCIIUPPER", FnAsciiUpper, 0},
    {"HB_ASCIILOWER", FnAsciiLower, 0},
    {"SUBSTR", FnSubstr, kFnReserved},
    {"LEFT", FnLeft, kFnReserved},
    {"RIGHT", FnRight, 0},
    {"TRIM", FnTrim, kFnReserved},
    {"RTRIM", FnTrim, kFnReserved},
    {"LTRIM", FnLTrim, kFnReserved},
    {"ALLTRIM", FnAllTrim, 0},
    {"PADR", FnPadR, 0},
    {"PAD", FnPadR, 0},
    {"PADL", FnPadL, 0},
    {"PADC", FnPadC, 0},
    {"LEN", FnLen, kFnReserved},
    {"AT", FnAt, kFnReserved},
    {"RAT", FnRat, 0},
    {"HB_AT", FnHbAt, 0},
    {"HB_RAT", FnHbRat, 0},
    {"STUFF", FnStuff, 0},
    {"STRTRAN", FnStrTran, 0},
    {"SOUNDEX", FnSoundex, 0},
    {"HB_STRSHRINK", FnStrShrink, 0},
    {"REPLICATE", FnReplicate, kFnReserved},
    {"SPACE", FnSpace, kFnReserved},
    {"CHR", FnChr, kFnReserved},
    {"ASC", FnAsc, kFnReserved},
    {"ISALPHA", FnIsAlpha, 0},
    {"ISDIGIT", FnIsDigit, 0},
    {"ISUPPER", FnIsUpper, 0},
    {"ISLOWER", FnIsLower, 0},
    {"HB_LEFTEQ", FnLeftEq, 0},
    {"HB_LEFTEQI", FnLeftEqI, 0},
    {"HB_WILDMATCH", FnWildMatch, 0},
    {"HB_WILDMATCHI", FnWildMatchI, 0},
    {"HB_ATOKENS", FnATokens, 0},
    {"HB_TOKENCOUNT", FnTokenCount, 0},
    {"HB_TOKENGET", FnTokenGet, 0},
    {"HB_STRTOHEX", FnStrToHex, 0},
    {"HB_HEXTOSTR", FnHexToStr, 0},
    {"HB_UTF8TOSTR", FnUtf8ToStr, 0},
    {"HB_STRTOUTF8", FnStrToUtf8, 0},
    {"HB_STRFORMAT", FnStrFormat, 0},
};

}  // namespace

// Matches in one pass with a single point to return to, the latest star. `star` is its index in
// the pattern and `mark` the text index where the text it covers ends. Going back to an earlier
// star is never needed, because the latest one can cover whatever the earlier one would have.
bool WildMatch(std::string_view pat, std::string_view s, bool exact, bool fold) {
  size_t p = 0, i = 0, star = std::string_view::npos, mark = 0;
  while (true) {
    if (p == pat.size()) {
      // Without `exact` the match succeeds as soon as the pattern is used up, so "AB" matches
      // "ABC" and an empty pattern matches every text.
      if (!exact || i == s.size()) return true;
    } else if (pat[p] == '*') {
      // The star first covers nothing; it grows only when what follows fails to match.
      star = p++;
      mark = i;
      continue;
    } else if (i < s.size() && (pat[p] == '?' || CharEq(pat[p], s[i], fold))) {
      ++p;
      ++i;
      continue;
    }
    // No star can be widened: either there was none, or the latest one already reaches the end of
    // the text.
    if (star == std::string_view::npos || mark >= s.size()) {
      // Trailing stars match the empty rest.
      if (i == s.size()) {
        while (p < pat.size() && pat[p] == '*') ++p;
        return p == pat.size();
      }
      return false;
    }
    // Lets the star cover one more character and retries what follows it. For "*bc" on "abbc" mark
    // goes 0, 1, 2, and from index 2 the rest "bc" matches.
    p = star + 1;
    i = ++mark;
  }
}

void RegisterStringFunctions(FunctionTable& table) { RegisterAll(table, kStringFunctions); }

}  // namespace rilo::runtime::lib
